/*
 * Runs one mount as a preflight followed by two concurrent steps, and reports the failures it
 * handles as qnxpc::MountError. Control passes from mount() to Preflight::run, then to a task
 * group holding the caller's onMount and Mounter::mount. The two steps share one lock-guarded slot
 * for the first failure, read only after the group has ended. The options are settled before
 * either step is built, so both receive the same flags.
 */
#include "daemon/fskit_backend.h"

#include "daemon/daemon_logger.h"
#include "daemon/mounter.h"
#include "daemon/preflight.h"
#include "foundation/protected.h"
#include "platform/runtime/task_group.h"
#include "platform/system/system_version.h"

namespace quarn::daemon::FSKitBackend {

namespace Errors = qnxpc::MountErrors;

runtime::Async<void> mount(UUID volume, std::filesystem::path mountPoint, User user, qnxpc::MountOptions options,
                           std::filesystem::path daemonExecutable, OnMount onMount) {
  const bool urlResources = system::systemVersion().atLeast(26);
  const std::string uuid = volume.uuidString();
  daemonLogger().info("Run preflight for volume %s", uuid);
  std::optional<Preflight::Error> preflightFailure;
  try {
    co_await Preflight::run(user, daemonExecutable);
  } catch (const Preflight::Error& error) {
    preflightFailure = error;
  }
  // Only a missing or unapproved module ends the mount here. Any other preflight error is logged
  // and the mount goes ahead, so its own outcome decides.
  if (preflightFailure) {
    if (std::holds_alternative<Preflight::Errors::fileSystemExtensionNotFound>(*preflightFailure)) {
      throw qnxpc::MountError(Errors::fileSystemExtensionNotFound{});
    }
    if (std::holds_alternative<Preflight::Errors::fileSystemExtensionRequiresApproval>(*preflightFailure)) {
      throw qnxpc::MountError(Errors::fileSystemExtensionRequiresApproval{});
    }
    daemonLogger().error("Ignore preflight error: %@", describeFailure(*preflightFailure));
  }

  daemonLogger().info("Mount volume %s on %s", uuid, mountPoint.string());
  if (!urlResources) options.flags = options.flags | qnxpc::MountOptions::Flags::local();

  // The first of the two steps to fail decides; it is noted (and a debug
  // line logged) before the failure leaves its step.
  auto firstFailure = std::make_shared<foundation::Protected<std::optional<qnxpc::MountError>>>(std::nullopt);
  // The coroutine reads its captures through this lambda object, so the object must outlive both
  // steps. It does, as a local of mount(), which awaits the group.
  auto noting = [firstFailure, uuid](const char* step, runtime::Async<void> work) -> runtime::Async<void> {
    std::optional<qnxpc::MountError> failure;
    try {
      co_await std::move(work);
    } catch (const qnxpc::MountError& error) {
      failure = error;
    }
    if (!failure) co_return;
    firstFailure->withLock([&](std::optional<qnxpc::MountError>& first) {
      if (!first) first = failure;
    });
    daemonLogger().debug("%s for volume %s failed", step, uuid);
    throw *failure;
  };
  runtime::Async<void> advertising = noting("Advertisement", onMount(volume, options));
  runtime::Async<void> mounting = noting("Mount", Mounter::mount(volume, mountPoint, user, options));

  std::string otherFailure;
  bool failed = false;
  try {
    co_await runtime::withThrowingDiscardingTaskGroup([&](runtime::DiscardingTaskGroup& group) -> runtime::Async<void> {
      group.addTask(std::move(advertising));
      group.addTask(std::move(mounting));
      co_return;
    });
  } catch (const qnxpc::MountError&) {
    failed = true;
  } catch (const std::exception& error) {
    otherFailure = error.what();
  }
  // The slot is filled whenever a MountError reaches this point, because noting stores the error
  // before throwing it again.
  if (failed) throw *firstFailure->take();
  if (!otherFailure.empty()) {
    daemonLogger().error("Failed to mount volume %s: %@", uuid, otherFailure);
    throw qnxpc::MountError(Errors::unknown{});
  }
}

}  // namespace quarn::daemon::FSKitBackend
