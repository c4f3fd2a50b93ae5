#pragma once
// AsyncFuture<Success, Failure>: one result carried from a producer (the
// Promise, resolved once) to one waiting task. value() waits without limit and
// ignores cancellation; get() waits until a deadline or the waiter's
// cancellation during the wait (a task already cancelled when it calls get()
// still waits for the result or the deadline), after which the waiter receives the time-out handler's outcome
// (or runtime::CancellationError without one) and the future is neutral again:
// a result that arrives later is kept and can still be awaited.
//
// Failure is the type a producer resolves with (thrown to the waiter);
// `Never` means the future cannot fail. Success may be void.
//
// Each deadline wait is tagged: a timer or cancellation handler left over from
// an earlier wait never ends a later one.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "foundation/codable_result.h"
#include "foundation/deferred_task.h"
#include "foundation/protected.h"
#include "platform/runtime/continuation.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/task.h"
#include "platform/time/clock.h"

namespace quarn::foundation {

template <class Success, class Failure = Never>
class AsyncFuture : public std::enable_shared_from_this<AsyncFuture<Success, Failure>> {
  using Stored = std::conditional_t<std::is_void_v<Success>, std::monostate, Success>;
  using Result = tl::expected<Stored, std::exception_ptr>;

public:
  class Promise {
  public:
    void resolve(Outcome<Success, Failure> outcome) const {
      if (outcome) {
        if constexpr (std::is_void_v<Success>) future_->deliver(Result(std::monostate{}));
        else future_->deliver(Result(std::move(*outcome)));
      } else {
        if constexpr (!std::is_same_v<Failure, Never>) future_->deliver(tl::unexpected(failure(std::move(outcome.error()))));
      }
    }
    template <class S = Success>
      requires(!std::is_void_v<S>)
    void resolveReturning(S value) const {
      future_->deliver(Result(std::move(value)));
    }
    template <class F = Failure>
      requires(!std::is_same_v<F, Never>)
    void resolveThrowing(F error) const {
      future_->deliver(tl::unexpected(failure(std::move(error))));
    }
    template <class S = Success>
      requires std::is_void_v<S>
    void resolve() const {
      future_->deliver(Result(std::monostate{}));
    }

  private:
    friend class AsyncFuture;
    explicit Promise(std::shared_ptr<AsyncFuture> future) : future_(std::move(future)) {}
    std::shared_ptr<AsyncFuture> future_;
  };

  // The time-out handler: its value becomes the waiter's, its throw the waiter's error.
  using TimeoutHandler = std::function<Success()>;

  static std::pair<std::shared_ptr<AsyncFuture>, Promise> makeFuture() {
    // One allocation for the future and its count: a future is made per
    // request on hot paths.
    auto future = std::make_shared<AsyncFuture>(Key{});
    return {future, Promise(future)};
  }

  // Waits for the result without limit; ignores cancellation. A failure comes
  // back as Failure.
  runtime::Async<Success> value() { return valueOf(this->shared_from_this()); }

  // The same wait, awaited in the caller's own frame (co_await
  // future->valueAwaiter()): no coroutine of its own, for waits made per
  // request. It holds the future until it is resumed.
  class ValueAwaiter {
  public:
    explicit ValueAwaiter(std::shared_ptr<AsyncFuture> future) : waiting_(runtime::withContinuation<Result>(Install{std::move(future)})) {}

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> frame) { return waiting_.await_suspend(frame); }
    Success await_resume() { return unwrap(waiting_.await_resume()); }

  private:
    // Holds its own reference: a resumed waiter may drop the future before
    // the critical section has been left.
    struct Install {
      std::shared_ptr<AsyncFuture> future;
      void operator()(runtime::Continuation<Result> continuation) const { future->install(std::move(continuation), 0, 54); }
    };
    decltype(runtime::withContinuation<Result>(std::declval<Install>())) waiting_;
  };
  ValueAwaiter valueAwaiter() { return ValueAwaiter(this->shared_from_this()); }

  // Waits until `deadline` of the uptime clock at most.
  runtime::Async<Success> get(DispatchTime deadline, TimeoutHandler onTimeout = nullptr) {
    return getUntil(this->shared_from_this(), nullptr, deadline.uptime, std::nullopt, std::move(onTimeout), 200);
  }

  // Waits until `deadline` of `clock` at most. The clock must outlive the wait.
  runtime::Async<Success> get(time::Instant deadline, std::optional<time::Duration> tolerance, const time::Clock& clock,
                              TimeoutHandler onTimeout = nullptr) {
    return getUntil(this->shared_from_this(), &clock, deadline, tolerance, std::move(onTimeout), 151);
  }

  // Void futures: wait() is value(); the deadline forms are the matching get()
  // with a handler that returns nothing.
  template <class S = Success>
    requires std::is_void_v<S>
  runtime::Async<void> wait() {
    return value();
  }
  template <class S = Success>
    requires std::is_void_v<S>
  runtime::Async<void> wait(DispatchTime deadline, TimeoutHandler onTimeout = nullptr) {
    return get(deadline, std::move(onTimeout));
  }
  template <class S = Success>
    requires std::is_void_v<S>
  runtime::Async<void> wait(time::Instant deadline, std::optional<time::Duration> tolerance, const time::Clock& clock,
                            TimeoutHandler onTimeout = nullptr) {
    return get(deadline, tolerance, clock, std::move(onTimeout));
  }

private:
  // The waits hold the future from the moment they are made: a lazy coroutine
  // on `this` would start only after the caller may have let go of it.
  static runtime::Async<Success> valueOf(std::shared_ptr<AsyncFuture> self) {
    ValueAwaiter waiting(std::move(self));
    if constexpr (std::is_void_v<Success>) co_await waiting;
    else co_return co_await waiting;
  }

  struct NeverThrown {};

  // The waiter's outcome: the value, or the failure thrown as Failure.
  static Success unwrap(Result result) {
    if (!result) {
      if constexpr (std::is_same_v<Failure, std::exception_ptr>) {
        std::rethrow_exception(result.error());
      } else {
        try {
          std::rethrow_exception(result.error());
        } catch (const std::conditional_t<std::is_same_v<Failure, Never>, NeverThrown, Failure>&) {
          throw;
        } catch (...) {
          system::fatalError("QNFoundation/AsyncFuture", 61);
        }
      }
    }
    if constexpr (!std::is_void_v<Success>) return std::move(*result);
  }
  struct Neutral {};
  struct Waiting {
    runtime::Continuation<Result> continuation;
    std::uint64_t tag;
  };
  struct Resolved {
    Result result;
  };
  struct Finished {};
  using State = std::variant<Neutral, Waiting, Resolved, Finished>;

  // Only makeFuture() makes one (make_shared needs a public constructor).
  struct Key {
    explicit Key() = default;
  };

public:
  explicit AsyncFuture(Key) {}

private:

  static std::exception_ptr failure(Failure error) {
    if constexpr (std::is_same_v<Failure, std::exception_ptr>) return error;
    else return std::make_exception_ptr(std::move(error));
  }

  void deliver(Result result) {
    state_.withLock([&](State& state) {
      if (std::holds_alternative<Neutral>(state)) {
        state = Resolved{std::move(result)};
      } else if (auto* waiting = std::get_if<Waiting>(&state)) {
        auto continuation = std::move(waiting->continuation);
        state = Finished{};
        continuation.resume(std::move(result));
      } else {
        system::fatalError("QNFoundation/AsyncFuture", 37);
      }
    });
  }

  // Installs a waiter; true when it waits (no result was stored).
  bool install(runtime::Continuation<Result> continuation, std::uint64_t tag, unsigned misuseLine) {
    return state_.withLock([&](State& state) {
      if (auto* resolved = std::get_if<Resolved>(&state)) {
        Result result = std::move(resolved->result);
        state = Finished{};
        continuation.resume(std::move(result));
        return false;
      }
      if (!std::holds_alternative<Neutral>(state)) system::fatalError("QNFoundation/AsyncFuture", misuseLine);
      state = Waiting{std::move(continuation), tag};
      return true;
    });
  }

  // Ends the wait tagged `tag`, if it is still the one waiting.
  void timeOut(std::uint64_t tag, const TimeoutHandler& onTimeout) {
    state_.withLock([&](State& state) {
      auto* waiting = std::get_if<Waiting>(&state);
      if (!waiting || waiting->tag != tag) return;
      auto continuation = std::move(waiting->continuation);
      state = Neutral{};
      if (!onTimeout) {
        continuation.resume(tl::unexpected(std::make_exception_ptr(runtime::CancellationError())));
        return;
      }
      // The error is handed over only after its catch block has ended: the
      // waiter may take the last reference to it at once.
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<Success>) {
          onTimeout();
          continuation.resume(Result(std::monostate{}));
        } else {
          continuation.resume(Result(onTimeout()));
        }
      } catch (...) {
        error = std::current_exception();
      }
      if (error) continuation.resume(tl::unexpected(std::move(error)));
    });
  }

  // Ends the timer once the wait is over, also when that happens before the
  // timer is stored.
  struct TimerSlot {
    std::mutex mutex;
    std::optional<runtime::AnyTask> timer;
    bool over = false;
    void set(runtime::AnyTask task) {
      std::lock_guard lock(mutex);
      if (over) task.cancel();
      else timer = std::move(task);
    }
    void finish() {
      std::lock_guard lock(mutex);
      over = true;
      if (timer) timer->cancel();
    }
  };

  static runtime::Async<Success> getUntil(std::shared_ptr<AsyncFuture> self, const time::Clock* clock,
                                          time::Instant deadline, std::optional<time::Duration> tolerance,
                                          TimeoutHandler onTimeout, unsigned misuseLine) {
    const std::uint64_t tag = self->nextTag_.fetch_add(1, std::memory_order_relaxed);
    auto handler = std::make_shared<const TimeoutHandler>(std::move(onTimeout));
    auto slot = std::make_shared<TimerSlot>();
    auto timeOutThisWait = [self, tag, handler] { self->timeOut(tag, *handler); };
    // The continuation's callback may see the task resumed elsewhere at once,
    // so it works only on copies, never on this frame.
    auto arm = [self, tag, misuseLine, clock, deadline, tolerance, slot, timeOutThisWait](
                   runtime::Continuation<Result> continuation) {
      if (!self->install(std::move(continuation), tag, misuseLine)) return;
      auto action = [timeOutThisWait]() -> runtime::Async<void> {
        timeOutThisWait();
        co_return;
      };
      if (clock) slot->set(deferredTask(*clock, deadline, tolerance, action));
      else slot->set(deferredTask(DispatchTime{deadline}, action));
    };
    // A task cancelled before it waits runs the handler at once, before the
    // waiter exists: the handler finds nobody and the wait lasts until the
    // result or the deadline. Only a cancellation during the wait ends it.
    // Named steps: no temporaries inside the co_await expression (GCC 12
    // destroys some of those twice).
    runtime::Async<Result> waitForResult = waitFor(std::move(arm));
    runtime::Async<Result> waitWithHandler =
        runtime::withCancellationHandler(std::move(timeOutThisWait), std::move(waitForResult));
    Result result = co_await std::move(waitWithHandler);
    slot->finish();
    if (!result) std::rethrow_exception(result.error());
    if constexpr (!std::is_void_v<Success>) co_return std::move(*result);
  }

  template <class Arm>
  static runtime::Async<Result> waitFor(Arm arm) {
    co_return co_await runtime::withContinuation<Result>(std::move(arm));
  }

  Protected<State> state_{State(Neutral{})};
  std::atomic<std::uint64_t> nextTag_{1};
};

}  // namespace quarn::foundation
