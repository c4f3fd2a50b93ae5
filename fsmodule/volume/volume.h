#pragma once
// The FUSE-backed core of one mounted volume. An adapter makes it from the
// resource the host asked to load, awaits initialize() (which finds the
// volume's FUSE server through the daemon, opens the channel to it and
// performs the INIT handshake) and from then on forwards every host call
// and property to it. Its life: made, initialised, active (the root item
// handed out), deactivated; nothing goes back.
//
// Operations fail with system::Errno where the conventions say so
// (request_conventions.h) and otherwise pass the channel's own errors on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "catalogue/mount_methods.h"
#include "foundation/coding/uuid.h"
#include "foundation/protected.h"
#include "fsmodule/channel/channel.h"
#include "fsmodule/item/item_store.h"
#include "fsmodule/volume/build_identity.h"
#include "fsmodule/volume/request_conventions.h"
#include "platform/fskit/resource.h"
#include "platform/fskit/values.h"
#include "platform/fskit/volume_types.h"
#include "platform/runtime/async.h"
#include "platform/runtime/spawn.h"
#include "platform/time/clock.h"

namespace quarn::fsmodule {

class Volume : public std::enable_shared_from_this<Volume> {
public:
  // The volume name when the daemon sent none, and the statistics' type name.
  static constexpr std::string_view kDefaultVolumeName = "Quarn Volume";
  static constexpr std::string_view kFileSystemTypeName = "quarn";
  // How long the daemon and the server's DESTROY answer may take.
  static constexpr std::chrono::seconds kDaemonDeadline{10};

  // Why initialize() failed (it reports EIO to its caller).
  class VError : public std::exception {
  public:
    enum class Kind { unsupportedBinaryInterface, discoverFailed };
    static VError unsupportedBinaryInterface(std::uint32_t major, std::uint32_t minor) {
      return VError(Kind::unsupportedBinaryInterface, major, minor);
    }
    static VError discoverFailed() { return VError(Kind::discoverFailed, 0, 0); }
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    VError(Kind kind, std::uint32_t major, std::uint32_t minor);
    Kind kind_;
    std::string text_;
  };

  using Registration = std::pair<fskit::FSVolumeIdentifier, fskit::FSFileName>;

  // Derives the volume UUID from `resource` (EINVAL when it yields none).
  // `clock` is the continuous clock of the deadlines and attribute expiries.
  static std::shared_ptr<Volume> make(std::shared_ptr<fskit::FSResource> resource, const BuildIdentity& build,
                                      const time::Clock& clock = time::continuousClock());
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // ---- properties reported to the host -------------------------------------
  std::int64_t maximumLinkCount = 256;
  std::int64_t maximumNameLength = 256;
  bool restrictsOwnershipChanges = false;
  bool truncatesLongNames = false;
  std::int64_t maximumXattrSizeInBits = 25;
  std::int64_t maximumFileSizeInBits = 65;
  // Set once the server has shown that it lacks CREATE.
  std::atomic<bool> isCreateInhibited{false};
  // Cleared by the INIT answer's flags (written only by initialize()).
  bool isVolumeRenameInhibited = true;
  bool isExtendedAccessInhibited = true;
  bool isExclusiveRenameInhibited = true;
  bool isPayloadBufferInhibited = true;
  bool isReplyBufferInhibited = true;
  const std::shared_ptr<fskit::FSResource> resource;
  const UUID identifier;
  Item::Store itemStore;
  fskit::FSVolumeSupportedCapabilities supportedVolumeCapabilities;
  foundation::Protected<std::shared_ptr<const fskit::FSStatFSResult>> cachedVolumeStatistics;
  bool enableOpenUnlinkEmulation = false;
  fskit::FSMountOptions requestedMountOptions;
  bool isAccessCheckInhibited = false;
  bool isOpenCloseInhibited = false;
  bool isDataCacheInhibited = false;
  std::atomic<bool> xattrOperationsInhibited{false};
  bool isPreallocateInhibited = true;
  bool isSeekRegionInhibited = true;
  std::int64_t ioSize = 1 << 20;

  // The open channel, or null (never initialised, or deactivated).
  std::shared_ptr<channel::Channel> channel() const;
  const BuildIdentity& build() const { return build_; }
  const time::Clock& clock() const { return clock_; }

  // ---- life ---------------------------------------------------------------
  runtime::Async<Registration> initialize();
  // One STATFS exchange that replaces the cached statistics. ENXIO without a
  // channel; otherwise the channel's failure.
  runtime::Async<void> updateVolumeStatistics();
  // The cached statistics, at once; starts one refresh beside it.
  std::shared_ptr<const fskit::FSStatFSResult> volumeStatistics();
  // The root item, one more lookup of it counted.
  template <class Result>
  runtime::Async<Result> activate(const fskit::FSTaskOptions& options, ResultBuilder<fskit::FSItemRef, Result> builder) {
    ItemRef root = activateRoot(options);
    co_return builder.build(fskit::FSItemRef(std::move(root)));
  }
  // DESTROY, then the channel closed, then the virtual device handed back
  // to the daemon for a block-device volume. Never fails: every failure is
  // logged.
  runtime::Async<void> deactivate(fskit::FSDeactivateOptions options);
  // The task that hands the device back, which nothing in the module waits
  // for; tests wait for it before they let its peers go. Empty before.
  runtime::TaskHandle<void> deviceDeactivation() const;
  template <class Result>
  runtime::Async<Result> setVolumeName(fskit::FSFileName name, ResultBuilder<fskit::FSFileName, Result> builder) {
    runtime::Async<void> renaming = sendVolumeName(name);
    co_await std::move(renaming);
    co_return builder.build(std::move(name));
  }

  // ---- requests -------------------------------------------------------------
  // The open channel; ENXIO without one.
  std::shared_ptr<channel::Channel> requireChannel() const;
  // A request for `nodeID` from the calling operation's caller (pid 0),
  // built from `channel`'s pool.
  channel::Request makeRequest(channel::Channel& channel, std::uint64_t nodeID, fuse::fuse_opcode opcode,
                               const channel::RequestBody& body, channel::RawDataRef reply = nullptr) const;
  // One FORGET of `lookups` for the node (nothing for nodes 0 and 1).
  runtime::Async<void> forget(NodeIdentifier node, std::int64_t lookups);
  // One RELEASE of `handle`; its failure is logged, not reported. ENXIO
  // without a channel.
  runtime::Async<void> closeFileHandle(std::shared_ptr<const Item::FileHandle> handle, NodeIdentifier node);

private:
  struct Private {};

public:
  Volume(Private, std::shared_ptr<fskit::FSResource> resource, UUID identifier, const BuildIdentity& build,
         const time::Clock& clock);

private:
  ItemRef activateRoot(const fskit::FSTaskOptions& options);
  runtime::Async<void> sendVolumeName(const fskit::FSFileName& name);
  runtime::Async<void> handshake(channel::Channel& channel);
  void applyInitFlags(std::uint32_t flags);
  runtime::Async<void> closeChannel(std::shared_ptr<channel::Channel> channel);

  const BuildIdentity build_;
  const time::Clock& clock_;
  foundation::Protected<std::shared_ptr<channel::Channel>> channel_{nullptr};
  mutable foundation::Protected<std::optional<runtime::TaskHandle<void>>> deviceDeactivation_{std::nullopt};
};

// The statistics a new volume reports before any STATFS.
std::shared_ptr<const fskit::FSStatFSResult> placeholderStatistics();
// The statistics of a STATFS answer.
std::shared_ptr<const fskit::FSStatFSResult> statisticsFrom(const fuse::fuse_kstatfs& st);

}  // namespace quarn::fsmodule
