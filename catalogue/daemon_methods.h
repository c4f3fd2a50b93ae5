#pragma once
// The daemon catalogue: the methods the daemon serves on its launch service
// besides "version": server discovery and the opening and deactivation of
// devices for the file system module, and the kernel-extension methods for
// the host application.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "catalogue/mount_methods.h"
#include "foundation/coding/url.h"
#include "foundation/coding/uuid.h"
#include "xpc/xpc_codable_wrapper.h"
#include "xpc/xpc_method.h"

namespace quarn::qnxpc {

// ---- "device/deactivate" failure -------------------------------------------------

namespace DeactivateDeviceErrors {
QN_CODABLE_EMPTY_CASE(detachingDeviceFailed)
QN_CODABLE_EMPTY_CASE(removingDiskImageFailed)
}  // namespace DeactivateDeviceErrors
using DeactivateDeviceError =
    std::variant<DeactivateDeviceErrors::detachingDeviceFailed, DeactivateDeviceErrors::removingDiskImageFailed>;

// ---- "kernel-extension/check" output -----------------------------------------------

namespace KernelExtensionStates {
// Loaded, with its file-system type registered.
struct loaded {
  std::string identifier;
  std::string version;
  QN_CODABLE(loaded, identifier, version)
  friend bool operator==(const loaded&, const loaded&) = default;
};
// Loaded, but its file-system type is not registered: it has to be reloaded.
struct invalid {
  std::string identifier;
  QN_CODABLE(invalid, identifier)
  friend bool operator==(const invalid&, const invalid&) = default;
};
QN_CODABLE_EMPTY_CASE(notLoaded)
}  // namespace KernelExtensionStates
using KernelExtensionState =
    std::variant<KernelExtensionStates::loaded, KernelExtensionStates::invalid, KernelExtensionStates::notLoaded>;

// ---- kernel-extension failures (codes of the kernel-extension manager) ----------------

namespace LoadKernelExtensionErrors {
QN_CODABLE_EMPTY_CASE(bundleNotFound)
QN_CODABLE_EMPTY_CASE(bundleDamaged)
QN_CODABLE_CODE_CASE(unloadFailed)
QN_CODABLE_CODE_CASE(loadFailed)
QN_CODABLE_EMPTY_CASE(initializingSystemInformationFailed)
}  // namespace LoadKernelExtensionErrors
using LoadKernelExtensionError =
    std::variant<LoadKernelExtensionErrors::bundleNotFound, LoadKernelExtensionErrors::bundleDamaged,
                 LoadKernelExtensionErrors::unloadFailed, LoadKernelExtensionErrors::loadFailed,
                 LoadKernelExtensionErrors::initializingSystemInformationFailed>;

namespace UnloadKernelExtensionErrors {
QN_CODABLE_CODE_CASE(unloadFailed)
}  // namespace UnloadKernelExtensionErrors
using UnloadKernelExtensionError = std::variant<UnloadKernelExtensionErrors::unloadFailed>;

// ---- The methods ------------------------------------------------------------------------

namespace XPCMethod::DiscoverServer {
struct Input {
  UUID identifier;
  QN_CODABLE(Input, identifier)
  friend bool operator==(const Input&, const Input&) = default;
};
struct Output {
  XPCObjectWrapper endpoint;  // the FUSE server's listener endpoint
  MountOptions options;
  QN_CODABLE(Output, endpoint, options)
};
QN_CODABLE_EMPTY_CASE(discoveringServerFailed)
using Failure = std::variant<discoveringServerFailed>;
const Descriptor<Input, Output, Failure>& descriptor();
}  // namespace XPCMethod::DiscoverServer

namespace XPCMethod::DeactivateDevice {
struct Input {
  std::string bsdName;
  QN_CODABLE(Input, bsdName)
  friend bool operator==(const Input&, const Input&) = default;
};
const Descriptor<Input, void, DeactivateDeviceError>& descriptor();
}  // namespace XPCMethod::DeactivateDevice

// A virtual block device's name as the daemon gives it: "disk" followed by
// one or more digits, nothing else.
bool isDeviceName(std::string_view bsdName);

// The caller's own virtual block device, read-only: the device's nodes are
// root's alone, so that no user can rebind the loop device behind it, and
// the module reads the volume identifier through this descriptor.
namespace XPCMethod::OpenDevice {
struct Input {
  std::string bsdName;
  QN_CODABLE(Input, bsdName)
  friend bool operator==(const Input&, const Input&) = default;
};
struct Output {
  XPCObjectWrapper device;  // a file-descriptor object
  QN_CODABLE(Output, device)
};
QN_CODABLE_EMPTY_CASE(openingDeviceFailed)
using Failure = std::variant<openingDeviceFailed>;
const Descriptor<Input, Output, Failure>& descriptor();
}  // namespace XPCMethod::OpenDevice

namespace XPCMethod::CheckKernelExtension {
const Descriptor<void, KernelExtensionState, Never>& descriptor();
}  // namespace XPCMethod::CheckKernelExtension

namespace XPCMethod::LoadKernelExtension {
// The input is the file URL of the kernel-extension bundle directory.
const Descriptor<URL, void, LoadKernelExtensionError>& descriptor();
}  // namespace XPCMethod::LoadKernelExtension

namespace XPCMethod::UnloadKernelExtension {
const Descriptor<void, void, UnloadKernelExtensionError>& descriptor();
}  // namespace XPCMethod::UnloadKernelExtension

}  // namespace quarn::qnxpc
