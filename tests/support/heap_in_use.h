#pragma once
// The bytes this process's heap has handed out and not taken back, for
// tests that bound what a flood may cost. Under a sanitizer its own
// allocator counts them (freed memory it keeps in quarantine is not in use).

#include <cstddef>

#include "tests/support/sanitizers.h"

#if defined(QUARN_TEST_ADDRESS_SANITIZER) || defined(QUARN_TEST_THREAD_SANITIZER)
// The sanitizers' allocator interface (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace quarn::testing {

inline std::size_t heapBytesInUse() {
#if defined(QUARN_TEST_ADDRESS_SANITIZER) || defined(QUARN_TEST_THREAD_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;  // small chunks in use, and mapped ones
#endif
}

}  // namespace quarn::testing
