/*
 * Feeds hand-built attribute maps to the two conversion functions and checks the stat and statvfs
 * fields that come back. Nothing is mounted and the tests share no state, so each map is the whole
 * input of its check. Together the cases pin down which values are accepted, when EIO is the
 * answer, and what an empty map yields.
 */
#include "platform/usfs/item_stat.h"

#include <gtest/gtest.h>

namespace quarn::usfs {
namespace {

TEST(ItemStat, SizeComesAsNumberOrDecimalTextAndAnythingElseIsRefused) {
  struct Case {
    AttributeValue size;
    std::optional<off_t> expected;  // nullopt: EIO
  };
  // Text has to be one whole decimal that fits off_t: 9223372036854775807 still passes, while a
  // trailing blank or a twenty-digit number is refused. A bool is refused too, not read as 1.
  const Case cases[] = {
      {std::int64_t(200000), 200000},
      {std::string("200000"), 200000},
      {std::string("0"), 0},
      {std::string("9223372036854775807"), INT64_MAX},
      {std::int64_t(-1), std::nullopt},
      {std::string("-5"), std::nullopt},
      {std::string("12 "), std::nullopt},
      {std::string(""), std::nullopt},
      {std::string("99999999999999999999"), std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& [size, expected] : cases) {
    const auto st = statFromAttributes({{std::string(kFileSize), size}}, 1000, 1000);
    if (expected) {
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->st_size, *expected);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), EIO);
    }
  }
}

TEST(ItemStat, TypePermissionsOwnerAndDates) {
  const Date modified = Date(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  const Date changed = Date(std::chrono::seconds(1700000100));
  // The mode 0100555 carries regular-file type bits, yet the result is S_IFDIR | 0555: the type
  // comes from kFileType and only the permission bits are kept.
  const auto folder = statFromAttributes({{std::string(kFileType), std::string(kFileTypeDirectory)},
                                          {std::string(kFilePosixPermissions), std::int64_t(0100555)},
                                          {std::string(kFileModificationDate), modified},
                                          {std::string(kFileChangeDateKey), changed}},
                                         42, 43);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->st_mode, S_IFDIR | 0555);
  EXPECT_EQ(folder->st_uid, 42u);
  EXPECT_EQ(folder->st_gid, 43u);
  EXPECT_EQ(folder->st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(folder->st_mtim.tv_nsec, 250000000);
  // No access date is given, so the modification date stands in for it.
  EXPECT_EQ(folder->st_atim.tv_sec, 1700000000);
  EXPECT_EQ(folder->st_ctim.tv_sec, 1700000100);

  const auto file = statFromAttributes({}, 0, 0);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->st_mode, S_IFREG | 0644);
  EXPECT_EQ(file->st_nlink, 1u);
}

TEST(ItemStat, VolumeSizesInBlocksAndTheNameLength) {
  // Byte counts become 4096-byte blocks: 409600 bytes give 100.
  const auto st = statvfsFromAttributes({{std::string(kFileSystemSize), std::int64_t(100 * 4096)},
                                         {std::string(kFileSystemFreeSize), std::int64_t(500 * 4096)},
                                         {std::string(kVolumeMaxFilenameLengthKey), std::int64_t(247)}});
  EXPECT_EQ(st.f_blocks, 100u);
  EXPECT_EQ(st.f_bfree, 100u);  // never more free than there is
  EXPECT_EQ(st.f_namemax, 247u);
  EXPECT_EQ(statvfsFromAttributes({}).f_namemax, 255u);
  EXPECT_EQ(statvfsFromAttributes({}).f_blocks, 0u);
}

}  // namespace
}  // namespace quarn::usfs
