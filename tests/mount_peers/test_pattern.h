#pragma once
// The byte pattern that the mount library's test peers write and check: the
// byte at absolute offset i of a stream is (i * 7 + 3) mod 256.

#include <cstddef>
#include <cstdint>

namespace quarn::testing {

inline std::byte patternByte(std::uint64_t offset) { return static_cast<std::byte>((offset * 7 + 3) & 0xff); }

inline void fillPattern(std::byte* bytes, std::size_t length, std::uint64_t offset) {
  for (std::size_t i = 0; i < length; ++i) bytes[i] = patternByte(offset + i);
}

inline bool matchesPattern(const std::byte* bytes, std::size_t length, std::uint64_t offset) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != patternByte(offset + i)) return false;
  }
  return true;
}

}  // namespace quarn::testing
