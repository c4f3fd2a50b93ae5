#pragma once
// The FUSE mount options of QNMount: one C string, items separated by ",".
// The text is read as UTF-8 (invalid sequences become U+FFFD), split at
// every "," with empty items dropped, and in each item every backslash
// followed by three octal digits whose first is 0-3 becomes the character
// with that code point (encoded as UTF-8), scanning left to right. Escapes
// are decoded after splitting, so "\054" puts a comma inside an option.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::mount {

std::vector<std::string> decodeMountOptions(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

}  // namespace quarn::mount
