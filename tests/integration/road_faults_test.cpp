// The mount road when a peer fails: a FUSE server that dies or hangs, a
// module that dies, and mounts that cannot be made. Each case has its own
// volume and mount point.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/integration/in_child.h"
#include "tests/integration/road_fixture.h"
#include "fsmodule/channel/fuse_records.h"
#include "platform/fskit/host/kernel_bridge.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "tests/support/kernel_mounts.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_user.h"

namespace quarn::testing {
namespace {

class RoadFaults : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto missing = MountRoad::missingFacility()) GTEST_SKIP() << *missing;
  }

  // A mounted road with a file "f" holding "contents".
  void mountWithFile(RoadSettings settings = {}) {
    if (auto reason = MountRoad::cannotMount()) GTEST_SKIP() << *reason;
    road_ = std::make_unique<MountRoad>(std::move(settings));
    ASSERT_TRUE(road_->startSupervisor());
    ASSERT_TRUE(road_->mount()) << road_->memfsErrors() << road_->supervisor().log() << road_->systemLog();
    std::ofstream(road_->mountPoint() / "f") << "contents";
  }

  std::string at(const std::string& name) const { return (road_->mountPoint() / name).string(); }

  std::unique_ptr<MountRoad> road_;
};

TEST_F(RoadFaults, AServerThatDiesMakesEveryLaterOperationFailAndTheMountStillGoes) {
  mountWithFile();
  if (IsSkipped() || HasFatalFailure()) return;
  const auto module = road_->modulePid();
  ASSERT_TRUE(module);
  road_->memfs().sendSignal(SIGKILL);
  ASSERT_TRUE(road_->waitForMemfs(std::chrono::seconds(20)));

  const std::string file = at("f"), other = at("g");
  for (auto call : {+[](const std::string& path) {
                      struct stat st {};
                      return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
                    },
                    +[](const std::string& path) {
                      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
                      return fd >= 0 ? 0 : errno;
                    }}) {
    for (const auto& path : {file, other}) {
      const auto outcome = inChild([&] { return call(path); }, std::chrono::seconds(20));
      ASSERT_TRUE(outcome.ended) << "an operation on " << path << " hangs";
      EXPECT_NE(outcome.result, 0) << path;
    }
  }
  ASSERT_EQ(::umount2(road_->mountPoint().c_str(), 0), 0) << std::strerror(errno);
  // The module ends with its volume.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(*module, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(*module, 0), 0) << "the module outlived its volume";
}

TEST_F(RoadFaults, AHangingServerLetsAnInterruptedCallReturnAndTheMountStillGoes) {
  mountWithFile();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(::setxattr(at("f").c_str(), "user.x", "1", 1, 0), 0);
  road_->memfs().sendSignal(SIGSTOP);
  // A stop takes effect once every thread of memfs has stopped; one still
  // running could answer the call.
  siginfo_t stopped{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(road_->memfs().pid()), &stopped, WSTOPPED | WEXITED | WNOWAIT), 0)
      << std::strerror(errno);
  ASSERT_EQ(stopped.si_code, CLD_STOPPED) << "memfs ended instead of stopping";
  const std::string file = at("f");
  // The caller waits in a request the kernel handed over; SIGINT ends it.
  const auto outcome = inChild(
      [&] {
        char value[8];
        return ::getxattr(file.c_str(), "user.x", value, sizeof value) >= 0 ? 0 : errno;
      },
      std::chrono::seconds(20), SIGINT, std::chrono::milliseconds(300));
  road_->memfs().sendSignal(SIGCONT);
  ASSERT_TRUE(outcome.ended) << "the interrupted call did not return";
  EXPECT_TRUE(outcome.signalled) << "the call returned " << std::strerror(outcome.result) << " before it was interrupted";
  EXPECT_EQ(road_->unmountAndWait(), 0) << road_->memfsErrors();
}

// A server that never answers one request on its root, a healthy volume
// beside it: the caller killed, the module gives the request up (and tells
// the server), the root and its items answer again, and a plain umount
// takes the volume off.
TEST_F(RoadFaults, ARequestTheServerNeverAnswersLetsItsKilledCallerGoAndFreesTheRootAndTheMount) {
  if (auto reason = MountRoad::cannotMount()) GTEST_SKIP() << *reason;
  MountRoad healthy(RoadSettings{});
  ASSERT_TRUE(healthy.startSupervisor());
  ASSERT_TRUE(healthy.mount()) << healthy.memfsErrors() << healthy.systemLog();
  const std::string healthyFile = (healthy.mountPoint() / "kept").string();
  const auto healthyWorks = [&] {
    const auto outcome = inChild(
        [&] {
          std::ofstream(healthyFile) << "still here";
          std::string text;
          std::getline(std::ifstream(healthyFile), text);
          return text == "still here" ? 0 : 1;
        },
        std::chrono::seconds(30));
    return outcome.ended && outcome.result == 0;
  };

  TemporaryDirectory folder("quarn-silent-road");
  const auto report = folder.path() / "report";
  using fuse::fuse_opcode;
  RoadSettings settings;
  settings.server = "tests/integration/quarn_silent_memfs";
  settings.serverArguments = {report.string(), std::to_string(static_cast<int>(fuse_opcode::FUSE_GETXATTR)),
                              std::to_string(static_cast<int>(fuse_opcode::FUSE_OPENDIR))};
  mountWithFile(std::move(settings));
  if (IsSkipped() || HasFatalFailure()) return;
  const auto reported = [&](const std::string& line) {
    std::ifstream in(report);
    for (std::string text; std::getline(in, text);) {
      if (text == line) return true;
    }
    return false;
  };
  const std::string root = road_->mountPoint().string(), file = at("f");

  struct Case {
    fuse_opcode opcode;
    int signal;
    int (*call)(const std::string& root);
    int answer;  // once the server is asked again
  };
  const Case cases[] = {
      {fuse_opcode::FUSE_GETXATTR, SIGKILL,
       [](const std::string& path) {
         char value[8];
         return ::getxattr(path.c_str(), "user.x", value, sizeof value) >= 0 ? 0 : errno;
       },
       ENODATA},
      {fuse_opcode::FUSE_OPENDIR, SIGINT,
       // The module opens a folder on the server when it lists it.
       [](const std::string& path) {
         DIR* folder = ::opendir(path.c_str());
         if (!folder) return errno;
         errno = 0;
         const int error = ::readdir(folder) ? 0 : errno;
         ::closedir(folder);
         return error;
       },
       0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(static_cast<int>(row.opcode));
    const std::string opcode = std::to_string(static_cast<int>(row.opcode));
    const auto held = inChildInterruptedWhen([&] { return row.call(root); }, std::chrono::seconds(30), row.signal,
                                             [&] { return reported("held " + opcode); });
    ASSERT_TRUE(reported("held " + opcode)) << "the server never got the request";
    ASSERT_TRUE(held.ended) << "the killed caller stays waiting";
    EXPECT_TRUE(held.signalled) << "the call returned " << held.result << " before it was interrupted";
    EXPECT_TRUE(healthyWorks());

    // The module asks the server to give the request up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reported("interrupted " + opcode) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reported("interrupted " + opcode));

    for (const auto& path : {root, file}) {
      const auto outcome = inChild(
          [&] {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
          },
          std::chrono::seconds(30));
      ASSERT_TRUE(outcome.ended) << "stat of " << path << " hangs";
      EXPECT_EQ(outcome.result, 0) << path;
    }
    const auto again = inChild([&] { return row.call(root); }, std::chrono::seconds(30));
    ASSERT_TRUE(again.ended) << "the request asked again hangs";
    EXPECT_EQ(again.result, row.answer);
    EXPECT_TRUE(healthyWorks());
  }

  // A plain umount, as a user runs it (the program stats the mount point).
  const std::string mountPoint = road_->mountPoint().string();
  const auto unmounted = inChild(
      [&] {
        ::execl("/usr/bin/umount", "umount", mountPoint.c_str(), static_cast<char*>(nullptr));
        return 127;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(unmounted.ended) << "umount hangs";
  EXPECT_EQ(unmounted.result, 0);
  EXPECT_EQ(road_->waitForMemfs(std::chrono::seconds(60)), 0) << road_->memfsErrors();
  EXPECT_TRUE(healthyWorks());
  EXPECT_EQ(healthy.unmountAndWait(), 0) << healthy.memfsErrors();
}

TEST_F(RoadFaults, AModuleThatDiesLeavesAMountThatFailsAndUnmountsAndEndsTheServersChannel) {
  mountWithFile();
  if (IsSkipped() || HasFatalFailure()) return;
  const auto module = road_->modulePid();
  ASSERT_TRUE(module);
  ASSERT_EQ(::kill(*module, SIGKILL), 0);
  const std::string file = at("f");
  const auto outcome = inChild(
      [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? 0 : errno;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(outcome.ended);
  // A request already with the kernel when the module ended is aborted; a
  // later one finds no connection.
  EXPECT_TRUE(outcome.result == ENOTCONN || outcome.result == ECONNABORTED) << outcome.result;
  EXPECT_EQ(::umount2(road_->mountPoint().c_str(), 0), 0) << std::strerror(errno);
  // memfs sees its channel end and stops serving.
  EXPECT_TRUE(road_->waitForMemfs(std::chrono::seconds(30)));
}

// Mounts that cannot be made end memfs with QNMount's result (its exit
// status is 64 + the result, 70 for -1) and a reason the user can act on.
TEST_F(RoadFaults, ABusyMountPointIsRefused) {
  mountWithFile();
  if (IsSkipped() || HasFatalFailure()) return;
  MountRoad second(RoadSettings{});
  second.setMountPoint(road_->mountPoint());
  ASSERT_TRUE(second.startSupervisor());
  EXPECT_FALSE(second.mount());
  EXPECT_EQ(second.waitForMemfs(std::chrono::seconds(60)), 70) << second.memfsErrors();
  // The first volume still serves.
  std::ifstream in(road_->mountPoint() / "f");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "contents");
}

TEST_F(RoadFaults, AMountPointThatCannotBeMadeIsResultFive) {
  road_ = std::make_unique<MountRoad>(RoadSettings{});
  road_->setMountPoint(road_->root() / "no/such/folder/volume");
  ASSERT_TRUE(road_->startSupervisor());
  EXPECT_FALSE(road_->mount());
  EXPECT_EQ(road_->waitForMemfs(std::chrono::seconds(60)), 64 + 5) << road_->memfsErrors();
}

// The installation before each mount registers the module builds; when they
// cannot be registered the installation fails, which is result 2.
TEST_F(RoadFaults, AModuleThatCannotBeRegisteredIsResultTwo) {
  road_ = std::make_unique<MountRoad>(RoadSettings{});
  std::filesystem::remove_all(road_->root() /
                              "Library/Filesystems/quarn.fs/Contents/Resources/quarn.app/Contents/Extensions");
  ASSERT_TRUE(road_->startSupervisor());
  EXPECT_FALSE(road_->mount());
  EXPECT_EQ(road_->waitForMemfs(std::chrono::seconds(60)), 64 + 2) << road_->memfsErrors();
  EXPECT_NE(road_->memfsErrors().find("quarn install"), std::string::npos) << road_->memfsErrors();
}

TEST_F(RoadFaults, WithoutTheDaemonNothingIsMountedAndTheHelperToolsAreMissing) {
  road_ = std::make_unique<MountRoad>(RoadSettings{});
  EXPECT_FALSE(road_->mount());
  const auto status = road_->waitForMemfs(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_TRUE(*status == 64 + 2 || *status == 70) << *status << ": " << road_->memfsErrors();
}

// A user's volume is owned and served as that user: the mount goes through
// fusermount3, and what the user makes belongs to the user.
TEST_F(RoadFaults, AUsersVolumeIsOwnedAndServedAsTheUser) {
  if (!TestUser::available()) GTEST_SKIP() << TestUser::missingReason();
  TestUser user;
  mountWithFile(RoadSettings{"27.0", false, std::pair{user.uid(), user.gid()}});
  if (IsSkipped() || HasFatalFailure()) return;
  // Unless /etc/fuse.conf lets users allow others, the volume serves its
  // user alone: even root is refused.
  struct stat st {};
  const int rootsAccess = ::stat(at("f").c_str(), &st) == 0 ? 0 : errno;
  if (fskit::host::KernelBridge::whyOthersAreShutOut(user.uid(), "/etc/fuse.conf")) {
    EXPECT_EQ(rootsAccess, EACCES);
  } else {
    EXPECT_EQ(rootsAccess, 0);
  }
  const std::string made = at("made-by-user");
  const auto outcome = inChild(
      [&] {
        if (::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) return 100;
        const int fd = ::open(made.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0) return errno;
        ::close(fd);
        struct stat mine {};
        if (::stat(made.c_str(), &mine) != 0) return errno;
        return mine.st_uid == user.uid() && mine.st_gid == user.gid() ? 0 : 101;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.result, 0);
  // The module runs as the user.
  const auto module = road_->modulePid();
  ASSERT_TRUE(module);
  struct stat process {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(*module)).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, user.uid());
  EXPECT_EQ(road_->unmountAndWait(), 0) << road_->memfsErrors();
}

// Run only by the test below, as a program of its own: mounts, says where
// and waits to be killed, as ctest kills a test at its time limit.
TEST_F(RoadFaults, DISABLED_MountsAndWaitsToBeKilled) {
  const char* report = std::getenv("QUARN_KILLED_ROAD_REPORT");
  if (!report) GTEST_SKIP() << "runs only as the child of AKilledTestLeavesNoMountBehind";
  mountWithFile();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string written = std::string(report) + ".part";
  // The killed process's own system root (test_main.cpp) goes with the rest.
  std::ofstream(written) << road_->mountPoint().string() << "\n" << road_->root().string() << "\n"
                         << road_->memfs().pid() << "\n" << system::systemRoot().string() << "\n";
  std::filesystem::rename(written, report);
  std::this_thread::sleep_for(std::chrono::minutes(3));
}

TEST_F(RoadFaults, AKilledTestLeavesNoMountBehind) {
  if (auto reason = MountRoad::cannotMount()) GTEST_SKIP() << *reason;
  TemporaryDirectory folder("quarn-killed-road");
  const auto report = folder.path() / "report";
  process::LaunchOptions launch;
  launch.executable = std::filesystem::read_symlink("/proc/self/exe").string();
  launch.arguments = {"--gtest_also_run_disabled_tests", "--gtest_filter=RoadFaults.DISABLED_MountsAndWaitsToBeKilled"};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  environment.push_back("QUARN_KILLED_ROAD_REPORT=" + report.string());
  launch.environment = std::move(environment);
  launch.standardInput = process::Stdio::null();
  launch.standardOutput = process::Stdio::capture();
  auto child = process::Process::launch(std::move(launch));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
    pollfd ended{child->pidfd(), POLLIN, 0};
    if (::poll(&ended, 1, 50) == 1) break;
  }
  std::string mountPoint, root, processRoot;
  pid_t memfs = 0;
  std::ifstream(report) >> mountPoint >> root >> memfs >> processRoot;
  if (mountPoint.empty()) {
    child->sendSignal(SIGKILL);
    child->waitBlocking();
    FAIL() << "the child did not mount: " << runtime::blockingWait(child->captured(process::StandardStream::output));
  }
  ASSERT_TRUE(isMountPoint(mountPoint));

  child->sendSignal(SIGKILL);
  child->waitBlocking();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (isMountPoint(mountPoint) && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(isMountPoint(mountPoint)) << "the killed test left its mount";

  // What the killed child left besides: its road's programs and folders.
  if (isMountPoint(mountPoint)) ::umount2(mountPoint.c_str(), MNT_DETACH);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const auto executable = std::filesystem::read_symlink(entry.path() / "exe", error).string();
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    if (!error && (executable.starts_with(root + "/") || pid == memfs)) ::kill(pid, SIGKILL);
  }
  detachDevicesOf(root);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  if (!processRoot.empty()) std::filesystem::remove_all(processRoot, ignored);
  std::filesystem::remove_all(std::filesystem::path(mountPoint).parent_path(), ignored);
}

}  // namespace
}  // namespace quarn::testing
