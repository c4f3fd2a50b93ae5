/*
 * Turns item types and attribute bits into text; a value without a name still gets a readable
 * answer.
 */
#include "platform/fskit/values.h"

#include <fmt/format.h>

namespace quarn::fskit {

std::string_view describe(FSItemType type) {
  switch (type) {
    case FSItemType::unknown: return "unknown";
    case FSItemType::file: return "file";
    case FSItemType::directory: return "directory";
    case FSItemType::symlink: return "symlink";
    case FSItemType::fifo: return "fifo";
    case FSItemType::charDevice: return "charDevice";
    case FSItemType::blockDevice: return "blockDevice";
    case FSItemType::socket: return "socket";
  }
  // Reached by a number cast to the enum that matches no enumerator, such as 8.
  return "unknown";
}

std::string describe(FSItemAttribute attribute) {
  // Indexed by bit position, so the order must follow the constants in the header and a new bit's
  // name goes at the end.
  static constexpr std::string_view names[] = {
      "type",       "mode",       "linkCount",  "uid",       "gid",        "flags",
      "size",       "allocSize",  "fileID",     "parentID",  "accessTime", "modifyTime",
      "changeTime", "birthTime",  "backupTime", "addedTime", "supportsLimitedXAttrs",
      "inhibitKernelOffloadedIO", "deviceNumber"};
  // Exactly one bit has to be set; this also excludes zero, which has no lowest bit. For
  // `backupTime`, 0x4000 has 14 trailing zeros and `names[14]` is its name.
  if (attribute.count() == 1) {
    auto bit = static_cast<std::size_t>(std::countr_zero(attribute.rawValue));
    // Guards the table's end: bit 19 is beyond the 19 names and falls through to the raw number.
    if (bit < std::size(names)) return std::string(names[bit]);
  }
  return fmt::format("FSItemAttribute(rawValue: {})", attribute.rawValue);
}

}  // namespace quarn::fskit
