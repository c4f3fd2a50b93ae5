#pragma once
// A write-once value with blocking waits: the channel's transport and the XPC
// transport's peer connection. The first resolve() wins and wakes every
// waiter; later values are dropped. Waits may be interruptible: interrupt()
// wakes the interruptible waiters that are waiting at that moment with EINTR
// (a generation counter read and bumped under the lock, so no interrupt is
// missed and none lingers for later waits). Resolved values are read with one
// atomic load and no lock.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "mount/deadline.h"
#include "platform/system/errno.h"

namespace quarn::mount {

template <class T>
class BlockingLazy {
public:
  BlockingLazy() = default;
  BlockingLazy(const BlockingLazy&) = delete;
  BlockingLazy& operator=(const BlockingLazy&) = delete;
  ~BlockingLazy() { delete box_.load(std::memory_order_acquire); }

  // The value, without waiting.
  std::optional<T> value() const {
    if (auto* box = box_.load(std::memory_order_acquire)) return box->value;
    return std::nullopt;
  }
  bool isResolved() const { return box_.load(std::memory_order_acquire) != nullptr; }

  // Whether this call stored the value.
  bool resolve(T value) {
    auto* box = new Box{std::move(value)};
    Box* expected = nullptr;
    if (!box_.compare_exchange_strong(expected, box, std::memory_order_acq_rel)) {
      delete box;
      return false;
    }
    std::lock_guard lock(mutex_);
    condition_.notify_all();
    return true;
  }

  void interrupt() {
    std::lock_guard lock(mutex_);
    ++interruptGeneration_;
    condition_.notify_all();
  }

  // Waits without limit; interruptible waits fail with Errno EINTR.
  T wait(bool interruptible = false) {
    if (auto* box = box_.load(std::memory_order_acquire)) return box->value;
    std::unique_lock lock(mutex_);
    const auto generation = interruptGeneration_;
    for (;;) {
      if (auto* box = box_.load(std::memory_order_acquire)) return box->value;
      if (interruptible && interruptGeneration_ != generation) throw system::Errno(EINTR);
      condition_.wait(lock);
    }
  }

  // The value, or nothing once the deadline passed.
  std::optional<T> wait(const Deadline& deadline, bool interruptible = false) {
    if (auto* box = box_.load(std::memory_order_acquire)) return box->value;
    if (deadline.kind == Deadline::Kind::forever) return wait(interruptible);
    std::unique_lock lock(mutex_);
    const auto generation = interruptGeneration_;
    for (;;) {
      if (auto* box = box_.load(std::memory_order_acquire)) return box->value;
      if (interruptible && interruptGeneration_ != generation) throw system::Errno(EINTR);
      if (deadline.kind == Deadline::Kind::immediate) return std::nullopt;
      if (condition_.wait_until(lock, deadline.when) == std::cv_status::timeout) {
        if (auto* box = box_.load(std::memory_order_acquire)) return box->value;
        if (interruptible && interruptGeneration_ != generation) throw system::Errno(EINTR);
        return std::nullopt;
      }
    }
  }

private:
  struct Box {
    T value;
  };
  std::atomic<Box*> box_{nullptr};
  std::mutex mutex_;
  std::condition_variable condition_;
  std::uint64_t interruptGeneration_ = 0;
};

}  // namespace quarn::mount
