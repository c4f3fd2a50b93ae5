#pragma once
// The FSKit mount road of one accepted "mount" request: the preflight as the
// user, then, at the same time, the caller's advertisement of the FUSE server
// and the mount as the user. It succeeds when both succeed; the first failure
// decides, and the request is answered only when both have ended.

#include <filesystem>
#include <functional>

#include "catalogue/mount_methods.h"
#include "daemon/user.h"
#include "foundation/coding/uuid.h"
#include "platform/runtime/async.h"

namespace quarn::daemon::FSKitBackend {

// Advertises the server for the volume with these options; throws qnxpc::MountError.
using OnMount = std::function<runtime::Async<void>(UUID volume, qnxpc::MountOptions options)>;

// Throws qnxpc::MountError.
runtime::Async<void> mount(UUID volume, std::filesystem::path mountPoint, User user, qnxpc::MountOptions options,
                           std::filesystem::path daemonExecutable, OnMount onMount);

}  // namespace quarn::daemon::FSKitBackend
