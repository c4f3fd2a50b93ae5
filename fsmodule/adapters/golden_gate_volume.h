/*
 * Declares one volume class that answers a whole family of host interfaces over a single core. A
 * call goes from an override to an operation on the core, then through one of the two private
 * answer overloads into run, and comes back to the host through the reply handler. The overload is
 * chosen by the operation's type: a shared result object or no value. Properties are plain
 * synchronous reads. Objects are obtained by awaiting make, since the core is built asynchronously
 * and a constructor cannot wait for it.
 */
#pragma once
// The volume object of the newer interface generation (system version 27.0
// and later). It forwards every host call to its volume core as a task of
// its own, binding the caller's context where the call carries one, so
// that the FUSE requests carry the caller's user and group; replies are the
// host's result objects. See call_frame.h for the frame every call shares.

#include <memory>

#include "fsmodule/adapters/volume_adapter.h"
#include "platform/fskit/volume_handlers.h"
#include "platform/fskit/volume_types.h"

namespace quarn::fsmodule::adapters {

// Bases are constructed in the order listed and destroyed in reverse, so VolumeAdapter, which
// receives the core, goes away before FSVolume does. The handler bases are inherited
// unconditionally. Whether a feature is in use on a given volume is told by the inhibited
// properties, so a base in this list does not show that its calls are served.
class GoldenGateVolume final : public fskit::FSVolume,
                               public VolumeAdapter,
                               public fskit::FSVolumeXattrHandler,
                               public fskit::FSVolumeRenameHandler,
                               public fskit::FSVolumeReadWriteHandler,
                               public fskit::FSVolumePreallocateHandler,
                               public fskit::FSVolumeSeekRegionHandler,
                               public fskit::FSVolumeItemDeactivationHandler,
                               public fskit::FSVolumeDataCacheHandler,
                               public fskit::FSVolumeAccessCheckHandler,
                               public fskit::FSVolumeHandler {
  // A key for the constructor. std::make_shared needs a public constructor, but code outside the
  // class cannot name this type, which steers creation to make.
  struct Private {};

public:
  // The coherency every open and upgrade is granted.
  static constexpr std::int64_t kGrantedCoherency = 2;

  // Makes the core from `resource` and initialises it; throws the host's
  // POSIX error (EINVAL, EIO) when either fails.
  static runtime::Async<std::shared_ptr<GoldenGateVolume>> make(
      std::shared_ptr<fskit::FSResource> resource, const BuildIdentity& build,
      const time::Clock& clock = time::continuousClock());
  // Takes the core by value and consumes it. It expects one that makeCore has completed, as
  // nothing is initialised or checked here.
  GoldenGateVolume(Private, Core core);

  // ---- properties ----------------------------------------------------------
  const fskit::FSVolumeSupportedCapabilities& supportedVolumeCapabilities() const override;
  // The only property that is not const. It answers a shared pointer to const data, so the host
  // can hold a result for as long as it likes but cannot change it through that pointer.
  std::shared_ptr<const fskit::FSStatFSResult> volumeStatistics() override;
  std::int64_t maximumLinkCount() const override;
  std::int64_t maximumNameLength() const override;
  bool restrictsOwnershipChanges() const override;
  bool truncatesLongNames() const override;
  std::int64_t maximumFileSizeInBits() const override;
  bool enableOpenUnlinkEmulation() const override;
  fskit::FSMountOptions requestedMountOptions() const override;
  fskit::FSItemDeactivationOptions itemDeactivationPolicy() const override;
  bool isAccessCheckInhibited() const override;
  // May answer true although the class inherits the preallocation handler. The override has to
  // exist either way, because the base is part of the type and the answer belongs to the volume.
  bool isPreallocateInhibited() const override;
  bool isVolumeRenameInhibited() const override;
  bool isDataCacheInhibited() const override;
  bool isSeekRegionInhibited() const override;
  std::int64_t maximumXattrSizeInBits() const override;
  bool xattrOperationsInhibited() const override;

  // ---- volume-level calls (golden_gate_volume.cpp) ------------------------------
  void activateVolume(fskit::FSTaskOptions options, fskit::FSResultHandler<fskit::FSActivateResult> reply) override;
  void deactivateVolume(fskit::FSDeactivateOptions options, fskit::FSReplyHandler<> reply) override;
  void mount(fskit::FSTaskOptions options, fskit::FSReplyHandler<> reply) override;
  void unmount(fskit::FSCompletionHandler reply) override;
  void synchronize(fskit::FSSyncFlags flags, fskit::FSReplyHandler<> reply) override;
  // Carries no context, in contrast to deactivateItem below, so its operation is started without a
  // caller's identity.
  void reclaimItem(fskit::FSItemRef item, fskit::FSReplyHandler<> reply) override;
  void deactivateItem(fskit::FSItemRef item, fskit::FSContext context,
                      fskit::FSResultHandler<fskit::FSDeactivateItemResult> reply) override;
  void setVolumeName(fskit::FSFileName name, fskit::FSContext context,
                     fskit::FSResultHandler<fskit::FSVolumeRenameResult> reply) override;

  // ---- names and attributes (golden_gate_items.cpp) ---------------------------
  void lookupItem(fskit::FSFileName name, fskit::FSItemRef directory, fskit::FSContext context,
                  fskit::FSResultHandler<fskit::FSLookupItemResult> reply) override;
  // The attributes arrive as a shared pointer. An operation that works on the object by reference
  // needs a copy of that pointer held until it ends, which is what the lent arguments of answer
  // are for.
  void createItem(fskit::FSFileName name, fskit::FSItemType type, fskit::FSItemRef directory,
                  std::shared_ptr<fskit::FSItemSetAttributesRequest> attributes, fskit::FSContext context,
                  fskit::FSResultHandler<fskit::FSCreateItemResult> reply) override;
  void createSymbolicLink(fskit::FSFileName name, fskit::FSItemRef directory,
                          std::shared_ptr<fskit::FSItemSetAttributesRequest> attributes, fskit::FSFileName contents,
                          fskit::FSContext context, fskit::FSResultHandler<fskit::FSCreateSymlinkResult> reply) override;
  void createLink(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory, fskit::FSContext context,
                  fskit::FSResultHandler<fskit::FSCreateLinkResult> reply) override;
  void removeItem(fskit::FSItemRef item, fskit::FSFileName name, fskit::FSItemRef directory, fskit::FSContext context,
                  fskit::FSResultHandler<fskit::FSRemoveItemResult> reply) override;
  // The new name comes before the directory it belongs to, and both the names and the items have
  // the same type as their neighbours. Swapped arguments would still compile, so keep the order:
  // item, source directory, source name, new name, destination directory, item to be replaced.
  void renameItem(fskit::FSItemRef item, fskit::FSItemRef sourceDirectory, fskit::FSFileName sourceName,
                  fskit::FSFileName newName, fskit::FSItemRef destinationDirectory, fskit::FSItemRef overItem,
                  fskit::FSContext context, fskit::FSResultHandler<fskit::FSRenameItemResult> reply) override;
  void getAttributes(fskit::FSItemGetAttributesRequest desired, fskit::FSItemRef item, fskit::FSContext context,
                     fskit::FSResultHandler<fskit::FSGetAttributesResult> reply) override;
  void setAttributes(std::shared_ptr<fskit::FSItemSetAttributesRequest> request, fskit::FSItemRef item,
                     fskit::FSContext context, fskit::FSResultHandler<fskit::FSSetAttributesResult> reply) override;
  // An absent attributes request is distinct from a present one, so test the optional before
  // reading it. The entries leave through the packer and not through the reply object, so the
  // packer has to live until the enumeration is over.
  void enumerateDirectory(fskit::FSItemRef directory, fskit::FSDirectoryCookie cookie,
                          fskit::FSDirectoryVerifier verifier,
                          std::optional<fskit::FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<fskit::FSDirectoryEntryPacker> packer, fskit::FSContext context,
                          fskit::FSResultHandler<fskit::FSEnumerateDirectoryResult> reply) override;
  void readSymbolicLink(fskit::FSItemRef item, fskit::FSContext context,
                        fskit::FSResultHandler<fskit::FSReadSymlinkResult> reply) override;
  void checkAccess(fskit::FSItemRef item, fskit::FSAccessMask access, fskit::FSContext context,
                   fskit::FSResultHandler<fskit::FSCheckAccessResult> reply) override;

  // ---- contents (golden_gate_contents.cpp) -----------------------------------
  void openItem(fskit::FSItemRef item, fskit::FSVolumeOpenModes modes, fskit::FSDataCacheMode cacheMode,
                fskit::FSContext context, fskit::FSResultHandler<fskit::FSOpenItemResult> reply) override;
  // The handler takes no argument, so a failed close cannot be reported to the host. There is also
  // no set of modes to keep, unlike in the older generation's close.
  void closeItem(fskit::FSItemRef item, fskit::FSContext context, fskit::FSCompletionHandler reply) override;
  void upgradeItem(fskit::FSItemRef item, fskit::FSDataCacheMode cacheMode, fskit::FSContext context,
                   fskit::FSResultHandler<fskit::FSUpgradeItemResult> reply) override;
  // Neither this call nor write carries a context, so there is no caller to bind for them. The
  // bytes go into the shared buffer, which must stay alive until the reply has been given.
  void read(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
            std::shared_ptr<fskit::FSMutableFileDataBuffer> buffer,
            fskit::FSResultHandler<fskit::FSReadFileResult> reply) override;
  void write(fskit::FSData contents, fskit::FSItemRef item, std::int64_t offset,
             fskit::FSResultHandler<fskit::FSWriteFileResult> reply) override;
  void seek(fskit::FSItemRef item, std::int64_t offset, fskit::FSSeekRegion region, fskit::FSContext context,
            fskit::FSResultHandler<fskit::FSSeekRegionResult> reply) override;
  void preallocateSpace(fskit::FSItemRef item, std::int64_t offset, std::int64_t length,
                        fskit::FSPreallocateFlags flags, fskit::FSContext context,
                        fskit::FSResultHandler<fskit::FSPreallocateResult> reply) override;
  void getXattr(fskit::FSFileName name, fskit::FSItemRef item, fskit::FSContext context,
                fskit::FSResultHandler<fskit::FSGetXattrResult> reply) override;
  // The value is optional and separate from the policy. An absent value is not the same as an
  // empty one, and the difference must survive on the way to the core.
  void setXattr(fskit::FSFileName name, std::optional<fskit::FSData> value, fskit::FSItemRef item,
                fskit::FSSetXattrPolicy policy, fskit::FSContext context,
                fskit::FSResultHandler<fskit::FSSetXattrResult> reply) override;
  void listXattrs(fskit::FSItemRef item, fskit::FSContext context,
                  fskit::FSResultHandler<fskit::FSListXattrsResult> reply) override;

private:
  // Starts a call whose reply is one result object (null on failure).
  template <class R, class... Lent>
  void answer(std::optional<fskit::FSContext> context, std::string_view function,
              runtime::Async<std::shared_ptr<R>> operation, fskit::FSResultHandler<R> reply, Lent... lent) const {
    // Lent values are passed on to run beside the operation. They own what the operation merely
    // refers to, such as a buffer given as a reference, and would otherwise be destroyed when the
    // calling method returns, while the operation may still be suspended.
    run<std::shared_ptr<R>>(
        context, function, std::move(operation),
        [reply = std::move(reply)](std::optional<std::shared_ptr<R>> result, std::exception_ptr failure) {
          // Turns the optional into the nullable pointer the host expects. A finished call with
          // object X gives the pair X and a null failure; one that threw EIO gives a null pointer
          // and that exception. The pointer is moved out because the result is not used again.
          reply(result ? std::move(*result) : nullptr, std::move(failure));
        },
        std::move(lent)...);
  }
  // Starts a call whose reply carries no value.
  void answer(std::optional<fskit::FSContext> context, std::string_view function, runtime::Async<void> operation,
              fskit::FSReplyHandler<> reply) const {
    // Success is a null exception pointer. This overload accepts no lent values, so an operation
    // given to it must own its data or refer only to things that outlive it.
    run<void>(context, function, std::move(operation),
              [reply = std::move(reply)](std::exception_ptr failure) { reply(std::move(failure)); });
  }
};

}  // namespace quarn::fsmodule::adapters
