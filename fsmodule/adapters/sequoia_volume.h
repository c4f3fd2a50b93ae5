/*
 * Declares a volume class that sits between the host's callback interfaces and a coroutine-based
 * core. Forwarded calls go through three private `answer` overloads, chosen by what the operation
 * yields: one value, an item with its name, or nothing. Each overload gives `run` the operation
 * and a finisher, and the finisher turns the outcome into a single reply. Objects come from
 * `make`, which waits for a complete core before it constructs, so no call can meet an unfinished
 * one.
 */
#pragma once
// The volume object of the older interface generation (system versions
// below 27.0). It forwards every host call to its volume core as a task of
// its own, with no caller context bound (its FUSE requests carry user and
// group 0), and answers plain values; the host may set several of its
// properties, which land in the core's fields. See call_frame.h for the
// frame every call shares.

#include <memory>
#include <utility>

#include "fsmodule/adapters/volume_adapter.h"
#include "platform/fskit/volume_operations.h"
#include "platform/fskit/volume_types.h"

namespace quarn::fsmodule::adapters {

// The host reaches the object through FSVolume and the separate operation interfaces, while
// VolumeAdapter holds the core as `volume`. Inheriting an interface does not mean its operation is
// available: preallocation is implemented here, yet it is refused with ENOTSUP while the volume
// reports it inhibited.
class SequoiaVolume final : public fskit::FSVolume,
                            public VolumeAdapter,
                            public fskit::FSVolumeXattrOperations,
                            public fskit::FSVolumeRenameOperations,
                            public fskit::FSVolumeReadWriteOperations,
                            public fskit::FSVolumePreallocateOperations,
                            public fskit::FSVolumeOperations,
                            public fskit::FSVolumeOpenCloseOperations,
                            public fskit::FSVolumeItemDeactivation,
                            public fskit::FSVolumeAccessCheckOperations {
  // Tag for the constructor, which has to be public because std::make_shared calls it from outside
  // the class. Only code inside the class can name the tag, which leads callers to `make`.
  struct Private {};

public:
  // Makes the core from `resource` and initialises it; throws the host's
  // POSIX error (EINVAL, EIO) when either fails.
  static runtime::Async<std::shared_ptr<SequoiaVolume>> make(std::shared_ptr<fskit::FSResource> resource,
                                                             const BuildIdentity& build,
                                                             const time::Clock& clock = time::continuousClock());
  // Expects a finished core and takes its volume over; use `make` to get one.
  SequoiaVolume(Private, Core core);

  // ---- properties ----------------------------------------------------------
  const fskit::FSVolumeSupportedCapabilities& supportedVolumeCapabilities() const override;
  // Asks the core through a call where the other getters read a field or a constant. The caller
  // shares ownership of the result but cannot change it through this pointer.
  std::shared_ptr<const fskit::FSStatFSResult> volumeStatistics() override;
  std::int64_t maximumLinkCount() const override;
  std::int64_t maximumNameLength() const override;
  bool restrictsOwnershipChanges() const override;
  bool truncatesLongNames() const override;
  std::int64_t maximumFileSizeInBits() const override;
  // Not backed by a core field, hence no setter.
  fskit::FSItemDeactivationOptions itemDeactivationPolicy() const override;
  std::int64_t maximumXattrSizeInBits() const override;
  // Each setter stores into the core field its getter reads, nothing more.
  bool enableOpenUnlinkEmulation() const override;
  void setEnableOpenUnlinkEmulation(bool value) override;
  fskit::FSMountOptions requestedMountOptions() const override;
  void setRequestedMountOptions(fskit::FSMountOptions value) override;
  bool isAccessCheckInhibited() const override;
  void setAccessCheckInhibited(bool value) override;
  bool isOpenCloseInhibited() const override;
  void setOpenCloseInhibited(bool value) override;
  bool isPreallocateInhibited() const override;
  void setPreallocateInhibited(bool value) override;
  bool isVolumeRenameInhibited() const override;
  void setVolumeRenameInhibited(bool value) override;
  bool xattrOperationsInhibited() const override;
  void setXattrOperationsInhibited(bool value) override;

  // ---- volume-level calls (sequoia_volume.cpp) -------------------------------
  void activate(fskit::FSTaskOptions options, fskit::FSReplyHandler<fskit::FSItemRef> reply) override;
  // Ends the use of the channel: closing an open item with no modes kept fails with ENXIO after
  // this.
  void deactivate(fskit::FSDeactivateOptions options, fskit::FSReplyHandler<> reply) override;
  void mount(fskit::FSTaskOptions options, fskit::FSReplyHandler<> reply) override;
  // The host cannot be told of a failed unmount, as the handler takes no error.
  void unmount(fskit::FSCompletionHandler reply) override;
  void synchronize(fskit::FSSyncFlags flags, fskit::FSReplyHandler<> reply) override;
  void reclaimItem(fskit::FSItemRef item, fskit::FSReplyHandler<> reply) override;
  void deactivateItem(fskit::FSItemRef item, fskit::FSReplyHandler<> reply) override;
  // The reply's name is empty when the call fails, so the error has to be looked at first.
  void setVolumeName(fskit::FSFileName name, fskit::FSReplyHandler<std::optional<fskit::FSFileName>> reply) override;

  // ---- names and attributes (sequoia_items.cpp) ------------------------------
  void lookupItem(fskit::FSFileName name, fskit::FSItemRef directory,
                  fskit::FSReplyHandler<fskit::FSItemRef, std::optional<fskit::FSFileName>> reply) override;
  void createItem(fskit::FSFileName name, fskit::FSItemType type, fskit::FSItemRef directory,
                  std::shared_ptr<fskit::FSItemSetAttributesRequest> attributes,
                  fskit::FSReplyHandler<fskit::FSItemRef, std::optional<fskit::FSFileName>> reply) override;
  void createSymbolicLink(fskit::FSFileName name, fskit::FSItemRef directory,
                          std::shared_ptr<fskit::FSItemSetAttributesRequest> attributes, fskit::FSFileName contents,
                          fskit::FSReplyHandler<fskit::FSItemRef, std::optional<fskit::FSFileName>> reply) override;
  void createLink(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory,
                  fskit::FSReplyHandler<std::optional<fskit::FSFileName>> reply) override;
  void removeItem(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory,
                  fskit::FSReplyHandler<> reply) override;
  void renameItem(fskit::FSItemRef item, fskit::FSItemRef sourceDirectory, fskit::FSFileName sourceName,
                  fskit::FSFileName newName, fskit::FSItemRef destinationDirectory, fskit::FSItemRef overItem,
                  fskit::FSReplyHandler<std::optional<fskit::FSFileName>> reply) override;
  void getAttributes(fskit::FSItemGetAttributesRequest desired, fskit::FSItemRef item,
                     fskit::FSReplyHandler<std::optional<fskit::FSItemAttributes>> reply) override;
  // The answer is wider than the request: setting only the mode still brings back the size, file
  // ID and owner as well.
  void setAttributes(std::shared_ptr<fskit::FSItemSetAttributesRequest> request, fskit::FSItemRef item,
                     fskit::FSReplyHandler<std::optional<fskit::FSItemAttributes>> reply) override;
  void enumerateDirectory(fskit::FSItemRef directory, fskit::FSDirectoryCookie cookie,
                          fskit::FSDirectoryVerifier verifier,
                          std::optional<fskit::FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<fskit::FSDirectoryEntryPacker> packer,
                          fskit::FSReplyHandler<fskit::FSDirectoryVerifier> reply) override;
  // Asks the server for the link's text alone. Attributes cached before this call no longer count
  // as fresh, so the next getAttributes goes to the server.
  void readSymbolicLink(fskit::FSItemRef item, fskit::FSReplyHandler<std::optional<fskit::FSFileName>> reply) override;
  // A denial is a successful reply of false: the server's EACCES, EROFS and ETXTBSY end that way.
  // Other failures, such as EPERM, reply with false and an error, so false alone does not mean
  // that access was denied.
  void checkAccess(fskit::FSItemRef item, fskit::FSAccessMask access, fskit::FSReplyHandler<bool> reply) override;

  // ---- contents (sequoia_contents.cpp) -------------------------------------------
  void openItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::FSReplyHandler<> reply) override;
  // `keepingModes` names what stays open, not what is closed. An item open for reading and closed
  // with `read` kept sends nothing to the server; passing no modes gives up the handle.
  void closeItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes keepingModes, fskit::FSReplyHandler<> reply) override;
  // Replies with the number of bytes read, which is smaller than `length` at the end of the file:
  // 100 bytes asked for 40 bytes before the end give 40. Long reads are split into requests of at
  // most 1 MiB, and a length of 0 is answered without a request. An item that was never opened
  // gets a handle on the way.
  void read(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
            std::shared_ptr<fskit::FSMutableFileDataBuffer> buffer, fskit::FSReplyHandler<std::int64_t> reply) override;
  // Unlike a read, this needs an item opened for writing and otherwise fails with EBADF. The reply
  // is the count the server confirmed, which may be less than the size of `contents`; empty
  // contents answer 0 without a request.
  void write(fskit::FSData contents, fskit::FSItemRef item, std::int64_t offset,
             fskit::FSReplyHandler<std::int64_t> reply) override;
  // While preallocation is inhibited the reply is 0 with ENOTSUP, and the server is not asked.
  void preallocateSpace(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
                        fskit::FSPreallocateFlags flags, fskit::FSReplyHandler<std::int64_t> reply) override;
  void getXattr(fskit::FSFileName name, fskit::FSItemRef item,
                fskit::FSReplyHandler<std::optional<std::string>> reply) override;
  void setXattr(fskit::FSFileName name, std::optional<fskit::FSData> value, fskit::FSItemRef item,
                fskit::FSSetXattrPolicy policy, fskit::FSReplyHandler<> reply) override;
  void listXattrs(fskit::FSItemRef item,
                  fskit::FSReplyHandler<std::optional<std::vector<fskit::FSFileName>>> reply) override;

private:
  // Starts a call whose reply is one value; a failure replies with that
  // value's "nothing" (none, 0, false).
  template <class Value, class T, class... Lent>
  void answer(std::string_view function, runtime::Async<T> operation, fskit::FSReplyHandler<Value> reply,
              Lent... lent) const {
    // The absent context is what makes these calls run without a caller. `lent` is moved on to
    // `run` as it is; the finisher never sees it.
    run<T>(
        std::nullopt, function, std::move(operation),
        [reply = std::move(reply)](std::optional<T> value, std::exception_ptr failure) {
          // The failure must be tested first, because `value` is empty then and dereferencing it
          // would be undefined. Value{} gives a null item, an empty optional, 0 or false,
          // depending on the reply type.
          if (failure) return reply(Value{}, std::move(failure));
          // Without a failure `run` has to deliver a value. The conversion lets T and Value
          // differ: a plain FSFileName becomes the std::optional<FSFileName> the handler takes.
          // The null exception pointer means success.
          reply(Value(std::move(*value)), nullptr);
        },
        std::move(lent)...);
  }
  // Starts a call that replies with an item and its name.
  template <class... Lent>
  void answer(std::string_view function, runtime::Async<std::pair<fskit::FSItemRef, fskit::FSFileName>> operation,
              fskit::FSReplyHandler<fskit::FSItemRef, std::optional<fskit::FSFileName>> reply, Lent... lent) const {
    // A separate overload, since the handler takes two values before the error and the pair has to
    // be taken apart.
    run<std::pair<fskit::FSItemRef, fskit::FSFileName>>(
        std::nullopt, function, std::move(operation),
        [reply = std::move(reply)](std::optional<std::pair<fskit::FSItemRef, fskit::FSFileName>> found,
                                   std::exception_ptr failure) {
          // The item and the name are withheld together; the host never gets one without the other
          // on a failure.
          if (failure) return reply(nullptr, std::nullopt, std::move(failure));
          // Item and name are moved out of different members of the pair, so the order of the two
          // moves does not matter.
          reply(std::move(found->first), std::move(found->second), nullptr);
        },
        std::move(lent)...);
  }
  // Starts a call whose reply carries no value.
  template <class... Lent>
  void answer(std::string_view function, runtime::Async<void> operation, fskit::FSReplyHandler<> reply,
              Lent... lent) const {
    // With no value to unpack, the finisher passes the exception pointer on unchanged, and null
    // means success.
    run<void>(std::nullopt, function, std::move(operation),
              [reply = std::move(reply)](std::exception_ptr failure) { reply(std::move(failure)); },
              std::move(lent)...);
  }
};

}  // namespace quarn::fsmodule::adapters
