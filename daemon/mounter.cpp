#include "daemon/mounter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "daemon/child_deadline.h"
#include "daemon/daemon_logger.h"
#include "daemon/device.h"
#include "daemon/mount_points.h"
#include "foundation/process_result.h"
#include "platform/system/system_paths.h"
#include "platform/system/system_version.h"

namespace quarn::daemon::Mounter {

namespace {

using qnxpc::MountError;
namespace Errors = qnxpc::MountErrors;

// Mount-point creation failed; the reason is already logged.
struct CreateMountPointError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// launchctl asuser <uid> <sudo> -u #<uid> -- <tool> <arguments...>
process::LaunchOptions asUser(const User& user, system::SystemPath tool, std::vector<std::string> arguments) {
  process::LaunchOptions options;
  options.executable = system::systemPath(system::SystemPath::launchControlTool).string();
  options.arguments = {"asuser", user.argument(), system::systemPath(system::SystemPath::sudoTool).string(),
                       "-u", "#" + user.argument(), "--", system::systemPath(tool).string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  return ChildDeadline::limited(std::move(options));
}

bool isVolumesEntry(const std::filesystem::path& mountPoint) {
  const auto name = mountPoint.filename();
  return mountPoint.parent_path() == system::systemPath(system::SystemPath::volumes) && !name.empty() &&
         name != "." && name != "..";
}

// True when the daemon made a Volumes entry itself.
runtime::Async<bool> createMountPoint(std::filesystem::path mountPoint, User user) {
  daemonLogger().info("Create mount point %s", mountPoint.string());
  if (!mountPoint.is_absolute()) {
    daemonLogger().error("Mount point is not a file URL");
    throw CreateMountPointError("unsupportedMountPoint");
  }
  if (isVolumesEntry(mountPoint)) {
    if (::mkdir(mountPoint.c_str(), 0755) != 0) {
      daemonLogger().error("Failed to create mount point: %@", std::system_error(errno, std::generic_category()));
      throw CreateMountPointError("creatingMountPointFailed");
    }
    // The mode is set again: the daemon's umask must not narrow it.
    if (::lchown(mountPoint.c_str(), user.userID, user.primaryGroupID) != 0 || ::chmod(mountPoint.c_str(), 0755) != 0) {
      daemonLogger().error("Failed to change owner of mount point: %d", errno);
      ::rmdir(mountPoint.c_str());
      throw CreateMountPointError("creatingMountPointFailed");
    }
    co_return true;
  }
  std::int32_t status = 0;
  std::string launchFailure;
  process::LaunchOptions command = makeDirectoryCommand(user, mountPoint);
  try {
    status = co_await foundation::runProcess(std::move(command));
  } catch (const process::LaunchError& error) {
    launchFailure = error.what();
  }
  if (!launchFailure.empty()) {
    daemonLogger().error("Failed to run mkdir command: %@", launchFailure);
    throw CreateMountPointError("creatingMountPointFailed");
  }
  if (status != 0) {
    daemonLogger().error("Failed to create mount point: %d", status);
    throw CreateMountPointError("creatingMountPointFailed");
  }
  co_return false;
}

// Whether the mount point exists, as far as the user may know: root's own
// lookup would tell any user about paths in folders they may not read. An
// entry of the system's Volumes folder, which every user may list, is looked
// at directly. A check that cannot run reads as "missing": creation, as the
// user, then fails on its own.
runtime::Async<bool> mountPointExists(std::filesystem::path mountPoint, User user) {
  if (isVolumesEntry(mountPoint)) {
    struct stat status {};
    co_return ::lstat(mountPoint.c_str(), &status) == 0;
  }
  std::int32_t status = 1;
  try {
    status = co_await foundation::runProcess(checkMountPointCommand(user, mountPoint));
  } catch (const process::LaunchError&) {
  }
  co_return status == 0;
}

// The mount point, the mount command and the mapping of its outcome.
runtime::Async<void> mountSpecial(std::filesystem::path mountPoint, User user, Special special) {
  std::string creationFailure;
  bool made = false;
  // A relative path is refused before it could be looked up from the
  // daemon's own working directory.
  bool exists = false;
  if (mountPoint.is_absolute()) exists = co_await mountPointExists(mountPoint, user);
  if (!exists) {
    try {
      made = co_await createMountPoint(mountPoint, user);
    } catch (const CreateMountPointError& error) {
      creationFailure = error.what();
    }
  }
  if (!creationFailure.empty()) {
    daemonLogger().error("Failed to create mount point: %@", creationFailure);
    throw MountError(Errors::creatingMountPointFailed{});
  }
  daemonLogger().info("Mount %s", specialText(special));
  std::int32_t exitStatus = 0;
  std::string launchFailure;
  process::LaunchOptions command = mountCommand(user, special, mountPoint);
  try {
    exitStatus = co_await foundation::runProcess(std::move(command));
  } catch (const process::LaunchError& error) {
    launchFailure = error.what();
  }
  // A Volumes entry the daemon made goes with its volume, or at once when
  // its mount failed: no name there stays taken.
  if (made && exitStatus == 0 && launchFailure.empty()) MountPoints::watchMade(mountPoint);
  if (made && (exitStatus != 0 || !launchFailure.empty())) MountPoints::removeMade(mountPoint);
  if (!launchFailure.empty()) {
    daemonLogger().error("Failed to run mount command: %@", launchFailure);
    throw MountError(Errors::mountCommandFailed{qnxpc::MountCommandErrors::unknown{}});
  }
  if (exitStatus == 0) co_return;
  if (exitStatus == 69 && !system::systemVersion().atLeast(26)) {
    throw MountError(Errors::fileSystemExtensionRequiresApproval{});
  }
  throw MountError(Errors::mountCommandFailed{qnxpc::MountCommandErrors::status{exitStatus}});
}

}  // namespace

std::string specialText(const Special& special) {
  if (const auto* device = std::get_if<DeviceSpecial>(&special)) return device->bsdName;
  return std::get<URLSpecial>(special).url;
}

std::string fileSystemType(const Special& special) {
  return std::holds_alternative<DeviceSpecial>(special) ? "quarn-local" : "quarn";
}

URLSpecial urlSpecial(const UUID& volume) { return URLSpecial{"quarn://" + volume.uuidString()}; }

process::LaunchOptions mountCommand(const User& user, const Special& special, const std::filesystem::path& mountPoint) {
  return asUser(user, system::SystemPath::mountTool,
                {"-v", "-F", "-t", fileSystemType(special), "--", specialText(special), mountPoint.string()});
}

process::LaunchOptions checkMountPointCommand(const User& user, const std::filesystem::path& mountPoint) {
  // Exists, or is a symbolic link (what lstat finds). The path is absolute,
  // so test cannot take it for an operator.
  return asUser(user, system::SystemPath::testTool,
                {"-e", mountPoint.string(), "-o", "-L", mountPoint.string()});
}

process::LaunchOptions makeDirectoryCommand(const User& user, const std::filesystem::path& mountPoint) {
  return asUser(user, system::SystemPath::makeDirectoryTool, {"-m", "0755", "--", mountPoint.string()});
}

runtime::Async<void> mount(UUID volume, std::filesystem::path mountPoint, User user, qnxpc::MountOptions options) {
  const std::string uuid = volume.uuidString();
  daemonLogger().info("Mount volume %s", uuid);
  Special special = urlSpecial(volume);
  if (options.flags.contains(qnxpc::MountOptions::Flags::local())) {
    std::optional<qnxpc::ActivateDeviceError> deviceFailure;
    std::string bsdName;
    try {
      bsdName = co_await Device::activateVirtualDevice(volume, user);
    } catch (const qnxpc::ActivateDeviceError& error) {
      deviceFailure = error;
    }
    if (deviceFailure) {
      daemonLogger().error("Failed to activate virtual device for volume %s: %@", uuid, describeFailure(*deviceFailure));
      throw MountError(qnxpc::MountErrors::activatingDeviceFailed{*deviceFailure});
    }
    special = DeviceSpecial{bsdName};
  }
  std::optional<MountError> failure;
  try {
    co_await mountSpecial(mountPoint, user, special);
  } catch (const MountError& error) {
    failure = error;
  }
  if (!failure) co_return;
  daemonLogger().error("Failed to mount volume %s: %@", uuid, describeFailure(*failure));
  if (const auto* device = std::get_if<DeviceSpecial>(&special)) {
    try {
      co_await Device::deactivateVirtualDevice(device->bsdName, std::nullopt);
    } catch (const qnxpc::DeactivateDeviceError&) {
      // Logged where it failed; the mount's own failure is the answer.
    }
  }
  throw *failure;
}

}  // namespace quarn::daemon::Mounter
