#pragma once
// AsyncTaskQueue: runs asynchronous operations in submission order, one at a
// time (serial mode: every item is a barrier) or concurrently, with barriers:
// a barrier waits for everything submitted before it, runs alone, and nothing
// submitted after it starts before it has finished. Enqueueing never
// suspends. Nothing is cancellable: sync() and wait() callers wait until their
// item has run.
//
// An operation enqueued with async() that throws is logged on the
// "foundation" channel and affects no other item: the queue goes on.
//
// Destroying the queue ends its stream: an active queue still runs what was
// buffered, an inactive one never runs it.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/async_future.h"
#include "foundation/protected.h"
#include "platform/runtime/async_stream.h"
#include "platform/runtime/executor.h"

namespace quarn::foundation {

class AsyncTaskQueue {
public:
  enum class Mode { serial, concurrent };
  using Operation = std::function<runtime::Async<void>()>;

  AsyncTaskQueue(Mode mode, bool activate);
  ~AsyncTaskQueue();
  AsyncTaskQueue(const AsyncTaskQueue&) = delete;
  AsyncTaskQueue& operator=(const AsyncTaskQueue&) = delete;

  Mode mode() const { return mode_; }
  // Starts the consumer; a second activation stops the process.
  void activate();

  // Enqueues; `executor` (optional) is where the operation runs.
  void async(bool barrier, Operation operation, runtime::ExecutorRef executor = nullptr);

  // Enqueues and waits until the operation has run; returns its value or throws its error.
  template <runtime::AsyncFactory F>
  runtime::Async<runtime::FactoryValue<F>> sync(bool barrier, F operation, runtime::ExecutorRef executor = nullptr) {
    using T = runtime::FactoryValue<F>;
    auto [future, promise] = AsyncFuture<T, std::exception_ptr>::makeFuture();
    async(
        barrier,
        [promise = promise, operation = std::move(operation)]() mutable -> runtime::Async<void> {
          // The error is handed over only after its catch block has ended:
          // the waiter may take the last reference to it at once.
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<T>) {
              co_await operation();
              promise.resolve();
            } else {
              promise.resolveReturning(co_await operation());
            }
          } catch (...) {
            error = std::current_exception();
          }
          if (error) promise.resolveThrowing(std::move(error));
        },
        std::move(executor));
    return future->value();
  }

  // Returns once every item enqueued before it has finished.
  runtime::Async<void> wait();

private:
  struct Item {
    bool barrier;
    Operation operation;
    runtime::ExecutorRef executor;
  };
  using Stream = runtime::AsyncStream<Item>;

  AsyncTaskQueue(Mode mode, bool activate, std::pair<Stream, Stream::Producer> ends);

  static runtime::Async<void> consume(Stream stream);
  static runtime::Async<void> run(Item item);

  const Mode mode_;
  Protected<bool> active_{false};
  std::optional<Stream> stream_;  // until the consumer takes it
  Stream::Producer producer_;
};

}  // namespace quarn::foundation
