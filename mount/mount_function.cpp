/*
 * Runs one mount call from argument checks to final result. mountChannel() binds a new transport
 * to the channel and activates it before its endpoint goes to Mounter::mount(); an error passes to
 * outcomeOf(), which logs it, may show an alert, and decides between a result and another attempt.
 * Further attempts reuse the same transport. Success leaves the channel open, while a failure
 * after binding closes it.
 */
#include "mount/mount_function.h"

#include <cerrno>
#include <string>

#include "mount/alerts.h"
#include "mount/handles.h"
#include "mount/mount_log.h"
#include "mount/mount_options.h"
#include "mount/mounter.h"
#include "mount/xpc_transport.h"
#include "platform/system/errno.h"
#include "platform/system/system_version.h"

namespace quarn::mount {
namespace {

constexpr const char* kFunction = "QNMount(_:_:_:_:)";

void log(const std::string& message) { logCallError(kFunction, message); }

QNMountResult fail(int error) {
  errno = error;
  return -1;
}

// How one failed attempt ends: a result, or another attempt.
struct Outcome {
  bool retry = false;
  QNMountResult result = -1;
};

Outcome unexpected(const std::string& message, bool suppressAlerts) {
  log(message);
  // The page opens only on the user's own choice; with alerts suppressed, && stops before
  // showAlert().
  if (!suppressAlerts && showAlert(Alert::unexpectedError) == AlertAnswer::defaultButton) {
    openPage(Page::troubleshooting);
  }
  return {false, -1};
}

Outcome outcomeOf(const Mounter::Error& error, const std::string& mountPoint, bool suppressAlerts) {
  if (auto* install = std::get_if<Mounter::InstallFailed>(&error)) {
    // Without a status the installer could not be started, so no further try is offered; with one,
    // the alert may ask for a retry.
    if (!install->status) return unexpected("Failed to install helper tools", suppressAlerts);
    bool retry = false;
    if (!suppressAlerts) {
      switch (showAlert(Alert::helperTools)) {
        case AlertAnswer::defaultButton: retry = true; break;
        case AlertAnswer::alternateButton: openPage(Page::gettingStarted); break;
        case AlertAnswer::other: break;
      }
    }
    log("Failed to install helper tools");
    // The result travels along with retry, as it is what the caller gets once the attempts are
    // used up.
    return {retry, QNMountResultHelperToolsMissing};
  }
  if (std::holds_alternative<Mounter::SettingPeerRequirementFailed>(error)) {
    return unexpected("Failed to set peer code signing requirements for mount service", suppressAlerts);
  }
  if (std::holds_alternative<Mounter::UnpackingReplyFailed>(error)) {
    return unexpected("Failed to unpack reply from mount service", suppressAlerts);
  }
  const auto& failed = std::get<Mounter::MountFailed>(error);
  switch (failed.code) {
    case 1:
      return unexpected("Illegal arguments passed to mount service", suppressAlerts);
    case 2:
      if (!suppressAlerts) {
        switch (showAlert(Alert::registerModule)) {
          case AlertAnswer::defaultButton:
            // Its failure leaves the result as it is.
            Mounter::install(true, {"file-system-extensions"});
            break;
          case AlertAnswer::alternateButton: openPage(Page::gettingStarted); break;
          case AlertAnswer::other: break;
        }
      }
      log("File system extension not found");
      // No retry even after registering the module: the caller has to start a new mount.
      return {false, QNMountResultExtensionNotFound};
    case 3:
      if (!suppressAlerts) {
        switch (showAlert(Alert::enableModule)) {
          case AlertAnswer::defaultButton: openPage(Page::extensionsSystemSettings); break;
          case AlertAnswer::alternateButton: openPage(Page::gettingStarted); break;
          case AlertAnswer::other: break;
        }
      }
      log("File system extension not enabled");
      return {false, QNMountResultExtensionNotEnabled};
    case 4:
      return unexpected("Failed to activate virtual device for local mount", suppressAlerts);
    case 5:
      return unexpected("Failed to initialize volume", suppressAlerts);
    case 6:
      if (!suppressAlerts) showAlert(Alert::mountPoint, mountPoint);
      log("Failed to create mount point");
      return {false, QNMountResultMountPointFailed};
    case 7:
      // The only code whose message uses the mount command's own status.
      return unexpected("Failed to mount volume: mount(8) returned " + std::to_string(failed.mountCommandStatus),
                        suppressAlerts);
    case 8:
      return unexpected("Failed to call mount(8)", suppressAlerts);
    default:
      return unexpected("Failed to mount volume", suppressAlerts);
  }
}

}  // namespace

QNMountResult mountChannel(const ChannelHandle* handle, const char* mountPoint, const char* options,
                           bool suppressAlerts) {
  if (!system::systemVersion().atLeast(15, 4)) {
    log("Unsupported version of macOS");
    errno = 0;
    return QNMountResultUnsupportedSystem;
  }
  if (handle == nullptr) {
    log("Invalid argument channel");
    return fail(EINVAL);
  }
  if (mountPoint == nullptr) {
    log("Invalid argument mountPoint");
    return fail(EINVAL);
  }
  if (options == nullptr) {
    log("Invalid argument options");
    return fail(EINVAL);
  }
  // Keeps the handle alive if the caller drops its reference meanwhile; channel below refers into
  // it.
  HandleReference reference(handle);
  const auto& channel = handle->channel();
  const std::string path(mountPoint);
  try {
    const auto decoded = decodeMountOptions(options);
    auto transport = XPCTransport::make();
    // A bound channel already has its transport (or was closed): a second
    // listener would never be served, so the call is refused at once.
    if (!channel->bind(transport)) {
      log("Invalid argument channel: it already has a transport");
      // Leaves the channel as it is, since an earlier transport may still be serving it.
      return fail(EINVAL);
    }
    transport->activate();

    for (int attempt = 1;; ++attempt) {
      auto error = Mounter::mount(transport->endpoint(), path, decoded);
      if (!error) {
        errno = 0;
        return QNMountResultSuccess;
      }
      auto outcome = outcomeOf(*error, path, suppressAlerts);
      // Attempts 1 to 4 can repeat. On the fifth, a further wish to retry falls through, so the
      // channel is closed and QNMountResultHelperToolsMissing is returned with errno 0.
      if (outcome.retry && attempt < kMaxInstallAttempts) continue;
      try {
        channel->close();
      } catch (const system::Errno&) {
        // The result says what failed; the channel's own close failure adds nothing.
      }
      // Set after close(), which may change errno. For example, a missing extension gives its own
      // result with errno 0, while a failed mount(8) gives -1 with EAGAIN.
      errno = outcome.result == -1 ? EAGAIN : 0;
      return outcome.result;
    }
  } catch (const std::exception& error) {
    // Standard exceptions from decoding, binding or mounting end here as -1 with EAGAIN instead of
    // reaching the C caller.
    log(std::string("Failed to mount volume: ") + error.what());
    try {
      channel->close();
    } catch (const system::Errno&) {
    }
    return fail(EAGAIN);
  }
}

}  // namespace quarn::mount
