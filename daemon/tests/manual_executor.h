#pragma once
// An executor whose jobs run only when the test says so, on the test's own
// thread: it puts a task's next step after a change the test makes first.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "platform/runtime/executor.h"
#include "platform/time/clock.h"

namespace quarn::daemon::testing {

class ManualExecutor final : public runtime::Executor {
public:
  void enqueue(Job job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }
  const std::string& label() const override { return label_; }
  bool isSerial() const override { return true; }

  // Waits (30 s at most) until a job is queued.
  bool awaitJob() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs_.empty(); });
  }

  // Runs the queued jobs, and those they queue, until none is left.
  void drain() {
    runtime::detail::ExecutorScope scope(this);
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::string label_ = "manual";
};

// One manual clock for the whole test program, never destroyed: timers that
// were cancelled still let go of their clock on a pool thread after a test
// has ended, and the clock must outlive them. Tests take deadlines relative
// to its present instant.
inline time::ManualClock& sharedManualClock() {
  static auto* clock = new time::ManualClock();
  return *clock;
}

}  // namespace quarn::daemon::testing
