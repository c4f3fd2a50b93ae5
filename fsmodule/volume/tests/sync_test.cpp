// Synchronizing against the scripted FUSE server: which items are flushed
// through which handle, the flag sent whatever the host asks, and how one
// failing item fails the whole call before the statistics are refreshed.

#include <set>

#include <gtest/gtest.h>

#include "fsmodule/volume/tests/served_items.h"
#include "platform/runtime/spawn.h"

namespace quarn::fsmodule {
namespace {

using namespace testing;
using Modes = fskit::FSVolumeOpenModes;

// Gives items open handles, calls synchronize on the volume and compares the flushes the server
// received with those handles. Files get their handle through a scripted OPEN, while directories
// have an enumeration placed in them by hand under the write lock. Setup serves the volume before
// each test; teardown must drop the handmade handles before the inherited ledger check runs.
// Handles are numbered 100 above their node, so a flush sent through the wrong one shows up.
class Synchronize : public ServedItems {
protected:
  void SetUp() override { serve(); }

  // A file item of `mode` at `node`, opened for reading with handle `fh`.
  std::shared_ptr<FileItem> openFile(const std::string& name, std::uint64_t node, std::uint64_t fh,
                                     std::uint32_t mode = 0100644) {
    auto file = lookupFile(name, node, mode);
    fuse::fuse_open_out out{};
    out.fh = fh;
    // Scripted for a single OPEN, so that the next file opened gets its own handle and not this
    // one.
    peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(out), 1);
    runtime::blockingWait(volume->open(file, Modes::read));
    return file;
  }
  // A directory at `node` whose enumeration holds directory handle `fh`
  // (none for 0).
  ItemRef enumeratedDirectory(const std::string& name, std::uint64_t node, std::uint64_t fh) {
    auto directory = std::dynamic_pointer_cast<DirectoryItem>(lookup(name, entryOut(node, 040755)));
    underWriteLocks({directory}, [&]() -> runtime::Async<void> {
      // With 0 the enumeration exists but holds no handle, the state of a directory that was
      // listed and then closed.
      auto handle = fh ? std::make_shared<const Item::FileHandle>(fh, 0, Modes::read, Item::FileHandle::Options())
                       : nullptr;
      // Built with the directory's current verifier, so that the enumeration belongs to the
      // directory's present state.
      directory->enumerationHandle =
          std::make_shared<Item::EnumerationHandle>(directory->directoryVerifier, std::move(handle));
      co_return;
    });
    directories.push_back(directory);
    return directory;
  }
  void TearDown() override {
    // The enumerations were made by hand: nothing releases them.
    for (auto& directory : directories) {
      underWriteLocks({directory}, [&]() -> runtime::Async<void> {
        if (directory->enumerationHandle) directory->enumerationHandle->fileHandle = nullptr;
        co_return;
      });
    }
    ServedItems::TearDown();
  }
  int synchronize(fskit::FSSyncFlags flags = {}) {
    // Gives 0 on success; an exception other than an Errno is not caught and fails the test.
    return errnoOf([&] { runtime::blockingWait(volume->synchronize(flags)); });
  }
  // (opcode, node, fh, fsync_flags) of each flush in `sent`.
  static std::set<std::tuple<fuse_opcode, std::uint64_t, std::uint64_t, std::uint32_t>> flushes(
      const std::vector<RecordedRequest>& sent) {
    // A set, because the order of the flushes is not fixed. Equal flushes would merge in it, which
    // is why the caller also checks the number of requests.
    std::set<std::tuple<fuse_opcode, std::uint64_t, std::uint64_t, std::uint32_t>> result;
    for (const auto& request : sent) {
      if (request.opcode() != fuse_opcode::FUSE_FSYNC && request.opcode() != fuse_opcode::FUSE_FSYNCDIR) continue;
      // Both opcodes carry the same record, so one reading serves files and directories.
      const auto in = request.record<fuse::fuse_fsync_in>();
      result.emplace(request.opcode(), request.header.nodeid, in.fh, in.fsync_flags);
    }
    return result;
  }

  // The directories whose handmade handles the teardown has to clear.
  std::vector<std::shared_ptr<DirectoryItem>> directories;
};

TEST_F(Synchronize, NothingOpenMeansOnlyTheStatistics) {
  lookupFile("closed", 5);
  // An enumeration alone is no reason to flush; without a handle there is nothing to send.
  enumeratedDirectory("listed-then-closed", 6, 0);
  const auto before = mark();
  EXPECT_EQ(synchronize(), 0);
  EXPECT_EQ(opcodes(since(before)), std::vector{fuse_opcode::FUSE_STATFS});
}

TEST_F(Synchronize, OpenFilesBlockDevicesAndListedDirectoriesAreFlushedWithTheDataOnlyFlag) {
  openFile("file", 5, 105);
  lookupFile("closed", 6);
  // The type bits decide and not the open handle: of the items opened here, the symbolic link, the
  // character device and the socket are left out, while the regular file and the block device are
  // flushed.
  openFile("link", 7, 107, 0120755);
  openFile("tty", 8, 108, 020644);
  openFile("disk", 9, 109, 060644);
  openFile("socket", 11, 111, 0140644);
  enumeratedDirectory("listed", 10, 110);
  // This file still has handle 112 when its state changes, so only the reclaimed state can keep it
  // out of the flushes.
  auto gone = openFile("reclaimed meanwhile", 12, 112);
  underWriteLocks({gone}, [&]() -> runtime::Async<void> {
    gone->setState(Item::State::reclaimed);
    co_return;
  });
  peer.on(fuse_opcode::FUSE_FSYNC, FuseAnswer::bytes());
  peer.on(fuse_opcode::FUSE_FSYNCDIR, FuseAnswer::bytes());
  // Whichever of the three flags the host passes, each flush carries 1.
  for (auto flags : {fskit::FSSyncFlags::wait, fskit::FSSyncFlags::noWait, fskit::FSSyncFlags::dWait}) {
    const auto before = mark();
    EXPECT_EQ(synchronize(flags), 0);
    const auto sent = since(before);
    using F = std::tuple<fuse_opcode, std::uint64_t, std::uint64_t, std::uint32_t>;
    EXPECT_EQ(flushes(sent), (std::set<F>{{fuse_opcode::FUSE_FSYNC, 5, 105, 1},
                                          {fuse_opcode::FUSE_FSYNC, 9, 109, 1},
                                          {fuse_opcode::FUSE_FSYNCDIR, 10, 110, 1}}));
    // Three flushes and one STATFS; a repeated flush, hidden by the set, would make it five.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back().opcode(), fuse_opcode::FUSE_STATFS) << "the statistics come after every flush";
  }
}

TEST_F(Synchronize, AServerWithoutFsyncIsAskedEveryTimeAndTheStatisticsWait) {
  openFile("file", 5, 105);
  peer.on(fuse_opcode::FUSE_FSYNC, FuseAnswer::error(ENOSYS));
  // The second round shows that ENOSYS is not remembered: FSYNC goes out again, and again no
  // STATFS follows the failure.
  for (int i = 0; i < 2; ++i) {
    const auto before = mark();
    EXPECT_EQ(synchronize(), ENOTSUP);
    EXPECT_EQ(opcodes(since(before)), std::vector{fuse_opcode::FUSE_FSYNC});
  }
}

TEST_F(Synchronize, OneFailingItemFailsTheCallWithItsError) {
  openFile("good", 5, 105);
  openFile("bad", 6, 106);
  // Bound to node 6, so that the general answer below serves the other file.
  peer.on(fuse_opcode::FUSE_FSYNC, FuseAnswer::error(EDQUOT), FusePeer::always, 6);
  peer.on(fuse_opcode::FUSE_FSYNC, FuseAnswer::bytes());
  const auto before = mark();
  EXPECT_EQ(synchronize(), EDQUOT);
  // Only the absence of STATFS is checked, since whether the good file was flushed before the
  // failure is left open.
  for (const auto& request : since(before)) EXPECT_NE(request.opcode(), fuse_opcode::FUSE_STATFS);
}

TEST_F(Synchronize, WithoutAChannelOrWithAChannelThatFails) {
  openFile("file", 5, 105);
  // The flush gets no answer, which keeps the call waiting until the channel is closed under it.
  peer.on(fuse_opcode::FUSE_FSYNC, FuseAnswer::hang(), 1);
  const auto waiting = mark();
  // Spawned and not waited for here, because this thread still has to deactivate the volume.
  auto flushing = runtime::spawn(volume->synchronize({}));
  // The server must hold the FSYNC before the deactivation, or the channel could be gone before
  // the flush was sent, which is the other case below.
  peer.awaitRequests(waiting + 1);
  runtime::blockingWait(volume->deactivate({}));
  flushing.blockUntilEnded();
  EXPECT_EQ(errnoOf([&] { flushing.takeResult(); }), ENXIO) << "a channel closed under the flush";

  auto other = servedDeviceVolume();
  runtime::blockingWait(other->deactivate({}));
  // Marked after the deactivation, so that the requests of starting and stopping this volume do
  // not count.
  const auto before = mark();
  EXPECT_EQ(errnoOf([&] { runtime::blockingWait(other->synchronize({})); }), ENXIO);
  // With the channel already gone the call fails before anything reaches the server.
  EXPECT_TRUE(since(before).empty());
}

}  // namespace
}  // namespace quarn::fsmodule
