#pragma once
// Shared by the tests that mount through the kernel: a volume of a memory
// delegate at a mount point of its own, always unmounted at the end (lazily
// when the test left it busy), and programs run against it with a bound on
// their time, so a stuck volume fails a test instead of hanging it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/usfs/tests/lifecycle_recorder.h"
#include "platform/usfs/tests/memory_delegate.h"
#include "platform/usfs/user_file_system.h"
#include "tests/support/temporary_directory.h"

// In a test body: skips when the machine cannot mount; fails when a mount
// that should work does not.
#define REQUIRE_FUSE()                                                  \
  if (const auto missing = ::quarn::usfs::testing::missingFuseFacility()) GTEST_SKIP() << *missing
#define MOUNT_OR_FAIL(volume, ...)                                      \
  if (const auto failure = (volume).mount(__VA_ARGS__)) FAIL() << *failure

namespace quarn::usfs::testing {

// Why this machine cannot mount FUSE volumes, or nullopt when it can.
std::optional<std::string> missingFuseFacility();

// Whether `path` is a mount point in this process's mount table.
bool isMountPoint(const std::filesystem::path& path);

// Where the test programs were built (the directory of this executable).
std::filesystem::path programPath(const std::string& name);

struct ToolOutcome {
  int status = -1;  // exit status; -1 when killed or ended by a signal
  std::string output;
  std::string error;
};

// Runs `arguments` (arguments[0] a path) and waits at most `limit`; a
// program still running then is killed (status -1).
ToolOutcome runTool(const std::vector<std::string>& arguments,
                    std::chrono::seconds limit = std::chrono::seconds(30));

class KernelVolume {
public:
  explicit KernelVolume(std::shared_ptr<MemoryDelegate> delegate = std::make_shared<MemoryDelegate>());
  ~KernelVolume();

  // Mounts and waits for the outcome: nullopt when mounted, else the
  // failure's text.
  std::optional<std::string> mount(std::vector<std::string> options = {});
  std::string path(const std::string& inside) const { return (mountPoint_ / inside.substr(1)).string(); }
  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  MemoryDelegate& delegate() { return *delegate_; }
  KSUserFileSystem& fileSystem() { return *fileSystem_; }
  LifecycleRecorder& recorder() { return *recorder_; }

private:
  quarn::testing::TemporaryDirectory directory_{"usfs"};
  std::filesystem::path mountPoint_;
  std::shared_ptr<MemoryDelegate> delegate_;
  std::unique_ptr<KSUserFileSystem> fileSystem_;
  std::unique_ptr<LifecycleRecorder> recorder_;
};

}  // namespace quarn::usfs::testing
