#pragma once
// Direct resumes: a thread that runs a short callback (the reactor's, for a
// socket that became readable) may keep one task that the callback resumes
// (or starts) and run it itself once the callback has returned, instead of waking a pool
// thread for it. A reply then reaches its waiting task without a hand-off
// between threads.
//
// Only tasks whose executor is the global pool qualify: any thread may run
// those, which is what the pool does anyway. Jobs of a strand or of the main
// executor stay theirs. The task never runs inside the callback: whatever
// locks and scopes the callback held are left by the time it runs.
//
// The owner of the thread decides whether running the kept task there is
// safe right now (for the reactor: only while another of its threads keeps
// serving the descriptors); otherwise it posts it as usual.
//
// A thread serving the global pool keeps, the same way, the task that the
// end of the task it ran resumes (runSlice): the ended task has nothing left
// to do, so the thread may as well go on with the one that awaited it.

#include <coroutine>
#include <memory>
#include <optional>

#include "platform/runtime/executor.h"

namespace quarn::runtime::detail {

class TaskState;

// One task of the global pool taken over, with where it continues.
struct DirectResume {
  std::shared_ptr<TaskState> task;
  std::coroutine_handle<> frame;

  // Runs the task's slice on the calling thread, as a job of the global pool.
  void run();
  // Hands it to its executor, as a resume does without a slot.
  void post();
};

// While alive, the first qualifying resume on this thread is kept in `slot`
// (when empty) instead of posted.
class DirectResumeScope {
public:
  explicit DirectResumeScope(std::optional<DirectResume>& slot);
  ~DirectResumeScope();
  DirectResumeScope(const DirectResumeScope&) = delete;
  DirectResumeScope& operator=(const DirectResumeScope&) = delete;

private:
  std::optional<DirectResume>* previous_;
};

// Marks the calling thread, for as long as it lives, as running a task it
// kept rather than one posted to it.
class RunningKept {
public:
  RunningKept();
  ~RunningKept();
  RunningKept(const RunningKept&) = delete;
  RunningKept& operator=(const RunningKept&) = delete;

private:
  bool previous_;
};

// True while the calling thread runs a task it kept (tests).
bool runningDirectly();

// Called whenever a task's slice is scheduled: true when the task was kept
// (moved from `task`) by the calling thread's scope and must not be posted
// to `executor`, where it would go otherwise.
bool keepForDirectResume(std::shared_ptr<TaskState>& task, std::coroutine_handle<> frame, const ExecutorRef& executor);

}  // namespace quarn::runtime::detail
