// Executors, hops and the main loop.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

using namespace quarn::runtime;

// With only three threads, three jobs would spin with started at 3 and the fourth would never run,
// so the test would hang.
TEST(Executor, GlobalPoolRunsAtLeastFourJobsAtOnce) {
  EXPECT_GE(globalPoolSize(), 4u);
  // Four jobs that each wait for all four to have started.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    // The jobs capture the counters by reference, so the test waits on finished before these
    // locals go away.
    globalExecutor()->enqueue([&] {
      ++started;
      while (started < 4) std::this_thread::yield();
      ++finished;
    });
  }
  while (finished < 4) std::this_thread::yield();
}

// The vector has no lock of its own; it relies on the serial executor running one job at a time.
TEST(Executor, SerialExecutorRunsJobsOneAtATimeInOrder) {
  auto serial = makeSerialExecutor("quarn.test.serial");
  EXPECT_EQ(serial->label(), "quarn.test.serial");
  EXPECT_TRUE(serial->isSerial());
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> done{0};
  constexpr int kJobs = 500;
  for (int i = 0; i < kJobs; ++i) {
    serial->enqueue([&, i] {
      // fetch_add returns the count before the increment, so anything but 0 means another job is
      // still inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      EXPECT_EQ(currentExecutor(), serial.get());
      inside.fetch_sub(1);
      // Incremented last, so once the test reads 500 every push_back has happened and order can be
      // read from this thread.
      ++done;
    });
  }
  while (done < kJobs) std::this_thread::yield();
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(order[i], i);
}

TEST(Executor, HopsMoveTheTaskAndRunOnComesBack) {
  auto a = makeSerialExecutor("a");
  auto b = makeSerialExecutor("b");
  blockingWait([&]() -> Async<void> {
    co_await hopTo(a);
    EXPECT_EQ(currentExecutor(), a.get());
    co_await runOn(b, [&]() -> Async<void> {
      EXPECT_EQ(currentExecutor(), b.get());
      co_return;
    });
    EXPECT_EQ(currentExecutor(), a.get());
    // The error crosses from b back to the awaiting task, and the next check shows that a failing
    // body also returns to a.
    EXPECT_THROW(co_await runOn(b, []() -> Async<void> { throw std::runtime_error("in b"); }), std::runtime_error);
    EXPECT_EQ(currentExecutor(), a.get());
  });
}

TEST(RunMain, ServesTheMainExecutorWhileTheAsyncMainIsSuspended) {
  const auto mainThread = std::this_thread::get_id();
  quarn::time::ManualClock clock;
  int result = runMain([&]() -> Async<int> {
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    // Work posted to the main executor runs while main sleeps.
    std::atomic<bool> ran{false};
    // This job needs the main thread, which the coroutine occupies until it sleeps. Only the job
    // advances the clock, so the sleep would never end if runMain did not serve the queue
    // meanwhile.
    mainExecutor()->enqueue([&] {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      ran = true;
      clock.advance(std::chrono::seconds(1));
    });
    co_await sleepUntil(clock, quarn::time::Instant(0) + std::chrono::seconds(1));
    EXPECT_TRUE(ran);
    // A task on the pool that hops to main comes to this thread.
    auto hopped = co_await spawn([]() -> Async<std::thread::id> {
      co_await hopTo(mainExecutor());
      co_return std::this_thread::get_id();
    });
    EXPECT_EQ(hopped, mainThread);
    co_return 3;
  });
  EXPECT_EQ(result, 3);
}

// Nothing sets done, so the statement can end only by the process dying with the expected message,
// raised on the pool thread.
TEST(RuntimeDeathTest, BlockingWaitOnARuntimeThreadIsRefused) {
  EXPECT_DEATH(
      {
        std::atomic<bool> done{false};
        globalExecutor()->enqueue([] { blockingWait([]() -> Async<void> { co_return; }); });
        while (!done) std::this_thread::yield();
      },
      "Blocking wait on a runtime thread");
}
