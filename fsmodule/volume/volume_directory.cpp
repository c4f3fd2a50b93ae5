// Listing a directory: one FUSE directory handle kept open across calls,
// READDIR from the host's cookie, entries resolved by LOOKUP where the
// record alone does not do (directory_listing.h), and the lookups so taken
// given back in one BATCH_FORGET after the call, whatever its outcome.
#include <cstring>

#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/directory_listing.h"
#include "fsmodule/volume/volume.h"
#include "platform/fskit/errors.h"

namespace quarn::fsmodule {
namespace {

using C = Item::LockStateConstraint;
using fuse::fuse_opcode;

// What READDIR asks for at most.
constexpr std::uint32_t kReadDirectorySize = 10240;

// The host's error for a cookie or verifier that names no open listing.
[[noreturn]] void invalidCookie() { throw fskit::FSError(fskit::FSErrorCode::invalidDirectoryCookie); }

// Gives back the listing's lookups; nothing waits for it.
runtime::Async<void> batchForget(std::shared_ptr<channel::Channel> open, std::vector<std::uint64_t> nodes) {
  std::exception_ptr failure;
  try {
    // The count in the header and the array after it must agree, since the server reads that many
    // records: three nodes give a count of 3 and 3 * 16 = 48 bytes of fuse_forget_one.
    const auto count = static_cast<std::uint32_t>(nodes.size());
    channel::RequestBody body;
    body.push_back(channel::BodySegment::managed<fuse::fuse_batch_forget_in>(
        [count](fuse::fuse_batch_forget_in& in) { in.count = count; }));
    body.push_back(channel::BodySegment::managed(
        static_cast<std::int64_t>(nodes.size() * sizeof(fuse::fuse_forget_one)), [&nodes](channel::MutableByteView out) {
          // Each element gives back exactly one lookup, so a node looked up twice has to be in the
          // list twice. The records are copied bytewise, which asks no alignment of the output
          // buffer.
          for (std::size_t i = 0; i < nodes.size(); ++i) {
            const fuse::fuse_forget_one one{nodes[i], 1};
            std::memcpy(out.data() + i * sizeof(one), &one, sizeof(one));
          }
        }));
    // Volume-wide, and from nobody in particular.
    channel::Request request(0, fuse_opcode::FUSE_BATCH_FORGET, 0, 0, 0, nullptr, body, open->sharedMemoryPool());
    // Sent without waiting for a reply, as FUSE defines none for BATCH_FORGET; process() would
    // wait for an answer that never comes.
    runtime::Async<void> sending = open->send(request);
    co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fsModuleLog().error("Failed to send batch forget request: %@", describeFailure(failure));
}

}  // namespace

// The initial verifier starts a listing and opens the directory if no handle is held; any other
// verifier continues one and must match the held handle. The lock covers the whole listing, while
// the answer is delivered and the lookups are given back after it is released.
runtime::Async<void> Volume::enumerateDirectoryCore(fskit::FSItemRef item, fskit::FSDirectoryCookie startingAt,
                                                    fskit::FSDirectoryVerifier verifier,
                                                    fskit::FSItemAttribute attributes,
                                                    fskit::FSDirectoryEntryPacker& packer,
                                                    Deliver<fskit::FSDirectoryVerifier> deliver) {
  // A null item fails this cast just as a non-directory does, and both end in ENOENT before
  // anything is sent.
  auto directory = std::dynamic_pointer_cast<DirectoryItem>(item);
  if (!directory) throw system::Errno(ENOENT);
  auto open = requireChannel();
  const std::uint64_t node = directory->nodeID.identifier;

  // Declared outside the try block so that the lookups gathered before a failure are still there
  // to be given back.
  DirectoryListing listing{{}, {}, attributes, packer, {}, {}, {}};
  std::exception_ptr failure;
  try {
    fskit::FSDirectoryVerifier answer = 0;
    // A writing lock, because the body may replace the enumeration handle and advances the
    // attribute generation.
    runtime::Async<void> locked = Item::withLocks(Item::locks(C::writing(directory)), [&]() -> runtime::Async<void> {
      auto handle = directory->enumerationHandle;
      if (verifier == fskit::FSDirectoryVerifierInitial) {
        if (startingAt != fskit::FSDirectoryCookieInitial) invalidCookie();
        // Starting over while a handle is held reuses it and sends no second OPENDIR.
        if (!handle) {
          channel::RequestBody body;
          body.push_back(channel::BodySegment::managed<fuse::fuse_open_in>());
          runtime::Async<channel::Reply> opening =
              open->process(makeRequest(*open, node, fuse_opcode::FUSE_OPENDIR, body));
          channel::Reply reply = co_await std::move(opening);
          const auto out = std::move(reply).consumeAs<fuse::fuse_open_out>([](const fuse::fuse_open_out& o) { return o; });
          auto fileHandle = std::make_shared<const Item::FileHandle>(
              out.fh, 0, fskit::FSVolumeOpenModes::read, Item::FileHandle::Options::fromOpenFlags(out.open_flags));
          if (Item::CacheDirectives::fromOpenFlags(out.open_flags).contains(Item::CacheDirectives::purgeAttributes)) {
            directory->incrementAttributeGeneration();
          }
          // The handle keeps the directory's verifier as it was on opening, and later calls are
          // checked against that copy. With 7 kept, a call bringing 8 is refused.
          handle = std::make_shared<Item::EnumerationHandle>(directory->directoryVerifier, std::move(fileHandle));
          directory->enumerationHandle = handle;
        }
      } else if (!handle || handle->verifier != verifier) {
        invalidCookie();
      }
      const auto fileHandle = handle->fileHandle;
      if (!fileHandle) invalidCookie();

      const auto& cache = directory->cachedAttributes();
      listing.fileID = cache.fileID();
      listing.parentID = cache.parentID();
      // This closure and the next refer to locals of the locked block, so they may run only until
      // that block ends; afterwards only the listing's data may be used.
      listing.readDirectory = [&](std::uint64_t position) -> runtime::Async<std::string> {
        channel::RequestBody body;
        body.push_back(channel::BodySegment::managed<fuse::fuse_read_in>([&](fuse::fuse_read_in& in) {
          in.fh = fileHandle->handle;
          in.offset = position;
          in.size = kReadDirectorySize;
        }));
        runtime::Async<channel::Reply> reading = open->process(makeRequest(*open, node, fuse_opcode::FUSE_READDIR, body));
        channel::Reply reply = co_await std::move(reading);
        co_return std::move(reply).consumeBody([](channel::ByteView bytes) {
          return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
      };
      // Hands back the raw answer, node 0 included; unlike findEntry it neither checks the node
      // nor touches the item store or a compensation stack.
      listing.lookUp = [&](const fskit::FSFileName& name) -> runtime::Async<fuse::fuse_entry_out> {
        channel::RequestBody body;
        body.push_back(nameSegment(name));
        runtime::Async<channel::Reply> looking = open->process(makeRequest(*open, node, fuse_opcode::FUSE_LOOKUP, body));
        channel::Reply reply = co_await std::move(looking);
        co_return std::move(reply).consumeAs<fuse::fuse_entry_out>([](const fuse::fuse_entry_out& e) { return e; });
      };

      // Whatever ends the listing, the directory may have changed meanwhile.
      std::exception_ptr listingFailure;
      // The failure is held back so that the generation advances on both outcomes, then rethrown,
      // which skips the delivery below.
      try {
        runtime::Async<void> listed = listing.run(startingAt);
        co_await std::move(listed);
      } catch (...) {
        listingFailure = std::current_exception();
      }
      directory->incrementAttributeGeneration();
      if (listingFailure) std::rethrow_exception(listingFailure);
      answer = directory->directoryVerifier;
    });
    co_await std::move(locked);
    // Inside the try block, so an exception from the callback also leaves the lookups to be given
    // back.
    deliver(answer);
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before the rethrow, or a failed listing would leak its lookups on the server. The
  // task holds its own reference to the channel and owns the node list, so it can outlive this
  // call.
  runtime::spawn(batchForget(open, std::move(listing.forgets)));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarn::fsmodule
