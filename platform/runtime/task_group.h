#pragma once
// Task groups: child tasks started inside a scope and awaited before the scope
// ends. Children inherit the task-locals and priority of the task that opens
// the group, and they are cancelled when that task is cancelled.
//
// - withDiscardingTaskGroup: children's results are dropped as they end. A
//   child may end by CancellationError; any other error is a programming error
//   and stops the process.
// - withThrowingDiscardingTaskGroup: the first error (of a child or of the
//   body) cancels the group; it is rethrown once every child has ended.
// - withTaskGroup<T>: children's results are collected; next() hands them
//   over in the order they end and rethrows a child's error.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/runtime/continuation.h"
#include "platform/runtime/spawn.h"

namespace quarn::runtime {

namespace detail {

class GroupCore : public std::enable_shared_from_this<GroupCore> {
public:
  enum class ErrorPolicy { cancellationOnly, firstErrorCancels, collect };
  explicit GroupCore(ErrorPolicy policy) : policy_(policy) {}

  // Registers and starts a child made by makeTask.
  void startChild(const std::shared_ptr<TaskState>& child);
  void cancelAll();
  bool isCancelled() const;
  // Records an error of the body or a child; the first one cancels the group
  // under firstErrorCancels.
  void recordError(std::exception_ptr error);
  std::exception_ptr firstError() const;
  bool hasChildren() const;

  // Suspends until every child has ended.
  struct AllEnded {
    GroupCore* core;
    bool await_ready() const;
    bool await_suspend(std::coroutine_handle<> frame);
    void await_resume() const noexcept {}
  };
  AllEnded allEnded() { return AllEnded{this}; }

  // Suspends until a child has ended that next() has not handed over; yields
  // it, or null when no child is left (collect policy only).
  struct NextEnded {
    GroupCore* core;
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> frame);
    std::shared_ptr<TaskState> await_resume();
  };
  NextEnded nextEnded() { return NextEnded{this}; }

private:
  void childEnded(TaskState* child);

  const ErrorPolicy policy_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::unordered_map<TaskState*, std::shared_ptr<TaskState>> running_;
  std::deque<std::shared_ptr<TaskState>> ended_;
  std::exception_ptr firstError_;
  std::optional<Resumption> waiter_;
  bool waiterWantsOne_ = false;
};

// Tests: `hook` runs on the thread that ended a child, once the child has
// left its group and the group's waiter has been woken; null removes it.
void setChildLeftHookForTesting(void (*hook)());

// Attaches a group to the calling task for the extent of a scope, so that
// cancelling the task cancels the group.
class GroupScope {
public:
  explicit GroupScope(std::shared_ptr<GroupCore> core);
  ~GroupScope();
  GroupScope(const GroupScope&) = delete;
  GroupScope& operator=(const GroupScope&) = delete;
  const std::shared_ptr<GroupCore>& core() const { return core_; }

private:
  TaskState* task_;
  std::shared_ptr<GroupCore> core_;
};

}  // namespace detail

class DiscardingTaskGroup {
public:
  explicit DiscardingTaskGroup(std::shared_ptr<detail::GroupCore> core) : core_(std::move(core)) {}

  template <class T>
  void addTask(Async<T> body, TaskOptions options = {}) {
    core_->startChild(detail::makeTask<T>(std::move(body), detail::StartKind::child, options));
  }
  template <AsyncFactory F>
  void addTask(F body, TaskOptions options = {}) {
    addTask(invokeOwned(std::move(body)), std::move(options));
  }
  void cancelAll() { core_->cancelAll(); }
  bool isCancelled() const { return core_->isCancelled(); }

private:
  std::shared_ptr<detail::GroupCore> core_;
};

template <class T>
class TaskGroup {
public:
  explicit TaskGroup(std::shared_ptr<detail::GroupCore> core) : core_(std::move(core)) {}

  void addTask(Async<T> body, TaskOptions options = {}) {
    core_->startChild(detail::makeTask<T>(std::move(body), detail::StartKind::child, options));
  }
  template <AsyncFactory F>
    requires std::is_same_v<FactoryValue<F>, T>
  void addTask(F body, TaskOptions options = {}) {
    addTask(invokeOwned(std::move(body)), std::move(options));
  }
  void cancelAll() { core_->cancelAll(); }
  bool isCancelled() const { return core_->isCancelled(); }
  bool isEmpty() const { return !core_->hasChildren(); }

  // The next child to end (its value, or its error thrown), or nothing when
  // no child is left. With T = void: true per child, false at the end.
  using NextValue = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  Async<NextValue> next() { return nextOf(core_); }

private:
  static Async<NextValue> nextOf(std::shared_ptr<detail::GroupCore> core) {
    auto ended = co_await core->nextEnded();
    if constexpr (std::is_void_v<T>) {
      if (!ended) co_return false;
      static_cast<detail::TaskResult<void>*>(ended.get())->result();
      co_return true;
    } else {
      if (!ended) co_return std::nullopt;
      co_return std::optional<T>(static_cast<detail::TaskResult<T>*>(ended.get())->result());
    }
  }
  std::shared_ptr<detail::GroupCore> core_;
};

namespace detail {
template <class Group, class F>
using GroupBodyValue = typename IsAsync<std::invoke_result_t<F&, Group&>>::value_type;

// Runs body(group), then waits for every child; a body error cancels the
// children first. Errors: the body's, then (with firstErrorCancels) the first
// recorded one.
template <class Group, class F>
Async<GroupBodyValue<Group, F>> runGroup(GroupCore::ErrorPolicy policy, F body) {
  using R = GroupBodyValue<Group, F>;
  GroupScope scope(std::make_shared<GroupCore>(policy));
  Group group(scope.core());
  std::exception_ptr bodyError;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await body(group);
      result.emplace(true);
    } else {
      result.emplace(co_await body(group));
    }
  } catch (...) {
    bodyError = std::current_exception();
  }
  if (bodyError) {
    if (policy == GroupCore::ErrorPolicy::firstErrorCancels) scope.core()->recordError(bodyError);
    scope.core()->cancelAll();
  }
  co_await scope.core()->allEnded();
  if (auto first = scope.core()->firstError()) std::rethrow_exception(first);
  if (bodyError) std::rethrow_exception(bodyError);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}
}  // namespace detail

template <class F>
auto withDiscardingTaskGroup(F body) {
  return detail::runGroup<DiscardingTaskGroup>(detail::GroupCore::ErrorPolicy::cancellationOnly, std::move(body));
}

template <class F>
auto withThrowingDiscardingTaskGroup(F body) {
  return detail::runGroup<DiscardingTaskGroup>(detail::GroupCore::ErrorPolicy::firstErrorCancels, std::move(body));
}

// Results that next() did not collect are dropped when the group ends.
template <class T, class F>
auto withTaskGroup(F body) {
  return detail::runGroup<TaskGroup<T>>(detail::GroupCore::ErrorPolicy::collect, std::move(body));
}

}  // namespace quarn::runtime
