/*
 * Takes a volume from a bare resource to a connected one, and keeps the channel and statistics
 * that later operations use. Initialisation runs in a fixed order: the daemon names the server,
 * the channel opens and is stored, INIT settles the version and features, and a first STATFS
 * replaces the placeholder numbers. The channel and the cached statistics sit behind locks and are
 * handed out as shared pointers, so a reader keeps what it got even when the stored one is
 * replaced. Feature switches start restrictive and are loosened by the INIT answer.
 */
#include "fsmodule/volume/volume.h"

#include <fmt/format.h>

#include "catalogue/client_factories.h"
#include "catalogue/daemon_methods.h"
#include "fsmodule/channel/xpc_transport.h"
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume_uuid.h"
#include "platform/runtime/spawn.h"

namespace quarn::fsmodule {

using fuse::fuse_opcode;

// The text is built here because what() is noexcept and returns a pointer into it. The version
// numbers are used only for the unsupported-interface kind.
Volume::VError::VError(Kind kind, std::uint32_t major, std::uint32_t minor) : kind_(kind) {
  text_ = kind == Kind::discoverFailed ? "discoverFailed"
                                       : fmt::format("unsupportedBinaryInterface(version: ({}, {}))", major, minor);
}

// ---- statistics ------------------------------------------------------------------

std::shared_ptr<const fskit::FSStatFSResult> placeholderStatistics() {
  auto statistics = std::make_shared<fskit::FSStatFSResult>(std::string(Volume::kFileSystemTypeName));
  statistics->fileSystemSubType = 0;
  statistics->blockSize = 4096;
  statistics->ioSize = statistics->blockSize << 8;
  // One TiB in 4096-byte blocks, 2^40 / 2^12 = 268435456 blocks, none of them free. The I/O size
  // above is 4096 << 8, which is 1 MiB.
  statistics->totalBlocks = (std::uint64_t{1} << 40) / statistics->blockSize;
  statistics->availableBlocks = 0;
  statistics->freeBlocks = 0;
  statistics->totalFiles = ~std::uint64_t{0};
  statistics->freeFiles = 0;
  return statistics;
}

std::shared_ptr<const fskit::FSStatFSResult> statisticsFrom(const fuse::fuse_kstatfs& st) {
  auto statistics = std::make_shared<fskit::FSStatFSResult>(std::string(Volume::kFileSystemTypeName));
  statistics->fileSystemSubType = 0;
  // STATFS counts blocks in units of frsize, not bsize, so frsize has to be the block size or the
  // volume's size comes out wrong. With frsize 4096, bsize 1 MiB and 1000 blocks, the volume is
  // 4096000 bytes, not 1000 MiB.
  statistics->blockSize = st.frsize;
  statistics->ioSize = st.bsize;
  statistics->totalBlocks = st.blocks;
  statistics->availableBlocks = st.bavail;
  statistics->freeBlocks = st.bfree;
  statistics->totalFiles = st.files;
  statistics->freeFiles = st.ffree;
  return statistics;
}

// ---- making ------------------------------------------------------------------------

namespace {

// What is reported before the server has answered. Of these fields applyInitFlags() changes only
// the case format; the others stay as set here.
fskit::FSVolumeSupportedCapabilities initialCapabilities() {
  fskit::FSVolumeSupportedCapabilities capabilities;
  capabilities.supportsPersistentObjectIDs = false;
  capabilities.supportsSymbolicLinks = true;
  capabilities.supportsHardLinks = true;
  capabilities.supportsJournal = false;
  capabilities.supportsActiveJournal = false;
  capabilities.doesNotSupportRootTimes = true;
  capabilities.supportsSparseFiles = false;
  capabilities.supportsZeroRuns = false;
  capabilities.supportsFastStatFS = true;
  capabilities.supports2TBFiles = true;
  capabilities.supportsOpenDenyModes = false;
  capabilities.supportsHiddenFiles = true;
  capabilities.doesNotSupportVolumeSizes = false;
  capabilities.supports64BitObjectIDs = true;
  capabilities.supportsDocumentID = false;
  capabilities.doesNotSupportImmutableFiles = false;
  capabilities.doesNotSupportSettingFilePermissions = false;
  capabilities.supportsSharedSpace = false;
  capabilities.supportsVolumeGroups = false;
  capabilities.caseFormat = fskit::FSVolumeSupportedCapabilities::CaseFormat::sensitive;
  return capabilities;
}

}  // namespace

std::shared_ptr<Volume> Volume::make(std::shared_ptr<fskit::FSResource> resource, const BuildIdentity& build,
                                     const time::Clock& clock) {
  // A null resource and one that yields no UUID end the same way, in EINVAL, so a constructed
  // volume has an identifier.
  std::optional<UUID> identifier = resource ? volumeUUID(*resource, build) : std::nullopt;
  if (!identifier) throw system::Errno(EINVAL);
  // The volume has to be owned by a shared_ptr from the start, since volumeStatistics() calls
  // shared_from_this().
  return std::make_shared<Volume>(Private{}, std::move(resource), *identifier, build, clock);
}

// The build identity is copied, but the clock is kept by reference and must outlive the volume.
Volume::Volume(Private, std::shared_ptr<fskit::FSResource> resource, UUID identifier, const BuildIdentity& build,
               const time::Clock& clock)
    : resource(std::move(resource)),
      identifier(identifier),
      itemStore(clock),
      supportedVolumeCapabilities(initialCapabilities()),
      cachedVolumeStatistics(placeholderStatistics()),
      build_(build),
      clock_(clock) {}

Volume::~Volume() = default;

// ---- the channel and requests ----------------------------------------------------

std::shared_ptr<channel::Channel> Volume::channel() const {
  // The cast is needed to take the lock from a const method; the stored pointer is only copied.
  // The copy keeps the channel object alive for the caller even if closeChannel() clears the
  // stored one meanwhile.
  return const_cast<Volume*>(this)->channel_.withLock([](const std::shared_ptr<channel::Channel>& c) { return c; });
}

std::shared_ptr<channel::Channel> Volume::requireChannel() const {
  auto open = channel();
  if (!open) throw system::Errno(ENXIO);
  return open;
}

channel::Request Volume::makeRequest(channel::Channel& channel, std::uint64_t nodeID, fuse_opcode opcode,
                                     const channel::RequestBody& body, channel::RawDataRef reply) const {
  const RequestCaller caller = requestCaller();
  return channel::Request(nodeID, opcode, caller.user, caller.group, 0, std::move(reply), body,
                          channel.sharedMemoryPool());
}

// ---- initialisation --------------------------------------------------------------

namespace {

// What the daemon's answer yields. The channel is built on the server's endpoint but not yet open;
// initialize() opens it.
struct Discovered {
  qnxpc::MountOptions options;
  std::shared_ptr<channel::Channel> channel;
};

runtime::Async<Discovered> discover(UUID volume, const time::Clock& clock) {
  namespace Discover = qnxpc::XPCMethod::DiscoverServer;
  auto session = qnxpc::XPCClients::daemon();
  const Discover::Input input{volume};
  auto calling = session->perform(Discover::descriptor(), input, clock.now() + Volume::kDaemonDeadline,
                                  std::nullopt, clock);
  session.reset();
  auto answer = co_await std::move(calling);
  // An answer without a value becomes discoverFailed, while an exception thrown by the call passes
  // through unchanged. initialize() sends both through the same failure conversion.
  if (!answer) {
    fsModuleLog().error("Server for volume %s has not been discovered: %@", volume.uuidString(),
                        "discoveringServerFailed");
    throw Volume::VError::discoverFailed();
  }
  fsModuleLog().info("Server for volume %s has been discovered", volume.uuidString());
  auto transport = std::make_unique<channel::XPCTransport>(answer->endpoint.wrappedValue);
  auto channel = std::make_shared<channel::Channel>(std::move(transport));
  fsModuleLog().info("Channel created");
  co_return Discovered{std::move(answer->options), std::move(channel)};
}

}  // namespace

runtime::Async<Volume::Registration> Volume::initialize() {
  fsModuleLog().info("Connect with file system server");
  // Optional so that the value can be filled inside the try block and still be used after it. The
  // code below dereferences it unchecked, and so relies on rethrowFailure() not returning.
  std::optional<Discovered> discovered;
  try {
    runtime::Async<Discovered> discovering = discover(identifier, clock_);
    discovered.emplace(co_await std::move(discovering));
  } catch (...) {
    rethrowFailure(std::current_exception(), FailureFamily::volumeInitialization);
  }
  try {
    runtime::Async<void> opening = discovered->channel->open();
    co_await std::move(opening);
  } catch (...) {
    rethrowFailure(std::current_exception(), FailureFamily::volumeInitialization);
  }
  // Must come before the statistics update, which finds the channel through requireChannel() and
  // would otherwise fail with ENXIO. The handshake gets the channel as an argument.
  channel_.withLock([&](std::shared_ptr<channel::Channel>& stored) { stored = discovered->channel; });

  // From here on the server holds a connection: a failure closes it, so the
  // server learns at once that this volume is gone.
  std::exception_ptr failure;
  try {
    runtime::Async<void> handshaking = handshake(*discovered->channel);
    co_await std::move(handshaking);
    fsModuleLog().info("Update volume statisitics");
    runtime::Async<void> updating = updateVolumeStatistics();
    co_await std::move(updating);
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the exception is kept and the channel
    // is closed after the block.
    failure = std::current_exception();
  }
  if (failure) {
    // closeChannel() logs a failure of its own instead of throwing it, so the caller gets the
    // error that stopped the initialisation.
    runtime::Async<void> closing = closeChannel(discovered->channel);
    co_await std::move(closing);
    rethrowFailure(failure, FailureFamily::volumeInitialization);
  }

  fskit::FSVolumeIdentifier volumeID;
  std::copy(identifier.bytes().begin(), identifier.bytes().end(), volumeID.uuid.begin());
  // The default stands in only for an absent name; one that is present but empty is passed on as
  // it is.
  const auto name = discovered->options.volumeName.value_or(std::string(kDefaultVolumeName));
  co_return Registration{volumeID, fskit::FSFileName::withString(name)};
}

runtime::Async<void> Volume::handshake(channel::Channel& channel) {
  channel::RequestBody body;
  body.push_back(channel::BodySegment::managed<fuse::fuse_init_in>([](fuse::fuse_init_in& in) {
    in.major = fuse::kKernelVersion;
    in.minor = fuse::kKernelMinorVersion;
    in.max_readahead = fuse::kInitMaxReadahead;
    in.flags = fuse::FUSEInitFlags::requested;
  }));
  // INIT concerns the connection and no particular file, hence node 0.
  channel::Request request = makeRequest(channel, 0, fuse_opcode::FUSE_INIT, body);
  runtime::Async<channel::Reply> exchanging = channel.process(std::move(request));
  channel::Reply reply = co_await std::move(exchanging);
  // Copies the whole structure out, so the answer can be read after the reply has been consumed.
  const auto answer = std::move(reply).consumeAs<fuse::fuse_init_out>([](const fuse::fuse_init_out& out) { return out; });
  // Pairs compare the major number first and the minor only when the majors are equal. If the
  // constants were 7 and 19, an answer of 7.18 would be refused, while 7.19 and 8.0 would pass.
  // The flags are applied only after this check.
  if (std::pair(answer.major, answer.minor) < std::pair(fuse::kKernelVersion, fuse::kKernelMinorVersion)) {
    throw VError::unsupportedBinaryInterface(answer.major, answer.minor);
  }
  applyInitFlags(answer.flags);
}

// A set bit lifts a restriction and a clear bit changes nothing, so an answer with flags 0 leaves
// the volume case-sensitive and all five switches below inhibited.
void Volume::applyInitFlags(std::uint32_t flags) {
  using Flags = fuse::FUSEInitFlags;
  if (flags & Flags::caseInsensitive) {
    supportedVolumeCapabilities.caseFormat = fskit::FSVolumeSupportedCapabilities::CaseFormat::insensitiveCasePreserving;
  }
  if (flags & Flags::volumeRename) isVolumeRenameInhibited = false;
  if (flags & Flags::exclusiveRename) isExclusiveRenameInhibited = false;
  if (flags & Flags::extendedAccess) isExtendedAccessInhibited = false;
  // Granted although the request does not ask for it: the server offers it.
  if (flags & Flags::payloadBuffers) isPayloadBufferInhibited = false;
  if (flags & Flags::replyBuffers) isReplyBufferInhibited = false;
}

// Takes the pointer by value, so that the channel lives in the coroutine's frame until close() has
// finished, whatever happens to the stored one.
runtime::Async<void> Volume::closeChannel(std::shared_ptr<channel::Channel> open) {
  std::exception_ptr failure;
  try {
    runtime::Async<void> closing = open->close();
    co_await std::move(closing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    fsModuleLog().error("Failed to close channel: %@", describeFailure(failure));
    co_return;
  }
  channel_.withLock([&](std::shared_ptr<channel::Channel>& stored) {
    // Clears the stored channel only if it is still the one just closed, so a different channel
    // stored during the wait is kept.
    if (stored == open) stored.reset();
  });
}

// ---- statistics --------------------------------------------------------------------

runtime::Async<void> Volume::updateVolumeStatistics() {
  // This local copy keeps the channel alive while the exchange is suspended.
  auto open = requireChannel();
  runtime::Async<channel::Reply> exchanging = open->process(channel::Request::statfs());
  channel::Reply reply = co_await std::move(exchanging);
  auto statistics =
      std::move(reply).consumeAs<fuse::fuse_statfs_out>([](const fuse::fuse_statfs_out& out) { return statisticsFrom(out.st); });
  // Swaps in a whole new object instead of editing the old one, so a reader still holding the
  // earlier statistics sees no change. A failed exchange throws before this point and leaves the
  // cache as it was.
  cachedVolumeStatistics.withLock([&](std::shared_ptr<const fskit::FSStatFSResult>& cached) { cached = statistics; });
}

namespace {

// Runs as a task whose outcome nobody awaits, so a failure ends in the log. The shared pointer
// keeps the volume alive until the refresh ends.
runtime::Async<void> refreshStatistics(std::shared_ptr<Volume> volume) {
  std::exception_ptr failure;
  try {
    runtime::Async<void> updating = volume->updateVolumeStatistics();
    co_await std::move(updating);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fsModuleLog().error("Failed to refresh volume statistics: %@", describeFailure(failure));
}

}  // namespace

std::shared_ptr<const fskit::FSStatFSResult> Volume::volumeStatistics() {
  // Read before the refresh starts, so the host always sees the previous
  // refresh's numbers, never the one it starts now.
  auto cached =
      cachedVolumeStatistics.withLock([](const std::shared_ptr<const fskit::FSStatFSResult>& held) { return held; });
  // Starts a refresh on each call, without checking whether an earlier one is still running. The
  // caller does not wait for it and gets the copy read above.
  runtime::spawn(refreshStatistics(shared_from_this()));
  return cached;
}

// ---- activation ------------------------------------------------------------------------

ItemRef Volume::activateRoot(const fskit::FSTaskOptions&) {
  // The root's node number is a fixed constant, so its item comes from the store without a request
  // to the server. The callback sets only the type and the two IDs, which are FSKit's reserved
  // values for the root and its parent; it fills in no sizes or times.
  auto result = itemStore.get(kRootNodeIdentifier, fskit::FSItemType::directory, [](ItemRef& item) {
    item->setDebugIdentity(Item::DebugIdentity::root());
    auto& attributes = item->cachedAttributes();
    attributes.setType(fskit::FSItemType::directory);
    attributes.setFileID(fskit::FSItemID::rootDirectory);
    attributes.setParentID(fskit::FSItemID::parentOfRoot);
  });
  return result.item;
}

}  // namespace quarn::fsmodule
