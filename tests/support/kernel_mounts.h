#pragma once
// What tests of real kernel mounts share: whether this machine lets them
// mount (the reason when not, for GTEST_SKIP), whether a path is a mount
// point now, and a guard that detaches a mount whatever becomes of the test.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quarn::testing {

// Why FUSE mounts cannot be made here, or nothing when they can.
std::optional<std::string> missingFuseFacility();
bool isMountPoint(const std::filesystem::path& path);
// How many mounts are stacked on the path now.
std::size_t mountsStackedOn(const std::filesystem::path& path);

// Detaches the mount at the path when destroyed, if one is still there.
class MountGuard {
public:
  explicit MountGuard(std::filesystem::path mountPoint) : mountPoint_(std::move(mountPoint)) {}
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

private:
  std::filesystem::path mountPoint_;
};

}  // namespace quarn::testing
