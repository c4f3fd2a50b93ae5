#include "tests/integration/road_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/runtime/main.h"
#include "tests/support/build_tree.h"
#include "tests/support/sanitizers.h"

namespace quarn::testing {

namespace {

}  // namespace

std::optional<std::string> MountRoad::missingFacility() {
  if (::geteuid() != 0) return std::string("the mount road needs root: quarn-launchd runs the daemon as its own user");
  if (auto missing = missingFuseFacility()) return missing;
  return std::nullopt;
}

std::optional<std::string> MountRoad::cannotMount() {
#if defined(QUARN_TEST_THREAD_SANITIZER)
  // Every program of the road starts under the sanitizer's runtime, far
  // slower than under AddressSanitizer.
  return std::string("the road's programs start too slowly under ThreadSanitizer");
#else
  return std::nullopt;
#endif
}

MountRoad::MountRoad(RoadSettings settings) : settings_(std::move(settings)) {
  std::filesystem::create_directories(root_.path() / "etc/quarn");
  std::ofstream(root_.path() / "etc/quarn/system-version") << settings_.systemVersion << "\n";
  root_.openToAllUsers();
  // The user's mount point is made by the daemon, as the user, in a folder
  // every user may write to.
  std::filesystem::permissions(folder_.path(), std::filesystem::perms(01777));
  mountPoint_ = folder_.path() / "volume";
  ledger_ = folder_.path() / "ledger";
  if (settings_.user) registerModulesAsAdministrator();
}

// A user's installation cannot change the root's plug-in registry: the
// administrator registers the module builds once, as an installer would.
void MountRoad::registerModulesAsAdministrator() {
  const auto extensions = root_.path() / "Library/Filesystems/quarn.fs/Contents/Resources/quarn.app/Contents/Extensions";
  process::LaunchOptions registration;
  registration.executable = (root_.path() / "usr/bin/pluginkit").string();
  registration.arguments = {"-a", (extensions / "quarn.appex").string(), (extensions / "quarn-local.appex").string()};
  registration.environment = withRoot({});
  registration.standardOutput = process::Stdio::capture();
  registration.standardError = process::Stdio::capture();
  const auto outcome = runtime::blockingWait(process::run(std::move(registration)));
  if (!outcome.termination.succeeded()) throw std::runtime_error("registering the module builds failed: " + outcome.error);
}

std::vector<std::string> MountRoad::withRoot(std::vector<std::string> extra) const {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("QUARN_SYSTEM_") && !text.starts_with("MEMFS_")) environment.emplace_back(*entry);
  }
  environment.push_back("QUARN_SYSTEM_ROOT=" + root_.path().string());
  environment.push_back("QUARN_SYSTEM_VERSION=" + settings_.systemVersion);
  for (auto& entry : extra) environment.push_back(std::move(entry));
  return environment;
}

bool MountRoad::startSupervisor() {
#if defined(QUARN_TEST_ADDRESS_SANITIZER)
  // Under the sanitizer's runtime a loaded machine's module may reach the
  // daemon after the 10 seconds it keeps a mount's server advertised: the
  // daemon (which inherits this environment) waits longer.
  ::setenv("QUARN_TEST_RENDEZVOUS_SECONDS", "120", 1);
#endif
  supervisor_ = std::make_unique<SupervisorProcess>(root_.path());
  return supervisor_->ready();
}

MountRoad::~MountRoad() {
  // Only a mount of this road's own is taken down: another road may serve
  // the same point.
  if (memfs_ && mountsStackedOn(mountPoint_) > mountsBefore_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  stopWatchdog();
  if (memfs_ && !memfsStatus_) {
    if (!waitForMemfs(std::chrono::seconds(20))) {
      memfs_->sendSignal(SIGKILL);
      waitForMemfs(std::chrono::seconds(10));
    }
  }
  // A volume whose module had not given its device back when the daemon
  // ended keeps it; the daemon's next start would detach it, and there is
  // none. With the daemon gone nobody else detaches these devices, so the
  // numbers found are still this root's.
  supervisor_.reset();
  detachDevicesOf(root());
}

std::vector<hdiutil::AttachedImage> devicesAttachedFrom(const std::filesystem::path& root) {
  std::vector<hdiutil::AttachedImage> devices;
  for (const auto& attached : hdiutil::attachedImages()) {
    if (attached.image.string().starts_with(root.string() + "/")) devices.push_back(attached);
  }
  return devices;
}

void detachDevicesOf(const std::filesystem::path& root) {
  for (const auto& attached : devicesAttachedFrom(root)) {
    try {
      hdiutil::detachDevice(attached.bsdName);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "road: detaching %s of %s: %s\n", attached.bsdName.c_str(), attached.image.c_str(),
                   error.what());
    }
  }
}

// ctest ends a test at its time limit with SIGKILL, so no destructor runs:
// a process of its own outlives the test and takes the mount down.
void MountRoad::startWatchdog() {
  stopWatchdog();
  process::LaunchOptions launch;
  launch.executable = builtFile("tests/integration/quarn_mount_watchdog");
  launch.arguments = {mountPoint_.string(), std::to_string(mountsBefore_)};
  launch.standardInput = process::Stdio::pipe();
  launch.standardOutput = process::Stdio::null();
  watchdog_ = process::Process::launch(std::move(launch));
  watchdogInput_ = watchdog_->takePipe(process::StandardStream::input);
}

void MountRoad::stopWatchdog() {
  if (watchdogInput_ >= 0) ::close(std::exchange(watchdogInput_, -1));
  if (watchdog_) std::exchange(watchdog_, nullptr)->waitBlocking();
}

// Only an administrator may install the daemon: root does, once, before a
// user's first mount, as the administrator of a machine would.
void MountRoad::installDaemonAsAdministrator() {
  process::LaunchOptions install;
  install.executable =
      (root_.path() / "Library/Filesystems/quarn.fs/Contents/Resources/quarn.app/Contents/MacOS/quarn").string();
  install.arguments = {"install", "--components", "privileged-helpers"};
  install.environment = withRoot({});
  install.standardInput = process::Stdio::null();
  install.standardOutput = process::Stdio::capture();
  install.standardError = process::Stdio::capture();
  const auto outcome = runtime::blockingWait(process::run(std::move(install)));
  if (!outcome.termination.succeeded()) throw std::runtime_error("installing the daemon failed: " + outcome.error);
  daemonInstalled_ = true;
}

bool MountRoad::mount(std::chrono::seconds limit) {
  if (settings_.user && !daemonInstalled_) installDaemonAsAdministrator();
  process::LaunchOptions launch;
  launch.executable = builtFile(settings_.server);
  if (settings_.local) launch.arguments = {"-o", "local"};
  launch.arguments.insert(launch.arguments.end(), {"--no-alerts", mountPoint_.string(), std::to_string(settings_.capacityMiB)});
  launch.arguments.insert(launch.arguments.end(), settings_.serverArguments.begin(), settings_.serverArguments.end());
  launch.environment = withRoot({"MEMFS_LEDGER=" + ledger_.string()});
  launch.standardInput = process::Stdio::null();
  launch.standardError = process::Stdio::capture();
  if (settings_.user) {
    // As the user, with the environment kept (sudo would clear it).
    std::vector<std::string> asUser = {"--reuid=" + std::to_string(settings_.user->first),
                                       "--regid=" + std::to_string(settings_.user->second), "--clear-groups", "--",
                                       launch.executable};
    launch.arguments.insert(launch.arguments.begin(), asUser.begin(), asUser.end());
    launch.executable = "/usr/bin/setpriv";
  }
  mountsBefore_ = mountsStackedOn(mountPoint_);
  startWatchdog();
  memfs_ = process::Process::launch(std::move(launch));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (mountsStackedOn(mountPoint_) > mountsBefore_) return true;
    if (waitForMemfs(std::chrono::seconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> MountRoad::waitForMemfs(std::chrono::seconds limit) {
  if (memfsStatus_) return memfsStatus_;
  pollfd ended{memfs_->pidfd(), POLLIN, 0};
  if (::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return std::nullopt;
  const auto termination = memfs_->waitBlocking();
  memfsStatus_ = termination.reason == process::Termination::Reason::exit ? termination.status : 128 + termination.status;
  return memfsStatus_;
}

std::string MountRoad::memfsErrors() {
  if (!waitForMemfs(std::chrono::seconds(20))) return "memfs did not end";
  return runtime::blockingWait(memfs_->captured(process::StandardStream::error));
}

std::optional<int> MountRoad::unmountAndWait(std::chrono::seconds limit) {
  if (::umount2(mountPoint_.c_str(), 0) != 0 && errno != EINVAL) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  return waitForMemfs(limit);
}

std::optional<pid_t> MountRoad::modulePid() const {
  const std::string inside = root_.path().string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const auto executable = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && executable.string().starts_with(inside) && executable.string().find(".appex/") != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return std::nullopt;
}

bool MountRoad::waitForModuleEnd(std::chrono::seconds limit) const {
  // The module unloads the volume after the server has had its DESTROY,
  // so it may end a little after memfs.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (modulePid()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string MountRoad::systemLog() const {
  std::ifstream in(root_.path() / "var/log/quarn/unified.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string MountRoad::ledger() const {
  std::ifstream in(ledger_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quarn::testing
