/*
 * Covers the value types and item basics below the store and the lock passes: node order and
 * hashing, debug texts, the state of a new item, open flags and file handles, lock assertions, and
 * the collecting entry packer. Most cases are table rows compared with exact values or texts.
 * Where a check reports through the log, a scoped capture around the call collects the messages.
 */
#include <unordered_set>

#include <gtest/gtest.h>

#include "fsmodule/item/item_store.h"
#include "fsmodule/item/tests/item_test_support.h"
#include "platform/fskit/directory_entry_packer.h"
#include "platform/log/logger.h"

using namespace quarn::fsmodule;
using namespace quarn::fsmodule::testing;
using quarn::fskit::FSFileName;
using quarn::fskit::FSItemID;
using quarn::fskit::FSItemType;

TEST(NodeIdentifier, OrderIsIdentifierThenGenerationUnsigned) {
  // The largest 64-bit value. Compared as signed it would be -1 and sort below 1, which the rows
  // with kMax rule out. {2, 9} before {3, 0} shows that the generation counts only when the
  // identifiers are equal.
  constexpr std::uint64_t kMax = ~std::uint64_t(0);
  struct Case {
    NodeIdentifier lower, higher;
  } cases[] = {
      {{2, 9}, {3, 0}},
      {{3, 0}, {3, 1}},
      {{kMax - 1, kMax}, {kMax, 0}},
      {{1, kMax}, {kMax, 0}},
      {{0, 0}, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.lower, c.higher) << c.lower.debugDescription() << " < " << c.higher.debugDescription();
    EXPECT_GT(c.higher, c.lower);
    EXPECT_NE(c.lower, c.higher);
  }
  EXPECT_EQ((NodeIdentifier{5, 0}).debugDescription(), "5@0");
  EXPECT_EQ((NodeIdentifier{kMax, 7}).debugDescription(), "18446744073709551615@7");
  // The repeated {1, 2} collapses, while {2, 1} stays separate: both fields take part in equality,
  // and their order matters.
  std::unordered_set<NodeIdentifier> set{{1, 2}, {2, 1}, {1, 2}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Item, DebugDescriptionTexts) {
  Item::Store store;
  auto file = makeItem(store, 17);
  auto directory = makeItem(store, 3, FSItemType::directory, 4);
  struct Case {
    const ItemRef& item;
    std::optional<Item::DebugIdentity> identity;
    std::string text;
  } cases[] = {
      {file, std::nullopt, "FileItem(nodeID: 17@0, identity: nil)"},
      {file, Item::DebugIdentity::unknown(), "FileItem(nodeID: 17@0, identity: .unknown)"},
      {directory, Item::DebugIdentity::root(), "DirectoryItem(nodeID: 3@4, identity: .root)"},
      {file, Item::DebugIdentity::entry(FSFileName::withString("notes.txt"), FSItemID{2}),
       "FileItem(nodeID: 17@0, identity: .entry(name: \"notes.txt\", parentID: 2))"},
      {file, Item::DebugIdentity::entry(std::nullopt, FSItemID{9}),
       "FileItem(nodeID: 17@0, identity: .entry(name: nil, parentID: 9))"},
      {file, Item::DebugIdentity::entry(FSFileName::withString("a\"b\\c\nd\te\x01"), FSItemID{2}),
       "FileItem(nodeID: 17@0, identity: .entry(name: \"a\\\"b\\\\c\\nd\\te\\u{1}\", parentID: 2))"},
      {file, Item::DebugIdentity::entry(FSFileName::withData("caf\xff"), FSItemID{2}),
       "FileItem(nodeID: 17@0, identity: .entry(name: nil, parentID: 2))"},
  };
  for (const auto& c : cases) {
    // Set for each row, the empty one included, because the rows share two items and an identity
    // stays until it is replaced.
    c.item->setDebugIdentity(c.identity);
    EXPECT_EQ(c.item->debugDescription(), c.text);
  }
}

TEST(Item, NewItemsStartEmpty) {
  Item::Store store;
  auto directory = std::dynamic_pointer_cast<DirectoryItem>(makeItem(store, 2, FSItemType::directory));
  // A symlink is also a FileItem; only its `type` tells it from a regular file. The cast gives
  // null for another class, which the assertion below catches.
  auto file = std::dynamic_pointer_cast<FileItem>(makeItem(store, 3, FSItemType::symlink));
  ASSERT_TRUE(directory && file);
  EXPECT_NE(directory->directoryVerifier, quarn::fskit::FSDirectoryVerifierInitial);
  // Starts one past the initial constant, so a verifier equal to that constant never matches a new
  // directory.
  EXPECT_EQ(directory->directoryVerifier, quarn::fskit::FSDirectoryVerifierInitial + 1);
  EXPECT_EQ(directory->enumerationHandle, nullptr);
  EXPECT_EQ(file->type, FSItemType::symlink);
  EXPECT_EQ(file->fileHandle, nullptr);
  EXPECT_TRUE(file->fileHandleOwners.isEmpty());
  EXPECT_EQ(file->attributeGeneration(), 0u);
  EXPECT_FALSE(file->debugIdentity());
  // The state is read under the item's write lock, unlike the fields above.
  underWriteLock(file, [&] { EXPECT_EQ(file->state(), Item::State::active); });
  EXPECT_TRUE(makeItem(store, 1, FSItemType::directory)->isRootDirectory());
  EXPECT_FALSE(file->isRootDirectory());
}

TEST(ItemHandles, OpenFlagsSplitIntoOptionsAndCacheDirectives) {
  // Options keep the bits 0x5 and directives the bits 0xc0000002. The masks do not overlap, so
  // 0x40000001 splits into 0x1 and 0x40000000, and 0x8 is in neither and disappears.
  struct Case {
    std::uint32_t openFlags, options, directives;
  } cases[] = {
      {0xffffffff, 0x5, 0xc0000002}, {0x0, 0x0, 0x0}, {0x40000001, 0x1, 0x40000000}, {0x8, 0x0, 0x0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Item::FileHandle::Options::fromOpenFlags(c.openFlags).rawValue, c.options);
    EXPECT_EQ(Item::CacheDirectives::fromOpenFlags(c.openFlags).rawValue, c.directives);
  }
  Item::FileHandleOwners owners{Item::FileHandleOwners::itemOpen, Item::FileHandleOwners::dataAccess};
  EXPECT_EQ(owners.rawValue, 0x3);
  // The set held both owners as 0x3; removing one must leave the other's bit alone.
  owners.remove(Item::FileHandleOwners::itemOpen);
  EXPECT_EQ(owners, Item::FileHandleOwners::dataAccess);
}

TEST(ItemHandles, EnumerationHandleLeakIsLogged) {
  auto handle = std::make_shared<const Item::FileHandle>(7, 0, quarn::fskit::FSVolumeOpenModes::read,
                                                         Item::FileHandle::Options());
  // The check runs when an EnumerationHandle is destroyed, so each one gets a block of its own
  // that ends before the log is read. What counts is its `fileHandle` field: clearing it marks the
  // handle as released, even though `handle` here still keeps the object alive.
  quarn::log::ScopedCapture capture;
  { Item::EnumerationHandle released(5, handle); released.fileHandle = nullptr; }
  EXPECT_TRUE(capture->messages().empty());
  { Item::EnumerationHandle leaked(5, handle); }
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"Enumeration file handle leaked"});
}

TEST(ItemLockAssertions, OutsideAnyPassTheyLog) {
  Item::Store store;
  auto item = makeItem(store, 8);
  quarn::log::ScopedCapture capture;
  // With no pass around them the lock state is empty, so even the read requirement fails. The
  // assertion only logs and returns, which lets both calls run and leave one message each.
  item->assertLocked(Item::LockModeValue::reading, "f()");
  item->assertLocked(Item::LockModeValue::writing, "g()");
  std::vector<std::string> expected{"f(): FileItem(nodeID: 8@0, identity: nil) requires read lock",
                                    "g(): FileItem(nodeID: 8@0, identity: nil) requires write lock"};
  EXPECT_EQ(capture->messages(), expected);
  EXPECT_EQ(capture->records()[0].level, quarn::log::Level::error);
}

TEST(ItemLockAssertions, HeldModeAgainstRequiredMode) {
  using Mode = Item::LockModeValue;
  using C = Item::LockStateConstraint;
  Item::Store store;
  auto item = makeItem(store, 8), other = makeItem(store, 9);
  // A write hold satisfies both requirements, a read hold only reading. The last row holds a
  // different item, which does not count for this one.
  struct Case {
    C held;
    Mode required;
    std::vector<std::string> logged;
  } cases[] = {
      {C::writing(item), Mode::reading, {}},
      {C::writing(item), Mode::writing, {}},
      {C::reading(item), Mode::reading, {}},
      {C::reading(item), Mode::writing, {"f(): FileItem(nodeID: 8@0, identity: nil) requires write lock"}},
      {C::writing(other), Mode::reading, {"f(): FileItem(nodeID: 8@0, identity: nil) requires read lock"}},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that messages of earlier rows do not add up.
    quarn::log::ScopedCapture capture;
    Item::withLocks(Item::tryLocking, {c.held}, [&] { item->assertLocked(c.required, "f()"); });
    EXPECT_EQ(capture->messages(), c.logged);
  }
}

TEST(FSCollectingDirectoryEntryPacker, RefusesBeyondItsCapacity) {
  quarn::fskit::FSCollectingDirectoryEntryPacker packer(1);
  auto name = FSFileName::withString("a");
  EXPECT_TRUE(packer.packEntry(name, FSItemType::file, FSItemID{3}, 1, nullptr));
  // The capacity is 1, so the second entry is refused by the return value and the first, with ID
  // 3, stays as it was.
  EXPECT_FALSE(packer.packEntry(name, FSItemType::file, FSItemID{4}, 2, nullptr));
  ASSERT_EQ(packer.entries().size(), 1u);
  EXPECT_EQ(packer.entries()[0].itemID, FSItemID{3});
  // Packed with a null attribute pointer, which is stored as absent attributes.
  EXPECT_FALSE(packer.entries()[0].attributes);
}
