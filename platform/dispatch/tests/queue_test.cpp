// Dispatch queues and delayed work.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/runtime/continuation.h"
#include "platform/runtime/main.h"

using namespace quarn;
using namespace std::chrono_literals;

// order needs no lock: the queue runs one item at a time, and the sync is queued behind all 100
// items, so the vector is complete when it returns.
TEST(Queue, SerialQueueKeepsOrderAndKnowsWhenItIsCurrent) {
  auto queue = dispatch::Queue::serial("quarn.test.queue");
  EXPECT_EQ(queue.label(), "quarn.test.queue");
  EXPECT_FALSE(queue.isCurrent());
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
  bool current = false;
  queue.sync([&] { current = queue.isCurrent(); });
  EXPECT_TRUE(current);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  // The exception is caught on the queue's thread and thrown again in the caller.
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("in sync"); }), std::runtime_error);
}

// inner's items run as part of outer's, so the 400 items of both queues must never overlap. busy
// is above zero while one runs, and the yield widens the window in which a second could be caught.
TEST(Queue, SerialQueueTargetingAnotherSerialQueueRunsInsideIt) {
  auto outer = dispatch::Queue::serial("outer");
  auto inner = dispatch::Queue::serial("inner", outer);
  std::atomic<int> busy{0};
  std::atomic<bool> overlapped{false};
  auto work = [&] {
    if (busy.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    busy.fetch_sub(1);
  };
  for (int i = 0; i < 200; ++i) {
    inner.async(work);
    outer.async(work);
  }
  // Both queues are flushed before the check, as the items refer to the locals.
  inner.sync([] {});
  outer.sync([] {});
  EXPECT_FALSE(overlapped);
}

TEST(Queue, AfterRunsOnTheQueueWhenTheClockGetsThere) {
  time::ManualClock clock;
  auto queue = dispatch::Queue::serial("quarn.test.after");
  std::promise<bool> ran;
  auto timer = queue.after(clock, time::Instant(50), [&] { ran.set_value(queue.isCurrent()); });
  // One tick short of the deadline of 50; the advance by 1 below reaches it.
  clock.advance(49ns);
  auto future = ran.get_future();
  // Waits in real time, to give an item that was queued too early the chance to run.
  EXPECT_EQ(future.wait_for(10ms), std::future_status::timeout);
  clock.advance(1ns);
  EXPECT_TRUE(future.get());

  std::promise<void> uptime;
  // Without release() the temporary timer would be destroyed at the end of this statement and
  // cancel the work.
  queue.after(1ms, [&] { uptime.set_value(); }).release();
  uptime.get_future().get();

  std::atomic<bool> cancelledRan{false};
  queue.after(clock, time::Instant(100), [&] { cancelledRan = true; });  // dropped: cancelled
  // Moves the clock from 50 to 150, well past the dropped timer's deadline of 100.
  clock.advance(100ns);
  queue.sync([] {});
  EXPECT_FALSE(cancelledRan);
}

TEST(Queue, MainQueueRunsOnTheThreadInRunMain) {
  const auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  int status = runtime::runMain([&]() -> runtime::Async<int> {
    co_await runtime::withContinuation<void>([&](runtime::Continuation<void> done) {
      // Passes through the global queue so that the main queue gets its item from another thread.
      // The task stays suspended until done.resume(), which keeps runMain serving the main queue.
      dispatch::Queue::global().async([&, done] {
        dispatch::Queue::main().async([&, done] {
          ranOn = std::this_thread::get_id();
          done.resume();
        });
      });
    });
    co_return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ranOn, self);
}

TEST(QueueDeathTest, SyncOnTheCurrentQueueIsRefused) {
  auto queue = dispatch::Queue::serial("quarn.test.self");
  // EXPECT_DEATH runs the statement in a child process. The inner sync finds its own queue current
  // and ends that process with the expected message.
  EXPECT_DEATH(queue.sync([&] { queue.sync([] {}); }), "sync on the queue that runs the caller");
}
