#include "platform/runtime/timer.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/runtime/reactor.h"

namespace quarn::runtime {

// The reactor (continuous and uptime clocks) or the manual clock's observer
// list holds the state until the timer fires or is cancelled; `done` makes
// sure it fires at most once.
class Timer::State {
public:
  std::atomic<bool> done{false};
  std::function<void()> fire;
  Reactor::Token reactorToken = 0;
  time::ManualClock* manual = nullptr;
  std::uint64_t observerToken = 0;
  time::Instant deadline;
  std::mutex manualMutex;  // held while a manual timer fires or registers

  void fireOnce() {
    if (done.exchange(true, std::memory_order_acq_rel)) return;
    auto f = std::move(fire);
    f();
  }
};

namespace {
thread_local Timer::State* tlFiring = nullptr;

void fireManual(const std::shared_ptr<Timer::State>& state, time::Instant now) {
  if (now < state->deadline) return;
  {
    std::lock_guard lock(state->manualMutex);
    auto* outer = std::exchange(tlFiring, state.get());
    state->fireOnce();
    tlFiring = outer;
  }
  state->manual->removeObserver(state->observerToken);
}
}  // namespace

Timer::~Timer() { cancel(); }
Timer::Timer(Timer&&) noexcept = default;
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer Timer::schedule(const time::Clock& clock, time::Instant deadline, std::optional<time::Duration> tolerance,
                      std::function<void()> fire) {
  (void)tolerance;  // firing at the deadline is always within the tolerance
  auto state = std::make_shared<State>();
  state->fire = std::move(fire);
  state->deadline = deadline;
  if (clock.kind() == time::ClockKind::manual) {
    // The clock is only read and observed; observers are its public interface.
    auto& manual = const_cast<time::ManualClock&>(static_cast<const time::ManualClock&>(clock));
    state->manual = &manual;
    {
      std::lock_guard lock(state->manualMutex);
      state->observerToken = manual.addObserver([state](time::Instant now) { fireManual(state, now); });
    }
    fireManual(state, manual.now());
  } else if (deadline.isDistantFuture()) {
    state->done = true;  // never fires
    state->fire = nullptr;
  } else {
    state->reactorToken = Reactor::shared().addTimer(clock.kind(), deadline, [state] {
      auto* outer = std::exchange(tlFiring, state.get());
      state->fireOnce();
      tlFiring = outer;
    });
  }
  return Timer(std::move(state));
}

bool Timer::cancel() {
  if (!state_) return false;
  auto state = std::move(state_);
  bool stopped;
  if (state->manual) {
    if (tlFiring == state.get()) {
      stopped = !state->done.exchange(true);
    } else {
      std::lock_guard lock(state->manualMutex);
      stopped = !state->done.exchange(true);
    }
    state->manual->removeObserver(state->observerToken);
  } else {
    if (state->reactorToken != 0 && tlFiring != state.get()) Reactor::shared().cancelTimer(state->reactorToken);
    stopped = !state->done.exchange(true);
  }
  if (stopped) state->fire = nullptr;
  return stopped;
}

void Timer::release() { state_.reset(); }

}  // namespace quarn::runtime
