#pragma once
// Test contents of `size` lowercase letters whose sequence does not repeat
// with a short period, so that a block moved, dropped or written twice by a
// transfer changes what is read back.
#include <cstddef>
#include <string>

namespace quarn::testing {

inline std::string textPattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

}  // namespace quarn::testing
