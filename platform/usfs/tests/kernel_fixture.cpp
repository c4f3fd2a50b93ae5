/*
 * Gives the kernel tests a mounted volume with a bounded life and a way to run programs against
 * it. A test first asks whether FUSE is available, then builds a KernelVolume, mounts it, and lets
 * external programs reach the files through the kernel. The mount reports its outcome by
 * notification, which the recorder turns into a blocking answer. Teardown consults the kernel's
 * mount table, not the file system object's own view.
 */
#include "platform/usfs/tests/kernel_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/system/unique_fd.h"

namespace quarn::usfs::testing {

std::optional<std::string> missingFuseFacility() {
  const system::UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!device) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  // Root mounts directly; anyone else depends on the fusermount3 helper, looked for in two places.
  if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0) {
    return std::string("fusermount3 is missing and the tests do not run as root");
  }
  return std::nullopt;
}

bool isMountPoint(const std::filesystem::path& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // The fifth field of a mountinfo line is the mount point. It is compared as text, so the path
    // must be absolute and spelled as the kernel lists it.
    fields >> id >> parent >> device >> root >> point;
    if (point == path.string()) return true;
  }
  return false;
}

std::filesystem::path programPath(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

ToolOutcome runTool(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
  process::LaunchOptions launch;
  launch.executable = arguments.at(0);
  launch.arguments.assign(arguments.begin() + 1, arguments.end());
  launch.standardInput = process::Stdio::null();
  launch.standardOutput = process::Stdio::capture();
  launch.standardError = process::Stdio::capture();
  auto child = process::Process::launch(std::move(launch));
  // A pidfd becomes readable when its process ends, so a poll result of 0 means the limit passed
  // with the program still running.
  pollfd ended{child->pidfd(), POLLIN, 0};
  if (::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 0) {
    child->sendSignal(SIGKILL);
  }
  ToolOutcome outcome;
  // Reaps the child on both paths. After the SIGKILL above the reason is not an exit, which leaves
  // status at -1.
  const auto termination = child->waitBlocking();
  outcome.status = termination.reason == process::Termination::Reason::exit ? termination.status : -1;
  outcome.output = runtime::blockingWait(child->captured(process::StandardStream::output));
  outcome.error = runtime::blockingWait(child->captured(process::StandardStream::error));
  return outcome;
}

KernelVolume::KernelVolume(std::shared_ptr<MemoryDelegate> delegate)
    : mountPoint_(directory_.path() / "volume"), delegate_(std::move(delegate)) {
  std::filesystem::create_directory(mountPoint_);
  fileSystem_ = std::make_unique<KSUserFileSystem>(delegate_, false);
  // The recorder takes a raw pointer to the file system, so the file system has to be created
  // first.
  recorder_ = std::make_unique<LifecycleRecorder>(fileSystem_.get(), delegate_);
}

KernelVolume::~KernelVolume() {
  // A test that failed half-way may leave the volume in use: detach it so
  // that the file system's own unmount finds it gone.
  if (isMountPoint(mountPoint_)) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  // Members would otherwise go in reverse order, recorder first. Resetting by hand keeps the
  // recorder alive while the file system shuts down.
  fileSystem_.reset();
  recorder_.reset();
}

std::optional<std::string> KernelVolume::mount(std::vector<std::string> options) {
  fileSystem_->mountAtPath(mountPoint_.string(), options, true, true);
  // An empty string means neither notification came in time; it is told apart from a reported
  // failure, whose text the recorder holds.
  const std::string outcome = recorder_->waitForEither(kKSUserFileSystemDidMount, kKSUserFileSystemMountFailed);
  if (outcome == kKSUserFileSystemDidMount) return std::nullopt;
  if (outcome.empty()) return std::string("no outcome of the mount within 30 s");
  return recorder_->failure();
}

}  // namespace quarn::usfs::testing
