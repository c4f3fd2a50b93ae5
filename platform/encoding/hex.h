#pragma once
// Lower-case hexadecimal text of byte strings (digests, signatures, nonces).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarn::encoding {

std::string hex(std::span<const std::uint8_t> bytes);
inline std::string hex(std::string_view bytes) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return hex(std::span<const std::uint8_t>(bytes));
}
// Reads exactly out.size() bytes of lower-case hexadecimal text; false for
// any other length or character.
bool parseHex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace quarn::encoding
