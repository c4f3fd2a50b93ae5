/*
 * Checks and prints names that may not be text. Both walks over the bytes rest on one sequence
 * decoder: validation stops at its first 0, while the log form escapes one byte and goes on.
 */
#include "platform/fskit/file_name.h"

#include <fmt/format.h>

namespace quarn::fskit {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not
// one (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t validSequenceLength(std::string_view s) {
  // Reads `s` at 0 unchecked, so `s` must not be empty; the loops of both callers see to that.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((first & 0xe0) == 0xc0) {
    length = 2, value = first & 0x1f, minimum = 0x80;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3, value = first & 0x0f, minimum = 0x800;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4, value = first & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3f);
  }
  // The bytes C0 80 decode to 0, below the two-byte minimum 0x80, and are refused as overlong; E2
  // 82 AC decodes to 0x20AC and passes.
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  return length;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t length = validSequenceLength(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::optional<std::string> FSFileName::string() const {
  if (!isValidUTF8(bytes_)) return std::nullopt;
  return bytes_;
}

std::string FSFileName::debugDescription() const {
  std::string out;
  std::string_view rest(bytes_);
  while (!rest.empty()) {
    std::size_t length = validSequenceLength(rest);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(rest[0]));
      // Skips a single byte so that valid text right after it is still shown: 61 FF 62 becomes
      // a\xFFb.
      length = 1;
    } else {
      out.append(rest.substr(0, length));
    }
    rest.remove_prefix(length);
  }
  return out;
}

}  // namespace quarn::fskit
