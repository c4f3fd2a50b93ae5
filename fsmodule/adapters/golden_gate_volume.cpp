/*
 * Serves the host's volume-level calls by turning each into a coroutine operation and handing it,
 * with the call's name and the reply handler, to answer or run. Those two deliver the outcome
 * through the handler, so the methods themselves return nothing. Properties skip that path and
 * return at once from the core behind the volume pointer, or from a constant. An object comes from
 * make, which completes the core before the constructor runs, so no method here has to deal with a
 * half-made core.
 */
#include "fsmodule/adapters/golden_gate_volume.h"

#include "fsmodule/adapters/result_builders.h"

namespace quarn::fsmodule::adapters {

using namespace fskit;

runtime::Async<std::shared_ptr<GoldenGateVolume>> GoldenGateVolume::make(std::shared_ptr<FSResource> resource,
                                                                         const BuildIdentity& build,
                                                                         const time::Clock& clock) {
  // build and clock are references that the coroutine frame holds as references, so the caller
  // keeps both alive until the returned task has finished. resource is moved on to the core.
  runtime::Async<Core> making = makeCore(std::move(resource), build, clock);
  // When makeCore fails, its exception leaves through this await and no volume object is
  // constructed.
  Core core = co_await std::move(making);
  co_return std::make_shared<GoldenGateVolume>(Private{}, std::move(core));
}

// The registration pair feeds the host's base class and the core pointer goes to VolumeAdapter.
// The move takes core.volume alone, so it leaves the registration fields untouched.
GoldenGateVolume::GoldenGateVolume(Private, Core core)
    : FSVolume(core.registration.first, core.registration.second), VolumeAdapter(std::move(core.volume)) {}

// ---- properties: the core's fields, read as they are now ----------------------

const FSVolumeSupportedCapabilities& GoldenGateVolume::supportedVolumeCapabilities() const {
  return volume->supportedVolumeCapabilities;
}
std::shared_ptr<const FSStatFSResult> GoldenGateVolume::volumeStatistics() { return volume->volumeStatistics(); }
std::int64_t GoldenGateVolume::maximumLinkCount() const { return volume->maximumLinkCount; }
std::int64_t GoldenGateVolume::maximumNameLength() const { return volume->maximumNameLength; }
bool GoldenGateVolume::restrictsOwnershipChanges() const { return volume->restrictsOwnershipChanges; }
bool GoldenGateVolume::truncatesLongNames() const { return volume->truncatesLongNames; }
std::int64_t GoldenGateVolume::maximumFileSizeInBits() const { return volume->maximumFileSizeInBits; }
bool GoldenGateVolume::enableOpenUnlinkEmulation() const { return volume->enableOpenUnlinkEmulation; }
FSMountOptions GoldenGateVolume::requestedMountOptions() const { return volume->requestedMountOptions; }
// The one property here that does not depend on the core: it is the same constant for every
// volume.
FSItemDeactivationOptions GoldenGateVolume::itemDeactivationPolicy() const { return kItemDeactivationPolicy; }
bool GoldenGateVolume::isAccessCheckInhibited() const { return volume->isAccessCheckInhibited; }
bool GoldenGateVolume::isPreallocateInhibited() const { return volume->isPreallocateInhibited; }
bool GoldenGateVolume::isVolumeRenameInhibited() const { return volume->isVolumeRenameInhibited; }
bool GoldenGateVolume::isDataCacheInhibited() const { return volume->isDataCacheInhibited; }
bool GoldenGateVolume::isSeekRegionInhibited() const { return volume->isSeekRegionInhibited; }
std::int64_t GoldenGateVolume::maximumXattrSizeInBits() const { return volume->maximumXattrSizeInBits; }
bool GoldenGateVolume::xattrOperationsInhibited() const { return volume->xattrOperationsInhibited; }

// ---- volume-level calls ------------------------------------------------------------

void GoldenGateVolume::activateVolume(FSTaskOptions options, FSResultHandler<FSActivateResult> reply) {
  // Both template arguments are spelled out because they cannot be deduced from a lambda. The
  // builder runs on the root item that activation yields, and a null from FSActivateResult::make
  // becomes an empty optional.
  auto builder = handlerResult<FSActivateResult, FSItemRef>([](FSItemRef root) { return FSActivateResult::make(root); });
  answer<FSActivateResult>(std::nullopt, "activateVolume(options:)", volume->activate(options, std::move(builder)),
                           std::move(reply));
}

void GoldenGateVolume::deactivateVolume(FSDeactivateOptions options, FSReplyHandler<> reply) {
  answer(std::nullopt, "deactivateVolume(options:)", volume->deactivate(options), std::move(reply));
}

void GoldenGateVolume::mount(FSTaskOptions, FSReplyHandler<> reply) {
  // Mounting asks nothing of the core and ignores the options. The host still waits for a reply,
  // so an operation without work goes through the usual frame.
  answer(std::nullopt, "mount(options:)", nothingToDo(), std::move(reply));
}

void GoldenGateVolume::unmount(FSCompletionHandler reply) {
  // Calls run directly because this handler takes no argument, unlike the one answer expects. An
  // exception pointer is therefore dropped, and the host learns only that the call ended.
  run<void>(std::nullopt, "unmount()", nothingToDo(), [reply = std::move(reply)](std::exception_ptr) { reply(); });
}

void GoldenGateVolume::synchronize(FSSyncFlags flags, FSReplyHandler<> reply) {
  answer(std::nullopt, "synchronize(flags:)", volume->synchronize(flags), std::move(reply));
}

void GoldenGateVolume::reclaimItem(FSItemRef item, FSReplyHandler<> reply) {
  answer(std::nullopt, "reclaimItem(_:)", volume->reclaimItem(std::move(item)), std::move(reply));
}

void GoldenGateVolume::deactivateItem(FSItemRef item, FSContext context,
                                      FSResultHandler<FSDeactivateItemResult> reply) {
  // The lambda is itself a coroutine, and its captures live in the closure, not in the coroutine
  // frame. The closure must therefore outlive the work, which is why it is moved into invokeOwned
  // and holds its own copy of the volume pointer instead of this.
  auto deactivating = [volume = volume, item = std::move(item)]() -> runtime::Async<std::shared_ptr<FSDeactivateItemResult>> {
    runtime::Async<void> work = deactivateHostItem(*volume, item);
    co_await std::move(work);
    // Reached only after the host-side work has finished; if that throws, no result object is
    // made. The free space is default-constructed and carries no figure from the core.
    co_return resultOrEIO(FSDeactivateItemResult::make(FSFreeSpace()));
  };
  answer<FSDeactivateItemResult>(context, "deactivateItem(_:context:)", runtime::invokeOwned(std::move(deactivating)),
                                 std::move(reply));
}

void GoldenGateVolume::setVolumeName(FSFileName name, FSContext context, FSResultHandler<FSVolumeRenameResult> reply) {
  auto builder = handlerResult<FSVolumeRenameResult, FSFileName>(
      [](FSFileName newName) { return FSVolumeRenameResult::make(std::move(newName)); });
  // The name in the reply is the one the core hands to the builder, not a copy of the requested
  // name kept here.
  answer<FSVolumeRenameResult>(context, "setVolumeName(_:context:)",
                               volume->setVolumeName(std::move(name), std::move(builder)), std::move(reply));
}

}  // namespace quarn::fsmodule::adapters
