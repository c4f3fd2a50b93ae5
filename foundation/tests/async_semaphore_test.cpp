/*
 * Exercises AsyncSemaphore and AsyncProtected through tasks started with spawnImmediate, so that
 * each task has reached its wait before the test goes on. Ordering is then checked by letting one
 * task through at a time and comparing the names recorded so far. The semaphore tests hand out
 * permits with signal(), while the AsyncProtected test uses a semaphore with no permits as a gate
 * that keeps one body suspended as others queue. Misuse ends the process, so those cases are death
 * tests.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "foundation/async_protected.h"
#include "platform/runtime/runtime.h"

namespace quarn::foundation {
namespace {

using runtime::Async;

// Records the order in which tasks passed a point.
struct Order {
  // Guards names, because the tasks add to it while the test body reads it.
  std::mutex mutex;
  std::vector<char> names;
  void add(char name) {
    std::lock_guard lock(mutex);
    names.push_back(name);
  }
  // Returns a copy made under the lock, so a comparison works on a snapshot that later add() calls
  // can't change.
  std::vector<char> get() {
    std::lock_guard lock(mutex);
    return names;
  }
};

TEST(AsyncSemaphore, PermitsGoToWaitersInArrivalOrder) {
  AsyncSemaphore semaphore(1);
  Order order;
  // spawnImmediate queues each waiter before the next one starts.
  std::vector<runtime::TaskHandle<void>> tasks;
  for (char name : {'A', 'B', 'C'}) {
    // name is captured by value because the loop variable is gone by the time a suspended task
    // resumes and records it.
    tasks.push_back(runtime::spawnImmediate([&, name]() -> Async<void> {
      co_await semaphore.wait();
      order.add(name);
    }));
  }
  // A takes the only permit and never gives it back, so B and C stay queued until the test
  // signals. Each signal admits exactly one more name.
  tasks[0].blockUntilEnded();
  EXPECT_EQ(order.get(), std::vector<char>{'A'});
  semaphore.signal();
  tasks[1].blockUntilEnded();
  EXPECT_EQ(order.get(), (std::vector<char>{'A', 'B'}));
  semaphore.signal();
  tasks[2].blockUntilEnded();
  EXPECT_EQ(order.get(), (std::vector<char>{'A', 'B', 'C'}));
}

TEST(AsyncSemaphore, ZeroPermitsWaitForASignalAndSignalsAccumulate) {
  AsyncSemaphore empty(0);
  auto waiter = runtime::spawnImmediate([&]() -> Async<void> { co_await empty.wait(); });
  EXPECT_FALSE(waiter.isDone());
  empty.signal();
  waiter.blockUntilEnded();

  AsyncSemaphore counting(0);
  // Signals with nobody waiting are stored: the count goes 0 to 3, the three waits below bring it
  // back to 0, and a fourth wait has to suspend.
  for (int i = 0; i < 3; ++i) counting.signal();
  runtime::blockingWait([&]() -> Async<void> {
    for (int i = 0; i < 3; ++i) co_await counting.wait();  // none suspends for long
  });
  auto fourth = runtime::spawnImmediate([&]() -> Async<void> { co_await counting.wait(); });
  EXPECT_FALSE(fourth.isDone());
  counting.signal();
  fourth.blockUntilEnded();
}

TEST(AsyncSemaphoreDeathTest, NegativeCountAndPermitOverflowStop) {
  EXPECT_DEATH(AsyncSemaphore(-1), "");
  // One signal on a count already at the largest int64 value can't be represented, and the process
  // stops instead of wrapping to a negative count.
  EXPECT_DEATH(AsyncSemaphore(std::numeric_limits<std::int64_t>::max()).signal(), "");
}

TEST(AsyncProtected, FailingBodyReturnsThePermitAndWaitersAreAdmittedInOrder) {
  AsyncProtected<std::vector<char>> box(std::vector<char>{});
  AsyncSemaphore release(0);
  // Holds box until release is signalled, so A, B and the failing body queue behind it in that
  // order.
  auto holder = runtime::spawnImmediate([&]() -> Async<void> {
    co_await box.withLock([&](std::vector<char>& v) -> Async<void> {
      v.push_back('H');
      co_await release.wait();  // holds the value across a suspension
    });
  });
  std::vector<runtime::TaskHandle<void>> waiters;
  for (char name : {'A', 'B'}) {
    waiters.push_back(runtime::spawnImmediate([&, name]() -> Async<void> {
      co_await box.withLock([name](std::vector<char>& v) -> Async<void> {
        v.push_back(name);
        co_return;
      });
    }));
  }
  auto failing = runtime::spawnImmediate([&]() -> Async<int> {
    co_return co_await box.withLock([](std::vector<char>& v) -> Async<int> {
      v.push_back('F');
      // The co_return after the throw makes this lambda a coroutine, so the exception travels in
      // the Async and comes out of the awaiting withLock.
      throw std::range_error("body");
      co_return 0;
    });
  });
  release.signal();
  failing.blockUntilEnded();
  EXPECT_THROW(failing.result(), std::range_error);
  for (auto& waiter : waiters) waiter.blockUntilEnded();
  // The failing body's change stays and its permit came back: take() gets through.
  auto value = runtime::blockingWait([&]() -> Async<std::vector<char>> { co_return co_await box.take(); });
  EXPECT_EQ(value, (std::vector<char>{'H', 'A', 'B', 'F'}));
}

TEST(AsyncProtectedDeathTest, UseAfterTakeStopsWithTheTextOfEachForm) {
  struct Case {
    std::function<Async<void>(AsyncProtected<int>&)> use;
    const char* text;
  };
  const Case cases[] = {
      {[](AsyncProtected<int>& box) -> Async<void> { co_await box.withLock([](int&) -> Async<void> { co_return; }); },
       "QNFoundation/Protected:93: Fatal error: Protected value has been unwrapped"},
      {[](AsyncProtected<int>& box) -> Async<void> {
         co_await box.withLock(nullptr, [](int&) -> Async<void> { co_return; });
       },
       "QNFoundation/Protected:108: Fatal error: Protected value has already been taken"},
      {[](AsyncProtected<int>& box) -> Async<void> { co_await box.take(); },
       "QNFoundation/Protected:120: Fatal error: Protected value has already been taken"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(runtime::blockingWait([&]() -> Async<void> {
      AsyncProtected<int> box(1);
      // This first take() succeeds and empties the box; the use that follows is the one that must
      // stop the process.
      co_await box.take();
      co_await c.use(box);
    }),
                 c.text);
  }
}

}  // namespace
}  // namespace quarn::foundation
