// Removing and renaming against the scripted FUSE server: which request
// goes out with which flags, which items' attributes count as stale
// afterwards, and where a moved item is recorded to live.

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_items.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using fskit::FSItemAttribute;

// Drives removal and renaming through a real volume and judges them by two things: the requests
// the scripted server recorded and the state left in the items. A test calls serve() first,
// because that creates the volume and the root; it then looks items up, scripts the answers, takes
// a mark and runs one operation. Attribute generations read before and after show which items were
// made stale. Errors arrive as exceptions through the blocking wait, and errnoOf turns them into
// numbers. The inherited teardown compares lookup counts with the server, so removed items must
// keep theirs.
class RemoveRename : public ServedItems {
protected:
  // With the default empty wanted set the operation has no attributes to report, so no GETATTR
  // follows the removal.
  Volume::RemoveItemPayload remove(const fskit::FSItemRef& item, const std::string& name, const ItemRef& directory,
                                   FSItemAttribute wanted = {}) {
    return runtime::blockingWait(volume->removeItem(item, fskit::FSFileName::withString(name), directory,
                                                    passThrough<Volume::RemoveItemPayload>(wanted)));
  }
  // A null over means that the host knows of no item at the new name.
  Volume::RenameItemPayload rename(const ItemRef& item, const ItemRef& from, const std::string& oldName,
                                   const std::string& newName, const ItemRef& to, const ItemRef& over = nullptr,
                                   FSItemAttribute wanted = {}) {
    return runtime::blockingWait(volume->renameItem(item, from, fskit::FSFileName::withString(oldName),
                                                    fskit::FSFileName::withString(newName), to, over,
                                                    passThrough<Volume::RenameItemPayload>(wanted)));
  }
  // The mode's type bits, 040000, make the lookup produce a directory item; its attributes stay
  // valid for 60 seconds on a clock that these tests do not move.
  ItemRef directory(const std::string& name, std::uint64_t node) { return lookup(name, entryOut(node, 040755)); }
  // Only differences count: one more than before means that the item was made stale once.
  static std::uint64_t generation(const ItemRef& item) { return item->attributeGeneration(); }
};

TEST_F(RemoveRename, ADirectoryIsRemovedWithRmdirAndEverythingElseWithUnlink) {
  serve();
  auto folder = directory("folder", 5);
  auto file = lookupFile("file", 6);
  auto link = lookupFile("link", 7, 0120777);
  auto fifo = lookupFile("fifo", 8, 010644);
  peer.on(fuse_opcode::FUSE_RMDIR, FuseAnswer::bytes());
  // No repeat count is given, because this one answer has to serve the file, the link and the
  // fifo.
  peer.on(fuse_opcode::FUSE_UNLINK, FuseAnswer::bytes());
  const std::pair<ItemRef, fuse_opcode> cases[] = {{folder, fuse_opcode::FUSE_RMDIR},
                                                   {file, fuse_opcode::FUSE_UNLINK},
                                                   {link, fuse_opcode::FUSE_UNLINK},
                                                   {fifo, fuse_opcode::FUSE_UNLINK}};
  for (const auto& [item, opcode] : cases) {
    // Taken after the lookups, so that only the removal's own requests are compared.
    const auto before = mark();
    // The items were looked up under other names; sending "x" shows that the name comes from the
    // argument and not from the item.
    const auto payload = remove(item, "x", root);
    const auto sent = since(before);
    ASSERT_EQ(opcodes(sent), std::vector{opcode}) << "an empty wanted set asks nothing more";
    // The request is addressed to the containing directory, here the root as node 1, and not to
    // the item being removed.
    EXPECT_EQ(sent[0].header.nodeid, 1u);
    // The explicit length of 2 keeps the terminating NUL in the comparison; a plain literal would
    // end before it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].payload.data()), sent[0].payload.size()),
              std::string("x\0", 2));
    EXPECT_TRUE(payload.itemAttributes.validAttributes().isEmpty());
    EXPECT_EQ(item->debugIdentity()->kind, Item::DebugIdentity::Kind::unknown);
    EXPECT_EQ(volume->itemStore.lookupCount(item->nodeID), 1) << "a removed item stays until reclaimed";
  }
}

TEST_F(RemoveRename, RemovalReportsTheItemBeforeAndTheDirectoryAfter) {
  serve();
  auto folder = directory("folder", 5);
  auto file = lookupFile("file", 6);
  peer.on(fuse_opcode::FUSE_UNLINK, FuseAnswer::bytes(), 1);
  auto after = attrOut(5, 040755, 99, 60);
  // Answered once and for node 5 only, the directory whose attributes the removal has just made
  // stale.
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(after), 1, 5);
  const auto before = mark();
  const auto payload = remove(file, "file", folder, FSItemAttribute::parentID | FSItemAttribute::size);
  // The file's cache was valid: only the directory is fetched.
  EXPECT_EQ(opcodes(since(before)), (std::vector{fuse_opcode::FUSE_UNLINK, fuse_opcode::FUSE_GETATTR}));
  // Node 5 carries file ID 7 here, so this is the folder and not the root.
  EXPECT_EQ(payload.itemAttributes.parentID(), fskit::FSItemID{7}) << "the directory's file ID";
  EXPECT_EQ(payload.directoryAttributes.size(), 99u);
  EXPECT_EQ(payload.directoryAttributes.parentID(), fskit::FSItemID::rootDirectory) << "its own parent, from its cache";
  // The payload still says 7 while the item's own cache now says 0: the report is taken from the
  // state before the removal, and the parent is cleared afterwards.
  EXPECT_EQ(underWriteLocks({file}, [&]() -> runtime::Async<std::uint64_t> {
              co_return file->cachedAttributes().parentID().rawValue;
            }),
            0u);
}

// Unlike a failed rename, a failed unlink raises both generations, so cached attributes are not
// relied on after the error. The item's identity stays, since only a successful removal takes it
// away.
TEST_F(RemoveRename, AFailedUnlinkStillLeavesBothItemsStale) {
  serve();
  auto file = lookupFile("file", 6);
  peer.on(fuse_opcode::FUSE_UNLINK, FuseAnswer::error(EBUSY), 1);
  const auto rootBefore = generation(root), fileBefore = generation(file);
  EXPECT_EQ(errnoOf([&] { remove(file, "file", root); }), EBUSY);
  EXPECT_EQ(generation(root), rootBefore + 1);
  EXPECT_EQ(generation(file), fileBefore + 1);
  EXPECT_EQ(file->debugIdentity()->kind, Item::DebugIdentity::Kind::entry) << "it is still there";

  // An item that the host could pass but that is not one of the module's own is answered with
  // ENOENT.
  class Foreign final : public fskit::FSItem {};
  EXPECT_EQ(errnoOf([&] { remove(std::make_shared<Foreign>(), "file", root); }), ENOENT);
}

TEST_F(RemoveRename, TheExclusiveFlagGoesOutOnlyWhenGrantedAndNothingIsReplaced) {
  struct Case {
    std::uint32_t initFlags;
    // replacingItself passes the moved file as its own over item. That counts as no replacement in
    // the payload, yet it still keeps the exclusive flag from being sent.
    bool replacing, replacingItself;
    std::uint32_t flags;
  };
  // Only the first row expects 4: the server granted the feature and no over item was passed.
  // Dropping either condition gives 0.
  const Case cases[] = {
      {fuse::FUSEInitFlags::exclusiveRename, false, false, 4},
      {0, false, false, 0},
      {fuse::FUSEInitFlags::exclusiveRename, true, false, 0},
      {fuse::FUSEInitFlags::exclusiveRename, false, true, 0},
  };
  for (const auto& c : cases) {
    // Each case negotiates anew on a fresh volume, so answers left from the previous case must go
    // first. The earlier volumes stay registered, and the teardown adds up their lookups by node.
    peer.clearScript();
    serve(c.initFlags);
    auto file = lookupFile("a", 6);
    auto other = lookupFile("b", 7);
    peer.on(fuse_opcode::FUSE_RENAME, FuseAnswer::bytes(), 1);
    const auto before = mark();
    const auto payload = rename(file, root, "a", "b", root, c.replacing ? other : c.replacingItself ? file : nullptr);
    const auto sent = since(before);
    ASSERT_EQ(opcodes(sent), std::vector{fuse_opcode::FUSE_RENAME});
    const auto in = sent[0].record<fuse::fuse_rename_in>();
    EXPECT_EQ(in.flags, c.flags) << c.initFlags << " " << c.replacing;
    EXPECT_EQ(in.newdir, 1u);
    // Both names follow the fixed record directly, old before new, each with its NUL: 2 + 2 = 4
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].payload.data()) + sizeof(in), 4),
              std::string("a\0b\0", 4));
    // In the last row an over item was passed, but it is the moved file itself, so no attributes
    // are reported for it.
    EXPECT_EQ(payload.overItemAttributes.has_value(), c.replacing);
    EXPECT_EQ(payload.newName.data(), "b");
    EXPECT_EQ(file->debugIdentity()->name, "b");
    if (c.replacing) {
      // A replaced item loses its identity just as a removed one does.
      EXPECT_EQ(other->debugIdentity()->kind, Item::DebugIdentity::Kind::unknown);
    }
  }
}

// Source and destination are the same item here. Treating them as two directories would raise the
// generation by 2 instead of 1.
TEST_F(RemoveRename, ARenameWithinOneDirectoryLocksAndStalesItOnce) {
  serve();
  auto folder = directory("folder", 5);
  auto file = lookup("a", entryOut(6), folder);
  peer.on(fuse_opcode::FUSE_RENAME, FuseAnswer::bytes(), 1);
  const auto folderBefore = generation(folder);
  rename(file, folder, "a", "b", folder);
  EXPECT_EQ(generation(folder), folderBefore + 1);
}

TEST_F(RemoveRename, AMovedDirectoryRecordsItsNewParentAndAFailedRenameChangesNothing) {
  serve();
  auto from = directory("from", 5);
  auto to = directory("to", 6);
  auto moved = lookup("sub", entryOut(8, 040755), from);
  // The single error answer is used up by the first attempt, which leaves the second to the
  // success scripted further down.
  peer.on(fuse_opcode::FUSE_RENAME, FuseAnswer::error(EXDEV), 1);
  const auto generations = std::tuple(generation(from), generation(to), generation(moved));
  EXPECT_EQ(errnoOf([&] { rename(moved, from, "sub", "sub", to); }), EXDEV);
  EXPECT_EQ(std::tuple(generation(from), generation(to), generation(moved)), generations);
  // 7 is the file ID of node 5, the source, so the failed move has not touched the recorded
  // parent.
  EXPECT_EQ(moved->debugIdentity()->parentID, fskit::FSItemID{7});

  peer.on(fuse_opcode::FUSE_RENAME, FuseAnswer::bytes(), 1);
  // The move makes the item and both directories stale, so each needs one answer, bound to its own
  // node.
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(8, 040755, 0, 60)), 1, 8);
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(5, 040755, 0, 60)), 1, 5);
  peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attrOut(6, 040755, 0, 60)), 1, 6);
  const auto payload = rename(moved, from, "sub", "moved", to, nullptr, FSItemAttribute::parentID);
  EXPECT_EQ(payload.renamedItemAttributes.parentID(), fskit::FSItemID{8}) << "the destination's file ID";
  // The two eights differ in meaning: the first is the moved item's node, the second the file ID
  // of the destination, node 6.
  EXPECT_EQ(moved->debugDescription(), "DirectoryItem(nodeID: 8@0, identity: .entry(name: \"moved\", parentID: 8))");
  // The cached attributes must agree with the identity, or a later attribute request would still
  // report the old parent.
  EXPECT_EQ(underWriteLocks({moved}, [&]() -> runtime::Async<std::uint64_t> {
              co_return moved->cachedAttributes().parentID().rawValue;
            }),
            8u);
  // This counts over the whole test, so it also shows that the failed attempt fetched nothing.
  EXPECT_EQ(peer.requests(fuse_opcode::FUSE_GETATTR).size(), 3u) << "one fetch per distinct item";
}

}  // namespace
}  // namespace quarn::fsmodule
