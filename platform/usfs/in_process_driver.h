#pragma once
// A transport for tests that serves the volume to the test itself instead of
// the kernel: the test makes the requests the kernel would make, through
// the same VolumeOperations, and plays the system's part in mounting and
// unmounting (a refused mount, a volume in use, an unmount from outside).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/usfs/transport.h"

namespace quarn::usfs {

class InProcessDriver final : public Transport, public std::enable_shared_from_this<InProcessDriver> {
public:
  std::unique_ptr<Session> mount(const std::string& mountPoint, const MountOptions& options,
                                 std::shared_ptr<VolumeOperations> operations) override;

  // The next mount is refused with `error`, as the system would refuse it.
  void refuseNextMount(int error);
  // While busy, an unmount that is not lazy is refused and the volume stays,
  // as `umount` refuses a volume in use.
  void setBusy(bool busy);
  // Ends the volume from outside, as `fusermount3 -u` in another process.
  void unmountFromOutside();

  bool isMounted() const;
  std::string mountPoint() const;
  MountOptions mountOptions() const;
  // The operations of the volume mounted last; nullptr before the first
  // mount. Once the volume is gone they answer ENOTCONN.
  std::shared_ptr<VolumeOperations> volume() const;

private:
  friend class DriverSession;
  void end();
  void waitUntilEnded();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> refusal_;
  bool busy_ = false;
  bool mounted_ = false;
  std::string mountPoint_;
  MountOptions options_;
  std::shared_ptr<VolumeOperations> volume_;
};

}  // namespace quarn::usfs
