#pragma once
// A closed-open range of signed 64-bit positions made from a start and a
// count. Forming one whose end overflows, or with a negative count, is a
// programming error that stops the process.

#include <cstdint>

namespace quarn::foundation {

struct ByteRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;

  constexpr std::int64_t count() const { return upperBound - lowerBound; }
  constexpr bool empty() const { return upperBound == lowerBound; }
  friend constexpr bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The range from `start` up to `start + count`.
ByteRange rangeFrom(std::int64_t start, std::int64_t count);

}  // namespace quarn::foundation
