// Opening and closing items: at most one FUSE file handle per file item,
// opened for every mode asked so far and released when no holder is left.
// Handles change only under the item's write lock; a handle taken out of an
// item is released after the lock is given up, by the task that took it, so
// no other task can still be using it.
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"
#include "platform/runtime/task_group.h"

namespace quarn::fsmodule {

using fuse::fuse_opcode;
using Constraint = Item::LockStateConstraint;
using Owners = Item::FileHandleOwners;

namespace {

constexpr std::uint32_t kReadOnly = 0x0;     // O_RDONLY
constexpr std::uint32_t kWriteOnly = 0x1;    // O_WRONLY
constexpr std::uint32_t kReadWrite = 0x2;    // O_RDWR
constexpr std::uint32_t kSymlink = 0x200000; // O_SYMLINK: open the link itself

}  // namespace

// Access bits come from exact comparison, so read alone and an empty set both end as read-only. A
// symlink opened for read and write gets 0x2 | 0x200000 = 0x200002.
std::uint32_t Volume::openFlags(fskit::FSItemType type, fskit::FSVolumeOpenModes modes) {
  const auto readWrite = fskit::FSVolumeOpenModes::read | fskit::FSVolumeOpenModes::write;
  std::uint32_t flags = kReadOnly;
  if (modes == fskit::FSVolumeOpenModes::write) flags = kWriteOnly;
  if (modes == readWrite) flags = kReadWrite;
  if (type == fskit::FSItemType::symlink) flags |= kSymlink;
  return flags;
}

// Sends FUSE_OPEN and wraps the reply but leaves the item untouched: the caller installs the
// handle and applies the cache directives while it holds the item's write lock. The modes are kept
// on the handle so that later opens and reads can tell whether it already covers them.
runtime::Async<Volume::OpenedFileHandle> Volume::openFileHandle(NodeIdentifier node, fskit::FSItemType type,
                                                                fskit::FSVolumeOpenModes modes) {
  auto open = requireChannel();
  const std::uint32_t flags = openFlags(type, modes);
  channel::RequestBody body;
  body.push_back(channel::BodySegment::managed<fuse::fuse_open_in>([flags](fuse::fuse_open_in& in) { in.flags = flags; }));
  channel::Request request = makeRequest(*open, node.identifier, fuse_opcode::FUSE_OPEN, body);
  runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
  channel::Reply reply = co_await std::move(exchanging);
  const auto out = std::move(reply).consumeAs<fuse::fuse_open_out>([](const fuse::fuse_open_out& o) { return o; });
  co_return OpenedFileHandle{
      std::make_shared<const Item::FileHandle>(out.fh, flags, modes, Item::FileHandle::Options::fromOpenFlags(out.open_flags)),
      Item::CacheDirectives::fromOpenFlags(out.open_flags)};
}

namespace {

// Empties the enumeration handle under its own lock, then sends RELEASEDIR with the lock given up.
// Because the file handle is exchanged for null, a second call on the same enumeration handle
// finds nothing and returns without a request, so the server never sees one handle released twice
// from here.
runtime::Async<void> releaseEnumerationHandle(std::shared_ptr<channel::Channel> open, const Volume& volume,
                                              std::shared_ptr<Item::EnumerationHandle> handle, NodeIdentifier directory) {
  co_await handle->lock.lock(foundation::AsyncReadWriteLock::Mode::writing);
  auto fileHandle = std::exchange(handle->fileHandle, nullptr);
  handle->lock.unlock();
  if (!fileHandle) co_return;
  channel::RequestBody body;
  body.push_back(channel::BodySegment::managed<fuse::fuse_release_in>([&fileHandle](fuse::fuse_release_in& in) {
    in.fh = fileHandle->handle;
    in.flags = fileHandle->flags;
  }));
  std::exception_ptr failure;
  try {
    channel::Request request = volume.makeRequest(*open, directory.identifier, fuse_opcode::FUSE_RELEASEDIR, body);
    runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
    co_await std::move(exchanging);
  } catch (...) {
    failure = std::current_exception();
  }
  // Logged and dropped, so one failed release does not fail the group or the close that started
  // it. The handle has already left its holder, so nothing sends the release again.
  if (failure) fsModuleLog().error("Failed to close enumeration handle: %@", describeFailure(failure));
}

}  // namespace

// Asks for the channel before any child starts, so without one this throws and no handle is
// touched. Each child has its own reference to the channel and its handle but only borrows the
// volume, which must outlive the group.
runtime::Async<void> Volume::closeEnumerationHandles(std::vector<std::shared_ptr<Item::EnumerationHandle>> handles,
                                                     NodeIdentifier directory) {
  auto open = requireChannel();
  runtime::Async<void> releasing = runtime::withDiscardingTaskGroup(
      [this, &open, &handles, directory](runtime::DiscardingTaskGroup& group) -> runtime::Async<void> {
        for (const auto& handle : handles) group.addTask(releaseEnumerationHandle(open, *this, handle, directory));
        co_return;
      });
  co_await std::move(releasing);
}

runtime::Async<void> Volume::open(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes) {
  ItemRef ours = itemArgument(item);
  auto file = std::dynamic_pointer_cast<FileItem>(ours);
  // Directories get their FUSE handle from the enumeration.
  if (!file) co_return;
  if (file->type == fskit::FSItemType::fifo) throw system::Errno(EPERM);
  // Asking for no mode succeeds without opening anything or recording an owner.
  if (modes.isEmpty()) co_return;

  std::shared_ptr<const Item::FileHandle> superseded;
  runtime::Async<void> opening =
      Item::withLocks(Item::locks(Constraint::writing(ours)), [this, &file, &superseded, modes]() -> runtime::Async<void> {
        auto existing = file->fileHandle;
        // A handle with at least the requested modes is shared: one opened for read and write also
        // serves a later read-only open, with no request sent.
        if (existing && existing->modes.contains(modes)) {
          file->fileHandleOwners.insert(Owners::itemOpen);
          co_return;
        }
        const Owners owners = file->fileHandleOwners;
        // The new handle replaces the old one for everybody, so it must cover the earlier modes
        // too. With read held and write asked, the union is read and write, which openFlags turns
        // into 0x2.
        const auto wanted = existing ? existing->modes | modes : modes;
        // Nothing on the item has changed yet. If the open fails, the exception leaves the old
        // handle and its owners in place, still usable.
        runtime::Async<OpenedFileHandle> opening = openFileHandle(file->nodeID, file->type, wanted);
        OpenedFileHandle opened = co_await std::move(opening);
        file->fileHandle = std::move(opened.handle);
        // Earlier owners carry over to the new handle: one that a read opened for itself ends up
        // with both dataAccess and itemOpen, and a later close must not take it from that read.
        file->fileHandleOwners = owners | Owners::itemOpen;
        if (opened.directives.contains(Item::CacheDirectives::purgeAttributes)) file->incrementAttributeGeneration();
        // Null on a first open, in which case there is nothing to release after the lock.
        superseded = std::move(existing);
      });
  co_await std::move(opening);
  if (!superseded) co_return;
  runtime::Async<void> closing = closeSupersededFileHandle(std::move(superseded), file->nodeID);
  co_await std::move(closing);
}

// Never passes a failure on: by now the caller has a working replacement installed, so trouble
// with the old handle is only logged. Reads that had to reopen use it as well.
runtime::Async<void> Volume::closeSupersededFileHandle(std::shared_ptr<const Item::FileHandle> handle, NodeIdentifier node) {
  std::exception_ptr failure;
  try {
    runtime::Async<void> closing = closeFileHandle(std::move(handle), node);
    co_await std::move(closing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fsModuleLog().error("Failed to close superseded file handle: %@", describeFailure(failure));
}

runtime::Async<void> Volume::close(fskit::FSItemRef item) {
  ItemRef ours = itemArgument(item);
  if (ours->type == fskit::FSItemType::fifo) throw system::Errno(EPERM);

  if (auto file = std::dynamic_pointer_cast<FileItem>(ours)) {
    std::shared_ptr<const Item::FileHandle> taken;
    runtime::Async<void> closing =
        Item::withLocks(Item::locks(Constraint::writing(ours)), [&file, &taken]() -> runtime::Async<void> {
          // Closing a file that has no handle is a success, not an error.
          if (!file->fileHandle) co_return;
          // Owners form a set, not a count, so two opens followed by one close leave itemOpen
          // cleared.
          file->fileHandleOwners.remove(Owners::itemOpen);
          // A read that opened the handle for itself still holds it.
          if (file->fileHandleOwners.isEmpty()) taken = std::exchange(file->fileHandle, nullptr);
          co_return;
        });
    co_await std::move(closing);
    if (taken) {
      // Unlike a superseded handle, a failure here reaches the host. The item has already let go
      // of the handle, so a repeated close returns early instead of releasing it again.
      runtime::Async<void> releasing = closeFileHandle(taken, ours->nodeID);
      co_await std::move(releasing);
    }
  } else if (auto directory = std::dynamic_pointer_cast<DirectoryItem>(ours)) {
    std::shared_ptr<Item::EnumerationHandle> taken;
    runtime::Async<void> closing =
        Item::withLocks(Item::locks(Constraint::writing(ours)), [&directory, &taken]() -> runtime::Async<void> {
          taken = std::exchange(directory->enumerationHandle, nullptr);
          co_return;
        });
    co_await std::move(closing);
    if (taken) {
      runtime::Async<void> releasing = closeEnumerationHandles({std::move(taken)}, ours->nodeID);
      co_await std::move(releasing);
    }
  }
}

// Takes whatever handle the item has without asking who owns it, unlike close, which leaves a
// handle that a read still holds.
runtime::Async<void> Volume::deactivateItem(ItemRef item, DeactivationReason reason) {
  std::shared_ptr<const Item::FileHandle> fileHandle;
  std::shared_ptr<Item::EnumerationHandle> enumerationHandle;
  runtime::Async<void> deactivating = Item::withLocks(
      Item::locks(Constraint::writing(item)), [&item, &fileHandle, &enumerationHandle, reason]() -> runtime::Async<void> {
        item->incrementAttributeGeneration();
        // Set under the write lock, so a flush that was waiting for this item sees the state once
        // it gets the lock and sends nothing.
        if (reason == DeactivationReason::reclaim) item->setState(Item::State::reclaimed);
        if (auto* file = dynamic_cast<FileItem*>(item.get())) {
          fileHandle = std::exchange(file->fileHandle, nullptr);
          // Cleared together with the handle, so that a handle installed later does not inherit
          // owners of this one.
          file->fileHandleOwners = Owners();
        }
        if (auto* directory = dynamic_cast<DirectoryItem*>(item.get())) {
          enumerationHandle = std::exchange(directory->enumerationHandle, nullptr);
        }
        co_return;
      });
  co_await std::move(deactivating);

  // Only a volume without a channel fails these, and then nothing is left
  // to release on the server.
  try {
    if (fileHandle) {
      runtime::Async<void> releasing = closeFileHandle(fileHandle, item->nodeID);
      co_await std::move(releasing);
    }
  } catch (const system::Errno&) {
  }
  try {
    if (enumerationHandle) {
      runtime::Async<void> releasing = closeEnumerationHandles({std::move(enumerationHandle)}, item->nodeID);
      co_await std::move(releasing);
    }
  } catch (const system::Errno&) {
  }
}

}  // namespace quarn::fsmodule
