/*
 * Exercises an item's attribute cache on a clock that moves only when a test advances it: filling,
 * expiry, staleness by generation, refresh and the refusal of a changed type. The fixture's
 * helpers wrap the cache calls in the item's write lock, and its store runs on that same clock. A
 * typical test makes an item, initializes the cache from a record, then refreshes it or advances
 * time and checks expiry, contents and log.
 */
#include <gtest/gtest.h>

#include "fsmodule/item/item_store.h"
#include "fsmodule/item/tests/item_test_support.h"
#include "platform/log/logger.h"
#include "platform/system/errno.h"

using namespace quarn::fsmodule;
using namespace quarn::fsmodule::testing;
using quarn::fskit::FSItemAttribute;
using quarn::fskit::FSItemType;
using quarn::time::Instant;
using quarn::time::ManualClock;

namespace {
class AttributeCache : public ::testing::Test {
protected:
  bool expired(const ItemRef& item) {
    bool result = false;
    underWriteLock(item, [&] { result = item->cachedAttributesAreExpired(); });
    return result;
  }
  void initialize(const ItemRef& item, const quarn::fuse::fuse_attr& record, Instant expiration) {
    underWriteLock(item, [&] { item->initializeCachedAttributes(record, expiration); });
  }
  void refresh(const ItemRef& item, const quarn::fuse::fuse_attr& record, Instant expiration) {
    underWriteLock(item, [&] { item->refreshCachedAttributes(record, expiration); });
  }

  // Declared before the store, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the clock outlives its user.
  ManualClock clock{Instant(1'000'000'000)};
  Item::Store store{clock};
};
}  // namespace

TEST_F(AttributeCache, ExpiryAndGenerationRules) {
  auto item = makeItem(store, 5);
  EXPECT_TRUE(expired(item)) << "never filled";
  initialize(item, fileRecord(5), clock.now() + std::chrono::seconds(2));
  EXPECT_FALSE(expired(item));

  // Lands exactly on the expiration set 2 seconds ahead. Expiry is a strict comparison, so one
  // more nanosecond is needed to cross it.
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(expired(item)) << "an expiration equal to now is still valid";
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(expired(item));

  refresh(item, fileRecord(5), clock.now() + std::chrono::hours(1));
  EXPECT_FALSE(expired(item));
  // The item's generation goes from 0 to 1 while the cache still carries 0, and that mismatch
  // outweighs the hour left. The next refresh takes over the current generation, hence the 1
  // expected at the end.
  underWriteLock(item, [&] { item->incrementAttributeGeneration(); });
  EXPECT_TRUE(expired(item)) << "a raised generation makes the cache stale before its expiration";
  refresh(item, fileRecord(5), clock.now() + std::chrono::hours(1));
  EXPECT_FALSE(expired(item));
  EXPECT_EQ(item->cachedAttributes().generation, 1u);
}

TEST_F(AttributeCache, ExpirationsSaturate) {
  const std::uint64_t kMax = ~std::uint64_t(0);
  EXPECT_TRUE(makeAttributeExpiration(clock, kMax, 999'999'999).isDistantFuture());
  // 2^62 seconds fits in 64 bits, but its count in nanoseconds does not, so the conversion must
  // clamp rather than wrap to an early instant. The small case stays exact: 3 s and 5 ns make
  // 3'000'000'005 ns.
  EXPECT_TRUE(makeAttributeExpiration(clock, std::uint64_t(1) << 62, 0).isDistantFuture());
  EXPECT_EQ(makeAttributeExpiration(clock, 3, 5), clock.now() + std::chrono::nanoseconds(3'000'000'005));
  auto item = makeItem(store, 5);
  initialize(item, fileRecord(5), makeAttributeExpiration(clock, kMax, 0));
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(expired(item));
}

TEST_F(AttributeCache, InitializeSetsTheFixedAttributes) {
  auto item = makeItem(store, 9);
  // The file ID follows the record's inode and not the node: inode 40 gives 42, although the item
  // is node 9.
  auto record = fileRecord(40);
  initialize(item, record, clock.now());
  const auto& cache = item->cachedAttributes();
  EXPECT_EQ(cache.fileID().rawValue, 42u);
  EXPECT_TRUE(cache.isValid(FSItemAttribute::parentID));
  EXPECT_EQ(cache.parentID().rawValue, 0u);
  EXPECT_FALSE(cache.supportsLimitedXAttrs());
  EXPECT_TRUE(cache.inhibitKernelOffloadedIO());
  EXPECT_EQ(cache.size(), 10u);
  EXPECT_FALSE(cache.isValid(FSItemAttribute::backupTime));
}

TEST_F(AttributeCache, RefreshRefusesAChangedType) {
  auto item = makeItem(store, 5);
  initialize(item, fileRecord(5), clock.now() + std::chrono::hours(1));
  quarn::log::ScopedCapture capture;
  try {
    refresh(item, fileRecord(5, 0040755), clock.now() + std::chrono::hours(1));
    FAIL() << "a directory record for a file item must fail";
  } catch (const quarn::system::Errno& error) {
    EXPECT_EQ(error.value(), EIO);
  }
  EXPECT_EQ(capture->messages(),
            std::vector<std::string>{"Attribute type of FileItem(nodeID: 5@0, identity: nil) changed"});
  // The first expiration was an hour ahead and time has not moved, so it is the refused refresh
  // that made the cache stale. The old contents stay, but callers have to fetch again.
  EXPECT_TRUE(expired(item));
  EXPECT_EQ(item->cachedAttributes().type(), FSItemType::file) << "contents are left as they were";
}

TEST_F(AttributeCache, RefreshLogsAChangedFileIDAndStoresIt) {
  // The first fill uses inode 5, which gives file ID 7. A refresh with inode 6 gives 8, which
  // differs and is logged; inode 5 gives 7 again and stays silent. The root reports 2 whatever the
  // inode is.
  struct Case {
    std::uint64_t node;
    FSItemType type;
    std::uint32_t mode;
    std::uint64_t newInode, fileID;
    bool logs;
  } cases[] = {
      {5, FSItemType::file, 0100644, 6, 8, true},
      {5, FSItemType::file, 0100644, 5, 7, false},
      {1, FSItemType::directory, 0040755, 77, 2, false},  // the root is never compared
  };
  for (const auto& c : cases) {
    // Two rows use node 5, and one store would hand the second row the item already filled by the
    // first.
    Item::Store fresh(clock);
    auto item = makeItem(fresh, c.node, c.type);
    initialize(item, fileRecord(5, c.mode), clock.now());
    quarn::log::ScopedCapture capture;
    refresh(item, fileRecord(c.newInode, c.mode), clock.now() + std::chrono::seconds(1));
    EXPECT_EQ(item->cachedAttributes().fileID().rawValue, c.fileID) << c.node;
    EXPECT_EQ(capture->messages().size(), c.logs ? 1u : 0u) << c.node;
    if (c.logs) {
      EXPECT_EQ(capture->messages()[0], "Attribute fileID of FileItem(nodeID: 5@0, identity: nil) changed");
    }
    EXPECT_FALSE(expired(item));
  }
}

TEST_F(AttributeCache, RefreshKeepsWhatTheRecordDoesNotCarry) {
  auto item = makeItem(store, 5);
  initialize(item, fileRecord(5), clock.now());
  // A record has no parent, so initializing leaves the ID at 0. Setting 2 by hand shows whether
  // the refresh resets it.
  underWriteLock(item, [&] { item->cachedAttributes().setParentID(quarn::fskit::FSItemID{2}); });
  refresh(item, fileRecord(5), clock.now());
  EXPECT_EQ(item->cachedAttributes().parentID().rawValue, 2u);
  EXPECT_TRUE(item->cachedAttributes().inhibitKernelOffloadedIO());
}
