/*
 * Gets a block device as a descriptor opened by the daemon, and keeps the process alive for the
 * calls that give devices back. Opening suspends on one daemon request and wraps the received
 * descriptor in an FSKit resource. The detach calls are collected in one process-wide list under a
 * mutex, which a blocking wait later empties.
 */
#include "fsmodule/volume/virtual_device.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "catalogue/client_factories.h"
#include "catalogue/daemon_methods.h"
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/request_conventions.h"
#include "fsmodule/volume/volume.h"
#include "platform/fskit/errors.h"
#include "platform/runtime/main.h"
#include "platform/system/unique_fd.h"

namespace quarn::fsmodule {

namespace {

struct Deactivations {
  std::mutex mutex;
  std::vector<runtime::TaskHandle<void>> calls;
};

Deactivations& deactivations() {
  // Never destroyed: calls may still end while the process exits.
  static auto& shared = *new Deactivations;
  return shared;
}

}  // namespace

runtime::Async<std::shared_ptr<fskit::FSBlockDeviceResource>> openVirtualDevice(std::string bsdName,
                                                                                const time::Clock& clock) {
  namespace Open = qnxpc::XPCMethod::OpenDevice;
  std::string failure;
  system::UniqueFd device;
  try {
    auto session = qnxpc::XPCClients::daemon();
    const Open::Input input{bsdName};
    auto calling = session->perform(Open::descriptor(), input, clock.now() + Volume::kDaemonDeadline, std::nullopt,
                                    clock);
    // Drops this coroutine's hold on the session before it suspends, so the session is not kept
    // from here for the whole wait.
    session.reset();
    auto answer = co_await std::move(calling);
    if (answer) {
      device = system::UniqueFd::adopt(answer->device.wrappedValue.duplicateFd());
      if (!device) failure = "the answer holds no descriptor";
    } else {
      failure = "openingDeviceFailed";
    }
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  // An empty device is the one test for a refusal, an answer without a descriptor and an exception
  // alike.
  if (!device) {
    appLog().error("Failed to open virtual device %s: %@", bsdName, failure);
    throw fskit::fs_errorForPOSIXError(EACCES);
  }
  co_return std::make_shared<fskit::FSBlockDeviceResource>(device.release(), bsdName);
}

void trackDeviceDeactivation(runtime::TaskHandle<void> call) {
  auto& shared = deactivations();
  std::lock_guard lock(shared.mutex);
  shared.calls.push_back(std::move(call));
}

void waitForDeviceDeactivations() {
  std::vector<runtime::TaskHandle<void>> calls;
  {
    auto& shared = deactivations();
    std::lock_guard lock(shared.mutex);
    // Takes the list out under the lock and waits without it, so trackDeviceDeactivation() is
    // never blocked by a slow call. Calls added after the swap are left for a later wait.
    calls.swap(shared.calls);
  }
  for (auto& call : calls) {
    // Caught per call, so one failure does not end the wait for the rest.
    try {
      runtime::blockingWait(call.value());
    } catch (...) {
      // The call logged its own failure.
    }
  }
}

}  // namespace quarn::fsmodule
