/*
 * Checks the fatal error text directly, then the abort itself through death tests, which run the
 * call in a child process and match its standard error.
 */
#include <gtest/gtest.h>

#include "platform/system/fatal.h"

using quarn::system::fatalError;
using quarn::system::fatalErrorText;

TEST(FatalError, TextNamesTagLineAndMessage) {
  EXPECT_EQ(fatalErrorText("QNFoundation/AsyncFuture", 42, "Promise resolved twice"),
            "QNFoundation/AsyncFuture:42: Fatal error: Promise resolved twice");
  EXPECT_EQ(fatalErrorText("QNXPC/XPCKeyedEncodingContainer", 131, ""), "QNXPC/XPCKeyedEncodingContainer:131: Fatal error");
}

TEST(FatalErrorDeathTest, AbortsWithTagAndMessage) {
  EXPECT_DEATH(fatalError("QNChannel/Request", 119, "Failed to materialize raw data"),
               "QNChannel/Request:119: Fatal error: Failed to materialize raw data");
  // The newline right after "Fatal error" shows that an empty message adds no colon.
  EXPECT_DEATH(fatalError("QNChannel/DiscontiguousData", 87), "QNChannel/DiscontiguousData:87: Fatal error\n");
}
