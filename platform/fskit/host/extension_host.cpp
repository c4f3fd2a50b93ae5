/*
 * Takes one volume from probe to unload on the thread that calls run(). Each asynchronous step is
 * made blocking with a promise, so the next begins only after the reply. mountVolume() leaves its
 * progress in the members, and run() undoes whatever was reached, after a failure as after a
 * served mount. stop() may come from another thread and meets the mount through the mutex, the
 * stopped flag and the bridge.
 */
#include "platform/fskit/host/extension_host.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "platform/fskit/errors.h"
#include "platform/fskit/host/host_log.h"
#include "platform/fskit/host/volume_binding.h"

namespace quarn::fskit::host {

namespace {

// A failure's message from the error an extension call replied with.
std::string describe(const std::exception_ptr& error) {
  // Rethrowing is the way to get at the exception behind the pointer.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

// An exit status carries eight bits: 256 would arrive as 0 and read as success, so values outside
// 1 to 255 become 1.
int statusOf(int error) { return error > 0 && error < 256 ? error : 1; }

// True when something is mounted at `path` already.
bool isMountedOn(const std::string& path) {
  struct statx here {}, parent {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &here) != 0) return false;
  // The mask tells whether the kernel reports this attribute at all. Without it, a device number
  // that differs from the parent folder's marks a mount.
  if (here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  const std::string parentPath = path + "/..";
  if (::statx(AT_FDCWD, parentPath.c_str(), 0, STATX_BASIC_STATS, &parent) != 0) return false;
  return here.stx_dev_major != parent.stx_dev_major || here.stx_dev_minor != parent.stx_dev_minor;
}

}  // namespace

// The URL test comes first because a URL also contains slashes. "disk5" becomes /dev/disk5, while
// "/dev/disk5" is kept as given.
std::shared_ptr<FSResource> resourceOfOperand(const std::string& operand) {
  if (operand.find("://") != std::string::npos) return std::make_shared<FSGenericURLResource>(FSURL(operand));
  // The daemon names its devices as the system does, by their name alone.
  if (operand.find('/') == std::string::npos) return std::make_shared<FSBlockDeviceResource>("/dev/" + operand);
  return std::make_shared<FSBlockDeviceResource>(operand);
}

ExtensionHost::ExtensionHost(FSUnaryFileSystemOperations& fileSystem, ExtensionMount mount, Report report)
    : fileSystem_(fileSystem), mount_(std::move(mount)), report_(std::move(report)) {}

// Returns nothing on success. A failure may leave the volume and its host set, and run() still has
// to take them down.
std::optional<MountFailure> ExtensionHost::mountVolume() {
  struct stat st {};
  if (::stat(mount_.mountPoint.c_str(), &st) != 0) {
    return MountFailure{statusOf(errno), fmt::format("the mount point {} cannot be used: {}; create it first",
                                                     mount_.mountPoint, std::strerror(errno))};
  }
  if (!S_ISDIR(st.st_mode)) {
    return MountFailure{ENOTDIR, fmt::format("the mount point {} is not a folder", mount_.mountPoint)};
  }
  if (isMountedOn(mount_.mountPoint)) {
    return MountFailure{EBUSY, fmt::format("the mount point {} is busy: unmount what is mounted there first",
                                           mount_.mountPoint)};
  }

  std::promise<std::pair<std::optional<FSProbeResult>, std::exception_ptr>> probed;
  // The callback refers to the local promise, so this function waits for the reply before it goes
  // on; a file system that never replies holds the mount here.
  fileSystem_.probeResource(mount_.resource, [&](std::optional<FSProbeResult> result, std::exception_ptr error) {
    probed.set_value({std::move(result), error});
  });
  auto [probe, probeError] = probed.get_future().get();
  if (probeError || !probe || probe->result != FSProbeResult::Result::usable) {
    return MountFailure{EINVAL, "the file system does not recognise the resource" +
                                    (probeError ? ": " + describe(probeError) : std::string())};
  }

  std::promise<std::pair<std::shared_ptr<FSVolume>, std::exception_ptr>> loaded;
  fileSystem_.loadResource(mount_.resource, {}, [&](std::shared_ptr<FSVolume> volume, std::exception_ptr error) {
    loaded.set_value({std::move(volume), error});
  });
  auto [volume, loadError] = loaded.get_future().get();
  if (loadError || !volume) {
    // A reply with neither a volume nor an error counts as EIO.
    return MountFailure{statusOf(loadError ? errnoOf(loadError) : EIO),
                        "the volume could not be loaded: " + (loadError ? describe(loadError) : "no volume")};
  }
  // Stored before binding and activation, so that run() unloads the volume when either of them
  // fails.
  volume_ = volume;
  try {
    host_ = std::make_unique<VolumeHost>(bindVolume(volume_));
  } catch (const std::exception& error) {
    return MountFailure{EINVAL, error.what()};
  }

  std::promise<Outcome<Done>> started;
  host_->start([&](Outcome<Done> outcome) { started.set_value(outcome); });
  if (auto outcome = started.get_future().get(); !outcome) {
    return MountFailure{statusOf(outcome.error()),
                        fmt::format("the volume could not be activated: {}", std::strerror(outcome.error()))};
  }

  // Held over both the check and the creation of the bridge. A stop() therefore either sets the
  // flag first, and the mount gives up, or finds a bridge to unmount; without the lock it could
  // fall between the two and be lost.
  std::lock_guard lock(mutex_);
  if (stopped_) return MountFailure{EINTR, "the mount was cancelled"};
  try {
    bridge_ = std::make_unique<KernelBridge>(*host_, mount_.mountPoint, mount_.kernel);
  } catch (const KernelBridgeError& error) {
    return MountFailure{statusOf(error.error()), error.what()};
  }
  return std::nullopt;
}

int ExtensionHost::run() {
  auto failure = mountVolume();
  if (failure) {
    hostLog().error("Mounting %s failed: %s", mount_.mountPoint, failure->reason);
    report_(failure);
  } else {
    report_(std::nullopt);
    // Called without the lock, since holding it while serving would keep stop() from reaching the
    // bridge. Only this thread sets or resets the pointer.
    bridge_->serve();
  }
  // The host exists once binding succeeded, so it is stopped after a failed activation too. The
  // outcome is ignored: the exit status tells only of the mount.
  if (host_) {
    std::promise<void> stopped;
    host_->stop([&](Outcome<Done>) { stopped.set_value(); });
    stopped.get_future().wait();
  }
  {
    // stop() sees either a live bridge or null, never one being destroyed. The host the bridge was
    // built on still exists here.
    std::lock_guard lock(mutex_);
    bridge_.reset();
  }
  if (volume_) {
    std::promise<void> unloaded;
    fileSystem_.unloadResource(mount_.resource, {}, [&](std::exception_ptr) { unloaded.set_value(); });
    unloaded.get_future().wait();
  }
  return failure ? failure->status : 0;
}

// Before the bridge exists only the flag is set, for mountVolume() to find later.
void ExtensionHost::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (bridge_) bridge_->unmount();
}

}  // namespace quarn::fskit::host
