#include "platform/runtime/task.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "platform/runtime/continuation.h"
#include "platform/runtime/direct_resume.h"
#include "platform/runtime/hop.h"
#include "platform/runtime/main.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/task_group.h"
#include "platform/system/fatal.h"

namespace quarn::runtime {
namespace detail {
namespace {

constexpr const char* kTaskTag = "QNRuntime/Task";
thread_local Slice* tlSlice = nullptr;
thread_local LocalChain tlThreadLocals;

}  // namespace

Slice* currentSlice() noexcept { return tlSlice; }

void resumeNext(std::coroutine_handle<> frame) noexcept { tlSlice->next = frame; }

void finishRoot() noexcept { tlSlice->finished = true; }

void awaitedWithoutCoroutine() noexcept {
  system::fatalError("QNRuntime/Async", 1, "An Async without a coroutine was awaited");
}

namespace {

// Runs one slice; when the task ends and `resumedByTheEnd` is given, the first
// global-pool task that its end resumes is left there instead of posted.
void runOneSlice(TaskState* task, std::coroutine_handle<> frame, std::optional<DirectResume>* resumedByTheEnd) {
  Slice slice{task, frame, false};
  Slice* outer = tlSlice;
  tlSlice = &slice;
  // Each frame suspends back to this loop: an awaited child is handed over as
  // `next`, a finished child hands back its parent. A frame that waits for
  // something outside leaves `next` empty, and from then on the task may run
  // on another thread: nothing here touches it again.
  while (slice.next) {
    auto current = std::exchange(slice.next, nullptr);
    current.resume();
  }
  tlSlice = outer;
  if (!slice.finished) return;
  if (!resumedByTheEnd) return task->complete();
  DirectResumeScope keepOne(*resumedByTheEnd);
  task->complete();
}

}  // namespace

void runSlice(TaskState* task, std::coroutine_handle<> frame) {
  // A thread serving the global pool that ends a task goes on with the pool
  // task the end resumes (the task that awaited it, mostly) instead of
  // waking another thread for it and going idle itself: the ended task has
  // nothing left to run, so nothing waits for the thread. Only the outermost
  // slice of a thread does so, and only where the pool's tasks run anyway.
  const bool continuesHere = tlSlice == nullptr && currentExecutor() == globalExecutor().get();
  std::optional<DirectResume> resumed;
  runOneSlice(task, frame, continuesHere ? &resumed : nullptr);
  while (resumed) {
    DirectResume next = std::move(*resumed);
    resumed.reset();
    RunningKept marked;
    runOneSlice(next.task.get(), next.frame, &resumed);
  }
}

TaskState::TaskState(Priority priority, LocalChain locals, ExecutorRef executor)
    : priority_(priority), locals_(std::move(locals)), executor_(std::move(executor)) {}

TaskState::~TaskState() {
  if (root_) root_.destroy();
}

void TaskState::cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::shared_ptr<GroupCore>> groups;
  {
    std::lock_guard lock(handlerMutex_);
    for (auto& entry : handlers_) entry.second();
    handlers_.clear();
    groups = groups_;
  }
  for (auto& group : groups) group->cancelAll();
}

std::uint64_t TaskState::addCancellationHandler(std::function<void()> handler) {
  std::lock_guard lock(handlerMutex_);
  if (isCancelled()) {
    handler();
    return 0;
  }
  auto token = nextToken_++;
  handlers_.emplace_back(token, std::move(handler));
  return token;
}

void TaskState::removeCancellationHandler(std::uint64_t token) {
  std::function<void()> removed;
  std::lock_guard lock(handlerMutex_);
  auto it = std::find_if(handlers_.begin(), handlers_.end(), [token](const auto& e) { return e.first == token; });
  if (it != handlers_.end()) {
    removed = std::move(it->second);
    handlers_.erase(it);
  }
}

void TaskState::attachGroup(const std::shared_ptr<GroupCore>& group) {
  {
    std::lock_guard lock(handlerMutex_);
    if (!isCancelled()) {
      groups_.push_back(group);
      return;
    }
  }
  group->cancelAll();
}

void TaskState::detachGroup(const GroupCore* group) {
  std::lock_guard lock(handlerMutex_);
  std::erase_if(groups_, [group](const auto& g) { return g.get() == group; });
}

void TaskState::schedule(std::coroutine_handle<> frame, const ExecutorRef& executor) {
  post(shared_from_this(), frame, executor);
}

void TaskState::post(std::shared_ptr<TaskState> task, std::coroutine_handle<> frame, const ExecutorRef& executor) {
  const ExecutorRef& target = executor ? executor : task->executor_;
  if (keepForDirectResume(task, frame, target)) return;
  // Once queued, the task may run and change its executor before enqueue
  // returns: a strand is kept alive meanwhile (the pool lives for ever).
  ExecutorRef keep = target == globalExecutor() ? nullptr : target;
  Executor& runner = *target;
  runner.enqueue([task = std::move(task), frame] { runSlice(task.get(), frame); });
}

bool TaskState::isDone() const {
  std::lock_guard lock(doneMutex_);
  return done_;
}

void TaskState::onDone(std::function<void()> observer) {
  {
    std::lock_guard lock(doneMutex_);
    if (!done_) {
      doneObservers_.push_back(std::move(observer));
      return;
    }
  }
  observer();
}

void TaskState::complete() {
  // The root frame has stored the outcome; free it (and what it holds) before
  // anyone learns that the task ended.
  if (root_) std::exchange(root_, nullptr).destroy();
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(doneMutex_);
    done_ = true;
    observers.swap(doneObservers_);
  }
  for (auto& observer : observers) observer();
}

TaskState* currentTask() noexcept { return tlSlice ? tlSlice->task : nullptr; }

const LocalChain& currentLocals() noexcept {
  TaskState* task = currentTask();
  return task ? task->locals() : tlThreadLocals;
}

void setCurrentLocals(LocalChain chain) noexcept {
  if (TaskState* task = currentTask()) {
    task->setLocals(std::move(chain));
  } else {
    tlThreadLocals = std::move(chain);
  }
}

void continuationResumedTwice() {
  system::fatalError("QNRuntime/Continuation", 1, "Continuation resumed twice");
}

void streamHasTwoConsumers() {
  system::fatalError("QNRuntime/AsyncStream", 1, "Two tasks wait for the same stream");
}

void blockingWaitOnRuntimeThread() {
  system::fatalError(kTaskTag, 2, "Blocking wait on a runtime thread");
}

void refuseBlockingOnRuntimeThread() {
  if (isRuntimeThread()) blockingWaitOnRuntimeThread();
}

void HopAwaiter::await_suspend(std::coroutine_handle<> frame) const {
  TaskState* task = currentTask();
  if (target) task->setExecutor(target);
  task->schedule(frame);
}

}  // namespace detail

bool isCancelled() noexcept {
  auto* task = detail::currentTask();
  return task != nullptr && task->isCancelled();
}

void checkCancellation() {
  if (isCancelled()) throw CancellationError();
}

Priority currentPriority() noexcept {
  auto* task = detail::currentTask();
  return task ? task->priority() : Priority::medium;
}

void AnyTask::blockUntilEnded() const {
  detail::refuseBlockingOnRuntimeThread();
  // Shared with the observer, which wakes the waiter after letting go of the
  // lock (a waiter woken under it would block on it at once, a second
  // wake-up) and so may still touch the state after the waiter has returned.
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto ended = std::make_shared<Ended>();
  state_->onDone([ended] {
    {
      std::lock_guard lock(ended->mutex);
      ended->done = true;
    }
    ended->changed.notify_all();
  });
  std::unique_lock lock(ended->mutex);
  ended->changed.wait(lock, [&] { return ended->done; });
}

}  // namespace quarn::runtime
