// Flushing the volume: every open file and every directory with an open
// enumeration is flushed at once, one child task each, each under its own
// item's write lock; then the statistics are refreshed. The first failure
// stops the walk: children that have not sent yet send nothing.
#include "fsmodule/volume/volume.h"
#include "platform/runtime/task.h"

namespace quarn::fsmodule {
namespace {

using C = Item::LockStateConstraint;

// FUSE_FSYNC's "data only" flag, sent whatever the host asks for.
constexpr std::uint32_t kFsyncDataOnly = 1;

bool isFlushed(fskit::FSItemType type) {
  return type == fskit::FSItemType::file || type == fskit::FSItemType::directory ||
         type == fskit::FSItemType::blockDevice;
}

// The open handle a flush of `item` goes through, if it has one (under
// the item's lock).
std::shared_ptr<const Item::FileHandle> openHandle(Item& item) {
  if (auto* file = dynamic_cast<FileItem*>(&item)) return file->fileHandle;
  if (auto* directory = dynamic_cast<DirectoryItem*>(&item)) {
    if (directory->enumerationHandle) return directory->enumerationHandle->fileHandle;
  }
  return nullptr;
}

runtime::Async<void> flush(Volume& volume, std::shared_ptr<channel::Channel> open, ItemRef item) {
  if (runtime::isCancelled() || !isFlushed(item->type)) co_return;
  std::exception_ptr failure;
  try {
    runtime::Async<void> locked = Item::withLocks(Item::locks(C::writing(item)), [&]() -> runtime::Async<void> {
      if (item->state() == Item::State::reclaimed) co_return;
      auto handle = openHandle(*item);
      if (!handle) co_return;
      const auto opcode = item->type == fskit::FSItemType::directory ? fuse::fuse_opcode::FUSE_FSYNCDIR
                                                                      : fuse::fuse_opcode::FUSE_FSYNC;
      channel::RequestBody body;
      body.push_back(channel::BodySegment::managed<fuse::fuse_fsync_in>([&handle](fuse::fuse_fsync_in& in) {
        in.fh = handle->handle;
        in.fsync_flags = kFsyncDataOnly;
      }));
      channel::Request request = volume.makeRequest(*open, item->nodeID.identifier, opcode, body);
      // A sibling failed while this one waited for its lock.
      if (runtime::isCancelled()) co_return;
      runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
      co_await std::move(exchanging);
    });
    co_await std::move(locked);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rethrowFailure(failure, FailureFamily::synchronize);
}

}  // namespace

runtime::Async<void> Volume::synchronize(fskit::FSSyncFlags) {
  auto open = requireChannel();
  runtime::Async<void> walking =
      itemStore.forEach([this, open](ItemRef item) { return flush(*this, open, std::move(item)); });
  co_await std::move(walking);
  runtime::Async<void> updating = updateVolumeStatistics();
  co_await std::move(updating);
}

}  // namespace quarn::fsmodule
