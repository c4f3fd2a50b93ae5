#pragma once
// Protected<T>: a value that lives behind its own unfair lock and is reached
// only through a short synchronous critical section (withLock). The object
// neither copies nor moves, so the lock lives inline: making one costs no
// allocation. take() moves the value out for good; touching the object
// afterwards is a programming error.
//
// Bodies run in place on the stored value, must not block or suspend, and must
// not use the same object again (the lock is not reentrant). If a body throws,
// the lock is released first and changes made before the throw remain.

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/unfair_lock.h"
#include "platform/system/fatal.h"

namespace quarn::foundation {

template <class T>
class Protected {
public:
  explicit Protected(T value) : value_(std::move(value)) {}

  // Stores the value, then runs `operation` once on it before anybody else can
  // reach the object (so without the lock).
  template <class Operation>
    requires std::is_invocable_v<Operation, T&>
  Protected(T value, Operation&& operation) : Protected(std::move(value)) {
    std::forward<Operation>(operation)(*value_);
  }

  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  template <class Body>
  decltype(auto) withLock(Body&& body) {
    std::lock_guard guard(lock_);
    if (!value_) system::fatalError("QNFoundation/Protected", 48, "Protected value has been unwrapped");
    return std::forward<Body>(body)(*value_);
  }

  T take() {
    std::lock_guard guard(lock_);
    if (!value_) system::fatalError("QNFoundation/Protected", 60, "Protected value has been unwrapped");
    T value = std::move(*value_);
    value_.reset();
    return value;
  }

private:
  UnfairLock lock_;
  std::optional<T> value_;
};

// Hands a value on by move, for a caller that provably keeps no reference to it.
template <class T>
std::remove_cvref_t<T> send(T&& value) {
  return std::forward<T>(value);
}

}  // namespace quarn::foundation
