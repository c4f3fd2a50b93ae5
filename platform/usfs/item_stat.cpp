/*
 * Translates attribute dictionaries into the records the kernel reads, and a timespec back into a
 * Date. Both record conversions read numbers through count(), which tells an absent key from an
 * unusable value, and the caller decides what the latter means: a bad item size fails the whole
 * answer, while bad permissions or volume figures fall back to defaults. Nothing is kept between
 * calls.
 */
#include "platform/usfs/item_stat.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace quarn::usfs {

namespace {

constexpr unsigned long kBlockSize = 4096;

// A non-negative count given as a number or as its decimal text.
std::optional<std::int64_t> count(const AttributeDictionary& attributes, std::string_view key) {
  const auto found = attributes.find(key);
  // nullopt means that the key is absent, -1 that its value is negative, of another type or no
  // whole number.
  if (found == attributes.end()) return std::nullopt;
  if (const auto* number = std::get_if<std::int64_t>(&found->second)) {
    if (*number < 0) return -1;
    return *number;
  }
  if (const auto* text = std::get_if<std::string>(&found->second)) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first character it cannot use: for "12abc" end points at the a, not
    // at the end of the text, so the result is -1 rather than 12.
    if (text->empty() || error != std::errc() || end != text->data() + text->size() || value < 0) return -1;
    return value;
  }
  return -1;
}

std::optional<Date> date(const AttributeDictionary& attributes, std::string_view key) {
  const auto found = attributes.find(key);
  if (found == attributes.end()) return std::nullopt;
  // A value that is not a Date counts as absent, so the caller's fallback applies.
  if (const auto* value = std::get_if<Date>(&found->second)) return *value;
  return std::nullopt;
}

timespec timespecFromDate(Date date) {
  const auto since = date.time_since_epoch();
  // floor keeps tv_nsec from going negative before 1970: half a second before the epoch becomes -1
  // s and 500000000 ns, where rounding toward zero would leave 0 s and -500000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  timespec time{};
  time.tv_sec = static_cast<time_t>(seconds.count());
  time.tv_nsec = static_cast<long>(nanos.count());
  return time;
}

}  // namespace

tl::expected<struct stat, int> statFromAttributes(const AttributeDictionary& attributes, uid_t owner, gid_t group) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  bool directory = false;
  if (const auto type = attributes.find(kFileType); type != attributes.end()) {
    const auto* name = std::get_if<std::string>(&type->second);
    directory = name != nullptr && *name == kFileTypeDirectory;
  }
  const auto size = count(attributes, kFileSize);
  // Checked for a directory too, though its size is then reported as 0.
  if (size && *size < 0) return tl::unexpected(EIO);
  const auto permissions = count(attributes, kFilePosixPermissions);
  const mode_t bits = permissions && *permissions >= 0 ? static_cast<mode_t>(*permissions & 07777)
                                                       : (directory ? 0755 : 0644);
  st.st_mode = (directory ? S_IFDIR : S_IFREG) | bits;
  st.st_nlink = directory ? 2 : 1;
  st.st_uid = owner;
  st.st_gid = group;
  st.st_size = directory ? 0 : size.value_or(0);
  st.st_blksize = kBlockSize;
  // st_blocks counts units of 512 bytes whatever st_blksize says: 513 bytes give 1 + 1 = 2.
  st.st_blocks = st.st_size / 512 + (st.st_size % 512 != 0);  // no overflow near the largest size
  const Date modified = date(attributes, kFileModificationDate).value_or(Date());
  st.st_mtim = timespecFromDate(modified);
  st.st_atim = timespecFromDate(date(attributes, kFileAccessDateKey).value_or(modified));
  st.st_ctim = timespecFromDate(date(attributes, kFileChangeDateKey).value_or(modified));
  return st;
}

struct statvfs statvfsFromAttributes(const AttributeDictionary& attributes) {
  struct statvfs st;
  std::memset(&st, 0, sizeof st);
  const auto bytes = [&](std::string_view key) {
    const auto value = count(attributes, key);
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
  };
  st.f_bsize = kBlockSize;
  st.f_frsize = kBlockSize;
  st.f_blocks = bytes(kFileSystemSize) / kBlockSize;
  // A delegate that claims more free space than there is in all is held to the total.
  st.f_bfree = std::min<std::uint64_t>(bytes(kFileSystemFreeSize) / kBlockSize, st.f_blocks);
  st.f_bavail = st.f_bfree;
  st.f_files = bytes(kFileSystemNodes);
  st.f_ffree = std::min<std::uint64_t>(bytes(kFileSystemFreeNodes), st.f_files);
  st.f_favail = st.f_ffree;
  const auto nameLength = count(attributes, kVolumeMaxFilenameLengthKey);
  st.f_namemax = nameLength && *nameLength > 0 ? static_cast<unsigned long>(*nameLength) : 255;
  return st;
}

Date dateFromTimespec(const timespec& time) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(time.tv_sec) +
                                                         std::chrono::nanoseconds(time.tv_nsec)));
}

}  // namespace quarn::usfs
