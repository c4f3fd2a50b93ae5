// Renaming and deactivating the volume.
#include <fmt/format.h>

#include "catalogue/client_factories.h"
#include "catalogue/daemon_methods.h"
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/virtual_device.h"
#include "fsmodule/volume/volume.h"
#include "platform/runtime/spawn.h"

namespace quarn::fsmodule {

runtime::Async<void> Volume::sendVolumeName(const fskit::FSFileName& name) {
  auto open = requireChannel();
  channel::RequestBody body;
  body.push_back(nameSegment(name));
  channel::Request request = makeRequest(*open, 0, fuse::fuse_opcode::FUSE_SETVOLNAME, body);
  runtime::Async<channel::Reply> exchanging = open->process(std::move(request));
  co_await std::move(exchanging);
}

namespace {

std::string describe(const qnxpc::DeactivateDeviceError& failure) {
  return std::holds_alternative<qnxpc::DeactivateDeviceErrors::detachingDeviceFailed>(failure)
             ? "detachingDeviceFailed"
             : "removingDiskImageFailed";
}

// Asks the daemon to detach the volume's virtual device; deactivation does
// not wait for it, the process does before it ends, and its only trace is
// the log line of a failure.
runtime::Async<void> deactivateDevice(std::string bsdName, const time::Clock& clock) {
  namespace Deactivate = qnxpc::XPCMethod::DeactivateDevice;
  std::string failure;
  try {
    auto session = qnxpc::XPCClients::daemon();
    const Deactivate::Input input{bsdName};
    auto calling = session->perform(Deactivate::descriptor(), input, clock.now() + Volume::kDaemonDeadline,
                                    std::nullopt, clock);
    session.reset();
    auto answer = co_await std::move(calling);
    if (!answer) failure = describe(answer.error());
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  if (!failure.empty()) appLog().error("Failed to deactivate virtual device %s: %@", bsdName, failure);
}

}  // namespace

runtime::Async<void> Volume::deactivate(fskit::FSDeactivateOptions) {
  if (auto open = channel()) {
    // A server that never answers DESTROY must not hold the unmount: the
    // answer gets the daemon's deadline.
    std::exception_ptr failure;
    try {
      runtime::Async<channel::PendingReply> starting = open->start(channel::Request::destroy());
      channel::PendingReply pending = co_await std::move(starting);
      runtime::Async<channel::Reply> replying = pending.reply(clock_.now() + kDaemonDeadline, clock_);
      co_await std::move(replying);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      fsModuleLog().error("Failed to close channel: %@", describeFailure(failure));
    } else {
      runtime::Async<void> closing = closeChannel(open);
      co_await std::move(closing);
    }
  }
  if (auto device = std::dynamic_pointer_cast<fskit::FSBlockDeviceResource>(resource)) {
    // Held open, the device could be neither detached nor removed.
    device->close();
    auto task = runtime::spawn(deactivateDevice(device->BSDName(), clock_));
    trackDeviceDeactivation(task);
    deviceDeactivation_.withLock([&](std::optional<runtime::TaskHandle<void>>& held) { held = std::move(task); });
  }
}

runtime::TaskHandle<void> Volume::deviceDeactivation() const {
  return deviceDeactivation_.withLock(
      [](const std::optional<runtime::TaskHandle<void>>& held) { return held.value_or(runtime::TaskHandle<void>()); });
}

}  // namespace quarn::fsmodule
