#pragma once
// Blocks one thread until an instant of a clock has come or the sleeper is
// stopped. On the manual clock a sleeper wakes when a test moves the clock
// past its deadline, so background threads that pace themselves by a clock
// (cleaners, lease polls, lock refreshes) can be driven without real waits.
//
// stop() is sticky: every later sleep returns at once. Tests learn that the
// thread has gone back to sleep through sleepsBegun(), so they can move the
// clock only while it waits.

#include <cstdint>
#include <memory>

#include "platform/time/clock.h"

namespace quarn::time {

class Sleeper {
public:
  explicit Sleeper(const Clock& clock);
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  const Clock& clock() const { return clock_; }

  // False when stopped (before or during the sleep), true when the deadline came.
  bool sleepUntil(Instant deadline);
  bool sleepFor(Duration duration) { return sleepUntil(clock_.now() + duration); }

  void stop();
  bool stopped() const;

  // Sleeps begun so far, and whether one is in progress.
  std::uint64_t sleepsBegun() const;
  bool asleep() const;

private:
  // Shared with the clock's observer, which may still run while the
  // sleeper goes away.
  struct State;
  const Clock& clock_;
  ManualClock* manual_ = nullptr;
  std::uint64_t observerToken_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace quarn::time
