/*
 * Builds the function that turns an adapter generation and a resource into a volume object, using
 * the build identity and clock fixed beforehand.
 */
#include "fsmodule/adapters/adapter_factory.h"

#include "fsmodule/adapters/golden_gate_volume.h"
#include "fsmodule/adapters/sequoia_volume.h"

namespace quarn::fsmodule::adapters {

namespace {

runtime::Async<std::shared_ptr<fskit::FSVolume>> makeAdapter(AdapterGeneration generation,
                                                             std::shared_ptr<fskit::FSResource> resource,
                                                             BuildIdentity build, const time::Clock* clock) {
  if (generation == AdapterGeneration::goldenGate) {
    runtime::Async<std::shared_ptr<GoldenGateVolume>> making = GoldenGateVolume::make(std::move(resource), build, *clock);
    // Awaited here, not returned directly, because the pointer to the concrete volume must be
    // converted to one to FSVolume.
    co_return co_await std::move(making);
  }
  runtime::Async<std::shared_ptr<SequoiaVolume>> making = SequoiaVolume::make(std::move(resource), build, *clock);
  co_return co_await std::move(making);
}

}  // namespace

FileSystem::AdapterFactory adapterFactory(const BuildIdentity& build, const time::Clock& clock) {
  // The build identity is copied but the clock is held by address, so it must outlive the returned
  // function and the calls it starts.
  return [build, clock = &clock](AdapterGeneration generation, std::shared_ptr<fskit::FSResource> resource) {
    return makeAdapter(generation, std::move(resource), build, clock);
  };
}

}  // namespace quarn::fsmodule::adapters
