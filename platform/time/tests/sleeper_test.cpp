/*
 * Drives sleepers from a second thread on a manual clock, and checks on a real clock that short or
 * passed deadlines return. Each manual test waits for the sleep to begin before it moves the clock
 * or stops the sleeper.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/time/sleeper.h"

using namespace quarn::time;

namespace {

void awaitAsleep(const Sleeper& sleeper, std::uint64_t begun) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // sleepUntil() holds the state's mutex except while it waits, so seeing `asleep` through that
  // mutex means the thread is waiting.
  while (!(sleeper.asleep() && sleeper.sleepsBegun() >= begun)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the sleeper never went to sleep";
    std::this_thread::yield();
  }
}

}  // namespace

TEST(Sleeper, WakesWhenTheManualClockPassesTheDeadline) {
  ManualClock clock;
  Sleeper sleeper(clock);
  auto woke = std::async(std::launch::async, [&] { return sleeper.sleepFor(std::chrono::seconds(150)); });
  // The deadline is taken from the clock when sleepFor() starts; advancing earlier would put it at
  // 299 s instead of 150 s.
  awaitAsleep(sleeper, 1);
  clock.advance(std::chrono::seconds(149));
  EXPECT_EQ(woke.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(woke.get());
  EXPECT_FALSE(sleeper.asleep());
}

TEST(Sleeper, StopEndsASleepAndEveryLaterOne) {
  ManualClock clock;
  Sleeper sleeper(clock);
  auto woke = std::async(std::launch::async, [&] { return sleeper.sleepFor(std::chrono::hours(1)); });
  awaitAsleep(sleeper, 1);
  sleeper.stop();
  EXPECT_FALSE(woke.get());
  // Nobody moves this clock, so the call would block forever if stop() ended only the sleep in
  // progress.
  EXPECT_FALSE(sleeper.sleepFor(std::chrono::hours(1)));
  EXPECT_TRUE(sleeper.stopped());
}

TEST(Sleeper, APassedDeadlineReturnsAtOnceOnARealClock) {
  Sleeper sleeper(uptimeClock());
  EXPECT_TRUE(sleeper.sleepUntil(uptimeClock().now()));
  EXPECT_TRUE(sleeper.sleepFor(std::chrono::milliseconds(1)));
}
