// What the daemon makes for a volume, through the whole road: a local
// volume's device goes back with its volume, a user who keeps the module's
// descriptor of it reaches nothing of the next volume and cannot rebind it,
// and a mount point the daemon made in the Volumes folder goes with its
// volume.
#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/tools/hdiutil/loop_devices.h"
#include "tests/integration/road_fixture.h"
#include "tests/support/test_user.h"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;

// The devices attached from images of the road's own system root.
std::vector<hdiutil::AttachedImage> devicesOf(const MountRoad& road) { return devicesAttachedFrom(road.root()); }

std::array<unsigned char, 16> firstBytes(const std::string& node) {
  std::array<unsigned char, 16> bytes{};
  std::ifstream(node, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  return bytes;
}

class RoadDevices : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto missing = MountRoad::missingFacility()) GTEST_SKIP() << *missing;
    if (auto reason = MountRoad::cannotMount()) GTEST_SKIP() << *reason;
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs loop devices (/dev/loop-control)";
  }

  std::unique_ptr<MountRoad> mounted(RoadSettings settings) {
    settings.local = true;
    auto road = std::make_unique<MountRoad>(settings);
    EXPECT_TRUE(road->startSupervisor());
    EXPECT_TRUE(road->mount()) << road->memfsErrors() << road->supervisor().log() << road->systemLog();
    return road;
  }

  // After the unmount and the module's end: no device, image or node of the
  // road is left.
  static void expectNothingLeft(const MountRoad& road, const std::string& bsdName) {
    EXPECT_TRUE(devicesOf(road).empty());
    const fs::path images = road.root() / "private/var/tmp/kx.quarn.daemon";
    EXPECT_TRUE(!fs::exists(images) || fs::is_empty(images)) << images;
    // Another test may have made a new device of the same number by now:
    // a node there must then be of another image.
    for (const auto& attached : hdiutil::attachedImages()) {
      if (attached.bsdName == bsdName) {
        EXPECT_FALSE(attached.image.string().starts_with(road.root().string()));
      }
    }
    EXPECT_NE(road.systemLog().find("Remove disk image"), std::string::npos) << road.systemLog();
  }
};

TEST_F(RoadDevices, ADeviceVolumeGivesItsDeviceBackAtUnmount) {
  auto road = mounted(RoadSettings{});
  if (HasFatalFailure()) return;
  const auto devices = devicesOf(*road);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(road->unmountAndWait(), 0) << road->memfsErrors();
  ASSERT_TRUE(road->waitForModuleEnd(std::chrono::seconds(30)));
  expectNothingLeft(*road, devices[0].bsdName);
}

// What the user's process found, written back to the test as one record.
struct Probe {
  int nodeOpen = 0;        // errno of opening the device's node itself
  int taken = 0;           // errno of taking the module's descriptor
  int rebind[3] = {};      // errno of LOOP_CONFIGURE, LOOP_SET_FD, LOOP_CHANGE_FD
  dev_t device = 0;        // the device the kept descriptor names
  std::array<unsigned char, 16> later{};  // read through it after the next mount
  int laterRead = 0;       // errno of that read, 0 when it read 16 bytes
};

// A process of the user that takes the module's descriptor of the device
// (as the module's own user may), tries to rebind the device through it,
// keeps it across the unmount and reads through it once told to.
class KeptHandle {
public:
  KeptHandle(const TestUser& user, pid_t module, const std::string& bsdName) {
    if (::pipe2(results_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ == 0) run(user, module, bsdName);
    ::close(results_[1]);
    ::close(go_[0]);
  }
  ~KeptHandle() {
    ::close(go_[1]);
    ::close(results_[0]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  // The probe up to the kept descriptor; false when the child failed.
  bool taken(Probe& probe) { return readFully(&probe, sizeof probe); }
  // Reads through the kept descriptor now.
  bool readNow(Probe& probe) { return ::write(go_[1], "r", 1) == 1 && readFully(&probe, sizeof probe); }

private:
  [[noreturn]] void run(const TestUser& user, pid_t module, const std::string& bsdName) {
    Probe probe;
    const gid_t groups[] = {user.gid()};
    if (::setgroups(1, groups) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(10);
    const std::string node = "/dev/" + bsdName;
    const int direct = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    probe.nodeOpen = direct < 0 ? errno : 0;
    int kept = -1;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, module, 0));
    const std::string fds = "/proc/" + std::to_string(module) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      struct stat target {};
      if (::stat(entry.path().c_str(), &target) != 0 || !S_ISBLK(target.st_mode)) continue;
      kept = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
      break;
    }
    probe.taken = kept < 0 ? (errno ? errno : ENOENT) : 0;
    struct stat keptStatus {};
    if (kept >= 0 && ::fstat(kept, &keptStatus) == 0) probe.device = keptStatus.st_rdev;
    const int own = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    loop_config config{};
    config.fd = static_cast<__u32>(own);
    probe.rebind[0] = ::ioctl(kept, LOOP_CONFIGURE, &config) == 0 ? 0 : errno;
    probe.rebind[1] = ::ioctl(kept, LOOP_SET_FD, own) == 0 ? 0 : errno;
    probe.rebind[2] = ::ioctl(kept, LOOP_CHANGE_FD, own) == 0 ? 0 : errno;
    if (::write(results_[1], &probe, sizeof probe) != sizeof probe) ::_exit(11);
    char go = 0;
    if (::read(go_[0], &go, 1) != 1) ::_exit(0);
    const ssize_t got = ::pread(kept, probe.later.data(), probe.later.size(), 0);
    probe.laterRead = got == 16 ? 0 : (got < 0 ? errno : EIO);
    ::_exit(::write(results_[1], &probe, sizeof probe) == sizeof probe ? 0 : 12);
  }
  bool readFully(void* into, std::size_t size) {
    pollfd ready{results_[0], POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) return false;
    return ::read(results_[0], into, size) == static_cast<ssize_t>(size);
  }

  pid_t child_ = -1;
  int results_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

TEST_F(RoadDevices, AUsersKeptDescriptorReachesNothingOfTheNextVolumeAndCannotRebindItsDevice) {
  if (!TestUser::available()) GTEST_SKIP() << TestUser::missingReason();
  TestUser user;
  auto road = mounted(RoadSettings{"27.0", true, std::pair{user.uid(), user.gid()}});
  if (HasFatalFailure()) return;
  const auto devices = devicesOf(*road);
  ASSERT_EQ(devices.size(), 1u);
  const auto module = road->modulePid();
  ASSERT_TRUE(module);

  KeptHandle handle(user, *module, devices[0].bsdName);
  Probe probe;
  ASSERT_TRUE(handle.taken(probe));
  EXPECT_EQ(probe.nodeOpen, EACCES) << "the user may open the device's node";
  ASSERT_EQ(probe.taken, 0) << std::strerror(probe.taken);
  for (int attempt : probe.rebind) EXPECT_NE(attempt, 0) << "the device was rebound";

  EXPECT_EQ(road->unmountAndWait(), 0) << road->memfsErrors();
  ASSERT_TRUE(road->waitForModuleEnd(std::chrono::seconds(30)));
  expectNothingLeft(*road, devices[0].bsdName);

  // The next volume (root's here) is out of the kept descriptor's reach.
  auto next = mounted(RoadSettings{});
  if (HasFatalFailure()) return;
  const auto nextDevices = devicesOf(*next);
  ASSERT_EQ(nextDevices.size(), 1u);
  const std::string nextNode = "/dev/" + nextDevices[0].bsdName;
  struct stat nextStatus {};
  ASSERT_EQ(::stat(nextNode.c_str(), &nextStatus), 0);
  EXPECT_NE(nextStatus.st_rdev, probe.device) << "a device still held open was attached again";
  ASSERT_TRUE(handle.readNow(probe));
  if (probe.laterRead == 0) {
    EXPECT_NE(probe.later, firstBytes(nextNode));
  }
  // The next volume still serves.
  struct stat root {};
  EXPECT_EQ(::stat(next->mountPoint().c_str(), &root), 0);
  EXPECT_EQ(next->unmountAndWait(), 0) << next->memfsErrors();
}

TEST_F(RoadDevices, AVolumesEntryTheDaemonMadeGoesWithItsVolume) {
  if (!TestUser::available()) GTEST_SKIP() << TestUser::missingReason();
  TestUser user;
  MountRoad road(RoadSettings{"27.0", false, std::pair{user.uid(), user.gid()}});
  const fs::path entry = road.root() / "Volumes" / "Taken";
  road.setMountPoint(entry);
  ASSERT_TRUE(road.startSupervisor());
  // Mounted there: the daemon made the entry.
  ASSERT_TRUE(road.mount()) << road.memfsErrors() << road.systemLog();
  EXPECT_EQ(road.unmountAndWait(), 0) << road.memfsErrors();
  // The daemon sees the unmount in the mount table.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(entry) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(entry)) << road.systemLog();
}

}  // namespace
}  // namespace quarn::testing
