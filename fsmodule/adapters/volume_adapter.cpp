/*
 * Makes and initialises a volume for an adapter, handing it back with its registration, and runs
 * the host's item deactivation against such a volume.
 */
#include "fsmodule/adapters/volume_adapter.h"

#include "platform/fskit/errors.h"
#include "platform/system/errno.h"

namespace quarn::fsmodule::adapters {

runtime::Async<VolumeAdapter::Core> VolumeAdapter::makeCore(std::shared_ptr<fskit::FSResource> resource,
                                                            const BuildIdentity& build, const time::Clock& clock) {
  std::optional<Core> core;
  int failure = 0;
  try {
    auto made = Volume::make(std::move(resource), build, clock);
    runtime::Async<Volume::Registration> initializing = made->initialize();
    Volume::Registration registration = co_await std::move(initializing);
    // The pointer is moved only now, because initialize() runs on the object it owns until the
    // await above ends.
    core.emplace(Core{std::move(made), std::move(registration)});
  } catch (const system::Errno& error) {
    failure = error.value();
  }
  // Zero means no Errno was caught and the core is filled; exceptions of other types skip this and
  // reach the awaiting caller unchanged.
  if (failure) throw fskit::fs_errorForPOSIXError(failure);
  co_return std::move(*core);
}

runtime::Async<void> VolumeAdapter::nothingToDo() { co_return; }

runtime::Async<void> VolumeAdapter::deactivateHostItem(Volume& volume, fskit::FSItemRef item) {
  // Converted before the volume is called, so a throw here starts no deactivation.
  ItemRef cast = Volume::itemArgument(item);
  runtime::Async<void> deactivating = volume.deactivateItem(std::move(cast), Volume::DeactivationReason::deactivate);
  co_await std::move(deactivating);
}

}  // namespace quarn::fsmodule::adapters
