/*
 * Stamps launch options with a deadline of the clock's present time plus 120 seconds, reading the
 * clock through an atomic pointer that useClock can swap.
 */
#include "daemon/child_deadline.h"

#include <atomic>

namespace quarn::daemon::ChildDeadline {
namespace {

std::atomic<const time::Clock*> deadlineClock{&time::continuousClock()};

}  // namespace

process::LaunchOptions limited(process::LaunchOptions options) {
  const time::Clock* clock = deadlineClock.load();
  options.deadline = process::LaunchOptions::Deadline{clock, clock->now() + childTimeLimit};
  return options;
}

void useClock(const time::Clock& clock) { deadlineClock.store(&clock); }

}  // namespace quarn::daemon::ChildDeadline
