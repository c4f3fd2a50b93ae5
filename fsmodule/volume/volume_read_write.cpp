// Reading and writing file contents in READ and WRITE requests of at most
// ioSize bytes each, on the item's one FUSE handle. Pieces of 64 KiB and
// more are lent to the server as shared memory when it accepted that at
// INIT: a read lends the host's buffer as the reply region, a write lends
// the contents. Smaller pieces are copied once.
#include <algorithm>
#include <cstring>
#include <limits>
#include <variant>

#include "fsmodule/common/fuse_conversions.h"
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

using fuse::fuse_opcode;
using Constraint = Item::LockStateConstraint;
using Upgradable = Item::UpgradableLockStateConstraint;

namespace {

// From this many bytes on, a piece travels as shared memory.
constexpr std::int64_t kSharedMemoryThreshold = 65536;

// What one locked read pass yields: the bytes placed in the buffer, or a
// new handle installed instead of reading, with the one it replaced, which
// is released before the next pass.
struct Reopened {
  std::shared_ptr<const Item::FileHandle> superseded;
};
using ReadAttemptResult = std::variant<std::int64_t, Reopened>;

bool overflows(std::int64_t offset, std::int64_t length) {
  return length > std::numeric_limits<std::int64_t>::max() - offset;
}

std::shared_ptr<FileItem> fileArgument(const fskit::FSItemRef& item) {
  auto file = std::dynamic_pointer_cast<FileItem>(item);
  if (!file) throw system::Errno(EIO);
  return file;
}

}  // namespace

// ---- read ----------------------------------------------------------------------

namespace {

struct ReadPass {
  Volume& volume;
  std::shared_ptr<channel::Channel> open;
  std::shared_ptr<FileItem> file;
  std::int64_t offset;
  std::int64_t length;
  fskit::FSMutableFileDataBuffer& buffer;

  // READs with `handle` until the length is read or a READ comes back short.
  runtime::Async<std::int64_t> readWith(std::shared_ptr<const Item::FileHandle> handle) {
    std::int64_t bytesRead = 0;
    std::int64_t remaining = length;
    while (remaining > 0) {
      const std::int64_t chunk = std::min(volume.ioSize, remaining);
      // From the pool that serves this server: the region lent to it is
      // reused for it on the next read instead of a new one made.
      std::byte* region = buffer.span(open->sharedMemoryPool()).data() + bytesRead;
      channel::RawDataRef replyRegion;
      if (!volume.isReplyBufferInhibited && chunk >= kSharedMemoryThreshold) {
        replyRegion = channel::RawData::shareableBuffer(
            channel::MutableByteView(region, static_cast<std::size_t>(chunk)), channel::RawData::Deallocator::none());
      }
      channel::RequestBody body;
      const auto at = static_cast<std::uint64_t>(offset + bytesRead);
      body.push_back(channel::BodySegment::managed<fuse::fuse_read_in>([&](fuse::fuse_read_in& in) {
        in.fh = handle->handle;
        in.offset = at;
        in.size = static_cast<std::uint32_t>(chunk);
      }));
      channel::Request request =
          volume.makeRequest(*open, file->nodeID.identifier, fuse_opcode::FUSE_READ, body, replyRegion);
      runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
      channel::Reply reply = co_await std::move(exchanging);
      std::int64_t n = 0;
      if (replyRegion) {
        // The server wrote into the region itself; it only says how much.
        n = std::move(reply).consumeAs<fuse::fuse_reply_buf_out>(
            [](const fuse::fuse_reply_buf_out& out) { return static_cast<std::int64_t>(out.size); });
        if (n > chunk) throw system::Errno(EIO);
      } else {
        n = reply.unconsumedCount();
        // Never copied: more than asked would run past the piece.
        if (n > chunk) throw system::Errno(EIO);
        std::move(reply).consumeBody([region](auto bytes) {
          if (!bytes.empty()) std::memcpy(region, bytes.data(), bytes.size());
        });
      }
      bytesRead += n;
      remaining -= n;
      if (n < chunk) break;  // end of file, or the server stops there
    }
    co_return bytesRead;
  }

  runtime::Async<ReadAttemptResult> attempt(const Item::UpgradeFunction& upgrade) {
    auto handle = file->fileHandle;
    if (handle && handle->modes.contains(fskit::FSVolumeOpenModes::read)) {
      file->incrementAttributeGeneration();
      runtime::Async<std::int64_t> reading = readWith(handle);
      const std::int64_t bytesRead = co_await std::move(reading);
      co_return ReadAttemptResult(bytesRead);
    }
    // A refused upgrade restarts the pass under the write lock, where
    // another reader may already have installed a readable handle.
    runtime::Async<void> upgrading = upgrade();
    co_await std::move(upgrading);
    auto existing = file->fileHandle;
    const auto modes = existing ? existing->modes | fskit::FSVolumeOpenModes::read : fskit::FSVolumeOpenModes::read;
    const auto owners = file->fileHandleOwners;
    runtime::Async<Volume::OpenedFileHandle> opening = volume.openFileHandle(file->nodeID, file->type, modes);
    Volume::OpenedFileHandle opened = co_await std::move(opening);
    file->fileHandle = std::move(opened.handle);
    file->fileHandleOwners = owners | Item::FileHandleOwners::dataAccess;
    if (opened.directives.contains(Item::CacheDirectives::purgeAttributes)) file->incrementAttributeGeneration();
    co_return ReadAttemptResult(Reopened{std::move(existing)});
  }
};

}  // namespace

runtime::Async<Volume::ReadPayload> Volume::readContents(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
                                                         fskit::FSMutableFileDataBuffer& buffer,
                                                         fskit::FSItemAttribute wanted) {
  auto file = fileArgument(item);
  auto open = requireChannel();
  if (offset < 0 || length < 0 || overflows(offset, length) ||
      static_cast<std::uint64_t>(length) > buffer.length()) {
    throw system::Errno(EINVAL);
  }

  ReadPass pass{*this, open, file, offset, length, buffer};
  std::int64_t bytesRead = 0;
  for (;;) {
    std::optional<ReadAttemptResult> outcome;
    runtime::Async<void> passing = Item::withLocks(
        Item::locks(Upgradable::reading(file, true)),
        [&pass, &outcome](const Item::UpgradeFunction& upgrade) -> runtime::Async<void> {
          runtime::Async<ReadAttemptResult> attempting = pass.attempt(upgrade);
          outcome = co_await std::move(attempting);
        });
    co_await std::move(passing);
    if (const auto* count = std::get_if<std::int64_t>(&*outcome)) {
      bytesRead = *count;
      break;
    }
    auto superseded = std::get<Reopened>(*outcome).superseded;
    if (!superseded) continue;
    runtime::Async<void> closing = closeSupersededFileHandle(std::move(superseded), file->nodeID);
    co_await std::move(closing);
  }

  ReadPayload payload{bytesRead, {}};
  if (wanted.isEmpty()) co_return payload;
  ItemRef ours = file;
  runtime::Async<void> describing = Item::withLocks(
      Item::locks(Constraint::writing(ours)), [this, &ours, &payload, wanted]() -> runtime::Async<void> {
        runtime::Async<fskit::FSItemAttributes> answering = cachedOrFetchedAttributes(wanted, ours);
        payload.itemAttributes = co_await std::move(answering);
      });
  co_await std::move(describing);
  co_return payload;
}

// ---- write ---------------------------------------------------------------------

runtime::Async<Volume::WritePayload> Volume::writeContents(fskit::FSData data, fskit::FSItemRef item, std::int64_t offset,
                                                           fskit::FSItemAttribute wanted) {
  auto file = fileArgument(item);
  const std::span<const std::byte> contents = data.bytes();
  const auto size = static_cast<std::int64_t>(contents.size());
  if (offset < 0 || overflows(offset, size)) throw system::Errno(EINVAL);
  auto open = requireChannel();

  WritePayload payload;
  ItemRef ours = file;
  runtime::Async<void> writing = Item::withLocks(
      Item::locks(Constraint::writing(ours)),
      [this, &open, &file, &ours, &payload, contents, offset, size, wanted]() -> runtime::Async<void> {
        // Whatever handle the host's opens left is used, whatever its modes.
        const auto handle = file->fileHandle;
        if (!handle) throw system::Errno(EBADF);
        file->incrementAttributeGeneration();
        std::int64_t written = 0;
        while (written < size) {
          const std::int64_t chunk = std::min(ioSize, size - written);
          const std::byte* piece = contents.data() + written;
          const auto at = static_cast<std::uint64_t>(offset + written);
          channel::RequestBody body;
          body.push_back(channel::BodySegment::managed<fuse::fuse_write_in>([&](fuse::fuse_write_in& in) {
            in.fh = handle->handle;
            in.offset = at;
            in.size = static_cast<std::uint32_t>(chunk);
          }));
          if (!isPayloadBufferInhibited && chunk >= kSharedMemoryThreshold) {
            body.push_back(channel::BodySegment::unmanagedSharable(channel::ByteView(piece, static_cast<std::size_t>(chunk))));
          } else {
            body.push_back(channel::BodySegment::managed(
                chunk, [piece](channel::MutableByteView out) { std::memcpy(out.data(), piece, out.size()); }));
          }
          channel::Request request = makeRequest(*open, file->nodeID.identifier, fuse_opcode::FUSE_WRITE, body);
          runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
          channel::Reply reply = co_await std::move(exchanging);
          const std::int64_t n = std::move(reply).consumeAs<fuse::fuse_write_out>(
              [](const fuse::fuse_write_out& out) { return static_cast<std::int64_t>(out.size); });
          // Bytes that were never sent cannot have been written.
          if (n > chunk) throw system::Errno(EIO);
          written += n;
          if (n < chunk) break;
        }
        payload.bytesWritten = written;
        if (wanted.isEmpty()) co_return;
        runtime::Async<fskit::FSItemAttributes> fetching = fetchAttributes(wanted, ours);
        payload.itemAttributes = co_await std::move(fetching);
      });
  co_await std::move(writing);
  co_return payload;
}

}  // namespace quarn::fsmodule
