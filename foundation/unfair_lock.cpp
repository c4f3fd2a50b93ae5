/*
 * The slow path of the lock: a short spin, then sleeping in the kernel until an unlock wakes one
 * waiter.
 */
#include "foundation/unfair_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarn::foundation {

namespace {
void futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}
}  // namespace

void UnfairLock::lockContended() {
  // A holder usually leaves within a few hundred cycles: spin briefly first.
  for (int i = 0; i < 100; ++i) {
    std::uint32_t expected = unlocked;
    if (state_.load(std::memory_order_relaxed) == unlocked &&
        state_.compare_exchange_weak(expected, locked, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Takes the lock as contended even if no one else waits, since this thread cannot tell; its
  // unlock then wakes a possible sleeper.
  while (state_.exchange(contended, std::memory_order_acquire) != unlocked) {
    // Returns at once if the word is no longer contended, so an unlock in between is not missed.
    futex(state_, FUTEX_WAIT, contended);
  }
}

void UnfairLock::wakeOne() { futex(state_, FUTEX_WAKE, 1); }

}  // namespace quarn::foundation
