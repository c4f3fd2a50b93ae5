#pragma once
// A 128-bit universally unique identifier. Its text form is 36 characters,
// hexadecimal groups 8-4-4-4-12 in upper case; parsing accepts either case.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

class UUID {
public:
  using Bytes = std::array<std::uint8_t, 16>;

  UUID() = default;  // all zero
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  static UUID random();  // version 4
  static std::optional<UUID> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string uuidString() const;

  friend auto operator<=>(const UUID&, const UUID&) = default;

private:
  Bytes bytes_{};
};

}  // namespace quarn
