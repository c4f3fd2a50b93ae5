#pragma once
// What the system does with a file-system extension when a volume of its
// type is mounted: probe the resource, load a volume for it, activate and
// mount the volume, serve it to the kernel at the mount point until it is
// unmounted, then unmount, deactivate and unload it.
//
// The outcome of the mount is reported once, through `report`: success as
// soon as the kernel mount serves, or the failure with an exit status and a
// message for the user. run() returns the process's exit status.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fskit/host/kernel_bridge.h"
#include "platform/fskit/resource.h"
#include "platform/fskit/unary_file_system.h"

namespace quarn::fskit::host {

struct MountFailure {
  int status = 1;  // 1 to 255
  std::string reason;
};

struct ExtensionMount {
  std::shared_ptr<FSResource> resource;
  std::string mountPoint;
  KernelMountOptions kernel;
};

class ExtensionHost {
public:
  using Report = std::function<void(std::optional<MountFailure> failure)>;

  ExtensionHost(FSUnaryFileSystemOperations& fileSystem, ExtensionMount mount, Report report);

  // Runs the whole life of the volume; returns the exit status (0 after a
  // served and unmounted volume, the failure's status otherwise).
  int run();
  // Unmounts from this side (a signal to the process): run() returns soon.
  // Safe from any thread, before or during run().
  void stop();

private:
  std::optional<MountFailure> mountVolume();

  FSUnaryFileSystemOperations& fileSystem_;
  ExtensionMount mount_;
  Report report_;
  std::shared_ptr<FSVolume> volume_;
  std::unique_ptr<VolumeHost> host_;
  std::mutex mutex_;
  std::unique_ptr<KernelBridge> bridge_;
  bool stopped_ = false;
};

// The resource of a mount command's operand: a URL ("quarn://<uuid>"), the
// path of a block device, or a device's name alone ("disk5": /dev/disk5).
std::shared_ptr<FSResource> resourceOfOperand(const std::string& operand);

}  // namespace quarn::fskit::host
