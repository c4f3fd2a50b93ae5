#pragma once
// Byte counts added up where a negative count or an overflow can only be a
// programming error: the sum stops the process with the caller's own fatal
// identity (tag and line), as every fatal check here names its place.

#include <cstdint>
#include <string_view>

#include "platform/system/fatal.h"

namespace quarn::channel {

inline std::int64_t checkedByteSum(std::int64_t total, std::int64_t count, std::string_view tag, unsigned line,
                                   std::string_view message) {
  std::int64_t sum = 0;
  if (count < 0 || __builtin_add_overflow(total, count, &sum)) system::fatalError(tag, line, message);
  return sum;
}

}  // namespace quarn::channel
