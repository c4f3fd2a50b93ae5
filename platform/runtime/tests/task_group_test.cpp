// Task groups: waiting for children, cancellation with the parent, errors.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

using namespace quarn::runtime;
using quarn::time::Instant;
using quarn::time::ManualClock;

namespace {
// Sleeps until cancelled; counts how many children saw the cancellation.
Async<void> sleepUntilCancelled(ManualClock& clock, std::atomic<int>& cancelledChildren) {
  try {
    co_await sleepUntil(clock, Instant::distantFuture());
  } catch (const CancellationError&) {
    ++cancelledChildren;
    throw;
  }
}
}  // namespace

TEST(TaskGroup, DiscardingGroupWaitsForEveryChild) {
  std::atomic<int> ended{0};
  blockingWait(withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Async<void> {
    for (int i = 0; i < 100; ++i) {
      group.addTask([&]() -> Async<void> {
        co_await yieldNow();
        ++ended;
      });
    }
    co_return;
  }));
  EXPECT_EQ(ended.load(), 100);
}

TEST(TaskGroup, ChildrenAreCancelledWithTheirParent) {
  ManualClock clock;
  std::atomic<int> cancelledChildren{0};
  std::atomic<int> started{0};
  auto parent = spawn(withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Async<void> {
    for (int i = 0; i < 3; ++i) {
      group.addTask([&]() -> Async<void> {
        ++started;
        co_await sleepUntilCancelled(clock, cancelledChildren);
      });
    }
    co_return;
  }));
  while (started < 3) std::this_thread::yield();
  parent.cancel();
  parent.blockUntilEnded();
  EXPECT_NO_THROW(parent.result());
  EXPECT_EQ(cancelledChildren.load(), 3);
}

TEST(TaskGroup, ThrowingGroupCancelsSiblingsAndRethrowsTheFirstErrorAfterAllEnd) {
  ManualClock clock;
  std::atomic<int> cancelledChildren{0};
  std::atomic<int> started{0};
  auto failing = [&]() -> Async<void> {
    while (started < 3) co_await yieldNow();
    throw std::domain_error("first failure");
  };
  EXPECT_THROW(blockingWait(withThrowingDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Async<void> {
                 for (int i = 0; i < 3; ++i) {
                   group.addTask([&]() -> Async<void> {
                     ++started;
                     co_await sleepUntilCancelled(clock, cancelledChildren);
                   });
                 }
                 group.addTask(failing);
                 co_return;
               })),
               std::domain_error);
  // Rethrown only after every sibling ended through its cancellation.
  EXPECT_EQ(cancelledChildren.load(), 3);
}

namespace {
// Holds the thread of a child that has just left its group until the test
// has seen the group end (bounded, in case the group never does).
struct GroupEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};
GroupEnd groupEnd;
void holdUntilTheGroupEnded() {
  std::unique_lock lock(groupEnd.mutex);
  groupEnd.changed.wait_for(lock, std::chrono::seconds(30), [] { return groupEnd.ended; });
}
}  // namespace

// The group ends as soon as its last child has left it: that child's error
// must be on record by then, however late its thread gets to run again.
TEST(TaskGroup, TheLastChildsErrorIsRecordedBeforeTheGroupCanEnd) {
  detail::setChildLeftHookForTesting(holdUntilTheGroupEnded);
  auto group = spawn(withThrowingDiscardingTaskGroup([](DiscardingTaskGroup& children) -> Async<void> {
    children.addTask([]() -> Async<void> {
      throw std::domain_error("last child");
      co_return;
    });
    co_return;
  }));
  group.blockUntilEnded();
  {
    std::lock_guard lock(groupEnd.mutex);
    groupEnd.ended = true;
  }
  groupEnd.changed.notify_all();
  detail::setChildLeftHookForTesting(nullptr);
  EXPECT_THROW(group.result(), std::domain_error);
}

TEST(TaskGroup, ABodyErrorCancelsTheChildrenAndWins) {
  ManualClock clock;
  std::atomic<int> cancelledChildren{0};
  EXPECT_THROW(blockingWait(withDiscardingTaskGroup([&](DiscardingTaskGroup& group) -> Async<void> {
                 group.addTask([&]() -> Async<void> { co_await sleepUntilCancelled(clock, cancelledChildren); });
                 throw std::length_error("body");
                 co_return;
               })),
               std::length_error);
  EXPECT_EQ(cancelledChildren.load(), 1);
}

TEST(TaskGroup, CollectingGroupHandsOverResultsInTheOrderChildrenEnd) {
  ManualClock clock;
  auto order = blockingWait(withTaskGroup<int>([&](TaskGroup<int>& group) -> Async<std::vector<int>> {
    for (int i = 3; i >= 1; --i) {
      group.addTask([&clock, i]() -> Async<int> {
        co_await sleepUntil(clock, Instant(i));
        co_return i;
      });
    }
    std::vector<int> seen;
    for (int step = 1; step <= 3; ++step) {
      clock.advance(std::chrono::nanoseconds(1));
      seen.push_back(*co_await group.next());
    }
    EXPECT_FALSE(co_await group.next());
    co_return seen;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The first of two children decides, then the other is cancelled: the shape
// of a deadline watcher.
TEST(TaskGroup, FirstEndedChildDecidesAndTheRestIsCancelled) {
  ManualClock clock;
  std::atomic<int> cancelledChildren{0};
  bool firstWasQuick = blockingWait(withTaskGroup<bool>([&](TaskGroup<bool>& group) -> Async<bool> {
    group.addTask([&]() -> Async<bool> {
      co_await sleepUntilCancelled(clock, cancelledChildren);
      co_return false;
    });
    group.addTask([]() -> Async<bool> { co_return true; });
    bool first = *co_await group.next();
    group.cancelAll();
    EXPECT_THROW(co_await group.next(), CancellationError);
    co_return first;
  }));
  EXPECT_TRUE(firstWasQuick);
  EXPECT_EQ(cancelledChildren.load(), 1);
}
