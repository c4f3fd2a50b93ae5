#pragma once
// Standard Base64 with padding: the one codec of the code base, used by JSON
// records (byte buffers), property lists (<data>), user defaults and HTTP
// authentication. Byte strings may be given as bytes or as std::string.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::encoding {

std::string base64Encode(std::span<const std::uint8_t> bytes);
inline std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Nothing for text that is no padded standard Base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
std::optional<std::string> base64DecodeToString(std::string_view text);

}  // namespace quarn::encoding
