#pragma once
// Where a KSUserFileSystem's volume is served: the Linux kernel (the
// default), or the in-process driver of the tests. A transport mounts one
// volume and gives back its session; the session serves the volume's
// operations until the volume is gone.

#include <memory>
#include <string>

#include "platform/usfs/mount_options.h"
#include "platform/usfs/volume_operations.h"

namespace quarn::usfs {

class Session {
public:
  virtual ~Session() = default;
  // Blocks until the volume answers requests (true) or the session ended
  // before it did (false).
  virtual bool waitUntilReady() = 0;
  // Blocks until the volume is gone, however it went; every request the
  // session took has been answered by then.
  virtual void waitUntilGone() = 0;
  // Asks the system to unmount, as `umount` would; returns at once. The
  // system refuses while the volume is in use (logged; the volume stays);
  // `lazy` detaches it at once whatever is in use.
  virtual void unmount(bool lazy) = 0;
};

class Transport {
public:
  virtual ~Transport() = default;
  // Mounts `operations` at `mountPoint`. Throws UsfsError when it cannot.
  virtual std::unique_ptr<Session> mount(const std::string& mountPoint, const MountOptions& options,
                                         std::shared_ptr<VolumeOperations> operations) = 0;
};

// The transport of every real volume: libfuse3 and the kernel's FUSE device
// (through fusermount3 when the process is not root).
std::shared_ptr<Transport> kernelTransport();

}  // namespace quarn::usfs
