#pragma once
// Per-thread run loops: posted work, timers (one-shot and repeating), file
// descriptor sources, nested runs and stop. Every thread has at most one run
// loop, created on first use; one of them may be designated the main run loop,
// whose posted work ("hops to the main thread") is served by every nested run
// of the main thread as well.
//
// A loop ends when its thread exits: work registered with afterOrAtEnd() runs
// then, everything else still pending (posts, timers, sources) is dropped, and
// later posts and timers are dropped at once. Ending releases whatever the
// pending work held, so an object kept alive only by work queued on a thread
// that is gone does not outlive it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/time/clock.h"

namespace quarn::runloop {

using quarn::time::Duration;
using quarn::time::Instant;

class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
  using TimerId = std::uint64_t;
  using SourceId = std::uint64_t;
  using Task = std::function<void()>;

  enum class RunResult { finished, stopped, timedOut };

  // The calling thread's run loop (created on first use).
  static RunLoop& current();
  static std::shared_ptr<RunLoop> currentShared();

  // The main run loop: the one of the thread that called makeCurrentMain(),
  // absent before that.
  static std::shared_ptr<RunLoop> main();
  void makeCurrentMain();
  static void clearMainForTesting();
  bool isCurrent() const { return std::this_thread::get_id() == owner_; }

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Thread-safe: runs `task` on this loop's thread at its next turn.
  void post(Task task);

  // Thread-safe timers on the uptime clock; `repeat` zero means one-shot.
  TimerId addTimer(Duration delay, Duration repeat, Task task);
  TimerId after(Duration delay, Task task) { return addTimer(delay, Duration::zero(), std::move(task)); }
  // Like after(), but if the loop ends before the task is due, the task runs
  // then instead of being dropped (and at once, on the caller, when the loop
  // has already ended): clean-up that must happen however the thread ends
  // (closing a kept-open socket, releasing a self-reference).
  TimerId afterOrAtEnd(Duration delay, Task task);
  void cancelTimer(TimerId id);
  bool hasEnded() const;

  // File-descriptor sources; owner thread only. `events` are poll(2) bits;
  // zero pauses the source.
  SourceId watch(int fd, short events, std::function<void(short revents)> handler);
  void updateWatch(SourceId id, short events);
  void unwatch(SourceId id);

  // Runs turns until `done` answers true (checked after every turn), stop()
  // is called, or `deadline` (uptime clock) passes. Runs may nest.
  RunResult runUntil(const std::function<bool()>& done, Instant deadline = Instant::distantFuture());
  RunResult runFor(Duration duration);
  void run() { runUntil([] { return false; }); }

  // Thread-safe: ends the innermost run currently in progress.
  void stop();
  int nestingLevel() const { return static_cast<int>(stopFlags_.size()); }

  // For a foreign event loop (a GUI toolkit's) that drives this thread: a
  // descriptor that turns readable when work is posted from another thread.
  // The foreign loop then runs runPending(), and runs it now and then for
  // timers and sources as well.
  int wakeDescriptor() const { return wakeFd_; }
  // One turn without waiting: posted work, due timers, ready sources.
  void runPending();

private:
  struct ThreadSlot;
  static thread_local ThreadSlot threadSlot_;
  RunLoop();
  TimerId schedule(Duration delay, Duration repeat, bool runAtEnd, Task task);
  void end();
  void wake();
  void turn(Instant deadline);
  bool runDueTimers();
  bool runPosted();

  struct TimerWork {
    Task task;
  };
  struct Timer {
    Instant due;
    Duration repeat;
    bool runAtEnd;
    std::shared_ptr<TimerWork> work;
  };
  struct Source {
    int fd;
    short events;
    std::shared_ptr<std::function<void(short)>> handler;
  };

  const std::thread::id owner_;
  int wakeFd_ = -1;
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::deque<Task> posted_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 1;
  std::map<SourceId, Source> sources_;  // owner thread only
  SourceId nextSource_ = 1;
  std::vector<std::shared_ptr<std::atomic<bool>>> stopFlags_;  // owner thread only, innermost last
  std::mutex stopMutex_;
};

}  // namespace quarn::runloop
