#pragma once
// The context of a task: cancellation flag and handlers, priority, task-local
// bindings and the executor it runs on; plus the operations a running task
// uses on itself (isCancelled, checkCancellation, withCancellationHandler).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/runtime/executor.h"

namespace quarn::runtime {

// Thrown by cancellation-aware waits (sleeps, checkCancellation) of a
// cancelled task.
class CancellationError : public std::runtime_error {
public:
  CancellationError() : std::runtime_error("the task was cancelled") {}
};

enum class Priority : std::uint8_t {
  background = 9,
  utility = 17,
  low = utility,
  medium = 21,
  userInitiated = 25,
  high = userInitiated,
};

namespace detail {

struct LocalBinding {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const LocalBinding> next;
};
using LocalChain = std::shared_ptr<const LocalBinding>;

class GroupCore;

class TaskState : public std::enable_shared_from_this<TaskState> {
public:
  TaskState(Priority priority, LocalChain locals, ExecutorRef executor);
  virtual ~TaskState();
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;

  // --- cancellation
  bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Sets the flag, runs the handlers once and cancels the task groups' children.
  // Idempotent; callable from any thread.
  void cancel();
  // Registers a handler; runs it at once (and returns 0) when already cancelled.
  std::uint64_t addCancellationHandler(std::function<void()> handler);
  // Unregisters; if cancel() is running handlers on another thread right now,
  // waits until they have returned, so what the handler captured may go away.
  void removeCancellationHandler(std::uint64_t token);
  void attachGroup(const std::shared_ptr<GroupCore>& group);
  void detachGroup(const GroupCore* group);

  // --- context (touched only by the running task itself)
  Priority priority() const noexcept { return priority_; }
  const LocalChain& locals() const noexcept { return locals_; }
  void setLocals(LocalChain chain) noexcept { locals_ = std::move(chain); }
  const ExecutorRef& executor() const noexcept { return executor_; }
  void setExecutor(ExecutorRef executor) noexcept { executor_ = std::move(executor); }

  // --- running
  // Posts `frame` of this task to `executor` (the task's own when null).
  void schedule(std::coroutine_handle<> frame, const ExecutorRef& executor = nullptr);
  // The same for a caller that hands over its reference to the task.
  static void post(std::shared_ptr<TaskState> task, std::coroutine_handle<> frame, const ExecutorRef& executor = nullptr);
  void adoptRoot(std::coroutine_handle<> root) noexcept { root_ = root; }
  std::coroutine_handle<> root() const noexcept { return root_; }

  // --- completion
  bool isDone() const;
  // Runs `observer` once the task has ended: at once (inline) when it already
  // has, otherwise on the thread that ends it. Observers must be short.
  void onDone(std::function<void()> observer);
  // Called by the slice loop after the root frame finished.
  void complete();
  // The error the task ended with, if any (valid once done).
  virtual std::exception_ptr failure() const { return nullptr; }

private:
  std::atomic<bool> cancelled_{false};
  Priority priority_;
  LocalChain locals_;
  ExecutorRef executor_;
  std::coroutine_handle<> root_;

  std::mutex handlerMutex_;  // held while handlers run
  std::uint64_t nextToken_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers_;
  std::vector<std::shared_ptr<GroupCore>> groups_;

  mutable std::mutex doneMutex_;
  bool done_ = false;
  std::vector<std::function<void()>> doneObservers_;
};

// The task the calling thread runs, or nullptr.
TaskState* currentTask() noexcept;
// The task-local chain of the caller: the running task's, or the calling
// thread's own bindings outside tasks.
const LocalChain& currentLocals() noexcept;
void setCurrentLocals(LocalChain chain) noexcept;

}  // namespace detail

// True when the calling task has been cancelled (false outside tasks).
bool isCancelled() noexcept;
// Throws CancellationError when the calling task has been cancelled.
void checkCancellation();
// The calling task's priority (medium outside tasks).
Priority currentPriority() noexcept;

// Runs `body` in the calling task with `onCancel` registered as a cancellation
// handler. The handler runs at once when the task is already cancelled, and at
// most once. It may run on any thread, concurrently with the body, and must
// not block nor add or remove handlers of the same task. After the body has ended the handler is unregistered; that waits
// for a handler that is running on another thread right now.
template <class T, class Handler>
Async<T> withCancellationHandler(Handler onCancel, Async<T> body) {
  struct Registration {
    detail::TaskState* task;
    std::uint64_t token;
    ~Registration() {
      if (token != 0) task->removeCancellationHandler(token);
    }
  };
  detail::TaskState* task = detail::currentTask();
  Registration registration{task, task->addCancellationHandler(std::function<void()>(std::move(onCancel)))};
  co_return co_await std::move(body);
}

template <class Handler, AsyncFactory F>
Async<FactoryValue<F>> withCancellationHandler(Handler onCancel, F body) {
  co_return co_await withCancellationHandler(std::move(onCancel), invokeOwned(std::move(body)));
}

}  // namespace quarn::runtime
