#pragma once
// Time for the application's waits and timers: the automatic-mount passes,
// the quit steps, the unmount-error message 20 seconds after an unmount, the
// progress panel's 3 seconds and its polling. The real pacer runs the calling
// thread's run loop in place (so prompts, hops and timers keep being served)
// and schedules on that loop; the manual pacer moves a manual clock instead,
// firing what came due in order, so tests never sleep.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/runloop/run_loop.h"
#include "platform/time/clock.h"

namespace quarn::disk {

class Pacer {
public:
  using TimerId = std::uint64_t;
  using Task = std::function<void()>;
  virtual ~Pacer() = default;

  virtual time::Instant now() const = 0;
  // Runs the calling thread's run loop in place for `duration`.
  virtual void runFor(time::Duration duration) = 0;
  // One-shot (`repeat` zero) or repeating timers on the calling thread.
  virtual TimerId schedule(time::Duration delay, time::Duration repeat, Task task) = 0;
  virtual void cancel(TimerId id) = 0;

  TimerId after(time::Duration delay, Task task) { return schedule(delay, time::Duration::zero(), std::move(task)); }
};

// The uptime clock and the calling thread's run loop.
std::shared_ptr<Pacer> runLoopPacer();

// A manual clock: runFor() advances it by the duration (firing due timers in
// order of their due instants, on the caller) and then serves work posted to
// the calling thread's run loop without waiting.
class ManualPacer : public Pacer {
public:
  explicit ManualPacer(time::Instant start = time::Instant(0)) : clock_(start) {}

  time::Instant now() const override { return clock_.now(); }
  void runFor(time::Duration duration) override;
  TimerId schedule(time::Duration delay, time::Duration repeat, Task task) override;
  void cancel(TimerId id) override;

  // Moves the clock without running the loop (for timers of other threads'
  // work, such as an upload's progress).
  void advance(time::Duration duration);
  std::size_t pendingTimers() const;
  time::ManualClock& clock() { return clock_; }

private:
  struct Timer {
    time::Instant due;
    time::Duration repeat;
    std::shared_ptr<Task> task;
  };
  time::ManualClock clock_;
  mutable std::mutex mutex_;
  std::map<TimerId, Timer> timers_;
  TimerId next_ = 1;
};

}  // namespace quarn::disk
