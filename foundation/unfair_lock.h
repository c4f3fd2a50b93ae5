#pragma once
// A 32-bit lock without hand-over in arrival order: the cheapest exclusion for
// very short critical sections. Waiters park on a futex after a brief spin.
// Not reentrant.

#include <atomic>
#include <cstdint>

namespace quarn::foundation {

class UnfairLock {
public:
  UnfairLock() = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  void lock() {
    std::uint32_t expected = unlocked;
    if (state_.compare_exchange_strong(expected, locked, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lockContended();
  }
  bool try_lock() {
    std::uint32_t expected = unlocked;
    return state_.compare_exchange_strong(expected, locked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(unlocked, std::memory_order_release) == contended) wakeOne();
  }

private:
  static constexpr std::uint32_t unlocked = 0, locked = 1, contended = 2;
  void lockContended();
  void wakeOne();

  std::atomic<std::uint32_t> state_{unlocked};
};

static_assert(sizeof(UnfairLock) == 4);

}  // namespace quarn::foundation
