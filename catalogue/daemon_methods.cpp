#include "catalogue/daemon_methods.h"

namespace quarn::qnxpc {

bool isDeviceName(std::string_view bsdName) {
  if (bsdName.size() <= 4 || bsdName.substr(0, 4) != "disk") return false;
  for (char c : bsdName.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace quarn::qnxpc

namespace quarn::qnxpc::XPCMethod {

const Descriptor<DiscoverServer::Input, DiscoverServer::Output, DiscoverServer::Failure>&
DiscoverServer::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<Input, Output, Failure>("server/discover");
  return descriptor;
}

const Descriptor<DeactivateDevice::Input, void, DeactivateDeviceError>& DeactivateDevice::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<Input, void, DeactivateDeviceError>("device/deactivate");
  return descriptor;
}

const Descriptor<OpenDevice::Input, OpenDevice::Output, OpenDevice::Failure>& OpenDevice::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<Input, Output, Failure>("device/open");
  return descriptor;
}

const Descriptor<void, KernelExtensionState, Never>& CheckKernelExtension::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<void, KernelExtensionState, Never>("kernel-extension/check");
  return descriptor;
}

const Descriptor<URL, void, LoadKernelExtensionError>& LoadKernelExtension::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<URL, void, LoadKernelExtensionError>("kernel-extension/load");
  return descriptor;
}

const Descriptor<void, void, UnloadKernelExtensionError>& UnloadKernelExtension::descriptor() {
  // Never destroyed: pool tasks call and serve it during exit.
  static const auto& descriptor = *new Descriptor<void, void, UnloadKernelExtensionError>("kernel-extension/unload");
  return descriptor;
}

}  // namespace quarn::qnxpc::XPCMethod
