#pragma once
// The daemon's constant code-signing requirements: who may call the daemon
// service, and which kernel-extension bundles may be loaded.

#include <string>

namespace quarn::daemon::Parameters {

// The host application, the installer service and both file-system module
// builds, signed by the maker's team under the anchor.
const std::string& peerCodeSigningRequirements();

// Kernel-extension bundles of the maker's team whose identifier begins with
// "kx.quarn.filesystems.quarn.".
const std::string& kernelExtensionSigningRequirement();

}  // namespace quarn::daemon::Parameters
