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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "catalogue/mount_methods.h"
#include "foundation/coding/uuid.h"
#include "foundation/protected.h"
#include "fsmodule/channel/channel.h"
#include "fsmodule/item/item_store.h"
#include "fsmodule/volume/build_identity.h"
#include "fsmodule/volume/compensation.h"
#include "fsmodule/volume/request_conventions.h"
#include "platform/fskit/data.h"
#include "platform/fskit/file_data_buffer.h"
#include "platform/fskit/directory_entry_packer.h"
#include "platform/fskit/item_attributes.h"
#include "platform/fskit/resource.h"
#include "platform/fskit/values.h"
#include "platform/fskit/volume_types.h"
#include "platform/runtime/async.h"
#include "platform/runtime/spawn.h"
#include "platform/time/clock.h"

namespace quarn::fsmodule {

// What refreshAttributes fetches for one input, and what it answers for it:
// an item (never null) gives its attributes; an optional item gives them
// when it holds one and nothing otherwise.
template <class Input>
struct AttributeRefreshInput;
template <>
struct AttributeRefreshInput<ItemRef> {
  using Result = fskit::FSItemAttributes;
  static ItemRef itemForAttributeFetch(const ItemRef& item) { return item; }
  static Result makeAttributes(std::optional<fskit::FSItemAttributes> fetched) { return std::move(*fetched); }
};
template <>
struct AttributeRefreshInput<std::optional<ItemRef>> {
  using Result = std::optional<fskit::FSItemAttributes>;
  static ItemRef itemForAttributeFetch(const std::optional<ItemRef>& item) { return item.value_or(nullptr); }
  static Result makeAttributes(std::optional<fskit::FSItemAttributes> fetched) { return fetched; }
};

namespace detail {
// What takes an operation's payload: a function of it, or of nothing.
template <class Payload>
struct Delivery {
  using type = std::function<void(Payload)>;
};
template <>
struct Delivery<void> {
  using type = std::function<void()>;
};
}  // namespace detail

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
  // Cleared by the INIT answer's flags (written only by initialize(); the
  // host may also set the volume-rename switch, from any thread).
  std::atomic<bool> isVolumeRenameInhibited{true};
  bool isExtendedAccessInhibited = true;
  bool isExclusiveRenameInhibited = true;
  bool isPayloadBufferInhibited = true;
  bool isReplyBufferInhibited = true;
  const std::shared_ptr<fskit::FSResource> resource;
  const UUID identifier;
  Item::Store itemStore;
  fskit::FSVolumeSupportedCapabilities supportedVolumeCapabilities;
  foundation::Protected<std::shared_ptr<const fskit::FSStatFSResult>> cachedVolumeStatistics;
  // The host of the older interfaces sets these from any thread.
  std::atomic<bool> enableOpenUnlinkEmulation{false};
  std::atomic<fskit::FSMountOptions> requestedMountOptions{fskit::FSMountOptions()};
  std::atomic<bool> isAccessCheckInhibited{false};
  std::atomic<bool> isOpenCloseInhibited{false};
  bool isDataCacheInhibited = false;
  std::atomic<bool> xattrOperationsInhibited{false};
  std::atomic<bool> isPreallocateInhibited{true};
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
  // The task that hands the device back, which deactivation does not wait
  // for (the process does, waitForDeviceDeactivations()); tests wait for it
  // before they let its peers go. Empty before.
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

  // The host's item as this volume's Item; Errno `failure` (EIO unless an
  // operation says otherwise) when it is none of ours.
  static ItemRef itemArgument(const fskit::FSItemRef& item, int failure = EIO);

  // ==== Attributes (volume_attributes.cpp) ==================================
  // The `wanted` attributes of `item`: from its cache while that is valid,
  // otherwise one GETATTR; concurrent queries of an expired item share one.
  template <class Result>
  runtime::Async<Result> attributes(fskit::FSItemAttribute wanted, fskit::FSItemRef item,
                                    ResultBuilder<fskit::FSItemAttributes, Result> builder) {
    runtime::Async<fskit::FSItemAttributes> reading = currentAttributes(wanted, std::move(item));
    fskit::FSItemAttributes attributes = co_await std::move(reading);
    co_return builder.build(std::move(attributes));
  }
  // Applies what a SETATTR can apply of `request` (marking it consumed) and
  // answers the builder's wanted attributes. The caller keeps `request`
  // alive until the call ends: it reads the consumed set afterwards.
  template <class Result>
  runtime::Async<Result> setAttributes(fskit::FSItemSetAttributesRequest& request, fskit::FSItemRef item,
                                       ResultBuilder<fskit::FSItemAttributes, Result> builder) {
    runtime::Async<fskit::FSItemAttributes> applying =
        setItemAttributes(request, std::move(item), builder.wantedAttributes());
    fskit::FSItemAttributes attributes = co_await std::move(applying);
    co_return builder.build(std::move(attributes));
  }
  // For operations that hold the item's write lock: one GETATTR, the cache
  // refreshed from it, the `wanted` attributes answered. ENXIO without a
  // channel; EIO when the server gives the node another type.
  runtime::Async<fskit::FSItemAttributes> fetchAttributes(fskit::FSItemAttribute wanted, ItemRef item);
  // For operations that hold the item's write lock: the `wanted` attributes
  // from the cache while it is valid, else fetchAttributes (which is skipped
  // when nothing is wanted).
  runtime::Async<fskit::FSItemAttributes> cachedOrFetchedAttributes(fskit::FSItemAttribute wanted, ItemRef item);
  // For operations that hold the write locks of every item named: one
  // GETATTR per distinct node, run side by side, each input answered in
  // order (see AttributeRefreshInput). The first failure fails the call.
  template <class... Inputs>
  runtime::Async<std::tuple<typename AttributeRefreshInput<Inputs>::Result...>> refreshAttributes(
      fskit::FSItemAttribute wanted, Inputs... inputs) {
    std::vector<ItemRef> items = refreshList(inputs...);
    runtime::Async<std::vector<std::optional<fskit::FSItemAttributes>>> fetching =
        refreshAttributeList(wanted, std::move(items));
    std::vector<std::optional<fskit::FSItemAttributes>> fetched = co_await std::move(fetching);
    co_return refreshResults<Inputs...>(std::move(fetched), std::index_sequence_for<Inputs...>{});
  }
  // The list form: null entries fetch nothing and answer nothing.
  runtime::Async<std::vector<std::optional<fskit::FSItemAttributes>>> refreshAttributeList(
      fskit::FSItemAttribute wanted, std::vector<ItemRef> items);
  // For operations that hold the item's write lock: one SETATTR of what the
  // request holds and has not consumed (none when nothing), then the
  // `requested` attributes. Raises the attribute generation before sending.
  runtime::Async<fskit::FSItemAttributes> applyAttributes(fskit::FSItemSetAttributesRequest& request, ItemRef item,
                                                          fskit::FSItemAttribute requested);

  // ==== Access check (volume_access.cpp) ====================================
  // Whether the caller may do `requested` to `item`, asked of the server
  // with one ACCESS. A denial (EACCES, EROFS, ETXTBSY) is an answer, not a
  // failure; ENOSYS gives ENOTSUP, a failure that is no errno EIO.
  template <class Result>
  runtime::Async<Result> checkAccess(fskit::FSItemRef item, fskit::FSAccessMask requested,
                                     ResultBuilder<bool, Result> builder) {
    runtime::Async<bool> asking = accessGranted(std::move(item), requested);
    const bool granted = co_await std::move(asking);
    co_return builder.build(granted);
  }
  // The ACCESS mask for `requested`: the classic read/write/execute bits,
  // and with `extended` the host's own bits moved eight places up.
  static std::uint32_t fuseAccessMask(fskit::FSAccessMask requested, bool extended);

  // ==== Lookup, symbolic links, reclaim (volume_lookup.cpp) =================
  struct LookupPayload {
    ItemRef found;
    fskit::FSFileName itemName;
    fskit::FSItemAttributes itemAttributes;
  };
  // The item `name` names in `directory`, one more lookup of it counted.
  // The lookup is the host's once the builder has made its result; when
  // anything fails before, it is given back to the server.
  template <class Result>
  runtime::Async<Result> lookupItem(fskit::FSFileName name, fskit::FSItemRef directory,
                                    ResultBuilder<LookupPayload, Result> builder) {
    Compensation compensation;
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      runtime::Async<FoundEntry> finding = findEntry(name, std::move(directory), builder.wantedAttributes(), compensation);
      FoundEntry found = co_await std::move(finding);
      result.emplace(builder.build(std::move(found.payload)));
      compensation.cancel(found.token);
    } catch (...) {
      failure = std::current_exception();
    }
    runtime::Async<void> undoing = compensation.run(*this);
    co_await std::move(undoing);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
  struct SymbolicLinkPayload {
    fskit::FSFileName contents;
    fskit::FSItemAttributes symlinkAttributes;
  };
  // The link's text as the server gives it (one READLINK), and its wanted
  // attributes fetched afresh (none fetched when none are wanted).
  template <class Result>
  runtime::Async<Result> readSymbolicLink(fskit::FSItemRef item, ResultBuilder<SymbolicLinkPayload, Result> builder) {
    runtime::Async<SymbolicLinkPayload> reading = symbolicLinkContents(std::move(item), builder.wantedAttributes());
    SymbolicLinkPayload payload = co_await std::move(reading);
    co_return builder.build(std::move(payload));
  }
  // The host no longer refers to `item`: every lookup the store holds for
  // it goes back to the server in one FORGET. A repeated or stale reclaim
  // only logs.
  runtime::Async<void> reclaimItem(fskit::FSItemRef item);

  // ==== Open, close, item deactivation (volume_open_close.cpp) ==============
  enum class DeactivationReason { deactivate, reclaim };
  struct OpenedFileHandle {
    std::shared_ptr<const Item::FileHandle> handle;
    Item::CacheDirectives directives;
  };
  // One OPEN; the caller installs the handle. ENXIO without a channel.
  runtime::Async<OpenedFileHandle> openFileHandle(NodeIdentifier node, fskit::FSItemType type,
                                                  fskit::FSVolumeOpenModes modes);
  // The open flags for `modes` on an item of `type`.
  static std::uint32_t openFlags(fskit::FSItemType type, fskit::FSVolumeOpenModes modes);
  // One RELEASEDIR per handle still holding a directory handle, side by
  // side; their failures are logged. ENXIO without a channel.
  runtime::Async<void> closeEnumerationHandles(std::vector<std::shared_ptr<Item::EnumerationHandle>> handles,
                                               NodeIdentifier directory);
  // The host opens `item` for `modes`: the item's one handle is reused when
  // it covers them, otherwise replaced by one opened for both.
  runtime::Async<void> open(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes);
  // The host's open of `item` ends: its handle is released unless a read
  // still holds it; a directory's enumeration handle is released.
  runtime::Async<void> close(fskit::FSItemRef item);
  // Releases a handle that a newer one replaced; a failure is only logged.
  runtime::Async<void> closeSupersededFileHandle(std::shared_ptr<const Item::FileHandle> handle, NodeIdentifier node);
  // Expires the item's attributes and releases all its handles; never fails.
  runtime::Async<void> deactivateItem(ItemRef item, DeactivationReason reason);

  // ==== Read, write (volume_read_write.cpp) =================================
  struct ReadPayload {
    std::int64_t bytesRead = 0;
    fskit::FSItemAttributes itemAttributes;
  };
  struct WritePayload {
    std::int64_t bytesWritten = 0;
    fskit::FSItemAttributes itemAttributes;
  };
  // Up to `length` bytes from `offset` into the start of `buffer`, in READs
  // of at most ioSize; a short READ ends the call. Pieces of 64 KiB and more
  // are written by the server straight into `buffer` when it accepted reply
  // buffers. Opens a readable handle first when the item has none. EINVAL
  // before any request for a negative offset or length, a buffer shorter
  // than `length`, or a range past the largest offset. The caller keeps
  // `buffer` alive until the call ends.
  template <class Result>
  runtime::Async<Result> read(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
                              fskit::FSMutableFileDataBuffer& buffer, ResultBuilder<ReadPayload, Result> builder) {
    runtime::Async<ReadPayload> reading = readContents(std::move(item), offset, length, buffer, builder.wantedAttributes());
    ReadPayload payload = co_await std::move(reading);
    co_return builder.build(std::move(payload));
  }
  // `contents` at `offset` through the handle the host's open left on the
  // item (EBADF without one), in WRITEs of at most ioSize; a short WRITE
  // ends the call. Pieces of 64 KiB and more lie in shared memory, without a
  // copy when `contents` lie in the shareable pool, when the server accepted
  // payload buffers.
  template <class Result>
  runtime::Async<Result> write(fskit::FSData contents, fskit::FSItemRef item, std::int64_t offset,
                               ResultBuilder<WritePayload, Result> builder) {
    runtime::Async<WritePayload> writing =
        writeContents(std::move(contents), std::move(item), offset, builder.wantedAttributes());
    WritePayload payload = co_await std::move(writing);
    co_return builder.build(std::move(payload));
  }

  // ==== directories, creation, removal and rename, sync, extended attributes ====
  // Each public operation below is a template over the adapter's result type;
  // it hands the payload to the builder at the point its group's file says
  // (volume_directory.cpp, volume_create.cpp, volume_remove_rename.cpp,
  // volume_sync.cpp, volume_xattr.cpp) through a type-erased delivery, so the
  // bodies stay out of this header.

  // ---- directory enumeration ----------------------------------------------------
  // Lists `directory` from the position `startingAt` into `packer` until it
  // is full or the directory ends; the caller keeps `packer` alive until the
  // call ends. Payload: the directory's verifier. Fails
  // with ENOENT for an item that is not a directory and with FSError 4506
  // for a cookie or verifier that names no open enumeration.
  template <class Result>
  runtime::Async<Result> enumerateDirectory(fskit::FSItemRef directory, fskit::FSDirectoryCookie startingAt,
                                            fskit::FSDirectoryVerifier verifier, fskit::FSItemAttribute attributes,
                                            fskit::FSDirectoryEntryPacker& packer,
                                            ResultBuilder<fskit::FSDirectoryVerifier, Result> builder) {
    std::optional<Result> result;
    runtime::Async<void> running = enumerateDirectoryCore(
        std::move(directory), startingAt, verifier, attributes, packer, deliverInto(builder, result));
    co_await std::move(running);
    co_return delivered(result);
  }

  // ---- creating items and links -------------------------------------------------
  struct CreateItemPayload {
    fskit::FSItemRef newItem;
    fskit::FSFileName newItemName;
    fskit::FSItemAttributes newItemAttributes;
    fskit::FSItemAttributes directoryAttributes;
  };
  using CreateSymbolicLinkPayload = CreateItemPayload;
  struct CreateLinkPayload {
    fskit::FSFileName linkName;
    fskit::FSItemAttributes linkAttributes;
    fskit::FSItemAttributes directoryAttributes;
  };
  // A file (CREATE, or MKNOD once the server lacks CREATE), a directory
  // (MKDIR) or another node (MKNOD). `attributes` learns which of its
  // attributes were applied (consumedAttributes); the caller keeps it alive
  // until the call ends.
  template <class Result>
  runtime::Async<Result> createItem(fskit::FSFileName name, fskit::FSItemType type, fskit::FSItemRef directory,
                                    fskit::FSItemSetAttributesRequest& attributes,
                                    ResultBuilder<CreateItemPayload, Result> builder) {
    std::optional<Result> result;
    runtime::Async<void> running = createItemCore(
        std::move(name), type, std::move(directory), attributes, builder.wantedAttributes(),
        deliverInto(builder, result));
    co_await std::move(running);
    co_return delivered(result);
  }
  template <class Result>
  runtime::Async<Result> createSymbolicLink(fskit::FSFileName name, fskit::FSItemRef directory,
                                            fskit::FSItemSetAttributesRequest& attributes,
                                            fskit::FSFileName linkContents,
                                            ResultBuilder<CreateSymbolicLinkPayload, Result> builder) {
    std::optional<Result> result;
    runtime::Async<void> running = createSymbolicLinkCore(
        std::move(name), std::move(directory), attributes, std::move(linkContents), builder.wantedAttributes(),
        deliverInto(builder, result));
    co_await std::move(running);
    co_return delivered(result);
  }
  // A further name for `item` (ENOTSUP for a directory).
  template <class Result>
  runtime::Async<Result> createLink(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory,
                                    ResultBuilder<CreateLinkPayload, Result> builder) {
    std::optional<Result> result;
    runtime::Async<void> running = createLinkCore(
        std::move(item), std::move(name), std::move(directory), builder.wantedAttributes(),
        deliverInto(builder, result));
    co_await std::move(running);
    co_return delivered(result);
  }

  // ---- removing and renaming ----------------------------------------------------
  struct RemoveItemPayload {
    fskit::FSItemAttributes itemAttributes;
    fskit::FSItemAttributes directoryAttributes;
  };
  struct RenameItemPayload {
    fskit::FSFileName newName;
    fskit::FSItemAttributes renamedItemAttributes;
    fskit::FSItemAttributes sourceDirectoryAttributes;
    fskit::FSItemAttributes destinationDirectoryAttributes;
    std::optional<fskit::FSItemAttributes> overItemAttributes;
  };
  // UNLINK, or RMDIR for a directory. ENOENT for arguments that are no items.
  template <class Result>
  runtime::Async<Result> removeItem(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory,
                                    ResultBuilder<RemoveItemPayload, Result> builder) {
    std::optional<Result> result;
    runtime::Async<void> running = removeItemCore(
        std::move(item), std::move(name), std::move(directory), builder.wantedAttributes(),
        deliverInto(builder, result));
    co_await std::move(running);
    co_return delivered(result);
  }
  // RENAME of `item` from `sourceName` in `sourceDirectory` to
  // `destinationName` in `destinationDirectory`, replacing `overItem` (null
  // when the new name is free).
  template <class Result>
  runtime::Async<Result> renameItem(fskit::FSItemRef item, fskit::FSItemRef sourceDirectory,
                                    fskit::FSFileName sourceName, fskit::FSFileName destinationName,
                                    fskit::FSItemRef destinationDirectory, fskit::FSItemRef overItem,
                                    ResultBuilder<RenameItemPayload, Result> builder) {
    std::optional<Result> result;
    runtime::Async<void> running = renameItemCore(
        std::move(item), std::move(sourceDirectory), std::move(sourceName), std::move(destinationName),
        std::move(destinationDirectory), std::move(overItem), builder.wantedAttributes(),
        deliverInto(builder, result));
    co_await std::move(running);
    co_return delivered(result);
  }

  // ---- synchronizing ---------------------------------------------------------------
  // FSYNC of every open file and FSYNCDIR of every directory with an open
  // enumeration, all at once, then one STATFS. `flags` is not looked at.
  runtime::Async<void> synchronize(fskit::FSSyncFlags flags);

  // ---- extended attributes --------------------------------------------------------
  // The names of the item's extended attributes (LISTXATTR).
  template <class Result>
  runtime::Async<Result> xattrs(fskit::FSItemRef item, ResultBuilder<std::vector<fskit::FSFileName>, Result> builder) {
    std::optional<Result> result;
    runtime::Async<void> running = xattrsCore(std::move(item), deliverInto(builder, result));
    co_await std::move(running);
    co_return delivered(result);
  }
  // The value's bytes (GETXATTR).
  template <class Result>
  runtime::Async<Result> xattr(fskit::FSFileName name, fskit::FSItemRef item, ResultBuilder<std::string, Result> builder) {
    std::optional<Result> result;
    runtime::Async<void> running = xattrCore(std::move(name), std::move(item), deliverInto(builder, result));
    co_await std::move(running);
    co_return delivered(result);
  }
  // Sets (or, for the delete policy, removes) one attribute (SETXATTR).
  // `value` is ignored for the delete policy and required (EINVAL) otherwise.
  template <class Result>
  runtime::Async<Result> setXattr(fskit::FSFileName name, std::optional<std::string> value, fskit::FSItemRef item,
                                  fskit::FSSetXattrPolicy policy, ResultBuilder<void, Result> builder) {
    std::optional<Result> result;
    runtime::Async<void> running = setXattrCore(
        std::move(name), std::move(value), std::move(item), policy, deliverInto(builder, result));
    co_await std::move(running);
    co_return delivered(result);
  }

private:
  struct Private {};

public:
  Volume(Private, std::shared_ptr<fskit::FSResource> resource, UUID identifier, const BuildIdentity& build,
         const time::Clock& clock);

private:
  struct FoundEntry {
    LookupPayload payload;
    Compensation::Token token;
  };

  runtime::Async<fskit::FSItemAttributes> currentAttributes(fskit::FSItemAttribute wanted, fskit::FSItemRef item);
  runtime::Async<fskit::FSItemAttributes> setItemAttributes(fskit::FSItemSetAttributesRequest& request,
                                                            fskit::FSItemRef item, fskit::FSItemAttribute requested);
  template <class... Inputs>
  static std::vector<ItemRef> refreshList(const Inputs&... inputs) {
    return std::vector<ItemRef>{AttributeRefreshInput<Inputs>::itemForAttributeFetch(inputs)...};
  }
  template <class... Inputs, std::size_t... I>
  static std::tuple<typename AttributeRefreshInput<Inputs>::Result...> refreshResults(
      std::vector<std::optional<fskit::FSItemAttributes>> fetched, std::index_sequence<I...>) {
    return {AttributeRefreshInput<Inputs>::makeAttributes(std::move(fetched[I]))...};
  }
  runtime::Async<bool> accessGranted(fskit::FSItemRef item, fskit::FSAccessMask requested);
  runtime::Async<FoundEntry> findEntry(const fskit::FSFileName& name, fskit::FSItemRef directory,
                                       fskit::FSItemAttribute wanted, Compensation& compensation);
  runtime::Async<SymbolicLinkPayload> symbolicLinkContents(fskit::FSItemRef item, fskit::FSItemAttribute wanted);
  runtime::Async<ReadPayload> readContents(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
                                           fskit::FSMutableFileDataBuffer& buffer, fskit::FSItemAttribute wanted);
  runtime::Async<WritePayload> writeContents(fskit::FSData contents, fskit::FSItemRef item,
                                             std::int64_t offset, fskit::FSItemAttribute wanted);

  ItemRef activateRoot(const fskit::FSTaskOptions& options);
  runtime::Async<void> sendVolumeName(const fskit::FSFileName& name);
  runtime::Async<void> handshake(channel::Channel& channel);
  void applyInitFlags(std::uint32_t flags);
  runtime::Async<void> closeChannel(std::shared_ptr<channel::Channel> channel);

  // ---- cores of the operations above ----------------------------------------------
  // Hands the payload to the builder; runs where the operation builds its
  // result (inside or after its locks), and its errors are the operation's.
  template <class Payload>
  using Deliver = typename detail::Delivery<Payload>::type;

  template <class Payload, class Result>
  static Deliver<Payload> deliverInto(const ResultBuilder<Payload, Result>& builder, std::optional<Result>& result) {
    if constexpr (std::is_void_v<Payload>) {
      return [&builder, &result]() { result.emplace(builder.build()); };
    } else {
      return [&builder, &result](Payload payload) { result.emplace(builder.build(std::move(payload))); };
    }
  }
  // The delivered result; EIO when the core ended without delivering.
  template <class Result>
  static Result delivered(std::optional<Result>& result) {
    if (!result) throw system::Errno(EIO);
    return std::move(*result);
  }

  runtime::Async<void> enumerateDirectoryCore(fskit::FSItemRef directory, fskit::FSDirectoryCookie startingAt,
                                              fskit::FSDirectoryVerifier verifier, fskit::FSItemAttribute attributes,
                                              fskit::FSDirectoryEntryPacker& packer,
                                              Deliver<fskit::FSDirectoryVerifier> deliver);
  runtime::Async<void> createItemCore(fskit::FSFileName name, fskit::FSItemType type, fskit::FSItemRef directory,
                                      fskit::FSItemSetAttributesRequest& attributes,
                                      fskit::FSItemAttribute wanted, Deliver<CreateItemPayload> deliver);
  runtime::Async<void> createSymbolicLinkCore(fskit::FSFileName name, fskit::FSItemRef directory,
                                              fskit::FSItemSetAttributesRequest& attributes,
                                              fskit::FSFileName linkContents,
                                              fskit::FSItemAttribute wanted, Deliver<CreateSymbolicLinkPayload> deliver);
  runtime::Async<void> createLinkCore(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory,
                                      fskit::FSItemAttribute wanted, Deliver<CreateLinkPayload> deliver);
  runtime::Async<void> removeItemCore(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory,
                                      fskit::FSItemAttribute wanted, Deliver<RemoveItemPayload> deliver);
  runtime::Async<void> renameItemCore(fskit::FSItemRef item, fskit::FSItemRef sourceDirectory,
                                      fskit::FSFileName sourceName, fskit::FSFileName destinationName,
                                      fskit::FSItemRef destinationDirectory, fskit::FSItemRef overItem,
                                      fskit::FSItemAttribute wanted, Deliver<RenameItemPayload> deliver);
  runtime::Async<void> xattrsCore(fskit::FSItemRef item, Deliver<std::vector<fskit::FSFileName>> deliver);
  runtime::Async<void> xattrCore(fskit::FSFileName name, fskit::FSItemRef item, Deliver<std::string> deliver);
  runtime::Async<void> setXattrCore(fskit::FSFileName name, std::optional<std::string> value, fskit::FSItemRef item,
                                    fskit::FSSetXattrPolicy policy, Deliver<void> deliver);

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
