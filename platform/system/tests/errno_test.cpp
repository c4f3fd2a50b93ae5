/*
 * Checks that an Errno keeps its number, compares by it and describes it, and that handlers for
 * std::system_error can catch it.
 */
#include <gtest/gtest.h>

#include "platform/system/errno.h"

using quarn::system::Errno;

TEST(Errno, CarriesTheValueAndDescribesIt) {
  EXPECT_EQ(Errno(EIO).value(), EIO);
  EXPECT_STREQ(Errno(EIO).what(), "EIO (5): Input/output error");
  EXPECT_EQ(Errno(ENOENT), ENOENT);
  EXPECT_EQ(Errno(ENOTSUP), Errno(EOPNOTSUPP));  // one value on Linux
  // A number without a symbolic name takes the fallback text.
  EXPECT_EQ(Errno(100000).description(), "errno 100000");
}

TEST(Errno, IsAGenericSystemError) {
  try {
    throw Errno(ENXIO);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_device_or_address);
  }
}
