#pragma once
// The byte pattern that the two-process tests write and check: the byte at
// file offset o is (o * 31 + 7) mod 251, so a shifted or stale buffer shows.

#include <cstddef>
#include <cstdint>

namespace quarn::channel::testing {

inline std::byte patternByte(std::uint64_t offset) { return std::byte((offset * 31 + 7) % 251); }

inline void fillPattern(std::byte* bytes, std::size_t length, std::uint64_t offset) {
  for (std::size_t i = 0; i < length; ++i) bytes[i] = patternByte(offset + i);
}

inline bool matchesPattern(const std::byte* bytes, std::size_t length, std::uint64_t offset) {
  for (std::size_t i = 0; i < length; ++i)
    if (bytes[i] != patternByte(offset + i)) return false;
  return true;
}

}  // namespace quarn::channel::testing
