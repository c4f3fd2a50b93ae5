#pragma once
// The sizes that extended-attribute requests and replies carry. They are
// checked here, apart from the exchanges, so that the limits can be tried
// without values of gigabytes.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/system/errno.h"

namespace quarn::fsmodule {

// The SETXATTR header's size field for a value of `bytes` bytes. The field
// is 32 bits wide: a longer value cannot be told to the server, so it is
// E2BIG before anything is sent rather than a truncated length.
inline std::uint32_t setxattrValueSize(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) throw system::Errno(E2BIG);
  return static_cast<std::uint32_t>(bytes);
}

// The size a GETXATTR or LISTXATTR size query announced, checked before
// anything is fetched or allocated for it: beyond what the volume says it
// can hold (2^`maximumSizeInBits` bytes) it is ERANGE, as a value too large
// for the caller is, so a server cannot make the module reserve gigabytes.
inline std::uint32_t announcedXattrSize(std::uint32_t size, std::int64_t maximumSizeInBits) {
  if (size > (std::uint64_t{1} << maximumSizeInBits)) throw system::Errno(ERANGE);
  return size;
}

}  // namespace quarn::fsmodule
