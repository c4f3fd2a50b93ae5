#pragma once
// The byte pattern that the two-process tests write and check: the byte at
// file offset o is (o * 31 + 7) mod 251, so a shifted or stale buffer shows.
// The pattern repeats every 251 bytes, so filling copies from a table.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarn::channel::testing {

inline std::byte patternByte(std::uint64_t offset) { return std::byte((offset * 31 + 7) % 251); }

inline const std::array<std::byte, 251 * 64>& patternTable() {
  static const auto table = [] {
    std::array<std::byte, 251 * 64> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = patternByte(i);
    return bytes;
  }();
  return table;
}

inline void fillPattern(std::byte* bytes, std::size_t length, std::uint64_t offset) {
  const auto& table = patternTable();
  std::size_t done = 0;
  while (done < length) {
    const auto start = static_cast<std::size_t>((offset + done) % 251);
    const auto piece = std::min(length - done, table.size() - start);
    std::memcpy(bytes + done, table.data() + start, piece);
    done += piece;
  }
}

inline bool matchesPattern(const std::byte* bytes, std::size_t length, std::uint64_t offset) {
  const auto& table = patternTable();
  std::size_t done = 0;
  while (done < length) {
    const auto start = static_cast<std::size_t>((offset + done) % 251);
    const auto piece = std::min(length - done, table.size() - start);
    if (std::memcmp(bytes + done, table.data() + start, piece) != 0) return false;
    done += piece;
  }
  return true;
}

}  // namespace quarn::channel::testing
