/*
 * Builds a volume object around a core that is made asynchronously, and serves the host's
 * volume-level calls from it. Getters and setters reach straight into the core, so a property the
 * host writes is what the core's next reader sees. Calls with real work pass a core operation and
 * the host's reply handler to one of the `answer` overloads, which replies with the value or the
 * error. Mount and unmount hand an empty operation to `startCall` instead. The reply handler is
 * always moved into the finisher, so the method must not touch it afterwards.
 */
#include "fsmodule/adapters/sequoia_volume.h"

#include <variant>

#include "fsmodule/adapters/result_builders.h"

namespace quarn::fsmodule::adapters {

using namespace fskit;

// `resource` is owned by the coroutine, but `build` and `clock` are only references: the caller
// keeps both alive until the returned task has finished.
runtime::Async<std::shared_ptr<SequoiaVolume>> SequoiaVolume::make(std::shared_ptr<FSResource> resource,
                                                                   const BuildIdentity& build,
                                                                   const time::Clock& clock) {
  runtime::Async<Core> making = makeCore(std::move(resource), build, clock);
  // A failure in makeCore leaves through this co_await, so no half-built volume object ever
  // exists.
  Core core = co_await std::move(making);
  co_return std::make_shared<SequoiaVolume>(Private{}, std::move(core));
}

// FSVolume is initialised first and reads only the registration pair; moving the core's volume
// into VolumeAdapter afterwards does not disturb it.
SequoiaVolume::SequoiaVolume(Private, Core core)
    : FSVolume(core.registration.first, core.registration.second), VolumeAdapter(std::move(core.volume)) {}

// ---- properties: the core's fields, read and written as they are now ------------

const FSVolumeSupportedCapabilities& SequoiaVolume::supportedVolumeCapabilities() const {
  // The reference points into the core, so it must not be kept longer than the core lives.
  return volume->supportedVolumeCapabilities;
}
std::shared_ptr<const FSStatFSResult> SequoiaVolume::volumeStatistics() { return volume->volumeStatistics(); }
std::int64_t SequoiaVolume::maximumLinkCount() const { return volume->maximumLinkCount; }
std::int64_t SequoiaVolume::maximumNameLength() const { return volume->maximumNameLength; }
bool SequoiaVolume::restrictsOwnershipChanges() const { return volume->restrictsOwnershipChanges; }
bool SequoiaVolume::truncatesLongNames() const { return volume->truncatesLongNames; }
std::int64_t SequoiaVolume::maximumFileSizeInBits() const { return volume->maximumFileSizeInBits; }
// A fixed constant instead of a core field: the answer is the same for each volume and cannot be
// set.
FSItemDeactivationOptions SequoiaVolume::itemDeactivationPolicy() const { return kItemDeactivationPolicy; }
std::int64_t SequoiaVolume::maximumXattrSizeInBits() const { return volume->maximumXattrSizeInBits; }
bool SequoiaVolume::enableOpenUnlinkEmulation() const { return volume->enableOpenUnlinkEmulation; }
void SequoiaVolume::setEnableOpenUnlinkEmulation(bool value) { volume->enableOpenUnlinkEmulation = value; }
FSMountOptions SequoiaVolume::requestedMountOptions() const { return volume->requestedMountOptions; }
void SequoiaVolume::setRequestedMountOptions(FSMountOptions value) { volume->requestedMountOptions = value; }
bool SequoiaVolume::isAccessCheckInhibited() const { return volume->isAccessCheckInhibited; }
void SequoiaVolume::setAccessCheckInhibited(bool value) { volume->isAccessCheckInhibited = value; }
bool SequoiaVolume::isOpenCloseInhibited() const { return volume->isOpenCloseInhibited; }
void SequoiaVolume::setOpenCloseInhibited(bool value) { volume->isOpenCloseInhibited = value; }
bool SequoiaVolume::isPreallocateInhibited() const { return volume->isPreallocateInhibited; }
void SequoiaVolume::setPreallocateInhibited(bool value) { volume->isPreallocateInhibited = value; }
bool SequoiaVolume::isVolumeRenameInhibited() const { return volume->isVolumeRenameInhibited; }
void SequoiaVolume::setVolumeRenameInhibited(bool value) { volume->isVolumeRenameInhibited = value; }
bool SequoiaVolume::xattrOperationsInhibited() const { return volume->xattrOperationsInhibited; }
void SequoiaVolume::setXattrOperationsInhibited(bool value) { volume->xattrOperationsInhibited = value; }

// ---- volume-level calls ------------------------------------------------------------

void SequoiaVolume::activate(FSTaskOptions options, FSReplyHandler<FSItemRef> reply) {
  // The older host takes the bare root item, so the builder returns it unwrapped.
  auto builder = plainResult<FSItemRef, FSItemRef>([](FSItemRef root) { return root; });
  // Naming the reply type selects the one-value overload; a failed activation therefore replies
  // with a null item and the error.
  answer<FSItemRef>("activate(options:)", volume->activate(options, std::move(builder)), std::move(reply));
}

void SequoiaVolume::deactivate(FSDeactivateOptions options, FSReplyHandler<> reply) {
  answer("deactivate(options:)", volume->deactivate(options), std::move(reply));
}

// Mount and unmount have no work, so they answer without the call frame.
void SequoiaVolume::mount(FSTaskOptions, FSReplyHandler<> reply) {
  startCall(std::nullopt, "mount(options:)", nothingToDo(),
            [reply = std::move(reply)](std::exception_ptr failure) { reply(std::move(failure)); });
}

void SequoiaVolume::unmount(FSCompletionHandler reply) {
  // The completion handler has no error parameter, so a failure is dropped here and the host just
  // learns that the call has ended.
  startCall(std::nullopt, "unmount()", nothingToDo(), [reply = std::move(reply)](std::exception_ptr) { reply(); });
}

void SequoiaVolume::synchronize(FSSyncFlags flags, FSReplyHandler<> reply) {
  answer("synchronize(flags:)", volume->synchronize(flags), std::move(reply));
}

void SequoiaVolume::reclaimItem(FSItemRef item, FSReplyHandler<> reply) {
  answer("reclaimItem(_:)", volume->reclaimItem(std::move(item)), std::move(reply));
}

void SequoiaVolume::deactivateItem(FSItemRef item, FSReplyHandler<> reply) {
  answer("deactivateItem(_:)", deactivateHostItem(*volume, std::move(item)), std::move(reply));
}

void SequoiaVolume::setVolumeName(FSFileName name, FSReplyHandler<std::optional<FSFileName>> reply) {
  auto builder = plainResult<FSFileName, FSFileName>([](FSFileName newName) { return newName; });
  // The builder yields a plain name while the reply wants an optional. `answer` converts the name
  // on success and replies with an empty optional on failure.
  answer<std::optional<FSFileName>>("setVolumeName(_:)", volume->setVolumeName(std::move(name), std::move(builder)),
                                    std::move(reply));
}

}  // namespace quarn::fsmodule::adapters
