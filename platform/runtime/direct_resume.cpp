/*
 * Lets a thread keep one resumed task for itself instead of posting it. DirectResumeScope points a
 * thread-local at its owner's slot, and keepForDirectResume fills that slot. The owner then calls
 * run or post, either of which moves the task out.
 */
#include "platform/runtime/direct_resume.h"

#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/task.h"

namespace quarn::runtime::detail {
namespace {
thread_local std::optional<DirectResume>* tlDirectSlot = nullptr;
thread_local bool tlRunningDirectly = false;
}  // namespace

bool runningDirectly() { return tlRunningDirectly; }

RunningKept::RunningKept() : previous_(std::exchange(tlRunningDirectly, true)) {}
RunningKept::~RunningKept() { tlRunningDirectly = previous_; }

void DirectResume::run() {
  // Makes currentExecutor() return the pool during the slice, even where the thread's own scope
  // names none.
  ExecutorScope asPoolThread(globalExecutor().get());
  RunningKept marked;
  auto running = std::move(task);
  runSlice(running.get(), frame);
}

void DirectResume::post() {
  // No scope is open any more where this is called: the task is posted.
  TaskState::post(std::move(task), frame, globalExecutor());
}

DirectResumeScope::DirectResumeScope(std::optional<DirectResume>& slot) : previous_(tlDirectSlot) {
  tlDirectSlot = &slot;
}

DirectResumeScope::~DirectResumeScope() { tlDirectSlot = previous_; }

bool keepForDirectResume(std::shared_ptr<TaskState>& task, std::coroutine_handle<> frame, const ExecutorRef& executor) {
  auto* slot = tlDirectSlot;
  // A second resume finds the slot full: false leaves `task` unmoved, for the caller to post.
  if (slot == nullptr || slot->has_value()) return false;
  if (executor != globalExecutor()) return false;
  slot->emplace(DirectResume{std::move(task), frame});
  return true;
}

}  // namespace quarn::runtime::detail
