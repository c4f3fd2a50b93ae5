#pragma once
// Device: the virtual block devices of local volumes. Activation creates a
// 4096-byte image in the daemon's image directory (a root-only directory of
// the system root; the image is named by the volume UUID and created
// exclusively), records the requesting user as the image's owner, attaches
// it without mounting and writes the volume UUID's 16 bytes at offset 0. A
// half-made device is undone: what was attached is detached and the image
// removed.
//
// The device's nodes stay root's alone: whoever held a node could rebind the
// loop device behind it to a file of theirs, or keep it for a later
// attachment. Its user reads the device through a read-only descriptor that
// openVirtualDevice hands out, which can do neither.
//
// Opening and deactivation act only on a "disk<N>" device that the
// disk-image tool lists as attached from an image of the daemon's own image
// directory, and, when a requester other than root is named, only on one of
// that user's volumes; anything else fails (deactivation with
// detachingDeviceFailed) and is left untouched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalogue/daemon_methods.h"
#include "catalogue/mount_methods.h"
#include "daemon/user.h"
#include "foundation/coding/uuid.h"
#include "platform/runtime/async.h"
#include "platform/system/unique_fd.h"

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

// A read-only descriptor of the device for its volume's user (root: any
// device of the daemon); throws std::runtime_error or std::system_error
// saying why not.
runtime::Async<system::UniqueFd> openVirtualDevice(std::string bsdName, std::uint32_t requesterUserID);

// At start-up: detaches every device of the image directory that no mount
// uses (a module that ended without giving its device back) and removes
// images that no device carries. Failures are logged.
runtime::Async<void> detachUnusedDevices();

// "disk" followed by one or more digits, nothing else.
using qnxpc::isDeviceName;

}  // namespace quarn::daemon::Device
