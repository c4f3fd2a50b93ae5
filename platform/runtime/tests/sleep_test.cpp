// Sleeps and timers on the continuous, uptime and manual clocks.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

using namespace quarn::runtime;
using namespace std::chrono_literals;
using quarn::time::Instant;
using quarn::time::ManualClock;

// The clock moves only when the test moves it, so each deadline is met at a known step; the
// blocking waits come after the step that makes their sleeper due, or they would never return.
TEST(Sleep, ManualClockWakesSleepersOnlyWhenItReachesTheirDeadline) {
  ManualClock clock(Instant(1000));
  std::atomic<int> woken{0};
  auto sleeper = [&](std::int64_t at) {
    return spawn([&clock, &woken, at]() -> Async<void> {
      co_await sleepUntil(clock, Instant(at));
      ++woken;
    });
  };
  auto early = sleeper(1500);
  auto late = sleeper(3000);
  auto past = sleeper(500);  // already due
  past.blockUntilEnded();
  EXPECT_EQ(woken.load(), 1);
  // 1000 + 499 = 1499 is one short of the early deadline; the next nanosecond reaches 1500, and a
  // deadline equal to the present time counts as reached.
  clock.advance(499ns);
  clock.advance(1ns);
  early.blockUntilEnded();
  EXPECT_FALSE(late.isDone());
  clock.set(Instant(3000));
  late.blockUntilEnded();
  EXPECT_EQ(woken.load(), 3);
}

TEST(Sleep, CancellationEndsTheSleepBeforeOrDuringIt) {
  ManualClock clock;
  struct Case {
    const char* name;
    bool cancelFirst;
  };
  for (auto c : {Case{"during", false}, Case{"before", true}}) {
    SCOPED_TRACE(c.name);
    // In the "before" case the task loops on `go` until the cancellation is in place, so it enters
    // the sleep already cancelled.
    std::atomic<bool> go{!c.cancelFirst};
    std::atomic<bool> sleeping{false};
    auto task = spawn([&]() -> Async<void> {
      while (!go) co_await yieldNow();
      sleeping = true;
      co_await sleepUntil(clock, Instant(1'000'000));
    });
    if (c.cancelFirst) {
      task.cancel();
      go = true;
    } else {
      while (!sleeping) std::this_thread::yield();
      task.cancel();
    }
    task.blockUntilEnded();
    // Nothing advances the clock, so only the cancellation can have ended this sleep.
    EXPECT_THROW(task.result(), CancellationError);
  }
}

TEST(Sleep, SystemClocksWakeSleepers) {
  for (const quarn::time::Clock* clock :
       {static_cast<const quarn::time::Clock*>(&quarn::time::uptimeClock()),
        static_cast<const quarn::time::Clock*>(&quarn::time::continuousClock())}) {
    SCOPED_TRACE(clock->name());
    auto start = clock->now();
    blockingWait(sleepFor(*clock, 2ms, 1ms));
    EXPECT_GE(clock->now(), start + 2ms);
  }
}

TEST(Timer, CancelledTimersNeverFireAndReleasedOnesStillDo) {
  ManualClock clock;
  std::atomic<int> fired{0};
  {
    // A wrong firing adds 100 where the released timer adds 1, so the final count of 1 rules out
    // both.
    auto cancelled = Timer::schedule(clock, Instant(10), std::nullopt, [&] { fired += 100; });
    EXPECT_TRUE(cancelled.cancel());
    auto dropped = Timer::schedule(clock, Instant(10), std::nullopt, [&] { fired += 100; });
    auto released = Timer::schedule(clock, Instant(10), std::nullopt, [&] { ++fired; });
    // Leaving the scope cancels `dropped` through its destructor. A released timer has let go of
    // its state, which the clock's observer keeps alive, so its destructor has nothing to cancel.
    released.release();
  }
  clock.advance(10ns);
  EXPECT_EQ(fired.load(), 1);
  std::atomic<bool> uptimeFired{false};
  auto uptime = Timer::schedule(quarn::time::uptimeClock(), quarn::time::uptimeClock().now(), std::nullopt,
                                [&] { uptimeFired = true; });
  while (!uptimeFired) std::this_thread::yield();
  // The timer is marked done before its callback runs, so once the flag is seen, cancel reports
  // that it stopped nothing.
  EXPECT_FALSE(uptime.cancel());
}
