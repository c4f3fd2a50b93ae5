#pragma once
// AsyncProtected<T>: a value whose critical sections may suspend. A one-permit
// AsyncSemaphore guards it instead of a lock, so holders are admitted in
// arrival order and may await while they hold the value. Not reentrant: a
// body must not use the same object again (it would wait for its own permit).

#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/async_semaphore.h"
#include "platform/runtime/hop.h"
#include "platform/system/fatal.h"

namespace quarn::foundation {

// What body(T&) -> Async<R> yields: R.
template <class Body, class T>
using BodyValue = typename runtime::detail::IsAsync<std::invoke_result_t<Body&, T&>>::value_type;

template <class T>
class AsyncProtected {
public:
  explicit AsyncProtected(T value) : value_(std::move(value)) {}
  template <class Operation>
    requires std::is_invocable_v<Operation, T&>
  AsyncProtected(T value, Operation&& operation) : value_(std::move(value)) {
    std::forward<Operation>(operation)(*value_);
  }
  AsyncProtected(const AsyncProtected&) = delete;
  AsyncProtected& operator=(const AsyncProtected&) = delete;

  // body(T&) -> Async<R>. The permit is returned whether the body succeeds or throws.
  template <class Body>
  auto withLock(Body body) -> runtime::Async<BodyValue<Body, T>> {
    co_await semaphore_.wait();
    if (!value_) system::fatalError("QNFoundation/Protected", 93, "Protected value has been unwrapped");
    co_return co_await holding(body);
  }

  // The same, run on `executor` (null: stay where the caller is); the permit
  // is waited for, the body run and the permit returned from there.
  template <class Body>
  auto withLock(runtime::ExecutorRef executor, Body body) -> runtime::Async<BodyValue<Body, T>> {
    if (executor) co_await runtime::hopTo(std::move(executor));
    co_await semaphore_.wait();
    if (!value_) system::fatalError("QNFoundation/Protected", 108, "Protected value has already been taken");
    co_return co_await holding(body);
  }

  runtime::Async<T> take() {
    co_await semaphore_.wait();
    if (!value_) system::fatalError("QNFoundation/Protected", 120, "Protected value has already been taken");
    T value = std::move(*value_);
    value_.reset();
    semaphore_.signal();
    co_return value;
  }

private:
  // Runs the body while the permit is held and returns the permit afterwards.
  template <class Body>
  runtime::Async<BodyValue<Body, T>> holding(Body& body) {
    using R = BodyValue<Body, T>;
    struct Permit {
      AsyncSemaphore& semaphore;
      ~Permit() { semaphore.signal(); }
    } permit{semaphore_};
    if constexpr (std::is_void_v<R>) {
      co_await body(*value_);
    } else {
      co_return co_await body(*value_);
    }
  }

  AsyncSemaphore semaphore_{1};
  std::optional<T> value_;
};

}  // namespace quarn::foundation
