/*
 * Answers the daemon's XPC methods by handing each call to the broker, the device code or the
 * kernel-extension code and turning typed errors into outcomes. The discovery and device handlers
 * first take the caller's user ID from the current XPC session and pass it down, so that the code
 * below can decide by user; without a session they fail before calling it. The reasons for a
 * failed discovery or opening go to the log, while the peer gets a bare failure case.
 */
#include "daemon/daemon_service.h"

#include <optional>

#include "catalogue/daemon_methods.h"
#include "daemon/daemon_logger.h"
#include "daemon/device.h"
#include "daemon/kernel_extension.h"
#include "platform/system/system_version.h"
#include "xpc/xpc_session.h"

namespace quarn::daemon::DaemonService {

namespace {

namespace Methods = qnxpc::XPCMethod;

// Gives nothing when no session is current. The handlers call it before their first co_await and
// keep the value, so their decision does not depend on which session is current after a
// suspension.
std::optional<std::uint32_t> callerUserID() {
  auto session = qnxpc::XPCSession::currentSession();
  if (!session) return std::nullopt;
  return session->userID();
}

// The volume and the caller's user ID together form the broker's key. The clock that sets the
// deadline is also the one handed to the broker, so both sides measure the same time.
runtime::Async<qnxpc::Outcome<Methods::DiscoverServer::Output, Methods::DiscoverServer::Failure>> discover(
    std::shared_ptr<ServerBroker> broker, const time::Clock* clock, Methods::DiscoverServer::Input input) {
  using Outcome = qnxpc::Outcome<Methods::DiscoverServer::Output, Methods::DiscoverServer::Failure>;
  const std::string uuid = input.identifier.uuidString();
  daemonLogger().info("Discover server for volume %s", uuid);
  std::optional<std::uint32_t> userID = callerUserID();
  // This is the reason logged when the try block is never entered; a BrokerError replaces it.
  std::string failure = "no session";
  std::optional<ServerAdvertisement> found;
  if (userID) {
    try {
      runtime::Async<ServerAdvertisement> waiting = broker->discover(
          VolumeKey{input.identifier, *userID}, clock->now() + rendezvousTime(), std::nullopt, *clock);
      ServerAdvertisement advertisement = co_await std::move(waiting);
      found = std::move(advertisement);
    } catch (const BrokerError& error) {
      failure = error.description();
    }
  }
  // A missing session and a broker error both end here, as `found` is set only after the wait has
  // succeeded.
  if (!found) {
    daemonLogger().error("Failed to discover server for volume %s: %@", uuid, failure);
    co_return Outcome(tl::unexpected(Methods::DiscoverServer::Failure(Methods::DiscoverServer::discoveringServerFailed{})));
  }
  co_return Outcome(Methods::DiscoverServer::Output{qnxpc::XPCObjectWrapper(found->endpoint), found->options});
}

// The device code's typed error reaches the peer unchanged, so the peer can tell a failed detach
// from an image that could not be removed after a good one.
runtime::Async<qnxpc::Outcome<void, qnxpc::DeactivateDeviceError>> deactivate(Methods::DeactivateDevice::Input input) {
  std::optional<std::uint32_t> userID = callerUserID();
  std::optional<qnxpc::DeactivateDeviceError> failure;
  if (!userID) {
    failure = qnxpc::DeactivateDeviceErrors::detachingDeviceFailed{};
  } else {
    try {
      co_await Device::deactivateVirtualDevice(input.bsdName, *userID);
    } catch (const qnxpc::DeactivateDeviceError& error) {
      failure = error;
    }
  }
  if (failure) co_return tl::unexpected(*failure);
  co_return qnxpc::Outcome<void, qnxpc::DeactivateDeviceError>();
}

runtime::Async<qnxpc::Outcome<Methods::OpenDevice::Output, Methods::OpenDevice::Failure>> open(
    Methods::OpenDevice::Input input) {
  using Outcome = qnxpc::Outcome<Methods::OpenDevice::Output, Methods::OpenDevice::Failure>;
  std::optional<std::uint32_t> userID = callerUserID();
  std::string failure = "no session";
  system::UniqueFd device;
  if (userID) {
    try {
      device = co_await Device::openVirtualDevice(input.bsdName, *userID);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  // An empty descriptor stands for every failure, since `device` is assigned only when the opening
  // succeeded.
  if (!device) {
    daemonLogger().error("Failed to open virtual device %s: %@", input.bsdName, failure);
    co_return Outcome(tl::unexpected(Methods::OpenDevice::Failure(Methods::OpenDevice::openingDeviceFailed{})));
  }
  // The object keeps a duplicate of its own; ours closes here.
  co_return Outcome(Methods::OpenDevice::Output{qnxpc::XPCObjectWrapper(xpc::Object::fileDescriptor(device.get()))});
}

runtime::Async<qnxpc::KernelExtensionState> check() { co_return KernelExtension::checkLoaded(); }

runtime::Async<qnxpc::Outcome<void, qnxpc::LoadKernelExtensionError>> load(URL url) {
  try {
    KernelExtension::ensureLoaded(url.path());
  } catch (const qnxpc::LoadKernelExtensionError& error) {
    co_return tl::unexpected(error);
  }
  co_return qnxpc::Outcome<void, qnxpc::LoadKernelExtensionError>();
}

runtime::Async<qnxpc::Outcome<void, qnxpc::UnloadKernelExtensionError>> unload() {
  try {
    KernelExtension::ensureUnloaded();
  } catch (const qnxpc::UnloadKernelExtensionError& error) {
    co_return tl::unexpected(error);
  }
  co_return qnxpc::Outcome<void, qnxpc::UnloadKernelExtensionError>();
}

}  // namespace

// Below system version 15.4 nothing is registered. The discovery handler shares ownership of the
// broker but holds the clock by bare pointer, so the clock must live as long as that handler can
// run.
void initialize(qnxpc::XPCDispatcher& dispatcher, std::shared_ptr<ServerBroker> broker, const time::Clock& clock) {
  if (!system::systemVersion().atLeast(15, 4)) return;
  const time::Clock* clockPointer = &clock;
  dispatcher.registerMethod(Methods::DiscoverServer::descriptor(),
                            [broker, clockPointer](Methods::DiscoverServer::Input input) {
                              return discover(broker, clockPointer, std::move(input));
                            });
  dispatcher.registerMethod(Methods::DeactivateDevice::descriptor(), &deactivate);
  dispatcher.registerMethod(Methods::OpenDevice::descriptor(), &open);
  dispatcher.registerMethod(Methods::CheckKernelExtension::descriptor(), &check);
  dispatcher.registerMethod(Methods::LoadKernelExtension::descriptor(), &load);
  dispatcher.registerMethod(Methods::UnloadKernelExtension::descriptor(), &unload);
}

}  // namespace quarn::daemon::DaemonService
