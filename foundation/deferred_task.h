#pragma once
// Tasks that start their operation only once a deadline has passed: the
// timers behind bounded waits and expiry.

#include <optional>
#include <utility>

#include "platform/runtime/sleep.h"
#include "platform/runtime/spawn.h"
#include "platform/time/clock.h"

namespace quarn::foundation {

// A point on the uptime clock.
struct DispatchTime {
  time::Instant uptime;
  static DispatchTime now() { return {time::UptimeClock().now()}; }
  friend DispatchTime operator+(DispatchTime t, time::Duration d) { return {t.uptime + d}; }
};

// Starts a task (on the shared pool unless options name an executor) that
// sleeps until `deadline` of `clock` and then runs the operation. Cancelled
// during the sleep it ends with runtime::CancellationError and the operation
// never runs. The clock must outlive the task.
template <runtime::AsyncFactory F>
runtime::TaskHandle<runtime::FactoryValue<F>> deferredTask(const time::Clock& clock, time::Instant deadline,
                                                           std::optional<time::Duration> tolerance, F operation,
                                                           runtime::TaskOptions options = {}) {
  return runtime::spawn(
      [&clock, deadline, tolerance, operation = std::move(operation)]() mutable -> runtime::Async<runtime::FactoryValue<F>> {
        co_await runtime::sleepUntil(clock, deadline, tolerance);
        co_return co_await operation();
      },
      std::move(options));
}

// The same with a deadline on the uptime clock; a deadline not later than now
// means no delay.
template <runtime::AsyncFactory F>
runtime::TaskHandle<runtime::FactoryValue<F>> deferredTask(DispatchTime deadline, F operation,
                                                           runtime::TaskOptions options = {}) {
  return runtime::spawn(
      [deadline, operation = std::move(operation)]() mutable -> runtime::Async<runtime::FactoryValue<F>> {
        static const time::UptimeClock uptime;
        auto now = uptime.now();
        co_await runtime::sleepFor(deadline.uptime > now ? now.durationUntil(deadline.uptime) : time::Duration::zero());
        co_return co_await operation();
      },
      std::move(options));
}

}  // namespace quarn::foundation
