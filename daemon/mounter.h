#pragma once
// Mounter: mounts one volume as the requesting user. It chooses what is
// mounted (a virtual block device for local volumes, otherwise the URL
// "quarn://<UUID>"), makes sure the mount point exists (owned by the user;
// whether it does is asked as the user, so a user learns nothing of folders
// they may not read) and runs the mount tool in the user's context:
//
//   launchctl asuser <uid> <sudo> -u #<uid> -- <mount> -v -F -t <type> -- <special> <mount point>
//
// Every tool is run by its absolute path from the path table with an
// argument vector; "--" ends the options of each tool that takes options.
// Every outcome is one qnxpc::MountError; a device made for a mount that
// failed is deactivated again, and a Volumes entry the daemon made goes again
// when its mount failed or its volume is unmounted (mount_points.h).

#include <filesystem>
#include <string>
#include <variant>

#include "catalogue/mount_methods.h"
#include "daemon/user.h"
#include "foundation/coding/uuid.h"
#include "platform/process/process.h"
#include "platform/runtime/async.h"

namespace quarn::daemon::Mounter {

struct DeviceSpecial {
  std::string bsdName;
};
struct URLSpecial {
  std::string url;  // quarn://<UUID>
};
using Special = std::variant<DeviceSpecial, URLSpecial>;

std::string specialText(const Special& special);
// "quarn-local" for a device, "quarn" for a URL.
std::string fileSystemType(const Special& special);
URLSpecial urlSpecial(const UUID& volume);

process::LaunchOptions mountCommand(const User& user, const Special& special, const std::filesystem::path& mountPoint);
// launchctl asuser <uid> <sudo> -u #<uid> -- <test> -e <mount point> -o -L <mount point>
process::LaunchOptions checkMountPointCommand(const User& user, const std::filesystem::path& mountPoint);
process::LaunchOptions makeDirectoryCommand(const User& user, const std::filesystem::path& mountPoint);

// Throws qnxpc::MountError.
runtime::Async<void> mount(UUID volume, std::filesystem::path mountPoint, User user, qnxpc::MountOptions options);

}  // namespace quarn::daemon::Mounter
