/*
 * Keeps the state of one mounted volume behind a single mutex and hands the caller a session that
 * acts on that state. A session's unmount and an unmount from outside both arrive at end(), which
 * clears mounted_ and wakes whoever waits in waitUntilEnded(). The mount point, the options and
 * the operations outlast the volume, so a test can still ask for them afterwards.
 */
#include "platform/usfs/in_process_driver.h"

#include "platform/log/logger.h"
#include "platform/usfs/usfs_error.h"

namespace quarn::usfs {

class DriverSession final : public Session {
public:
  explicit DriverSession(std::shared_ptr<InProcessDriver> driver) : driver_(std::move(driver)) {}

  bool waitUntilReady() override { return true; }
  void waitUntilGone() override { driver_->waitUntilEnded(); }
  void unmount(bool lazy) override {
    {
      // The lock covers only the check: end() takes the same mutex, which one thread must not lock
      // twice.
      std::lock_guard lock(driver_->mutex_);
      if (driver_->busy_ && !lazy) {
        log::Logger("usfs", "driver").error("Unmounting %s failed: the volume is in use", driver_->mountPoint_);
        return;
      }
    }
    driver_->end();
  }

private:
  std::shared_ptr<InProcessDriver> driver_;
};

std::unique_ptr<Session> InProcessDriver::mount(const std::string& mountPoint, const MountOptions& options,
                                                std::shared_ptr<VolumeOperations> operations) {
  std::lock_guard lock(mutex_);
  // The exchange empties the refusal, so it hits one mount only; it is checked before EBUSY and
  // leaves the rest of the state as it was.
  if (refusal_) {
    const int error = *std::exchange(refusal_, std::nullopt);
    throw UsfsError("mount", mountPoint, error);
  }
  if (mounted_) throw UsfsError("mount", mountPoint, EBUSY);
  mounted_ = true;
  mountPoint_ = mountPoint;
  options_ = options;
  volume_ = std::move(operations);
  // The driver must be owned by a shared_ptr, which the session then shares.
  return std::make_unique<DriverSession>(shared_from_this());
}

void InProcessDriver::refuseNextMount(int error) {
  std::lock_guard lock(mutex_);
  refusal_ = error;
}

void InProcessDriver::setBusy(bool busy) {
  std::lock_guard lock(mutex_);
  busy_ = busy;
}

void InProcessDriver::unmountFromOutside() { end(); }

void InProcessDriver::end() {
  std::lock_guard lock(mutex_);
  mounted_ = false;
  changed_.notify_all();
}

void InProcessDriver::waitUntilEnded() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !mounted_; });
}

bool InProcessDriver::isMounted() const {
  std::lock_guard lock(mutex_);
  return mounted_;
}

std::string InProcessDriver::mountPoint() const {
  std::lock_guard lock(mutex_);
  return mountPoint_;
}

MountOptions InProcessDriver::mountOptions() const {
  std::lock_guard lock(mutex_);
  return options_;
}

std::shared_ptr<VolumeOperations> InProcessDriver::volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

}  // namespace quarn::usfs
