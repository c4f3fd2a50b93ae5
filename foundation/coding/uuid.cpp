/*
 * Generates, parses and prints UUIDs over one 16-byte array in text order. parse and uuidString
 * mirror each other, high half of each byte first, so a parsed value prints as the same text in
 * upper case.
 */
#include "foundation/coding/uuid.h"

#include <random>

namespace quarn {

UUID UUID::random() {
  // One generator per thread, seeded on that thread's first call, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    auto word = generator();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Overwrites the high half with version 4; the next line sets the top two bits to 10, the
  // variant.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  // With four positions reserved for hyphens, this length leaves exactly 32 digits, so byte cannot
  // pass 16.
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t byte = 0;
  // Holds the first digit of a pair, or -1 between pairs: "e6" stores 14, then yields 0xE6.
  int half = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (half < 0) {
      half = digit;
    } else {
      bytes[byte++] = static_cast<std::uint8_t>(half << 4 | digit);
      half = -1;
    }
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes_[i] >> 4];
    text += digits[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace quarn
