#pragma once
// Standard Base64 with padding, as JSON carries byte buffers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::coding {

std::string base64Encode(std::span<const std::uint8_t> bytes);
// Nothing for text that is no padded Base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace quarn::coding
