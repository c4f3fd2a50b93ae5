#pragma once
// Small operations on tasks: start an operation after a deadline or when the
// caller signals, cancel a task at a deadline, and turn POSIX signals into
// the cancellation of a body of work.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/async_future.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/signal_source.h"
#include "platform/runtime/main.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/spawn.h"
#include "platform/time/clock.h"

namespace quarn::foundation {

// Starts a task that runs the operation only after `signal` has been called
// (its wait ignores cancellation). Calling signal twice stops the process.
template <runtime::AsyncFactory F>
std::pair<runtime::TaskHandle<runtime::FactoryValue<F>>, std::function<void()>> signalledTask(
    F operation, runtime::TaskOptions options = {}) {
  auto [future, promise] = AsyncFuture<void, Never>::makeFuture();
  auto task = runtime::spawn(
      [future = future, operation = std::move(operation)]() mutable -> runtime::Async<runtime::FactoryValue<F>> {
        co_await future->value();
        co_return co_await operation();
      },
      std::move(options));
  return {std::move(task), [promise = promise] { promise.resolve(); }};
}

// Cancels `target` when `deadline` of `clock` passes, unless it has ended
// before. Returns at once; the watcher is detached. The clock must outlive it.
void cancelAtDeadline(const runtime::AnyTask& target, const time::Clock& clock, time::Instant deadline,
                      std::optional<time::Duration> tolerance = std::nullopt);

namespace detail {
// Watches `signals` (each a valid signal number) until the object is
// destroyed: while watched, a signal does not run its disposition, and each
// arrival, also one before a task is attached, cancels the attached task.
class SignalWatch {
public:
  SignalWatch(const std::vector<int>& signals, dispatch::Queue queue);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  void attach(const runtime::AnyTask& task);

private:
  struct Target;
  std::vector<int> signals_;
  std::shared_ptr<Target> target_;
  std::vector<std::shared_ptr<dispatch::SignalSource>> sources_;
};
}  // namespace detail

// Runs `body` in a new task (inheriting task-locals and priority) while the
// given signals cancel that task instead of taking their usual effect; waits
// for it (ignoring the caller's cancellation) and returns its value or throws
// its error. Signal events are handled on `queue` (the main queue by default:
// the program must serve it, as runtime::runMain does).
template <runtime::AsyncFactory F>
runtime::Async<runtime::FactoryValue<F>> withTaskCancellation(std::vector<int> signals, F body,
                                                              dispatch::Queue queue = dispatch::Queue::main()) {
  detail::SignalWatch watch(signals, std::move(queue));
  auto task = runtime::spawn(std::move(body));
  watch.attach(task);
  co_return co_await task;
}

}  // namespace quarn::foundation
