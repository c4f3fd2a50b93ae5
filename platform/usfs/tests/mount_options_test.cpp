/*
 * Checks how a list of mount option strings becomes a MountOptions value: known options land in
 * their fields, and one bad entry throws UsfsError for the whole list.
 */
#include "platform/usfs/mount_options.h"

#include <gtest/gtest.h>

#include "platform/usfs/usfs_error.h"

namespace quarn::usfs {
namespace {

TEST(MountOptions, TheDiskVolumesOptionsAreAcceptedAndMapped) {
  const auto options = parseMountOptions({"noreadahead", "noubc", "negative_vncache", "entry_timeout=1.0",
                                          "negative_timeout=1.0", "attr_timeout=1.0", "ac_attr_timeout=1.0",
                                          "daemon_timeout=0", "volname=Büro, Ablage", "fsname=Tamber Disk",
                                          "fssubtype=4", "volicon=/Applications/x.icns"});
  EXPECT_TRUE(options.noReadahead);
  EXPECT_TRUE(options.negativeCache);
  EXPECT_DOUBLE_EQ(options.entryTimeout, 1.0);
  EXPECT_DOUBLE_EQ(options.attributeTimeout, 1.0);
  EXPECT_DOUBLE_EQ(options.effectiveNegativeTimeout(), 1.0);
  EXPECT_EQ(options.fileSystemName, "Tamber Disk");
  EXPECT_FALSE(options.allowOther);
}

TEST(MountOptions, NamesFoundMissingAreRememberedOnlyWithTheNegativeCache) {
  // Without negative_vncache the parsed 2.5 is not used and the effective timeout is 0.0. In the
  // next check the flag stands after the timeout, so the order of the two does not matter.
  EXPECT_DOUBLE_EQ(parseMountOptions({"negative_timeout=2.5"}).effectiveNegativeTimeout(), 0.0);
  EXPECT_DOUBLE_EQ(parseMountOptions({"negative_timeout=2.5", "negative_vncache"}).effectiveNegativeTimeout(), 2.5);
  const auto defaults = parseMountOptions({});
  EXPECT_DOUBLE_EQ(defaults.entryTimeout, 1.0);
  EXPECT_FALSE(defaults.noReadahead);
}

TEST(MountOptions, UnknownOptionsAndMalformedValuesRefuseTheMount) {
  // Flags take no value and the other options need one; 1e9 is a well-formed number, refused for
  // its size.
  for (const char* bad : {"nosuchoption", "entry_timeout", "entry_timeout=", "entry_timeout=abc",
                          "entry_timeout=-1", "attr_timeout=nan", "negative_timeout=1e9", "daemon_timeout=x",
                          "noreadahead=1", "fsname=", "fsname=a\nb", "volname"}) {
    SCOPED_TRACE(bad);
    try {
      // A good option goes first, to show that it does not save the list.
      parseMountOptions({"noubc", bad});
      ADD_FAILURE() << "accepted";
    } catch (const UsfsError& error) {
      EXPECT_EQ(error.error(), EINVAL);
      // The message must quote the entry in full, value included.
      EXPECT_NE(std::string(error.what()).find(bad), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace quarn::usfs
