#pragma once
// Dispatch queues on the runtime's executors: the main queue (served by
// runtime::runMain), the global concurrent queue (the pool) and labelled
// serial queues. Copies of a Queue share the same queue.

#include <functional>
#include <optional>
#include <string>

#include "platform/runtime/executor.h"
#include "platform/runtime/timer.h"
#include "platform/time/clock.h"

namespace quarn::dispatch {

using Work = std::function<void()>;

class Queue {
public:
  static Queue main();
  static Queue global();
  // Runs one work item at a time, in order, on `target`'s threads.
  static Queue serial(std::string label, const Queue& target = global());

  // Runs `work` later on this queue; never inline.
  void async(Work work) const;
  // Runs `work` on this queue and waits for it. Refused (fatal) when called
  // from this queue itself or from a runtime thread, where it could deadlock.
  void sync(Work work) const;
  // Runs `work` on this queue once `delay` of the uptime clock has passed.
  // The returned timer cancels the work when destroyed, unless released.
  runtime::Timer after(time::Duration delay, Work work) const;
  // Runs `work` on this queue once `clock` reaches `deadline`.
  runtime::Timer after(const time::Clock& clock, time::Instant deadline, Work work,
                       std::optional<time::Duration> tolerance = std::nullopt) const;

  const std::string& label() const { return executor_->label(); }
  bool isSerial() const { return executor_->isSerial(); }
  // True when the calling thread runs a work item of this queue.
  bool isCurrent() const;
  const runtime::ExecutorRef& executor() const { return executor_; }

  explicit Queue(runtime::ExecutorRef executor) : executor_(std::move(executor)) {}
  bool operator==(const Queue& other) const { return executor_ == other.executor_; }

private:
  runtime::ExecutorRef executor_;
};

}  // namespace quarn::dispatch
