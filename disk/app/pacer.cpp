/*
 * Timers and timed waits come in two forms here: one hands them to the calling thread's run loop,
 * the other keeps its own table and moves a clock by hand. Both give out their own ids under a
 * mutex, which is released before a due task runs or a loop's timer is cancelled. In the manual
 * form, runFor() first fires what is due through advance(), then serves the real run loop.
 */
#include "disk/app/pacer.h"

#include <vector>

namespace quarn::disk {
namespace {

class RunLoopPacer : public Pacer {
public:
  time::Instant now() const override { return time::uptimeClock().now(); }
  void runFor(time::Duration duration) override { runloop::RunLoop::current().runFor(duration); }
  TimerId schedule(time::Duration delay, time::Duration repeat, Task task) override {
    auto loop = runloop::RunLoop::currentShared();
    auto id = loop->addTimer(delay, repeat, std::move(task));
    std::lock_guard lock(mutex_);
    const TimerId ours = next_++;
    // The loop is held weakly, so a remembered timer does not keep it alive. It is stored with the
    // loop's own id because cancel() may come from a thread that runs another loop.
    timers_[ours] = {loop, id};
    return ours;
  }
  void cancel(TimerId id) override {
    std::pair<std::weak_ptr<runloop::RunLoop>, runloop::RunLoop::TimerId> timer;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.find(id);
      if (it == timers_.end()) return;
      timer = it->second;
      timers_.erase(it);
    }
    if (auto loop = timer.first.lock()) loop->cancelTimer(timer.second);
  }

private:
  std::mutex mutex_;
  std::map<TimerId, std::pair<std::weak_ptr<runloop::RunLoop>, runloop::RunLoop::TimerId>> timers_;
  TimerId next_ = 1;
};

}  // namespace

std::shared_ptr<Pacer> runLoopPacer() { return std::make_shared<RunLoopPacer>(); }

Pacer::TimerId ManualPacer::schedule(time::Duration delay, time::Duration repeat, Task task) {
  std::lock_guard lock(mutex_);
  const TimerId id = next_++;
  timers_[id] = {clock_.now() + delay, repeat, std::make_shared<Task>(std::move(task))};
  return id;
}

void ManualPacer::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

std::size_t ManualPacer::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void ManualPacer::advance(time::Duration duration) {
  const time::Instant target = clock_.now() + duration;
  for (;;) {
    // The earliest timer due by the target, first scheduled first.
    std::shared_ptr<Task> task;
    time::Instant due;
    {
      std::lock_guard lock(mutex_);
      auto earliest = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        // The strict comparison keeps the lowest id among equal due instants, since the map is
        // walked in id order.
        if (it->second.due <= target && (earliest == timers_.end() || it->second.due < earliest->second.due))
          earliest = it;
      }
      if (earliest == timers_.end()) break;
      due = earliest->second.due;
      task = earliest->second.task;
      // Re-arming comes before the task runs, so a task can cancel its own timer. With a delay and
      // repeat of 1 s, advancing 3 s from zero fires at 1, 2 and 3 s and leaves the timer due at 4
      // s.
      if (earliest->second.repeat > time::Duration::zero())
        earliest->second.due = due + earliest->second.repeat;
      else
        timers_.erase(earliest);
    }
    // The task sees its own due instant in now(), and a timer it schedules counts from there, so
    // it can still fire within this advance.
    clock_.set(due);
    (*task)();
  }
  clock_.set(target);
}

void ManualPacer::runFor(time::Duration duration) {
  advance(duration);
  // Serve what was posted to this thread meanwhile, without waiting for
  // more: a few turns (work posted by work runs too), each polling at most a
  // millisecond when nothing is there.
  int turns = 0;
  runloop::RunLoop::current().runUntil([&] { return turns++ >= 3; },
                                       time::uptimeClock().now() + std::chrono::milliseconds(3));
}

}  // namespace quarn::disk
