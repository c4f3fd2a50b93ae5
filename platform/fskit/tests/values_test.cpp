/*
 * Pins down the values and texts exchanged with the host: raw numbers, set operations, attribute
 * names, file names as bytes, errors and UUIDs. The numbers are written out as literals, so
 * renumbering a constant in the header fails here.
 */
#include <gtest/gtest.h>

#include "platform/fskit/errors.h"
#include "platform/fskit/file_name.h"
#include "platform/fskit/values.h"
#include "platform/fskit/volume_types.h"

using namespace quarn::fskit;

TEST(FSKitValues, RawValuesAreTheHostOnes) {
  EXPECT_EQ(FSItemAttribute::all.rawValue, 0x7ffffu);
  // Collects the bits one by one. The `intersects` check before each insert catches two attributes
  // sharing a bit, and the final comparison with `all` catches a missing or extra one.
  FSItemAttribute every;
  for (auto bit : {FSItemAttribute::type, FSItemAttribute::mode, FSItemAttribute::linkCount, FSItemAttribute::uid,
                   FSItemAttribute::gid, FSItemAttribute::flags, FSItemAttribute::size, FSItemAttribute::allocSize,
                   FSItemAttribute::fileID, FSItemAttribute::parentID, FSItemAttribute::accessTime,
                   FSItemAttribute::modifyTime, FSItemAttribute::changeTime, FSItemAttribute::birthTime,
                   FSItemAttribute::backupTime, FSItemAttribute::addedTime, FSItemAttribute::supportsLimitedXAttrs,
                   FSItemAttribute::inhibitKernelOffloadedIO, FSItemAttribute::deviceNumber}) {
    EXPECT_FALSE(every.intersects(bit)) << describe(bit);
    every.insert(bit);
  }
  EXPECT_EQ(every, FSItemAttribute::all);
  EXPECT_EQ(static_cast<int>(FSItemType::socket), 7);
  EXPECT_EQ(FSItemID::rootDirectory.rawValue, 2u);
  EXPECT_EQ(FSVolumeOpenModes::read.rawValue, 1u);
  EXPECT_EQ(FSVolumeOpenModes::write.rawValue, 2u);
  EXPECT_EQ(static_cast<int>(FSSetXattrPolicy::deleteXattr), 3);
  EXPECT_EQ(FSAccessMask::takeOwnership.rawValue, 0x2000u);
  EXPECT_EQ(FSItemDeactivationOptions::always.rawValue, ~std::uint64_t(0));
}

TEST(FSKitValues, OptionSetOperations) {
  using M = FSVolumeOpenModes;
  M both{M::read, M::write};
  EXPECT_TRUE(both.contains(M::read));
  EXPECT_TRUE(M::read.isSubset(both));
  EXPECT_FALSE(both.isSubset(M::read));
  // Subtraction removes members: 3 without 1 leaves 2.
  EXPECT_EQ(both - M::read, M::write);
  EXPECT_EQ(both & M::write, M::write);
  EXPECT_TRUE((M::read & M::write).isEmpty());
  M modes;
  modes.insert(M::write);
  modes.remove(M::write);
  EXPECT_TRUE(modes.isEmpty());
  // The empty set is a subset of every set, including one it shares nothing with.
  EXPECT_TRUE(modes.isSubset(M::read));
}

TEST(FSKitValues, AttributeDescriptions) {
  EXPECT_EQ(describe(FSItemAttribute::backupTime), "backupTime");
  EXPECT_EQ(describe(FSItemAttribute::inhibitKernelOffloadedIO), "inhibitKernelOffloadedIO");
  // Two bits, 1 | 2 = 3, have no single name, so the raw value is printed.
  EXPECT_EQ(describe(FSItemAttribute::type | FSItemAttribute::mode), "FSItemAttribute(rawValue: 3)");
  EXPECT_EQ(describe(FSItemAttribute::deviceNumber), "deviceNumber");
  // A single bit, but number 19, one past `deviceNumber` at 18; it has no name and falls back to
  // the number.
  EXPECT_EQ(describe(FSItemAttribute(0x80000)), "FSItemAttribute(rawValue: 524288)");
}

TEST(FSKitValues, FileNamesKeepTheirBytes) {
  // `isText` tells whether the bytes are valid UTF-8. The name with a zero byte is built with an
  // explicit length, because a plain literal would end at the zero. `"\xFF" "a"` is split in two,
  // because `a` is a hex digit and would otherwise join the escape.
  struct Case {
    std::string bytes;
    bool isText;
    std::string debug;
  } cases[] = {
      {"notes.txt", true, "notes.txt"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"", true, ""},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xFF" "a", false, "\\xFFa"},
      {"\xC0\xAF", false, "\\xC0\\xAF"},          // overlong "/"
      {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},  // a surrogate
      {"\xE2\x82", false, "\\xE2\\x82"},           // cut short
  };
  for (const auto& c : cases) {
    auto name = FSFileName::withData(c.bytes);
    // The bytes come back unchanged whether or not they are text.
    EXPECT_EQ(name.data(), c.bytes);
    EXPECT_EQ(name.string().has_value(), c.isText) << name.debugDescription();
    // Text is shown as it is. In a name that is not text the offending bytes appear as uppercase
    // `\xNN`, while a readable `a` stays readable.
    EXPECT_EQ(name.debugDescription(), c.debug);
  }
}

TEST(FSKitValues, ErrorsCarryDomainAndCode) {
  FSError posix = fs_errorForPOSIXError(ENOENT);
  EXPECT_EQ(posix.domain(), NSPOSIXErrorDomain);
  EXPECT_TRUE(posix.isPOSIX(ENOENT));
  // The message is built from the domain and the number; `ENOENT` is 2.
  EXPECT_STREQ(posix.what(), "The operation couldn't be completed. (NSPOSIXErrorDomain error 2.)");
  FSError cookie(FSErrorCode::invalidDirectoryCookie);
  EXPECT_EQ(cookie.domain(), FSKitErrorDomain);
  EXPECT_EQ(cookie.code(), 4506);
  EXPECT_TRUE(cookie.userInfo().empty());
  EXPECT_TRUE(FSError(FSErrorCode::resourceUnrecognized).is(FSErrorCode::resourceUnrecognized));
  EXPECT_EQ(FSError(FSErrorCode::resourceUnrecognized).code(), 4501);
}

TEST(FSKitValues, UUIDText) {
  FSUUID uuid{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x51, 0x75, 0x61, 0x72, 0x6e, 0x46, 0x53};
  // The bytes are printed in order as uppercase hex, grouped 4-2-2-2-6, so bytes 8 and 9, 0x00 and
  // 0x51, form the group `0051`.
  EXPECT_EQ(uuidString(uuid), "00000000-0000-0000-0051-7561726E4653");
}
