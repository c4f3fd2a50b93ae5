/*
 * Turns the option string into a list in three steps: repair the UTF-8, split at commas, decode
 * the escapes in each item. Repairing first means the later steps see valid text, and since
 * decoded escapes are themselves written as UTF-8, the options stay valid. For example, a,,b\054c
 * gives the two options "a" and "b,c".
 */
#include "mount/mount_options.h"

#include <cstdint>

namespace quarn::mount {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Two bytes are enough, as the largest escape, \377, is 255. \351 is 3*64 + 5*8 + 1 = 233, written
// as C3 A9.
void appendCodePoint(std::string& out, unsigned value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

bool isOctal(char c, char highest = '7') { return c >= '0' && c <= highest; }

std::string decodeEscapes(std::string_view item) {
  std::string out;
  out.reserve(item.size());
  for (std::size_t i = 0; i < item.size();) {
    // A backslash with fewer than three characters after it, or with a first digit above 3, is
    // copied as it stands.
    if (item[i] == '\\' && i + 3 < item.size() && isOctal(item[i + 1], '3') && isOctal(item[i + 2]) &&
        isOctal(item[i + 3])) {
      appendCodePoint(out, static_cast<unsigned>((item[i + 1] - '0') * 64 + (item[i + 2] - '0') * 8 + (item[i + 3] - '0')));
      i += 4;
    } else {
      out.push_back(item[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, minimum = 0x10000, value = lead & 0x07;
    }
    // Bytes 80 to C1 and F5 to FF cannot start a sequence: length stays 0 and the byte alone is
    // replaced.
    std::size_t taken = 1;
    bool valid = length != 0;
    while (valid && taken < length) {
      if (i + taken >= size || (bytes[i + taken] & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      value = (value << 6) | (bytes[i + taken] & 0x3F);
      ++taken;
    }
    // Catches overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, below
    // 0x800, and becomes one U+FFFD.
    if (valid && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // One replacement for the lead byte and the continuation bytes it took.
      out.append(kReplacement);
      i += taken;
    }
  }
  return out;
}

std::vector<std::string> decodeMountOptions(std::string_view text) {
  const std::string clean = sanitizeUtf8(text);
  std::vector<std::string> options;
  std::string_view rest = clean;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    if (!item.empty()) options.push_back(decodeEscapes(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return options;
}

}  // namespace quarn::mount
