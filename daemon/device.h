#pragma once
// Device: the virtual block devices of local volumes. Activation creates a
// 4096-byte image in the daemon's image directory (a root-only directory of
// the system root; the image is named by the volume UUID and created
// exclusively), attaches it without mounting, writes the volume UUID's 16
// bytes at offset 0 and gives both device nodes to the requesting user alone
// (owner the user, mode 0600). A half-made device is undone: what was
// attached is detached and the image removed.
//
// Deactivation acts only on a "disk<N>" device that the disk-image tool lists
// as attached from an image of the daemon's own image directory, and, when a
// requester is named, only on one whose node that user owns; anything else
// fails with detachingDeviceFailed and is left untouched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalogue/daemon_methods.h"
#include "catalogue/mount_methods.h"
#include "daemon/user.h"
#include "foundation/coding/uuid.h"
#include "platform/runtime/async.h"

namespace quarn::daemon::Device {

inline constexpr std::uint64_t imageSize = 4096;

// The daemon's image directory, made (mode 0700, owned by root) when missing;
// throws std::system_error when it cannot be had in that form.
std::filesystem::path imageDirectory();

// The BSD name (disk<N>) of the new device; throws qnxpc::ActivateDeviceError.
runtime::Async<std::string> activateVirtualDevice(UUID volume, User owner);

// Throws qnxpc::DeactivateDeviceError. `requesterUserID`: the user who asks
// (root may act on every device of the daemon); none for the daemon itself.
runtime::Async<void> deactivateVirtualDevice(std::string bsdName, std::optional<std::uint32_t> requesterUserID);

// "disk" followed by one or more digits, nothing else.
bool isDeviceName(std::string_view bsdName);

}  // namespace quarn::daemon::Device
