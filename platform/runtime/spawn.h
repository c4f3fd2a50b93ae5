#pragma once
// Starting tasks and waiting for them.
//
// | start           | task-locals | priority             | cancelled with creator | first slice runs       |
// |-----------------|-------------|----------------------|------------------------|------------------------|
// | spawn           | inherited   | inherited or given   | no                     | on its executor        |
// | spawnDetached   | none        | given or medium      | no                     | on its executor        |
// | spawnImmediate  | inherited   | inherited or given   | no                     | on the calling thread  |
// | group child     | inherited   | inherited or given   | yes (see task_group.h) | on its executor        |
//
// A task's executor is options.executor, or the global pool.

#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/task.h"

namespace quarn::runtime {

// Not an aggregate on purpose: see the note on GCC 12 in async.h.
struct TaskOptions {
  TaskOptions() = default;
  TaskOptions(std::optional<Priority> priority, ExecutorRef executor = nullptr)
      : priority(priority), executor(std::move(executor)) {}
  TaskOptions(ExecutorRef executor) : executor(std::move(executor)) {}

  std::optional<Priority> priority;
  ExecutorRef executor;  // null: the global pool
};

namespace detail {

template <class T>
class TaskResult : public TaskState {
public:
  using TaskState::TaskState;
  void setValue(T value) { value_.emplace(std::move(value)); }
  void setError(std::exception_ptr error) { error_ = error; }
  // Only after the task is done; every awaiter gets its own copy.
  T result() const {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  // Moves the outcome out, for the handle's only owner. The error then lives
  // only in the caller's thread, so the runtime thread that releases the
  // task last never frees an exception the caller is still looking at.
  T takeResult() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(*value_);
  }
  std::exception_ptr failure() const override { return error_; }

private:
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <>
class TaskResult<void> : public TaskState {
public:
  using TaskState::TaskState;
  void setValue() {}
  void setError(std::exception_ptr error) { error_ = error; }
  void result() const {
    if (error_) std::rethrow_exception(error_);
  }
  void takeResult() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }
  std::exception_ptr failure() const override { return error_; }

private:
  std::exception_ptr error_;
};

template <class T>
Async<void> runRoot(TaskResult<T>* task, Async<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      task->setValue();
    } else {
      task->setValue(co_await std::move(body));
    }
  } catch (...) {
    task->setError(std::current_exception());
  }
}

enum class StartKind { unstructured, detached, immediate, child };

// Makes the task state without starting it.
template <class T>
std::shared_ptr<TaskResult<T>> makeTask(Async<T> body, StartKind kind, const TaskOptions& options) {
  const bool inherits = kind != StartKind::detached;
  Priority priority = options.priority.value_or(inherits ? currentPriority() : Priority::medium);
  LocalChain locals = inherits ? currentLocals() : nullptr;
  auto task = std::make_shared<TaskResult<T>>(priority, std::move(locals),
                                              options.executor ? options.executor : globalExecutor());
  task->adoptRoot(runRoot<T>(task.get(), std::move(body)).release());
  return task;
}

// Suspends the awaiting task until `task` has ended; the wait ignores the
// awaiter's cancellation.
struct DoneAwaiter {
  std::shared_ptr<TaskState> task;
  bool await_ready() const { return task->isDone(); }
  void await_suspend(std::coroutine_handle<> frame) {
    TaskState* waiter = currentTask();
    auto keep = waiter->shared_from_this();
    ExecutorRef executor = waiter->executor();
    task->onDone([keep = std::move(keep), executor = std::move(executor), frame] { keep->schedule(frame, executor); });
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

// A task without its value type: cancel it, ask about it, wait for its end.
class AnyTask {
public:
  AnyTask() = default;
  explicit AnyTask(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  void cancel() const { state_->cancel(); }
  bool isCancelled() const noexcept { return state_->isCancelled(); }
  bool isDone() const { return state_->isDone(); }
  // Waits for the task's end, ignoring its outcome and the waiter's cancellation.
  detail::DoneAwaiter ended() const { return detail::DoneAwaiter{state_}; }
  // Blocks the calling thread until the task ended. Refused on runtime threads.
  void blockUntilEnded() const;
  // Runs `observer` once the task has ended: on the thread that ends it, or at
  // once when it already has. It must be short (post real work elsewhere).
  void whenEnded(std::function<void()> observer) const { state_->onDone(std::move(observer)); }

  bool operator==(const AnyTask& other) const noexcept { return state_ == other.state_; }

protected:
  std::shared_ptr<detail::TaskState> state_;
};

// The calling task's own handle (an invalid one outside tasks): to cancel
// itself, or to give others a way to cancel or await it.
inline AnyTask currentTaskHandle() {
  detail::TaskState* task = detail::currentTask();
  return task ? AnyTask(task->shared_from_this()) : AnyTask();
}

template <class T>
class TaskHandle : public AnyTask {
public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskResult<T>> state) : AnyTask(state), typed_(std::move(state)) {}

  struct Awaiter : detail::DoneAwaiter {
    std::shared_ptr<detail::TaskResult<T>> typed;
    T await_resume() const { return typed->result(); }
  };
  // Any number of tasks may await the same handle, each getting a copy of the
  // value (or the error). The wait ignores the awaiter's cancellation.
  Awaiter operator co_await() const { return Awaiter{{state_}, typed_}; }
  Async<T> value() const { return awaitValue(*this); }

  // The outcome of an ended task; only valid when isDone().
  T result() const { return typed_->result(); }
  // The same, moved out: for the handle's only owner, once.
  T takeResult() const { return typed_->takeResult(); }

private:
  static Async<T> awaitValue(TaskHandle handle) { co_return co_await handle; }
  std::shared_ptr<detail::TaskResult<T>> typed_;
};

namespace detail {
template <class T>
TaskHandle<T> start(Async<T> body, StartKind kind, const TaskOptions& options) {
  auto task = makeTask<T>(std::move(body), kind, options);
  if (kind == StartKind::immediate) {
    runSlice(task.get(), task->root());
  } else {
    task->schedule(task->root());
  }
  return TaskHandle<T>(std::move(task));
}
}  // namespace detail

template <class T>
TaskHandle<T> spawn(Async<T> body, TaskOptions options = {}) {
  return detail::start<T>(std::move(body), detail::StartKind::unstructured, options);
}
template <AsyncFactory F>
TaskHandle<FactoryValue<F>> spawn(F body, TaskOptions options = {}) {
  return spawn(invokeOwned(std::move(body)), std::move(options));
}

template <class T>
TaskHandle<T> spawnDetached(Async<T> body, TaskOptions options = {}) {
  return detail::start<T>(std::move(body), detail::StartKind::detached, options);
}
template <AsyncFactory F>
TaskHandle<FactoryValue<F>> spawnDetached(F body, TaskOptions options = {}) {
  return spawnDetached(invokeOwned(std::move(body)), std::move(options));
}

template <class T>
TaskHandle<T> spawnImmediate(Async<T> body, TaskOptions options = {}) {
  return detail::start<T>(std::move(body), detail::StartKind::immediate, options);
}
template <AsyncFactory F>
TaskHandle<FactoryValue<F>> spawnImmediate(F body, TaskOptions options = {}) {
  return spawnImmediate(invokeOwned(std::move(body)), std::move(options));
}

}  // namespace quarn::runtime
