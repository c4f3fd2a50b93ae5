#pragma once
// Moving the calling task to another executor.

#include "platform/runtime/async.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/task.h"

namespace quarn::runtime {

namespace detail {
struct HopAwaiter {
  ExecutorRef target;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> frame) const;
  void await_resume() const noexcept {}
};
}  // namespace detail

// `co_await hopTo(executor)`: the task continues on `executor` and stays there
// (its later resumptions go there too) until the next hop. Always posts, so
// it also serves as a yield.
inline detail::HopAwaiter hopTo(ExecutorRef executor) { return detail::HopAwaiter{std::move(executor)}; }

// Lets other jobs of the current executor run first.
inline detail::HopAwaiter yieldNow() { return detail::HopAwaiter{nullptr}; }

// Runs `body` on `executor`, then returns to the executor the task came from.
template <class T>
Async<T> runOn(ExecutorRef executor, Async<T> body) {
  ExecutorRef home = detail::currentTask()->executor();
  co_await hopTo(std::move(executor));
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(body);
    } catch (...) {
      error = std::current_exception();
    }
    co_await hopTo(std::move(home));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(body));
    } catch (...) {
      error = std::current_exception();
    }
    co_await hopTo(std::move(home));
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}
template <AsyncFactory F>
Async<FactoryValue<F>> runOn(ExecutorRef executor, F body) {
  return runOn(std::move(executor), invokeOwned(std::move(body)));
}

}  // namespace quarn::runtime
