#pragma once
// One-shot continuations: suspend the calling task, hand a Continuation to a
// callback, and continue when something resumes it.
//
// A resume never runs the task inline: it posts the task to the executor it
// was suspended on, so a resume may happen inside a critical section and the
// task continues later on its own executor. A resume that comes while the
// callback still runs (on any thread) lets the task continue on its own
// thread right after the callback has returned; so the callback may safely
// use references into the awaiting frame for as long as it runs. Resuming twice is a programming
// error that stops the process. A continuation that is dropped without a
// resume leaves its task suspended for ever.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/task.h"

namespace quarn::runtime {

namespace detail {

[[noreturn]] void continuationResumedTwice();

// Where a suspended task continues: the task and its frame, on the task's
// executor, which only the task itself changes while it runs.
class Resumption {
public:
  Resumption() = default;
  static Resumption ofCurrentTask(std::coroutine_handle<> frame) {
    Resumption r;
    r.task_ = currentTask()->shared_from_this();
    r.frame_ = frame;
    return r;
  }
  void post() { TaskState::post(std::move(task_), frame_); }

private:
  std::shared_ptr<TaskState> task_;
  std::coroutine_handle<> frame_;
};

// The one resume of a continuation. While the start callback still runs, a
// resume only marks the state, and the suspending thread lets the task go
// on once the callback has returned; so the callback may use the awaiting
// frame (references to its locals) for as long as it runs.
struct ContinuationCore {
  enum Phase : int { starting, suspended, resumed };
  std::atomic<bool> claimed{false};
  std::atomic<int> phase{starting};
  Resumption resumption;
  std::exception_ptr error;

  void claim() {
    if (claimed.exchange(true, std::memory_order_acq_rel)) continuationResumedTwice();
  }
  void wake() {
    if (phase.exchange(resumed, std::memory_order_acq_rel) == suspended) resumption.post();
  }
  // After the callback: true when the task stays suspended until a resume.
  bool suspend() {
    int expected = starting;
    return phase.compare_exchange_strong(expected, suspended, std::memory_order_acq_rel);
  }
};

template <class T>
struct ContinuationState : ContinuationCore {
  std::optional<T> value;
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct ContinuationState<void> : ContinuationCore {
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// Copyable; all copies share one resume.
template <class T>
class Continuation {
public:
  explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state) : state_(std::move(state)) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  void resume(U value) const {
    state_->claim();
    state_->value.emplace(std::move(value));
    state_->wake();
  }
  template <class U = T>
    requires std::is_void_v<U>
  void resume() const {
    state_->claim();
    state_->wake();
  }
  // The awaiting task continues by throwing `error`.
  void resumeThrowing(std::exception_ptr error) const {
    state_->claim();
    state_->error = std::move(error);
    state_->wake();
  }
  template <class E>
  void resumeThrowing(E error) const {
    resumeThrowing(std::make_exception_ptr(std::move(error)));
  }

private:
  std::shared_ptr<detail::ContinuationState<T>> state_;
};

template <class T>
using ThrowingContinuation = Continuation<T>;

namespace detail {
template <class T, class F>
struct ContinuationAwaiter {
  F start;
  std::shared_ptr<ContinuationState<T>> state = std::make_shared<ContinuationState<T>>();

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> frame) {
    state->resumption = Resumption::ofCurrentTask(frame);
    auto core = state;
    start(Continuation<T>(state));
    // Once suspend() succeeds a resume may run the task elsewhere at once:
    // nothing of the frame is touched after it.
    return core->suspend();
  }
  T await_resume() { return state->take(); }
};
}  // namespace detail

// Suspends the calling task and calls start(Continuation<T>) on the calling
// thread; the task continues with the value given to resume().
template <class T, class F>
detail::ContinuationAwaiter<T, F> withContinuation(F start) {
  return detail::ContinuationAwaiter<T, F>{std::move(start)};
}

// The same; the continuation may also be resumed with an error, which the
// awaiting task then throws.
template <class T, class F>
detail::ContinuationAwaiter<T, F> withThrowingContinuation(F start) {
  return detail::ContinuationAwaiter<T, F>{std::move(start)};
}

}  // namespace quarn::runtime
