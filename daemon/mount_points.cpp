#include "daemon/mount_points.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "daemon/daemon_logger.h"
#include "platform/system/mount_table.h"
#include "platform/system/system_paths.h"

namespace quarn::daemon::MountPoints {

namespace {

std::set<std::string> mountPoints() {
  std::set<std::string> points;
  for (const auto& entry : system::MountTable::read()) points.insert(entry.mountPoint);
  return points;
}

void removeFolder(const std::filesystem::path& mountPoint) {
  // rmdir removes nothing but an empty folder: whatever was put in it stays.
  if (::rmdir(mountPoint.c_str()) == 0) {
    daemonLogger().info("Removed mount point %s", mountPoint.string());
  } else if (errno != ENOENT && errno != ENOTEMPTY) {
    daemonLogger().error("Failed to remove mount point %s: %d", mountPoint.string(), errno);
  }
}

// The made entries that were mounted when last looked at.
struct Watched {
  std::mutex mutex;
  std::set<std::filesystem::path> entries;
  bool watching = false;
};

Watched& watched() {
  // Never destroyed: its thread runs while the process exits.
  static auto& shared = *new Watched;
  return shared;
}

// Removes the watched entries that are no longer mounted on.
void sweep(Watched& shared) {
  const auto mounted = mountPoints();
  std::lock_guard lock(shared.mutex);
  for (auto it = shared.entries.begin(); it != shared.entries.end();) {
    if (mounted.contains(it->string())) {
      ++it;
    } else {
      removeFolder(*it);
      it = shared.entries.erase(it);
    }
  }
}

// The kernel marks the table readable with POLLPRI at every mount and
// unmount.
[[noreturn]] void watch(Watched& shared) {
  const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  char buffer[4096];
  for (;;) {
    ::lseek(table, 0, SEEK_SET);
    while (::read(table, buffer, sizeof buffer) > 0) {
    }
    pollfd changed{table, POLLPRI, 0};
    if (::poll(&changed, 1, -1) < 0 && errno != EINTR) ::sleep(1);
    sweep(shared);
  }
}

}  // namespace

void watchMade(const std::filesystem::path& mountPoint) {
  auto& shared = watched();
  {
    std::lock_guard lock(shared.mutex);
    shared.entries.insert(mountPoint);
    if (!shared.watching) {
      shared.watching = true;
      std::thread([&shared] { watch(shared); }).detach();
    }
  }
  // A volume unmounted before this call left no change for the thread to
  // see: its entry goes now.
  sweep(shared);
}

void removeMade(const std::filesystem::path& mountPoint) { removeFolder(mountPoint); }

void removeLeftOver() {
  const auto volumes = system::systemPath(system::SystemPath::volumes);
  const auto mounted = mountPoints();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(volumes, error)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid == 0) continue;
    if (mounted.contains(entry.path().string())) continue;
    removeFolder(entry.path());
  }
}

}  // namespace quarn::daemon::MountPoints
