/*
 * Answers the host's probe, load and unload calls by running a coroutine for each and passing its
 * outcome to the reply handler. Probing judges only the kind of resource and, for URLs, the
 * build's rule; loading leaves the real work to the adapter factory and then marks the container
 * ready. The handler-taking methods wrap the coroutine ones in replyWith, which turns an exception
 * into a failure argument. The spawned tasks use this object, so it must outlive them.
 */
#include "fsmodule/volume/file_system.h"

#include "fsmodule/common/module_log.h"
#include "platform/fskit/errors.h"
#include "platform/runtime/spawn.h"
#include "platform/system/system_version.h"

namespace quarn::fsmodule {

FileSystem::FileSystem(const BuildIdentity& build, AdapterFactory makeAdapter, std::optional<std::string> bundleVersion)
    : build_(build), makeAdapter_(std::move(makeAdapter)) {
  fsModuleLog().info("Create FileSystem (version=%s)", bundleVersion.value_or("unknown"));
}

// Only the running system counts, not the build: 26.4 gives sequoia, 27.0 gives goldenGate.
AdapterGeneration FileSystem::adapterGeneration() {
  return system::systemVersion().atLeast(27, 0) ? AdapterGeneration::goldenGate : AdapterGeneration::sequoia;
}

// A null resource fails both casts and is reported as unrecognized, like one of a foreign kind.
// The local build refuses a URL on 15.4 and takes it on 26.0, while block devices do not depend on
// the version.
runtime::Async<fskit::FSProbeResult> FileSystem::probe(std::shared_ptr<fskit::FSResource> resource) {
  // Nothing is read here: the URL's host and the device's first bytes are
  // looked at when the volume is made, so a usable resource may still fail
  // to load.
  const bool usable = (dynamic_cast<const fskit::FSGenericURLResource*>(resource.get()) && build_.acceptsURLResources()) ||
                      dynamic_cast<const fskit::FSBlockDeviceResource*>(resource.get());
  if (!usable) throw fskit::FSError(fskit::FSErrorCode::resourceUnrecognized);
  co_return fskit::FSProbeResult::usableProbeResult(std::string(kProbeName), kContainerIdentifier);
}

runtime::Async<std::shared_ptr<fskit::FSVolume>> FileSystem::load(std::shared_ptr<fskit::FSResource> resource,
                                                                  fskit::FSTaskOptions) {
  runtime::Async<std::shared_ptr<fskit::FSVolume>> making = makeAdapter_(adapterGeneration(), std::move(resource));
  auto adapter = co_await std::move(making);
  // Reached only once the factory has delivered; if it throws, the status is left as it was.
  setContainerStatus(fskit::FSContainerStatus::ready);
  co_return adapter;
}

runtime::Async<void> FileSystem::unload(std::shared_ptr<fskit::FSResource>, fskit::FSTaskOptions) { co_return; }

namespace {

// Gives the reply handler either the value or an empty T with the failure, so T must be default
// constructible. The reply is made outside the try block: an exception from the handler itself
// must not be taken for a failure of the work and answered a second time.
template <class T, class Reply>
runtime::Async<void> replyWith(runtime::Async<T> work, Reply reply) {
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    result.emplace(co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reply(T{}, failure);
  } else {
    reply(std::move(*result), nullptr);
  }
}

// Separate because there is no value to hold for void; the handler gets a null failure on success.
runtime::Async<void> replyWith(runtime::Async<void> work, fskit::FSUnaryFileSystemOperations::UnloadReplyHandler reply) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  reply(failure);
}

}  // namespace

void FileSystem::probeResource(std::shared_ptr<fskit::FSResource> resource, ProbeReplyHandler reply) {
  // The optional gives replyWith an empty result to hand over on failure. The captures live in the
  // closure and not in the coroutine, and this local is gone when the method returns, so the
  // closure is moved into invokeOwned.
  auto work = [this, resource = std::move(resource)]() -> runtime::Async<std::optional<fskit::FSProbeResult>> {
    runtime::Async<fskit::FSProbeResult> probing = probe(resource);
    co_return co_await std::move(probing);
  };
  runtime::spawn(replyWith(runtime::invokeOwned(std::move(work)), std::move(reply)));
}

void FileSystem::loadResource(std::shared_ptr<fskit::FSResource> resource, fskit::FSTaskOptions options,
                              LoadReplyHandler reply) {
  runtime::spawn(replyWith(load(std::move(resource), std::move(options)), std::move(reply)));
}

void FileSystem::unloadResource(std::shared_ptr<fskit::FSResource> resource, fskit::FSTaskOptions options,
                                UnloadReplyHandler reply) {
  runtime::spawn(replyWith(unload(std::move(resource), std::move(options)), std::move(reply)));
}

void FileSystem::didFinishLoading() { fsModuleLog().info("File system did finish loading"); }

}  // namespace quarn::fsmodule
