// Ordered item locks across tasks. Waiting is done on real lock state (the
// tasks' own progress), never on time.

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "fsmodule/item/item_store.h"
#include "fsmodule/item/tests/item_test_support.h"
#include "platform/log/logger.h"
#include "platform/runtime/main.h"
#include "platform/runtime/spawn.h"
#include "platform/system/errno.h"
#include "tests/support/raised_exceptions.h"

using namespace quarn::fsmodule;
using namespace quarn::fsmodule::testing;
using quarn::runtime::Async;
using quarn::runtime::blockingWait;
using Mode = Item::LockModeValue;
using C = Item::LockStateConstraint;
using U = Item::UpgradableLockStateConstraint;

namespace {

// Reads the lock state bound to the calling task, not the lock itself, so it is of use inside an
// operation. Empty when the enclosing passes do not hold the item.
std::optional<Mode> heldMode(const ItemRef& item) { return (*Item::lockState().get())[*item]; }
std::size_t heldCount() { return Item::lockState().get()->held().size(); }

// Asks for the write lock because a single reader or writer is enough to refuse it. The probe
// really owns the lock for a moment, so a task trying at that instant can find it busy.
bool isFree(const ItemRef& item) {
  if (!item->lock().tryLock(Mode::writing)) return false;
  item->lock().unlock();
  return true;
}

// Waits (yielding the thread) until another task has taken `item`.
void awaitTaken(const ItemRef& item) {
  while (isFree(item)) std::this_thread::yield();
}

// The store's default clock is enough here, since no test in this group looks at attribute expiry.
class ItemLocks : public ::testing::Test {
protected:
  Item::Store store;
};

}  // namespace

TEST_F(ItemLocks, TakesLocksInAscendingNodeOrder) {
  auto i10 = makeItem(store, 10), i20 = makeItem(store, 20), i30 = makeItem(store, 30);
  // Taken directly on the lock, outside any pass, so it blocks the task without appearing in a
  // lock state. The constraints are listed as 30, 10, 20; in node order the task gets 10 and then
  // stops at 20.
  ASSERT_TRUE(i20->lock().tryLock(Mode::writing));  // held elsewhere
  std::atomic<bool> ran{false};
  auto task = quarn::runtime::spawn(Item::withLocks({C::writing(i30), C::writing(i10), C::writing(i20)},
                                                    [&]() -> Async<void> {
                                                      EXPECT_EQ(heldMode(i30), Mode::writing);
                                                      EXPECT_EQ(heldCount(), 3u);
                                                      ran = true;
                                                      co_return;
                                                    }));
  // Once 10 is taken the task can get no further than 20, so the two checks below hold however the
  // threads are scheduled.
  awaitTaken(i10);
  EXPECT_TRUE(isFree(i30)) << "30 is requested only after 20 was granted";
  EXPECT_FALSE(ran);
  // Has to come before the wait on the task, which cannot finish while 20 is held here.
  i20->lock().unlock();
  blockingWait(task.value());
  EXPECT_TRUE(ran);
  for (const auto& item : {i10, i20, i30}) EXPECT_TRUE(isFree(item));
}

// The later constraint replaces the earlier one even when it is weaker: writing then reading ends
// as reading. A caller that needs the write lock must therefore name it last.
TEST_F(ItemLocks, AnItemNamedTwiceIsLockedOnceInTheLastMode) {
  auto item = makeItem(store, 4);
  struct Case {
    std::vector<C> constraints;
    Mode held;
  } cases[] = {
      {{C::reading(item), C::writing(item)}, Mode::writing},
      {{C::writing(item), C::reading(item)}, Mode::reading},
      {{C::writing(item), C::writing(item)}, Mode::writing},
  };
  for (auto& c : cases) {
    blockingWait(Item::withLocks(c.constraints, [&]() -> Async<void> {
      EXPECT_EQ(heldMode(item), c.held);
      EXPECT_EQ(heldCount(), 1u);
      // Refused in the reading case too, because the pass's own read hold is enough to keep a
      // writer out.
      EXPECT_FALSE(item->lock().tryLock(Mode::writing));
      co_return;
    }));
    EXPECT_TRUE(isFree(item));
  }
}

TEST_F(ItemLocks, NoItemsRunsAtOnceWithoutLocking) {
  // Kept to compare identity: null items are dropped, and with nothing left to lock the operation
  // runs under the caller's own binding instead of a new one.
  auto outside = Item::lockState().get();
  int value = blockingWait(Item::withLocks({C::reading(nullptr), C::writing(nullptr)}, [&]() -> Async<int> {
    EXPECT_EQ(Item::lockState().get(), outside) << "the binding is unchanged";
    co_return 7;
  }));
  EXPECT_EQ(value, 7);
  // The vector is typed explicitly because an empty brace list would not tell the upgradable form
  // from the plain one.
  blockingWait(Item::withLocks(std::vector<U>{}, [&](const Item::UpgradeFunction& upgrade) -> Async<void> {
    co_await upgrade();  // does nothing
    EXPECT_EQ(heldCount(), 0u);
  }));
}

TEST_F(ItemLocks, AFailingOperationReleasesEverythingAndPassesItsFailureOnUncaught) {
  auto a = makeItem(store, 1, quarn::fskit::FSItemType::directory), b = makeItem(store, 2);
  auto outside = Item::lockState().get();
  auto failing = Item::withLocks({C::writing(b), C::reading(a)}, [&]() -> Async<void> {
    // A nested pass that joins the hold on `a` and ends before the throw, so the unwinding has to
    // release `a` once for the outer pass, with nothing left over from the inner one.
    co_await Item::withLocks(Item::locks(C::reading(a)), []() -> Async<void> { co_return; });
    throw quarn::system::Errno(ENOENT);
  });
  // Taken just before the wait, so that exceptions raised earlier in the process do not count
  // towards the bound.
  const auto before = quarn::testing::raisedExceptions();
  EXPECT_THROW(blockingWait(std::move(failing)), quarn::system::Errno);
  // The throw, then once more in each frame that hands it on up to this
  // test (none catches it): releasing the locks must not add a catch and a
  // rethrow of its own.
  EXPECT_LE(quarn::testing::raisedExceptions() - before, 7u);
  EXPECT_TRUE(isFree(a));
  EXPECT_TRUE(isFree(b));
  EXPECT_EQ(Item::lockState().get(), outside);
}

// An upgrade needs the item's other readers gone. Two readers that both upgrade would wait for
// each other for ever, so one must give up its read lock and run its operation again from the
// start with the write lock. Code before an upgrade can therefore run twice.
TEST_F(ItemLocks, TwoUpgradersRestartTheSecondWithWriteLocks) {
  auto item = makeItem(store, 5);
  std::latch bothReading(2);
  std::atomic<int> totalRuns{0};
  // Each operation answers how many times it has run.
  auto reader = [&](std::atomic<int>& runs) {
    return Item::withLocks({U::reading(item, true)}, [&](const Item::UpgradeFunction& upgrade) -> Async<int> {
      int run = ++runs;
      // The first two runs are the two readers, and a third can only be the restart. It must stay
      // away from the latch, which is already at zero and may not be counted down again.
      if (++totalRuns <= 2) {
        EXPECT_EQ(heldMode(item), Mode::reading);
        // Blocks the thread and not just the task, so the two operations need a thread each to get
        // past this point.
        bothReading.arrive_and_wait();  // both hold the read lock before either upgrades
      } else {
        EXPECT_EQ(heldMode(item), Mode::writing) << "the restart takes the write lock from the start";
      }
      co_await upgrade();  // in the restart: does nothing
      EXPECT_EQ(heldMode(item), Mode::writing);
      // Even a read request fails now, which shows that the lock itself was upgraded and not only
      // the mode noted in the lock state.
      EXPECT_FALSE(item->lock().tryLock(Mode::reading));
      co_return run;
    });
  };
  std::atomic<int> firstRuns{0}, secondRuns{0};
  auto first = quarn::runtime::spawn(reader(firstRuns));
  auto second = quarn::runtime::spawn(reader(secondRuns));
  int a = blockingWait(first.value()), b = blockingWait(second.value());
  // One operation runs once and the other twice: 1 + 2 = 3. Which of them restarts is left open,
  // so the results are compared by minimum and maximum.
  EXPECT_EQ(totalRuns, 3) << "exactly one operation ran twice";
  EXPECT_EQ(std::min(a, b), 1);
  EXPECT_EQ(std::max(a, b), 2) << "the restarted caller sees only its second run";
  EXPECT_TRUE(isFree(item));
}

TEST_F(ItemLocks, TheOnlyReaderUpgradesAtOnce) {
  auto item = makeItem(store, 5);
  // assertLocked reports a missing lock by logging, so the empty capture at the end is what proves
  // that both checks passed.
  quarn::log::ScopedCapture capture;
  int runs = blockingWait(Item::withLocks({U::reading(item, true)}, [&](const Item::UpgradeFunction& upgrade) -> Async<int> {
    item->assertLocked(Mode::reading, "before");
    co_await upgrade();
    item->assertLocked(Mode::writing, "after");
    co_return 1;
  }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(capture->messages().empty());
}

TEST_F(ItemLocks, TryFormTakesAllOrNothing) {
  auto first = makeItem(store, 10), second = makeItem(store, 20);
  // With 20 busy, the pass already has 10 and must give it back. With 10 held for reading, the
  // write request for 10 fails at the first step.
  struct Case {
    const ItemRef& busy;
    Mode busyMode;
  } cases[] = {{second, Mode::writing}, {first, Mode::reading}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.busy->lock().tryLock(c.busyMode));
    bool ran = false;
    // The comma expression sets `ran` and returns 1, so an operation started by mistake would show
    // both in the flag and in the result.
    std::optional<int> result =
        Item::withLocks(Item::tryLocking, {C::writing(first), C::writing(second)}, [&] { return ran = true, 1; });
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
    // The test's own hold has to go first, or isFree would report it instead of a lock left behind
    // by the pass.
    c.busy->lock().unlock();
    EXPECT_TRUE(isFree(first)) << "what was taken is released again";
    EXPECT_TRUE(isFree(second));
  }
  // Listed with 20 first, and each item still gets the mode named for it.
  auto result = Item::withLocks(Item::tryLocking, {C::writing(second), C::reading(first)}, [&] {
    EXPECT_EQ(heldMode(first), Mode::reading);
    EXPECT_EQ(heldMode(second), Mode::writing);
    return 2;
  });
  EXPECT_EQ(result, 2);
  EXPECT_TRUE(isFree(first));
}

TEST_F(ItemLocks, NestedPassesAddToTheEnclosingState) {
  auto a = makeItem(store, 3), b = makeItem(store, 4);
  blockingWait(Item::withLocks({C::reading(a)}, [&]() -> Async<void> {
    // Takes no second hold: the count stays at 1, and the end of this inner pass must leave the
    // outer read lock in place.
    co_await Item::withLocks(Item::locks(C::reading(a)), [&]() -> Async<void> {  // joins its own read hold
      EXPECT_EQ(heldMode(a), Mode::reading);
      EXPECT_EQ(heldCount(), 1u);
      co_return;
    });
    // Node 4 comes after node 3, so the nested request keeps the ascending order that the outer
    // pass began.
    co_await Item::withLocks(Item::locks(C::writing(b)), [&]() -> Async<void> {
      EXPECT_EQ(heldMode(a), Mode::reading);
      EXPECT_EQ(heldMode(b), Mode::writing);
      co_return;
    });
    // The inner passes removed only what they had added: `b` is gone from the state, while `a` is
    // still listed and still locked.
    EXPECT_EQ(heldCount(), 1u);
    EXPECT_FALSE(heldMode(b));
    EXPECT_FALSE(isFree(a));
  }));
  EXPECT_TRUE(isFree(a));
}

TEST_F(ItemLocks, ChildTasksSeeTheParentsLocks) {
  auto item = makeItem(store, 3);
  quarn::log::ScopedCapture capture;
  blockingWait(Item::withLocks({C::writing(item)}, [&]() -> Async<void> {
    // The child inherits its parent's lock state; with an empty one the assertion would log. It is
    // awaited inside the operation, so the lock is still held while the child looks.
    co_await quarn::runtime::spawn([&]() -> Async<void> {
      item->assertLocked(Mode::writing, "child");
      co_return;
    }).value();
  }));
  EXPECT_TRUE(capture->messages().empty());
}

TEST_F(ItemLocks, ItemsOfTheSameNodeNeverDeadlock) {
  auto older = makeItem(store, 7);
  // Giving back all lookups drops the entry, so the next makeItem builds a second object for node
  // 7 while `older` stays alive through its reference.
  store.forget(*older, Item::Store::LookupCount::allLookups());
  auto newer = makeItem(store, 7);
  ASSERT_NE(older, newer);
  ASSERT_EQ(older->nodeID, newer->nodeID);
  constexpr int kRounds = 2000;
  // The items are parameters by value and so live in the coroutine's frame, which keeps them alive
  // until the last round.
  auto hammer = [&](ItemRef x, ItemRef y) -> Async<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await Item::withLocks(Item::locks(C::writing(x), C::writing(y)), []() -> Async<void> { co_return; });
    }
  };
  // The two tasks name the items in opposite orders. Their node identifiers are equal, so node
  // order alone does not decide: without a fixed order between the objects, each task could hold
  // one item and wait for the other.
  auto one = quarn::runtime::spawn(hammer(older, newer));
  auto two = quarn::runtime::spawn(hammer(newer, older));
  blockingWait(one.value());
  blockingWait(two.value());
  EXPECT_TRUE(isFree(older));
  EXPECT_TRUE(isFree(newer));
}

TEST_F(ItemLocks, ForEachFailsFastAndCancelsTheOthers) {
  struct FirstFailure : std::exception {};
  for (std::uint64_t node = 2; node <= 5; ++node) makeItem(store, node);
  std::atomic<int> started{0}, cancelled{0};
  auto visit = store.forEach([&](ItemRef item) -> Async<void> {
    // Nodes 2 to 4 spin until they are cancelled, and only node 5 fails.
    if (item->nodeID.identifier == 5) throw FirstFailure();
    ++started;
    // Without the failing run's cancellation this would never end.
    while (!quarn::runtime::isCancelled()) std::this_thread::yield();
    ++cancelled;
    co_return;
  });
  // (The error is matched by type only: ThreadSanitizer cannot see the
  // reference count of an exception handed between threads.)
  EXPECT_THROW(blockingWait(std::move(visit)), FirstFailure);
  // Compared with `started` and not with 3, so it holds for however many runs got going before the
  // failure. It also requires forEach to wait for those runs, which use these locals by reference.
  EXPECT_EQ(cancelled, started);
}
