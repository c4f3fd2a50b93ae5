#pragma once
// KernelExtension: the FUSE kernel extension's state, loading and unloading
// for the host application's "kernel-extension/..." methods. An extension
// counts as the FUSE one when its identifier begins with
// "kx.quarn.filesystems.quarn."; it is loaded properly only while its file
// system "quarn" is registered. After a load the daemon makes the
// extension's settings once (the "admin" group's ID, then the marker).
//
// The bundle path is resolved first; the signature is checked and the load
// made on that same resolved path. Loads and unloads are serialised, so two
// requests cannot unload and load against each other.

#include <filesystem>

#include "catalogue/daemon_methods.h"

namespace quarn::daemon::KernelExtension {

inline constexpr const char* identifierPrefix = "kx.quarn.filesystems.quarn.";
inline constexpr const char* fileSystemType = "quarn";
inline constexpr const char* initializedSetting = "vfs.generic.quarn.control.tunables_initialized";
inline constexpr const char* adminGroupSetting = "vfs.generic.quarn.tunables.admin_group";
inline constexpr const char* adminGroupName = "admin";

qnxpc::KernelExtensionState checkLoaded();
// Throws qnxpc::LoadKernelExtensionError.
void ensureLoaded(const std::filesystem::path& bundle);
// Throws qnxpc::UnloadKernelExtensionError.
void ensureUnloaded();

}  // namespace quarn::daemon::KernelExtension
