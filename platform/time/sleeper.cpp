#include "platform/time/sleeper.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quarn::time {

struct Sleeper::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool asleep = false;
  std::uint64_t sleepsBegun = 0;
};

Sleeper::Sleeper(const Clock& clock) : clock_(clock), state_(std::make_shared<State>()) {
  if (clock.kind() == ClockKind::manual) {
    // The clock is only read and observed; observers are its public interface.
    manual_ = &const_cast<ManualClock&>(static_cast<const ManualClock&>(clock));
    observerToken_ = manual_->addObserver([state = state_](Instant) {
      std::lock_guard lock(state->mutex);
      state->changed.notify_all();
    });
  }
}

Sleeper::~Sleeper() {
  if (manual_) manual_->removeObserver(observerToken_);
}

bool Sleeper::sleepUntil(Instant deadline) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  ++s.sleepsBegun;
  s.asleep = true;
  for (;;) {
    if (s.stopped) break;
    auto now = clock_.now();
    if (now >= deadline) break;
    if (manual_) {
      s.changed.wait(lock);
    } else {
      // Real clocks: wait at most a second at a time, then read the clock
      // again, since the condition variable counts on a clock of its own.
      auto step = std::min<Duration>(now.durationUntil(deadline), std::chrono::seconds(1));
      s.changed.wait_for(lock, step);
    }
  }
  s.asleep = false;
  return !s.stopped;
}

void Sleeper::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->changed.notify_all();
}

bool Sleeper::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

std::uint64_t Sleeper::sleepsBegun() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepsBegun;
}

bool Sleeper::asleep() const {
  std::lock_guard lock(state_->mutex);
  return state_->asleep;
}

}  // namespace quarn::time
