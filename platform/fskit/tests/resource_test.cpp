/*
 * Checks how URLs are split into scheme and host, and how a block device resource reads, using an
 * ordinary file in place of a device.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fskit/errors.h"
#include "platform/fskit/resource.h"
#include "tests/support/temporary_directory.h"

using namespace quarn::fskit;

TEST(FSURL, HostAndScheme) {
  struct Case {
    const char* url;
    std::optional<std::string> scheme, host;
  } cases[] = {
      {"quarn://0F1E2D3C-0000-4000-8000-000000000001", "quarn", "0F1E2D3C-0000-4000-8000-000000000001"},
      {"quarn://host/path?q#f", "quarn", "host"},
      {"quarn://user:pw@host:99/", "quarn", "host"},
      {"http://[::1]:80/", "http", "::1"},
      {"quarn:///path", "quarn", std::nullopt},
      {"quarn:host", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FSURL url(c.url);
    EXPECT_EQ(url.scheme(), c.scheme) << c.url;
    EXPECT_EQ(url.host(), c.host) << c.url;
  }
}

TEST(FSBlockDeviceResource, ReadsAFileStandingInForADevice) {
  quarn::testing::TemporaryDirectory directory("fskit-device");
  auto path = directory.path() / "disk0";
  // The temporary stream closes at the end of the statement, so all 21 bytes are in the file
  // before the device opens it.
  std::ofstream(path) << "0123456789abcdef-tail";
  FSBlockDeviceResource device(path.string());
  EXPECT_EQ(device.BSDName(), "disk0");
  EXPECT_EQ(device.physicalBlockSize(), 512u);
  std::array<std::byte, 16> buffer{};
  // Only 21 - 10 = 11 bytes remain, so the read comes up short.
  EXPECT_EQ(device.read(buffer, 10, 16), 11u);
  EXPECT_EQ(static_cast<char>(buffer[0]), 'a');
  // An offset past the end reads nothing and does not throw.
  EXPECT_EQ(device.read(buffer, 100, 16), 0u);
  EXPECT_EQ(device.read(std::span(buffer).first(4), 0, 16), 4u);  // never past the buffer
}

TEST(FSBlockDeviceResource, MissingDeviceThrowsPOSIXError) {
  try {
    FSBlockDeviceResource device("/nonexistent/disk9");
    // Reached only when the constructor fails to throw.
    FAIL();
  } catch (const FSError& error) {
    EXPECT_TRUE(error.isPOSIX(ENOENT));
  }
}
