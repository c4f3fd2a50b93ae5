/*
 * Turns the text of the kernel's mount table into entries: read() loads it, parse() splits it into
 * lines and fields, and unescaped() restores the characters the kernel had to escape.
 */
#include "platform/system/mount_table.h"

#include <fstream>
#include <sstream>

namespace quarn::system::MountTable {

namespace {

// A field with its escapes (\ooo for spaces, tabs, newlines, backslashes)
// undone.
std::string unescaped(std::string_view text) {
  std::string field;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At the last character i + 1 equals the size, which substr allows; the result is empty and a
    // lone backslash is kept as it is.
    const auto octal = text.substr(i + 1, 3);
    if (text[i] == '\\' && octal.size() == 3 && octal.find_first_not_of("01234567") == std::string_view::npos) {
      // For example \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      field.push_back(static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
      i += 3;
    } else {
      field.push_back(text[i]);
    }
  }
  return field;
}

}  // namespace

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // <id> <parent> <major:minor> <root> <mount point> <options> [<optional>...] - <type> <source> <options>
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream before(line.substr(0, separator)), after(line.substr(separator + 3));
    std::string id, parent, device, root, mountPoint, type, source;
    if (!(before >> id >> parent >> device >> root >> mountPoint) || !(after >> type >> source)) continue;
    // Escapes are undone only after the split, or a space in a mount point would break the field
    // in two.
    entries.push_back({unescaped(source), unescaped(mountPoint), unescaped(type), device});
  }
  return entries;
}

std::vector<Entry> read() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return parse(text.str());
}

}  // namespace quarn::system::MountTable
