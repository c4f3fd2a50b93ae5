/*
 * Checks how the store makes items, counts their lookups and lets them go. Tests call get
 * directly, or through makeItem where the initializer does not matter; each successful call adds
 * one lookup, which forget gives back. Results are read from lookupCount, from item identity and
 * from the log, and refusals arrive as Errno exceptions, which a small helper turns into numbers.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "fsmodule/item/item_store.h"
#include "fsmodule/item/tests/item_test_support.h"
#include "platform/log/logger.h"
#include "platform/runtime/main.h"
#include "platform/system/errno.h"

using namespace quarn::fsmodule;
using namespace quarn::fsmodule::testing;
using quarn::fskit::FSItemType;
using LookupCount = Item::Store::LookupCount;

namespace {
// Answers 0 when the body ends normally. An exception of another type is not caught here and
// reaches the test.
int errnoOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const quarn::system::Errno& error) {
    return error.value();
  }
  return 0;
}
}  // namespace

TEST(ItemStore, RefusesNodesThatCannotBeValid) {
  Item::Store store;
  // Stores node 9 as a file with one lookup. The last two rows then ask for it as another type,
  // and the count of 1 is checked after the loop.
  makeItem(store, 9, FSItemType::file);
  struct Case {
    NodeIdentifier node;
    FSItemType type;
    const char* log;
  } cases[] = {
      {{0, 0}, FSItemType::file, "Illegal node 0@0"},
      {{1, 1}, FSItemType::directory, "Illegal node 1@1"},
      {{4, 0}, FSItemType::unknown, "Unknown item type for node 4@0"},
      {{9, 0}, FSItemType::directory, "Item type of node 9@0 changed"},
      {{9, 0}, FSItemType::symlink, "Item type of node 9@0 changed"},
  };
  for (const auto& c : cases) {
    quarn::log::ScopedCapture capture;
    // Stays false because a refusal has to come before the initializer runs.
    bool ran = false;
    EXPECT_EQ(errnoOf([&] { store.get(c.node, c.type, [&](ItemRef&) { ran = true; }); }), EIO) << c.log;
    EXPECT_FALSE(ran);
    EXPECT_EQ(capture->messages(), std::vector<std::string>{c.log});
  }
  EXPECT_EQ(store.lookupCount({9, 0}), 1) << "a refused get adds no lookup";
  EXPECT_EQ(store.lookupCount({4, 0}), 0);
}

TEST(ItemStore, OneItemPerNodeWithItsLookups) {
  Item::Store store;
  int initializations = 0;
  auto first = store.get({1, 0}, FSItemType::directory, [&](ItemRef& item) {
    ++initializations;
    item->assertLocked(Item::LockModeValue::writing, "initializer");  // held: logs nothing
  });
  // Finds the stored item, so this initializer is skipped: two calls make two lookups but one
  // initialization.
  auto second = store.get({1, 0}, FSItemType::directory, [&](ItemRef&) { ++initializations; });
  EXPECT_TRUE(first.inserted);
  EXPECT_FALSE(second.inserted);
  EXPECT_EQ(first.item, second.item);
  EXPECT_TRUE(std::dynamic_pointer_cast<DirectoryItem>(first.item));
  EXPECT_EQ(initializations, 1);
  EXPECT_EQ(store.lookupCount({1, 0}), 2);
  // The new item's lock was released when the initializer returned.
  EXPECT_TRUE(first.item->lock().tryLock(Item::LockModeValue::writing));
  first.item->lock().unlock();
}

TEST(ItemStore, ForgetGivesBackAtMostWhatIsHeld) {
  // Each makeItem call for node 7 adds a lookup to the same item. With 2 held, asking for 5 gives
  // back 2 and leaves 0; asking for 0 gives back none and keeps the entry.
  struct Case {
    int held;
    LookupCount forget;
    std::int64_t removed, left;
  } cases[] = {
      {2, LookupCount::counted(5), 2, 0}, {2, LookupCount::counted(1), 1, 1}, {3, LookupCount::allLookups(), 3, 0},
      {1, LookupCount::counted(0), 0, 1},
  };
  for (const auto& c : cases) {
    Item::Store store;
    ItemRef item;
    for (int i = 0; i < c.held; ++i) item = makeItem(store, 7);
    EXPECT_EQ(store.forget(*item, c.forget), c.removed);
    EXPECT_EQ(store.lookupCount({7, 0}), c.left);
  }
}

TEST(ItemStore, ForgetOfAReplacedItemChangesNothing) {
  Item::Store store;
  auto old = makeItem(store, 7);
  EXPECT_EQ(store.forget(*old, LookupCount::allLookups()), 1);
  auto newer = makeItem(store, 7);
  EXPECT_NE(old, newer) << "a forgotten item is never revived";
  // The store compares the item and not just its node. Otherwise a late forget of the old object
  // would take away the lookup that belongs to the new one.
  EXPECT_EQ(store.forget(*old, LookupCount::allLookups()), 0);
  EXPECT_EQ(store.lookupCount({7, 0}), 1);
}

TEST(ItemStore, FailedInitializerLeavesTheStoreUnchanged) {
  Item::Store store;
  EXPECT_EQ(errnoOf([&] {
              store.get({6, 0}, FSItemType::file, [](ItemRef&) { throw quarn::system::Errno(ENOSPC); });
            }),
            ENOSPC);
  EXPECT_EQ(store.lookupCount({6, 0}), 0);
  // `inserted` shows that the failed call left no half-made item behind, which this call would
  // otherwise have found.
  EXPECT_TRUE(store.get({6, 0}, FSItemType::file, [](ItemRef&) {}).inserted);
}

TEST(ItemStore, InitializerMayReplaceTheItem) {
  Item::Store store;
  ItemRef replacement = makeItem(store, 3);
  // The initializer receives the reference by reference, so assigning to it changes what get
  // returns: the item of node 3 for a request for node 4.
  auto result = store.get({4, 0}, FSItemType::file, [&](ItemRef& item) { item = replacement; });
  EXPECT_EQ(result.item, replacement);
}

TEST(ItemStoreDeathTest, NegativeLookupCountStops) {
  Item::Store store;
  auto item = makeItem(store, 7);
  // A negative count ends the process instead of throwing. EXPECT_DEATH runs the call in a child
  // process, so the test itself goes on.
  EXPECT_DEATH(store.forget(*item, LookupCount::counted(-1)), "Fatal error: Negative lookup count");
}

TEST(ItemStore, ForEachOnEmptyStoreReturns) {
  Item::Store store;
  std::atomic<int> runs{0};
  // With no items there is no child task to finish, so the call has to complete by itself or this
  // wait would never return.
  quarn::runtime::blockingWait(store.forEach([&](ItemRef) -> quarn::runtime::Async<void> {
    ++runs;
    co_return;
  }));
  EXPECT_EQ(runs, 0);
}
