#pragma once
// One volume of examples/memfs mounted through the whole road on a copy of
// the staged system root: quarn-launchd, the host application's install, the
// daemon, its preflight, the mount tool and the module, with the real kernel
// FUSE device. Every wait is bounded; the mount is always taken down.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/tools/hdiutil/loop_devices.h"
#include "tests/support/kernel_mounts.h"
#include "tests/support/staged_root.h"
#include "tests/support/supervisor_process.h"

namespace quarn::testing {

struct RoadSettings {
  std::string systemVersion = "27.0";
  bool local = false;  // a "local" volume: the device build, on a loop device
  // Runs memfs as this user (and group) instead of root.
  std::optional<std::pair<uid_t, gid_t>> user;
  // memfs's capacity.
  std::uint64_t capacityMiB = 512;
  // The server program, relative to the build tree: memfs or one that takes
  // memfs's command line; then its arguments after the capacity.
  std::string server = "examples/memfs";
  std::vector<std::string> serverArguments{};
};

class MountRoad {
public:
  // Why the road cannot run here, or nothing.
  static std::optional<std::string> missingFacility();
  // Why no volume can be mounted through the road in this build, or nothing.
  static std::optional<std::string> cannotMount();

  explicit MountRoad(RoadSettings settings);
  ~MountRoad();
  MountRoad(const MountRoad&) = delete;
  MountRoad& operator=(const MountRoad&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  void setMountPoint(std::filesystem::path path) { mountPoint_ = std::move(path); }
  SupervisorProcess& supervisor() { return *supervisor_; }
  // Starts the supervisor (the daemon's launchd); the road needs it.
  bool startSupervisor();

  // Starts memfs on the mount point (the daemon installed by root first when
  // memfs runs as a user); true once a mount of its own is there
  // (one more than before: the point may be busy already). False when memfs
  // ended first (its status is then in waitForMemfs()).
  bool mount(std::chrono::seconds limit = std::chrono::seconds(90));
  // What memfs printed on its standard error, once it ended.
  std::string memfsErrors();
  // Unmounts (as root) and waits for memfs to end; its exit status.
  std::optional<int> unmountAndWait(std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits for memfs to end; its exit status, or nothing in time.
  std::optional<int> waitForMemfs(std::chrono::seconds limit);
  process::Process& memfs() { return *memfs_; }
  // The module process serving the mount, if there is one.
  std::optional<pid_t> modulePid() const;
  // Waits until no module of this road runs; false when one still does.
  bool waitForModuleEnd(std::chrono::seconds limit) const;
  // The root's unified log: what the daemon, the tools and the module said.
  std::string systemLog() const;
  // memfs's ledger after its end: "<node> <lookups> <opens>" lines.
  std::string ledger() const;

private:
  void registerModulesAsAdministrator();
  void installDaemonAsAdministrator();
  bool daemonInstalled_ = false;
  // The test's environment for a program of the root.
  std::vector<std::string> withRoot(std::vector<std::string> extra) const;

  RoadSettings settings_;
  StagedRootCopy root_;
  TemporaryDirectory folder_{"quarn-road"};
  std::filesystem::path mountPoint_;
  std::filesystem::path ledger_;
  std::unique_ptr<SupervisorProcess> supervisor_;
  std::shared_ptr<process::Process> memfs_;
  std::optional<int> memfsStatus_;
  // Mounts at the mount point before memfs started.
  std::size_t mountsBefore_ = 0;
  // Takes the mount down should this process end without its clean-up
  // (mount_watchdog.cpp); it watches the writing end of its input.
  std::shared_ptr<process::Process> watchdog_;
  int watchdogInput_ = -1;
  void startWatchdog();
  void stopWatchdog();
};

// The devices attached from images under `root` (a road's system root).
std::vector<hdiutil::AttachedImage> devicesAttachedFrom(const std::filesystem::path& root);
// Detaches each of them: for a road whose daemon is gone.
void detachDevicesOf(const std::filesystem::path& root);

}  // namespace quarn::testing
