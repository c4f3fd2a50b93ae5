// Opening, closing and deactivating items against the scripted FUSE
// server: one FUSE handle per file, reused while it covers what is asked,
// replaced when it does not, released when no holder is left.

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_items.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using Modes = fskit::FSVolumeOpenModes;

// Takes the handle and, if asked, its owners under one reading lock, so that both belong to the
// same moment. The returned pointer shares ownership, so it stays usable after the lock is gone,
// even if the item drops the handle.
std::shared_ptr<const Item::FileHandle> handleOf(const std::shared_ptr<FileItem>& file, Item::FileHandleOwners* owners = nullptr) {
  return runtime::blockingWait(Item::withLocks(Item::locks(Item::LockStateConstraint::reading(file)),
                                               [&]() -> runtime::Async<std::shared_ptr<const Item::FileHandle>> {
                                                 if (owners) *owners = file->fileHandleOwners;
                                                 co_return file->fileHandle;
                                               }));
}

// Expiry depends on the cached attributes as well as the clock, so it is asked under the item's
// reading lock.
bool attributesExpired(const ItemRef& item) {
  return runtime::blockingWait(Item::withLocks(Item::locks(Item::LockStateConstraint::reading(item)),
                                               [&]() -> runtime::Async<bool> { co_return item->cachedAttributesAreExpired(); }));
}

// The access modes are numbers and not bits to be joined: read is 0, write is 1, and both together
// are 2, where joining 0 and 1 would give 1. A link adds 0x200000 to the same value, so reading
// and writing one gives 0x200002. Empty modes and the unknown mode 0x4 fall back to 0.
TEST(OpenFlags, FollowTheModesAndOpenALinkItself) {
  using T = fskit::FSItemType;
  struct Case {
    T type;
    Modes modes;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {T::file, Modes::read, 0x0},
      {T::file, Modes::write, 0x1},
      {T::file, Modes::read | Modes::write, 0x2},
      {T::file, Modes(), 0x0},
      {T::file, Modes(0x4), 0x0},
      {T::symlink, Modes::read, 0x200000},
      {T::symlink, Modes::read | Modes::write, 0x200002},
      {T::charDevice, Modes::write, 0x1},
  };
  for (const auto& c : cases) EXPECT_EQ(Volume::openFlags(c.type, c.modes), c.flags) << int(c.type) << " " << c.modes.rawValue;
}

// One handle serves all opens of a file. When it does not cover a new mode, a replacement is
// opened for the old and new modes together, and only then is the old one released, so the file is
// never left without a handle.
TEST_F(ServedItems, OpeningForReadThenWriteReplacesTheHandleAndReleasesTheFirst) {
  serve();
  auto file = lookupFile("doc", 5);
  // The two answers are used up in turn, so handle 11 belongs to the read open and 12 to its
  // replacement.
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(11)), 1);
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(12)), 1);
  peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::bytes());
  const auto before = mark();
  runtime::blockingWait(volume->open(file, Modes::read));
  runtime::blockingWait(volume->open(file, Modes::write));
  runtime::blockingWait(volume->open(file, Modes::read));  // covered: nothing sent
  auto sent = since(before);
  ASSERT_EQ(opcodes(sent), (std::vector{fuse_opcode::FUSE_OPEN, fuse_opcode::FUSE_OPEN, fuse_opcode::FUSE_RELEASE}));
  EXPECT_EQ(sent[0].record<fuse::fuse_open_in>().flags, 0x0u);
  EXPECT_EQ(sent[1].record<fuse::fuse_open_in>().flags, 0x2u) << "opened for both modes";
  EXPECT_EQ(sent[2].record<fuse::fuse_release_in>().fh, 11u);
  // A release repeats the flags its own handle was opened with: 0x0 for handle 11 here, and 0x2
  // for handle 12 when the file is closed below.
  EXPECT_EQ(sent[2].record<fuse::fuse_release_in>().flags, 0x0u);
  Item::FileHandleOwners owners;
  auto handle = handleOf(file, &owners);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->handle, 12u);
  // The owners are a set and not a count. Three opens leave a single mark, so one close is enough
  // to release the handle.
  EXPECT_EQ(owners, Item::FileHandleOwners::itemOpen);

  const auto closing = mark();
  runtime::blockingWait(volume->close(file));
  auto released = since(closing);
  ASSERT_EQ(opcodes(released), std::vector{fuse_opcode::FUSE_RELEASE});
  EXPECT_EQ(released[0].record<fuse::fuse_release_in>().fh, 12u);
  EXPECT_EQ(released[0].record<fuse::fuse_release_in>().flags, 0x2u);
  EXPECT_FALSE(handleOf(file));
}

// With no modes asked for there is no handle to get, and opening a directory sends nothing even
// for read and write. Neither call has an answer scripted.
TEST_F(ServedItems, OpensThatSendNothing) {
  serve();
  auto file = lookupFile("doc", 5);
  auto directory = lookup("dir", entryOut(6, 040755));
  const auto before = mark();
  runtime::blockingWait(volume->open(file, Modes()));
  runtime::blockingWait(volume->open(directory, Modes::read | Modes::write));
  EXPECT_TRUE(since(before).empty());
  Item::FileHandleOwners owners;
  EXPECT_FALSE(handleOf(file, &owners));
  EXPECT_TRUE(owners.isEmpty()) << "an empty open marks no owner";
}

TEST_F(ServedItems, AFifoCanBeNeitherOpenedNorClosed) {
  serve();
  // The mode 010644 is that of a FIFO. It comes back as a file item like any other, so the refusal
  // rests on the item's type and not on its class.
  auto fifo = lookupFile("pipe", 5, 010644);
  const auto before = mark();
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->open(fifo, Modes::read)); }), EPERM);
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->close(fifo)); }), EPERM);
  EXPECT_TRUE(since(before).empty());
}

// The replacement can fail in two ways, by the server's own error or by an answer too short to
// hold a handle. In both the item keeps handle 11, and as nothing was replaced nothing is
// released.
TEST_F(ServedItems, AFailedOpenKeepsTheOldHandle) {
  serve();
  auto file = lookupFile("doc", 5);
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(11)), 1);
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::error(EACCES), 1);
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::bytes(), 1);  // shorter than fuse_open_out
  runtime::blockingWait(volume->open(file, Modes::read));
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(volume->open(file, Modes::write)); }), EACCES);
  EXPECT_THROW(runtime::blockingWait(volume->open(file, Modes::write)), channel::ConsumableError);
  EXPECT_EQ(handleOf(file)->handle, 11u);
  EXPECT_TRUE(peer.requests(fuse_opcode::FUSE_RELEASE).empty());
}

// Of the four flag values in the server's OPEN answer, 0x40000000 alone makes the cached
// attributes expire; the others leave them valid.
TEST_F(ServedItems, OnlyAPurgeDirectiveExpiresTheAttributes) {
  serve();
  const std::pair<std::uint32_t, bool> cases[] = {{0x40000000, true}, {0x80000000, false}, {0x2, false}, {0x0, false}};
  // A new node for each case gives it an item that has no handle yet and valid attributes. A file
  // already open would not send the OPEN whose flags matter here. The number doubles as the
  // handle.
  std::uint64_t node = 5;
  for (auto [flags, expires] : cases) {
    SCOPED_TRACE(flags);
    auto file = lookupFile("f" + std::to_string(node), node);
    // Without this a case that expects expiry could pass on attributes that were stale before the
    // open.
    ASSERT_FALSE(attributesExpired(file));
    peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(node, flags)), 1);
    runtime::blockingWait(volume->open(file, Modes::read));
    EXPECT_EQ(attributesExpired(file), expires);
    ++node;
  }
}

TEST_F(ServedItems, AFailedReleaseIsLoggedAndTheCloseSucceeds) {
  serve();
  log::ScopedCapture capture;
  auto file = lookupFile("doc", 5);
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(11)), 1);
  peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::error(EIO), 1);
  runtime::blockingWait(volume->open(file, Modes::read));
  runtime::blockingWait(volume->close(file));
  // The item lets go of the handle whatever the server answers, so the failed release is not tried
  // again by a later close.
  EXPECT_FALSE(handleOf(file));
  EXPECT_TRUE(capture->contains("Failed to close file handle: EIO (5): Input/output error")) << ::testing::PrintToString(capture->messages());
}

TEST_F(ServedItems, ClosingADirectoryReleasesItsEnumerationHandle) {
  serve();
  // The cast is needed because the enumeration handle is a member of the directory class, while
  // lookup returns the common item type.
  auto directory = std::dynamic_pointer_cast<DirectoryItem>(lookup("dir", entryOut(6, 040755)));
  auto enumeration = std::make_shared<Item::EnumerationHandle>(
      7, std::make_shared<const Item::FileHandle>(99, 0x0, Modes::read, Item::FileHandle::Options()));
  // Puts the handle in place directly, under the writing lock, so no enumeration has to be
  // scripted. The test keeps its own pointer to the same object to look at it after the close.
  runtime::blockingWait(Item::withLocks(Item::locks(Item::LockStateConstraint::writing(directory)), [&]() -> runtime::Async<void> {
    directory->enumerationHandle = enumeration;
    co_return;
  }));
  peer.on(fuse_opcode::FUSE_RELEASEDIR, FuseAnswer::bytes());
  const auto before = mark();
  runtime::blockingWait(volume->close(directory));
  runtime::blockingWait(volume->close(directory));  // nothing left to release
  auto sent = since(before);
  ASSERT_EQ(opcodes(sent), std::vector{fuse_opcode::FUSE_RELEASEDIR});
  EXPECT_EQ(sent[0].header.nodeid, 6u);
  EXPECT_EQ(sent[0].record<fuse::fuse_release_in>().fh, 99u);
  // The enumeration object outlives the close, but its file handle has been taken out. That is how
  // the second close finds nothing to release.
  EXPECT_FALSE(enumeration->fileHandle);
}

// Both reasons release the handle, clear every owner and expire the attributes. They differ only
// in the state the item is left in.
TEST_F(ServedItems, DeactivationReleasesEveryHolderAndExpiresTheAttributes) {
  serve();
  using Reason = Volume::DeactivationReason;
  std::uint64_t node = 5;
  for (auto reason : {Reason::deactivate, Reason::reclaim}) {
    auto file = lookupFile("f" + std::to_string(node), node);
    peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(node)), 1);
    peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::bytes(), 1);
    runtime::blockingWait(volume->open(file, Modes::read));
    const auto before = mark();
    runtime::blockingWait(volume->deactivateItem(file, reason));
    auto sent = since(before);
    ASSERT_EQ(opcodes(sent), std::vector{fuse_opcode::FUSE_RELEASE});
    EXPECT_EQ(sent[0].record<fuse::fuse_release_in>().fh, node);
    // Starts with an owner set, so that finding it empty below proves that the item's value was
    // read and not that the variable was left alone.
    Item::FileHandleOwners owners = Item::FileHandleOwners::dataAccess;
    EXPECT_FALSE(handleOf(file, &owners));
    EXPECT_TRUE(owners.isEmpty());
    EXPECT_TRUE(attributesExpired(file));
    auto state = runtime::blockingWait(Item::withLocks(Item::locks(Item::LockStateConstraint::reading(file)),
                                                       [&]() -> runtime::Async<Item::State> { co_return file->state(); }));
    // After a plain deactivation the item can be used again; only the reclaim reason moves it to
    // the reclaimed state.
    EXPECT_EQ(state, reason == Reason::reclaim ? Item::State::reclaimed : Item::State::active);
    ++node;
  }
}

TEST_F(ServedItems, DeactivationWithoutAChannelStillEmptiesTheItem) {
  serve();
  auto file = lookupFile("doc", 5);
  peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(openOut(11)), 1);
  runtime::blockingWait(volume->open(file, Modes::read));
  auto unserved = makeURLVolume(UUID::random());
  // The item was opened through one volume and is deactivated through another that has no channel.
  // No RELEASE can be sent, yet the call does not fail and the item gives up its handle.
  runtime::blockingWait(unserved->deactivateItem(file, Volume::DeactivationReason::deactivate));
  EXPECT_FALSE(handleOf(file));
  // The server still holds the handle; this volume gives it back.
  peer.on(fuse_opcode::FUSE_RELEASE, FuseAnswer::bytes(), 1);
  // The item no longer has the handle, so an equal one is built from its number, flags and mode.
  // The node is passed separately.
  runtime::blockingWait(volume->closeFileHandle(std::make_shared<const Item::FileHandle>(11, 0, Modes::read, Item::FileHandle::Options()),
                                                file->nodeID));
}

}  // namespace
}  // namespace quarn::fsmodule
