/*
 * Answers from the live system whether FUSE mounts can be made and what is mounted on a path,
 * keeping no state between calls. The count from the kernel's mount table underlies isMountPoint,
 * which in turn decides whether MountGuard has anything to detach.
 */
#include "tests/support/kernel_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quarn::testing {

std::optional<std::string> missingFuseFacility() {
  // Opening for reading and writing tests permission as well as presence.
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(device);
  // Without root, mounting goes through the fusermount3 helper; either location will do.
  if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0) {
    return std::string("fusermount3 is missing and the tests do not run as root");
  }
  return std::nullopt;
}

std::size_t mountsStackedOn(const std::filesystem::path& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::size_t count = 0;
  std::string line;
  while (std::getline(table, line)) {
    // "<id> <parent> <major:minor> <root> <mount point> ..."
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // Compared as text, so the path must be spelled as the kernel lists it: absolute, without a
    // trailing slash.
    if (point == path.string()) ++count;
  }
  return count;
}

bool isMountPoint(const std::filesystem::path& path) { return mountsStackedOn(path) > 0; }

MountGuard::~MountGuard() {
  // MNT_DETACH takes the mount out of the tree even while files on it are still open.
  if (isMountPoint(mountPoint_)) ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

}  // namespace quarn::testing
