#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/async_future.h"
#include "platform/runtime/runtime.h"

namespace quarn::foundation {
namespace {

using runtime::Async;
using Future = AsyncFuture<int, std::runtime_error>;

TEST(AsyncFuture, ResultReachesTheWaiterWhicheverComesFirst) {
  {
    auto [future, promise] = Future::makeFuture();
    promise.resolveReturning(7);
    EXPECT_EQ(runtime::blockingWait(future->value()), 7);
  }
  {
    auto [future, promise] = Future::makeFuture();
    auto waiter = runtime::spawnImmediate(future->value());
    std::thread([promise = promise] { promise.resolveThrowing(std::runtime_error("late")); }).join();
    waiter.blockUntilEnded();
    EXPECT_THROW(waiter.result(), std::runtime_error);
  }
  {
    auto [future, promise] = AsyncFuture<void, Never>::makeFuture();
    auto waiter = runtime::spawnImmediate(future->wait());
    promise.resolve();
    waiter.blockUntilEnded();
  }
}

TEST(AsyncFuture, DeadlineWaitEndsWithTheHandlersOutcomeAndLeavesTheFutureNeutral) {
  // Timers may still be winding down when a test ends: the clock outlives them.
  static auto& clock = *new time::ManualClock(time::Instant(1000));  // never destroyed: a timer may leave it late
  struct Case {
    const char* name;
    Future::TimeoutHandler handler;
    std::optional<int> value;  // else: the error below
    bool cancellation;
  };
  const Case cases[] = {
      {"no handler", nullptr, std::nullopt, true},
      {"handler value", [] { return 42; }, 42, false},
      {"handler throws", []() -> int { throw std::logic_error("handler"); }, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto [future, promise] = Future::makeFuture();
    // A deadline already passed ends the wait at once.
    auto waiter = runtime::spawn(future->get(time::Instant(500), std::nullopt, clock, c.handler));
    waiter.blockUntilEnded();
    if (c.value) {
      EXPECT_EQ(waiter.result(), *c.value) << c.name;
    } else if (c.cancellation) {
      EXPECT_THROW(waiter.result(), runtime::CancellationError) << c.name;
    } else {
      EXPECT_THROW(waiter.result(), std::logic_error) << c.name;
    }
    // A result that arrives after the time-out is kept for the next wait.
    promise.resolveReturning(9);
    EXPECT_EQ(runtime::blockingWait(future->value()), 9) << c.name;
  }
}

TEST(AsyncFuture, VoidDeadlineWaitsRunTheHandlerOrEndWithCancellation) {
  static auto& clock = *new time::ManualClock(time::Instant(1000));  // never destroyed: a timer may leave it late
  using VoidFuture = AsyncFuture<void, std::runtime_error>;
  for (const bool clockForm : {false, true}) {
    auto waitUntilPassed = [&](VoidFuture& future, VoidFuture::TimeoutHandler handler) {
      return clockForm ? future.wait(time::Instant(500), std::nullopt, clock, std::move(handler))
                       : future.wait(DispatchTime::now(), std::move(handler));
    };
    auto [future, promise] = VoidFuture::makeFuture();
    bool handled = false;
    runtime::blockingWait(waitUntilPassed(*future, [&handled] { handled = true; }));
    EXPECT_TRUE(handled) << clockForm;
    EXPECT_THROW(runtime::blockingWait(waitUntilPassed(*future, nullptr)), runtime::CancellationError) << clockForm;
    // A stored failure reaches the deadline wait before its deadline matters.
    promise.resolveThrowing(std::runtime_error("stored"));
    EXPECT_THROW(runtime::blockingWait(waitUntilPassed(*future, nullptr)), std::runtime_error) << clockForm;
  }
}

TEST(AsyncFuture, ClockDeadlineAndEarlierWaitsDoNotEndALaterWait) {
  // Never destroyed: a deadline's timer may still give back its place on the
  // clock from a pool thread after the wait has ended, even while the process
  // exits.
  static auto& clock = *new time::ManualClock(time::Instant(0));
  const auto start = clock.now();  // deadlines relative to it, so the test can repeat
  auto [future, promise] = Future::makeFuture();
  auto first = runtime::spawn(future->get(start + std::chrono::nanoseconds(100), std::nullopt, clock));
  clock.advance(std::chrono::nanoseconds(100));
  first.blockUntilEnded();
  EXPECT_THROW(first.result(), runtime::CancellationError);

  // A second wait with a later deadline: the first wait's deadline has passed
  // already and the second is still waiting for its own.
  auto second = runtime::spawn(future->get(start + std::chrono::nanoseconds(1000), std::nullopt, clock));
  clock.advance(std::chrono::nanoseconds(500));
  promise.resolveReturning(5);
  second.blockUntilEnded();
  EXPECT_EQ(second.result(), 5);
}

// Lets every job queued on the global pool so far finish: each pool thread
// not held by `held` blocked jobs takes one of these jobs, and none of them
// ends before all have started.
void drainGlobalPool(unsigned held) {
  const unsigned threads = runtime::globalPoolSize() - held;
  std::mutex mutex;
  std::condition_variable changed;
  unsigned started = 0;
  unsigned ended = 0;
  for (unsigned i = 0; i < threads; ++i) {
    runtime::globalExecutor()->enqueue([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return started == threads; });
      ++ended;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return ended == threads; });
}

// The first wait ends through its task's cancellation, but that task runs on
// a busy strand, so the wait's timer is still armed when a second wait
// begins; the timer then fires. It belongs to the first wait and must leave
// the second alone.
TEST(AsyncFuture, ATimerThatOutlivesItsWaitDoesNotEndALaterWait) {
  static auto& clock = *new time::ManualClock(time::Instant(0));  // never destroyed: a timer may leave it late
  const auto start = clock.now();
  auto [future, promise] = Future::makeFuture();
  auto strand = runtime::makeSerialExecutor("kx.quarn.test.busy-strand");
  auto first = runtime::spawnImmediate(future->get(start + std::chrono::nanoseconds(100), std::nullopt, clock),
                                       runtime::TaskOptions(strand));
  std::promise<void> busy;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  strand->enqueue([&busy, released] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  first.cancel();  // ends the first wait now; its task resumes only once the strand is free

  auto second = runtime::spawnImmediate(future->get(start + std::chrono::nanoseconds(1000), std::nullopt, clock));
  clock.advance(std::chrono::nanoseconds(100));  // the first wait's deadline: its timer fires
  drainGlobalPool(1);  // the busy strand holds one pool thread
  promise.resolveReturning(5);
  second.blockUntilEnded();
  release.set_value();
  first.blockUntilEnded();
  EXPECT_THROW(first.result(), runtime::CancellationError);
  EXPECT_NO_THROW(EXPECT_EQ(second.result(), 5));
}

TEST(AsyncFuture, CancellationEndsADeadlineWaitThatHasBegun) {
  auto [future, promise] = Future::makeFuture();
  auto distant = DispatchTime::now() + std::chrono::hours(1);
  // Cancelled while waiting.
  auto waiting = runtime::spawnImmediate(future->get(distant, [] { return -1; }));
  waiting.cancel();
  waiting.blockUntilEnded();
  EXPECT_EQ(waiting.result(), -1);
  // value() ignores cancellation.
  auto patient = runtime::spawnImmediate(future->value());
  patient.cancel();
  promise.resolveReturning(3);
  patient.blockUntilEnded();
  EXPECT_EQ(patient.result(), 3);
}

TEST(AsyncFuture, ATaskCancelledBeforeItWaitsStillWaitsForTheResultOrTheDeadline) {
  static auto& clock = *new time::ManualClock(time::Instant(1000));  // never destroyed: a timer may leave it late
  const auto deadline = clock.now() + std::chrono::seconds(5);
  auto cancelledWait = [deadline](std::shared_ptr<Future> future) -> Async<int> {
    runtime::currentTaskHandle().cancel();
    co_return co_await future->get(deadline, std::nullopt, clock, [] { return -1; });
  };
  {
    auto [future, promise] = Future::makeFuture();
    auto waiter = runtime::spawnImmediate(cancelledWait(future));  // waits before the test goes on
    promise.resolveReturning(8);
    waiter.blockUntilEnded();
    EXPECT_EQ(waiter.result(), 8) << "the result, not the cancellation, ends the wait";
  }
  {
    auto [future, promise] = Future::makeFuture();
    auto waiter = runtime::spawnImmediate(cancelledWait(future));  // waits before the test goes on
    clock.advance(std::chrono::seconds(5));
    waiter.blockUntilEnded();
    EXPECT_EQ(waiter.result(), -1) << "the deadline ends it";
    promise.resolveReturning(9);  // kept for a later wait
    EXPECT_EQ(runtime::blockingWait(future->value()), 9);
  }
}

TEST(AsyncFutureDeathTest, MisuseStopsAtItsLine) {
  auto resolvedTwice = [] {
    auto [future, promise] = Future::makeFuture();
    promise.resolveReturning(1);
    promise.resolveReturning(2);
  };
  EXPECT_DEATH(resolvedTwice(), "QNFoundation/AsyncFuture:37: Fatal error\n");
  auto spent = [](int form) {
    auto [future, promise] = Future::makeFuture();
    promise.resolveReturning(1);
    runtime::blockingWait(future->value());
    static auto& clock = *new time::ManualClock();  // never destroyed: a timer may leave it late
    if (form == 0) runtime::blockingWait(future->value());
    if (form == 1) runtime::blockingWait(future->get(time::Instant(1), std::nullopt, clock));
    if (form == 2) runtime::blockingWait(future->get(DispatchTime::now()));
  };
  EXPECT_DEATH(spent(0), "QNFoundation/AsyncFuture:54: Fatal error\n");
  EXPECT_DEATH(spent(1), "QNFoundation/AsyncFuture:151: Fatal error\n");
  EXPECT_DEATH(spent(2), "QNFoundation/AsyncFuture:200: Fatal error\n");
}

}  // namespace
}  // namespace quarn::foundation
