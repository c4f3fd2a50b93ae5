/*
 * Adds start and count into a closed-open range, stopping the process on bad input.
 */
#include "foundation/module_helpers/byte_range.h"

#include "platform/system/fatal.h"

namespace quarn::foundation {

ByteRange rangeFrom(std::int64_t start, std::int64_t count) {
  std::int64_t end = 0;
  if (count < 0) system::fatalError("QNFoundation/Range", 14, "Range with a negative count");
  // INT64_MAX - 1 plus 1 still fits; INT64_MAX plus 1 does not.
  if (__builtin_add_overflow(start, count, &end)) system::fatalError("QNFoundation/Range", 15, "Range end overflows");
  return ByteRange{start, end};
}

}  // namespace quarn::foundation
