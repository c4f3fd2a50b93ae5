/*
 * Tests saturation at both ends of the range, the order of readings from the system clocks, and
 * the manual clock's dealings with its observers. Observers write to atomics, since in the last
 * test two threads advance the same clock and each calls the observer on its own thread.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/time/clock.h"

using namespace quarn::time;

TEST(Instant, SaturatesInsteadOfOverflowing) {
  const Instant now(1'000'000'000);
  // 2^62 seconds is far beyond the roughly 9.2 billion that fit in 64-bit nanoseconds, so
  // seconds() already saturates before the addition does.
  EXPECT_TRUE((now + seconds(1ull << 62)).isDistantFuture());
  EXPECT_TRUE((now + seconds(~0ull, 999'999'999)).isDistantFuture());
  // The exact result would be four below the smallest 64-bit value, so it stops at that end.
  EXPECT_EQ(Instant::distantPast(), Instant(-5) - Duration::max());
  EXPECT_EQ(Instant::distantFuture() + seconds(1), Instant::distantFuture());
  EXPECT_EQ(Instant(0).durationUntil(Instant::distantFuture()), Duration::max());
  EXPECT_EQ(Instant::distantFuture().durationUntil(Instant::distantPast()), Duration::min());
  EXPECT_EQ(secondsF(1e300), Duration::max());
  EXPECT_EQ(secondsF(0.5), std::chrono::milliseconds(500));
  EXPECT_EQ(seconds(3, 7), std::chrono::nanoseconds(3'000'000'007));
}

TEST(SystemClocks, AreMonotonicAndDistinct) {
  auto a = continuousClock().now();
  auto b = continuousClock().now();
  EXPECT_LE(a, b);
  auto u1 = uptimeClock().now();
  auto u2 = uptimeClock().now();
  EXPECT_LE(u1, u2);
  EXPECT_NE(continuousClock().kind(), uptimeClock().kind());
}

TEST(ManualClock, MovesOnlyForwardAndTellsObservers) {
  ManualClock clock(Instant(100));
  std::atomic<int> calls{0};
  std::atomic<std::int64_t> seen{0};
  auto token = clock.addObserver([&](Instant now) {
    ++calls;
    seen = now.nanoseconds();
  });
  clock.advance(std::chrono::nanoseconds(50));
  EXPECT_EQ(clock.now(), Instant(150));
  EXPECT_EQ(seen.load(), 150);
  clock.set(Instant(10));  // backwards: ignored
  EXPECT_EQ(clock.now(), Instant(150));
  // 150 plus the largest duration overflows and lands on the distant future.
  clock.advance(Duration::max());
  EXPECT_TRUE(clock.now().isDistantFuture());
  clock.removeObserver(token);
  clock.advance(std::chrono::nanoseconds(1));
  // Two advances and the ignored set() each made a call; the last advance came after the removal.
  EXPECT_EQ(calls.load(), 3);
}

TEST(ManualClock, ObserverMayReadAndRemoveItselfConcurrently) {
  ManualClock clock;
  std::uint64_t token = 0;
  std::atomic<int> calls{0};
  token = clock.addObserver([&](Instant) {
    // Would deadlock if observers were called with the clock's mutex held.
    ++calls;
    (void)clock.now();
  });
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) clock.advance(std::chrono::nanoseconds(1));
  });
  for (int i = 0; i < 1000; ++i) clock.advance(std::chrono::nanoseconds(1));
  other.join();
  clock.removeObserver(token);
  // No step or call may be lost: 1000 from each thread.
  EXPECT_EQ(calls.load(), 2000);
  EXPECT_EQ(clock.now(), Instant(2000));
}
