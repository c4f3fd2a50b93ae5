#pragma once
// The mount catalogue: the "mount" method of the daemon's mount service
// (raw dictionaries both ways, keyed as platform/xpc/mount_record.h says), the
// volume's mount options and the mount road's typed failure.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "xpc/xpc_method.h"
#include "xpc/xpc_option_set.h"

namespace quarn::qnxpc {

namespace XPCMethod::Mount {
const Descriptor<xpc::Object, xpc::Object, Never>& descriptor();
}  // namespace XPCMethod::Mount

struct MountOptions {
  struct Flags : OptionSet<Flags> {
    using OptionSet::OptionSet;
    // Served through a virtual block device rather than a URL resource.
    static constexpr Flags local() { return Flags(1); }
  };

  Flags flags;
  std::optional<std::string> volumeName;

  QN_CODABLE(MountOptions, flags, volumeName)
  friend bool operator==(const MountOptions&, const MountOptions&) = default;
};

namespace ActivateDeviceErrors {
QN_CODABLE_EMPTY_CASE(attachingDeviceFailed)
QN_CODABLE_EMPTY_CASE(initializingDeviceFailed)
}  // namespace ActivateDeviceErrors
using ActivateDeviceError =
    std::variant<ActivateDeviceErrors::attachingDeviceFailed, ActivateDeviceErrors::initializingDeviceFailed>;

namespace MountCommandErrors {
// The mount command ran and exited with this non-zero status.
QN_CODABLE_CODE_CASE(status)
// The mount command could not be run.
QN_CODABLE_EMPTY_CASE(unknown)
}  // namespace MountCommandErrors
using MountCommandError = std::variant<MountCommandErrors::status, MountCommandErrors::unknown>;

namespace MountErrors {
QN_CODABLE_EMPTY_CASE(illegalArguments)
QN_CODABLE_EMPTY_CASE(fileSystemExtensionNotFound)
QN_CODABLE_EMPTY_CASE(fileSystemExtensionRequiresApproval)
QN_CODABLE_EMPTY_CASE(initializingVolumeFailed)
QN_CODABLE_EMPTY_CASE(creatingMountPointFailed)
QN_CODABLE_EMPTY_CASE(unknown)
struct activatingDeviceFailed {
  ActivateDeviceError _0;
  QN_CODABLE(activatingDeviceFailed, _0)
  friend bool operator==(const activatingDeviceFailed&, const activatingDeviceFailed&) = default;
};
struct mountCommandFailed {
  MountCommandError _0;
  QN_CODABLE(mountCommandFailed, _0)
  friend bool operator==(const mountCommandFailed&, const mountCommandFailed&) = default;
};
}  // namespace MountErrors
using MountError =
    std::variant<MountErrors::illegalArguments, MountErrors::fileSystemExtensionNotFound,
                 MountErrors::fileSystemExtensionRequiresApproval, MountErrors::activatingDeviceFailed,
                 MountErrors::initializingVolumeFailed, MountErrors::creatingMountPointFailed,
                 MountErrors::mountCommandFailed, MountErrors::unknown>;

// The integer the "mount" reply carries for a failure (a success is 0).
std::int64_t mountReplyCode(const MountError& error);

}  // namespace quarn::qnxpc
