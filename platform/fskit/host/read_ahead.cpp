/*
 * Finds a mount in the mount table, checks that it is FUSE, and raises the read-ahead value the
 * kernel exposes for its device in sysfs, returning a message at the first step that fails.
 */
#include "platform/fskit/host/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/system/fd_io.h"
#include "platform/system/mount_table.h"
#include "platform/system/unique_fd.h"

namespace quarn::fskit::host {

std::optional<std::string> widenReadAhead(const std::string& mountPoint, std::size_t bytes) {
  std::optional<system::MountTable::Entry> topmost;
  for (auto& entry : system::MountTable::read()) {
    // Later entries replace earlier ones, as the table lists stacked mounts in the order they were
    // made.
    if (entry.mountPoint == mountPoint) topmost = std::move(entry);
  }
  if (!topmost) return fmt::format("nothing is mounted at {}", mountPoint);
  if (topmost->type != "fuse" && !topmost->type.starts_with("fuse.")) {
    return fmt::format("the mount at {} is of type {}, not FUSE", mountPoint, topmost->type);
  }
  const std::string& device = topmost->device;
  // The device becomes part of a path, so only digits and colons pass, as in 0:52.
  if (device.empty() || device.find_first_not_of("0123456789:") != std::string::npos) {
    return fmt::format("the mount at {} has no device number", mountPoint);
  }
  const std::string window = "/sys/class/bdi/" + device + "/read_ahead_kb";
  std::size_t kibibytes = 0;
  if (!(std::ifstream(window) >> kibibytes)) return fmt::format("{} cannot be read", window);
  // Rounds up so the window is never short: 131073 bytes become 129 KiB.
  const std::size_t wanted = (bytes + 1023) / 1024;
  if (kibibytes >= wanted) return std::nullopt;
  const system::UniqueFd file(::open(window.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file || !system::writeAll(file.get(), std::to_string(wanted))) {
    return fmt::format("{} cannot be written: {}", window, std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace quarn::fskit::host
