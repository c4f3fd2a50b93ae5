#include "platform/runtime/sleep.h"

#include <mutex>
#include <optional>

#include "platform/runtime/continuation.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"

namespace quarn::runtime {
namespace {

// One sleep: whichever comes first, the timer or the cancellation handler,
// resumes the sleeper; the other finds nothing left to do.
struct SleepState {
  std::mutex mutex;
  std::optional<Continuation<void>> sleeper;
  bool cancelled = false;
  bool ended = false;
  Timer timer;

  void end(bool byCancellation) {
    std::optional<Continuation<void>> wake;
    Timer stop;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      if (!sleeper) {
        // Cancelled before the sleep got going: remembered for start().
        cancelled = cancelled || byCancellation;
        return;
      }
      ended = true;
      wake = std::move(sleeper);
      sleeper.reset();
      if (byCancellation) {
        stop = std::move(timer);
        wake->resumeThrowing(CancellationError());
      } else {
        wake->resume();
      }
    }
  }
};

template <class Arm>
Async<void> waitForTimer(Arm arm) {
  co_await withThrowingContinuation<void>(std::move(arm));
}

}  // namespace

Async<void> sleepUntil(const time::Clock& clock, time::Instant deadline, std::optional<time::Duration> tolerance) {
  checkCancellation();
  if (clock.now() >= deadline) co_return;
  auto state = std::make_shared<SleepState>();
  // Named steps: GCC 12 destroys some temporaries of a co_await expression
  // twice, which here released the state once too often.
  auto onCancel = [state] { state->end(true); };
  auto arm = [&clock, deadline, tolerance, state](Continuation<void> sleeper) {
    std::unique_lock lock(state->mutex);
    state->sleeper.emplace(std::move(sleeper));
    if (state->cancelled) {
      state->ended = true;
      state->sleeper->resumeThrowing(CancellationError());
      return;
    }
    // A timer that fires at once (a manual clock already there) takes
    // the state's lock inside end(), so it is armed outside of it.
    lock.unlock();
    Timer timer = Timer::schedule(clock, deadline, tolerance, [state] { state->end(false); });
    lock.lock();
    if (!state->ended) state->timer = std::move(timer);
    lock.unlock();  // an unused timer is cancelled outside the lock
  };
  Async<void> sleeping = waitForTimer(std::move(arm));
  Async<void> cancellable = withCancellationHandler(std::move(onCancel), std::move(sleeping));
  co_await std::move(cancellable);
}

Async<void> sleepFor(const time::Clock& clock, time::Duration duration, std::optional<time::Duration> tolerance) {
  co_await sleepUntil(clock, clock.now() + duration, tolerance);
}

Async<void> sleepFor(time::Duration duration) { return sleepFor(time::uptimeClock(), duration); }

}  // namespace quarn::runtime
