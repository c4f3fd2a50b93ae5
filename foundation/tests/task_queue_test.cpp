/*
 * Tests of an iterator shared between tasks and of a queue that runs asynchronous operations
 * serially or concurrently with barriers. Operations record events in a shared log or meet at
 * semaphores, and the checks compare the order of those events. Waiting on the queue is what makes
 * the log complete, so it comes before the log is read for results. Some tests are built so that a
 * wrong schedule would hang rather than give a wrong value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/async_semaphore.h"
#include "foundation/async_task_queue.h"
#include "foundation/sendable_async_iterator.h"
#include "platform/log/logger.h"
#include "platform/runtime/runtime.h"

namespace quarn::foundation {
namespace {

using runtime::Async;

// Items may run on different threads, hence the mutex around adding and searching. The tests read
// events directly only while no item can be adding to it: before activation or after the queue's
// wait.
struct Log {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::size_t indexOf(const std::string& event) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i] == event) return i;
    }
    // A missing event sorts after every real index, so a "less than" check fails if its left side
    // is missing but passes if its right side is.
    return SIZE_MAX;
  }
};

// An iterator over 1..n that counts its calls and fails once at `failAt`.
struct Counter {
  int n;
  // The default never matches, because current + 1 is at least 1.
  int failAt = -1;
  // Shared by all copies, so a test can keep counting after handing a copy of the iterator over.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  int current = 0;
  Async<std::optional<int>> next() {
    ++*calls;
    // Throws before current advances, so the element is delayed, not lost. With n = 3 and failAt =
    // 2 the calls give 1, an error, then 2.
    if (current + 1 == failAt) {
      failAt = -1;
      throw std::runtime_error("iterator failed");
    }
    if (current == n) co_return std::nullopt;
    co_return ++current;
  }
};

TEST(SendableAsyncIterator, SharedCallsGetEachElementOnceAndTheEndIsFinal) {
  Counter counter{200};
  auto calls = counter.calls;
  SendableAsyncIterator<int> first(counter);
  // The copy draws from the same sequence as first, not from a fresh one starting at 1.
  auto second = first;
  auto drain = [](SendableAsyncIterator<int> iterator) -> Async<std::vector<int>> {
    std::vector<int> seen;
    while (auto element = co_await iterator.next()) seen.push_back(*element);
    co_return seen;
  };
  auto a = runtime::spawn(drain(first));
  auto b = runtime::spawn(drain(second));
  a.blockUntilEnded();
  b.blockUntilEnded();
  auto x = a.result(), y = b.result();
  // Each task may see gaps, but what it does see must be in rising order. Merged and sorted, both
  // lists must be exactly 1 to 200, which rules out lost and doubled elements.
  EXPECT_TRUE(std::is_sorted(x.begin(), x.end()));
  EXPECT_TRUE(std::is_sorted(y.begin(), y.end()));
  std::vector<int> all(x);
  all.insert(all.end(), y.begin(), y.end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
  const int callsAtEnd = *calls;
  EXPECT_EQ(runtime::blockingWait(first.next()), std::nullopt);
  EXPECT_EQ(*calls, callsAtEnd);  // never asked again after its end
}

TEST(SendableAsyncIterator, FailureReachesOneCallerAndTheNextCallAsksAgain) {
  SendableAsyncIterator<int> iterator(Counter{3, 2});
  EXPECT_EQ(runtime::blockingWait(iterator.next()), 1);
  EXPECT_THROW(runtime::blockingWait(iterator.next()), std::runtime_error);
  // Also covers the overload that takes an executor.
  EXPECT_EQ(runtime::blockingWait(iterator.next(runtime::globalExecutor())), 2);
}

TEST(AsyncTaskQueue, ConcurrentItemsOverlapAndBarriersRunAlone) {
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
  Log log;
  // Both start at zero, and A and B each signal their own before waiting for the other's. Run one
  // after the other, the first would wait forever.
  AsyncSemaphore aRunning(0), bRunning(0);
  // A and B can only finish if they run at the same time.
  queue.async(false, [&]() -> Async<void> {
    log.add("A start");
    aRunning.signal();
    co_await bRunning.wait();
    log.add("A end");
  });
  queue.async(false, [&]() -> Async<void> {
    log.add("B start");
    bRunning.signal();
    co_await aRunning.wait();
    log.add("B end");
  });
  queue.async(true, [&]() -> Async<void> {
    log.add("C start");
    // Gives D an opening to run in the middle of the barrier, which the check on adjacent events
    // below would notice.
    co_await runtime::yieldNow();
    log.add("C end");
  });
  queue.async(false, [&]() -> Async<void> {
    log.add("D start");
    co_return;
  });
  runtime::blockingWait(queue.wait());
  EXPECT_LT(log.indexOf("A end"), log.indexOf("C start"));
  EXPECT_LT(log.indexOf("B end"), log.indexOf("C start"));
  EXPECT_EQ(log.indexOf("C end") + 1, log.indexOf("D start"));
  // Two events each from A, B and C and one from D. The count also catches a missing "C start",
  // which the two comparisons above would let pass.
  EXPECT_EQ(log.events.size(), 7u);
}

TEST(AsyncTaskQueue, SerialModeRunsEveryItemAloneInOrder) {
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::serial, false);
  Log log;
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value because the items run only after the loop has ended.
    queue.async(false, [&log, i]() -> Async<void> {
      log.add("start " + std::to_string(i));
      // Suspends between the two events, so that a queue running items side by side could
      // interleave them.
      co_await runtime::yieldNow();
      log.add("end " + std::to_string(i));
    });
  }
  EXPECT_TRUE(log.events.empty());  // nothing runs before activation
  queue.activate();
  runtime::blockingWait(queue.wait());
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back("start " + std::to_string(i));
    expected.push_back("end " + std::to_string(i));
  }
  EXPECT_EQ(log.events, expected);
}

TEST(AsyncTaskQueue, SyncHandsBackValuesAndErrorsAndTheQueueGoesOn) {
  AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
  runtime::blockingWait(queue.wait());  // nothing else queued: returns once its barrier ran
  EXPECT_EQ(runtime::blockingWait(queue.sync(false, []() -> Async<int> { co_return 4; })), 4);
  EXPECT_THROW(runtime::blockingWait(queue.sync(true, []() -> Async<int> {
                 throw std::out_of_range("operation");
                 // Never reached, but it makes the lambda a coroutine: the exception then surfaces
                 // when the operation is awaited, not when the lambda is called.
                 co_return 0;
               })),
               std::out_of_range);
  auto serial = runtime::makeSerialExecutor("kx.quarn.test.queue");
  // The operation compares the executor of its own task with the one given to sync, so a queue
  // that ignored the argument would yield false.
  EXPECT_TRUE(runtime::blockingWait(queue.sync(false, [serial]() -> Async<bool> {
    co_return runtime::detail::currentTask()->executor() == serial;
  }, serial)));
}

// An operation enqueued with async() that throws, in each place an item can
// run: alone in the consumer (serial mode, barriers) or beside its siblings.
// The error is logged, and the items after it still run.
TEST(AsyncTaskQueue, AFailingOperationIsLoggedAndTheQueueGoesOn) {
  struct Case {
    const char* name;
    AsyncTaskQueue::Mode mode;
    bool barrier;
  };
  const Case cases[] = {
      {"serial", AsyncTaskQueue::Mode::serial, false},
      {"concurrent barrier", AsyncTaskQueue::Mode::concurrent, true},
      {"concurrent item", AsyncTaskQueue::Mode::concurrent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so exactly one message is expected every time.
    log::ScopedCapture capture;
    AsyncTaskQueue queue(c.mode, true);
    queue.async(c.barrier, []() -> Async<void> {
      throw std::out_of_range("operation broke");
      co_return;
    });
    std::promise<void> laterRan;
    queue.async(false, [&laterRan]() -> Async<void> {
      laterRan.set_value();
      co_return;
    });
    // Bounded: a queue that stopped would never run the later item.
    ASSERT_EQ(laterRan.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The promise is fulfilled before its item has ended, and a concurrent failing item may not
    // have been logged by then. This waits for both before the capture is read and laterRan goes
    // away.
    runtime::blockingWait(queue.wait());
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"A task queue operation failed: operation broke"});
    EXPECT_EQ(capture->records().front().category, "foundation");
    EXPECT_EQ(capture->records().front().level, log::Level::error);
  }
}

TEST(AsyncTaskQueue, DestroyedQueueRunsWhatWasBufferedOnlyWhenActive) {
  // Declared outside both blocks because the buffered operations use them after their queue is
  // destroyed.
  AsyncSemaphore done(0), gate(0);
  std::atomic<int> ran{0};
  {
    AsyncTaskQueue inactive(AsyncTaskQueue::Mode::serial, false);
    inactive.async(false, [&]() -> Async<void> {
      ++ran;
      co_return;
    });
  }
  {
    AsyncTaskQueue active(AsyncTaskQueue::Mode::serial, true);
    // Holds the serial queue at its first item, so the three below are still buffered when the
    // queue is destroyed.
    active.async(false, [&]() -> Async<void> { co_await gate.wait(); });
    for (int i = 0; i < 3; ++i) {
      active.async(false, [&]() -> Async<void> {
        // Counted before the signal, so three completed waits mean that ran has reached 3.
        ++ran;
        done.signal();
        co_return;
      });
    }
  }
  gate.signal();  // the queue is gone; its consumer still runs what it held
  runtime::blockingWait([&]() -> Async<void> {
    for (int i = 0; i < 3; ++i) co_await done.wait();
  });
  EXPECT_EQ(ran.load(), 3);
}

// The queue is constructed active, so the single activate() call is already the second activation.
TEST(AsyncTaskQueueDeathTest, SecondActivationStops) {
  EXPECT_DEATH(
      {
        AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
        queue.activate();
      },
      "QNFoundation/AsyncTaskQueue:43: Fatal error: AsyncTaskQueue already active");
}

}  // namespace
}  // namespace quarn::foundation
