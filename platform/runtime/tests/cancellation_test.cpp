// Cancellation flags and handlers.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

using namespace quarn::runtime;

TEST(Cancellation, HandlerRunsAtOnceWhenTheTaskIsAlreadyCancelled) {
  struct Observed {
    bool handlerRanBeforeBody = false;
    int handlerRuns = 0;
  };
  auto observed = blockingWait([]() -> Async<Observed> {
    Observed o;
    currentTaskHandle().cancel();
    EXPECT_THROW(checkCancellation(), CancellationError);
    co_await withCancellationHandler([&o] { ++o.handlerRuns; }, [&o]() -> Async<void> {
      o.handlerRanBeforeBody = o.handlerRuns == 1;
      co_return;
    });
    co_return o;
  });
  EXPECT_TRUE(observed.handlerRanBeforeBody);
  EXPECT_EQ(observed.handlerRuns, 1);
}

TEST(Cancellation, HandlerRunsOnceWhileTheBodyWaitsAndNeverAfterItEnded) {
  quarn::time::ManualClock clock;
  std::atomic<int> runs{0};
  auto task = spawn([&]() -> Async<void> {
    co_await withCancellationHandler([&] { ++runs; }, [&]() -> Async<void> {
      try {
        co_await sleepUntil(clock, quarn::time::Instant(100));
      } catch (const CancellationError&) {
      }
    });
    co_await sleepUntil(clock, quarn::time::Instant(200));
  });
  task.cancel();
  task.cancel();  // a second cancel has no further effect
  task.blockUntilEnded();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_THROW(task.result(), CancellationError);
}

// Unregistering at the end of the body races with a cancel from another
// thread: the handler runs at most once, and never after the body's scope
// (and what the handler captured) is gone.
TEST(Cancellation, UnregisteringRacesSafelyWithConcurrentCancel) {
  for (int round = 0; round < 2000; ++round) {
    std::atomic<bool> registered{false};
    auto task = spawn([&registered]() -> Async<int> {
      auto alive = std::make_shared<std::atomic<int>>(0);
      int* scopeMarker = new int(1);
      co_await withCancellationHandler(
          [&alive, &scopeMarker] {
            // Reads what the body frees right after unregistering.
            alive->fetch_add(*scopeMarker);
          },
          [&registered]() -> Async<void> {
            registered = true;
            co_return;
          });
      delete scopeMarker;
      co_return alive->load();
    });
    while (!registered) std::this_thread::yield();
    task.cancel();
    task.blockUntilEnded();
    EXPECT_LE(task.result(), 1);
  }
}

// Cancellation racing with the normal end of sleeps, continuations and group
// children, from several threads at once.
TEST(Cancellation, RacesWithCompletionEverywhere) {
  using namespace std::chrono_literals;
  for (int round = 0; round < 200; ++round) {
    quarn::time::ManualClock clock;
    auto parent = spawn(withThrowingDiscardingTaskGroup([&clock](DiscardingTaskGroup& group) -> Async<void> {
      for (int i = 0; i < 8; ++i) {
        group.addTask([&clock, i]() -> Async<void> {
          co_await sleepUntil(clock, quarn::time::Instant(i % 3));
          co_await sleepFor(std::chrono::microseconds(i * 20));
        });
      }
      co_return;
    }));
    std::thread advancer([&clock] { clock.advance(2ns); });
    parent.cancel();
    advancer.join();
    parent.blockUntilEnded();
    // Either every child ended before the cancel, or one ended by it.
    try {
      parent.result();
    } catch (const CancellationError&) {
    }
  }
}
