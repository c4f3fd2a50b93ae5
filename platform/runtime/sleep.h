#pragma once
// Cancellable sleeps. Each throws CancellationError when the task is cancelled
// before or during the sleep.

#include <optional>

#include "platform/runtime/async.h"
#include "platform/time/clock.h"

namespace quarn::runtime {

// Sleeps until `clock` reaches `deadline`; a deadline already past returns at
// once. The clock must outlive the sleep.
Async<void> sleepUntil(const time::Clock& clock, time::Instant deadline,
                       std::optional<time::Duration> tolerance = std::nullopt);
// Sleeps for `duration` of `clock`.
Async<void> sleepFor(const time::Clock& clock, time::Duration duration,
                     std::optional<time::Duration> tolerance = std::nullopt);
// Sleeps for `duration` of the uptime clock.
Async<void> sleepFor(time::Duration duration);

}  // namespace quarn::runtime
