#include "catalogue/daemon_methods.h"

namespace quarn::qnxpc::XPCMethod {

const Descriptor<DiscoverServer::Input, DiscoverServer::Output, DiscoverServer::Failure>&
DiscoverServer::descriptor() {
  static const Descriptor<Input, Output, Failure> descriptor("server/discover");
  return descriptor;
}

const Descriptor<DeactivateDevice::Input, void, DeactivateDeviceError>& DeactivateDevice::descriptor() {
  static const Descriptor<Input, void, DeactivateDeviceError> descriptor("device/deactivate");
  return descriptor;
}

const Descriptor<void, KernelExtensionState, Never>& CheckKernelExtension::descriptor() {
  static const Descriptor<void, KernelExtensionState, Never> descriptor("kernel-extension/check");
  return descriptor;
}

const Descriptor<URL, void, LoadKernelExtensionError>& LoadKernelExtension::descriptor() {
  static const Descriptor<URL, void, LoadKernelExtensionError> descriptor("kernel-extension/load");
  return descriptor;
}

const Descriptor<void, void, UnloadKernelExtensionError>& UnloadKernelExtension::descriptor() {
  static const Descriptor<void, void, UnloadKernelExtensionError> descriptor("kernel-extension/unload");
  return descriptor;
}

}  // namespace quarn::qnxpc::XPCMethod
