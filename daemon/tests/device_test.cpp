// Virtual block devices on real loop devices (as root): the UUID the module
// reads, nodes for the user alone, detach, refusals, and no device left
// behind by a failed activation.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/device.h"
#include "daemon/tests/daemon_fixture.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/tools/hdiutil/loop_devices.h"
#include "tests/support/temporary_directory.h"

namespace quarn::daemon {
namespace {

namespace fs = std::filesystem;

class DeviceTest : public testing::DaemonFixture {
protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs loop devices (/dev/loop-control)";
    installTool(system::SystemPath::diskImageTool, testing::diskImageProgram());
  }
  void TearDown() override {
    // Whatever a test attached from this root goes, even when it failed.
    for (const auto& attached : hdiutil::attachedImages()) {
      if (attached.image.string().rfind(root().string(), 0) == 0 || attached.image.string().rfind(foreign_.path().string(), 0) == 0) {
        try {
          hdiutil::detachDevice(attached.bsdName);
        } catch (const std::exception&) {
        }
      }
    }
    DaemonFixture::TearDown();
  }

  std::string activate(const UUID& volume, const User& owner) {
    return runtime::blockingWait(Device::activateVirtualDevice(volume, owner));
  }
  std::optional<qnxpc::DeactivateDeviceError> deactivate(const std::string& name, std::optional<std::uint32_t> requester) {
    try {
      runtime::blockingWait(Device::deactivateVirtualDevice(name, requester));
    } catch (const qnxpc::DeactivateDeviceError& error) {
      return error;
    }
    return std::nullopt;
  }
  static bool attached(const std::string& name) {
    for (const auto& image : hdiutil::attachedImages()) {
      if (image.bsdName == name) return true;
    }
    return false;
  }
  std::vector<std::string> attachedFromRoot() {
    std::vector<std::string> names;
    for (const auto& image : hdiutil::attachedImages()) {
      if (image.image.string().rfind(root().string(), 0) == 0) names.push_back(image.bsdName);
    }
    return names;
  }
  std::vector<fs::path> images() {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(system::systemPath(system::SystemPath::daemonTemporaryDirectory), ignored)) {
      found.push_back(entry.path());
    }
    return found;
  }

  quarn::testing::TemporaryDirectory foreign_{"quarn-foreign-image"};
};

TEST_F(DeviceTest, ActivationWritesTheVolumeIdentifierForTheModuleAndDeactivationFreesTheDevice) {
  const UUID volume = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  const User owner{"nobody", 65534, 65534};
  const std::string name = activate(volume, owner);
  ASSERT_TRUE(Device::isDeviceName(name)) << name;
  EXPECT_TRUE(attached(name));

  std::array<unsigned char, 16> bytes{};
  {
    std::ifstream device("/dev/" + name, std::ios::binary);
    device.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  }
  const std::array<unsigned char, 16> expected{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                               0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};
  EXPECT_EQ(bytes, expected);
  // The nodes stay root's: the user reads the device through a descriptor.
  for (const std::string& node : std::vector<std::string>{"/dev/" + name, "/dev/r" + name}) {
    struct stat status {};
    ASSERT_EQ(::lstat(node.c_str(), &status), 0) << node;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << node;
    EXPECT_EQ(status.st_uid, 0u) << node;
  }
  const auto directory = system::systemPath(system::SystemPath::daemonTemporaryDirectory);
  struct stat status {};
  ASSERT_EQ(::lstat(directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(images(), std::vector<fs::path>{directory / "E621E1F8-C36C-495A-93FC-0C247A3E6E5F.dmg"});
  ASSERT_EQ(::lstat(images()[0].c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u) << "the image records whose volume it is";

  // Its user (and root) may have it read-only; nobody else.
  for (std::uint32_t user : {65534u, 0u}) {
    auto device = runtime::blockingWait(Device::openVirtualDevice(name, user));
    std::array<unsigned char, 16> read{};
    EXPECT_EQ(::pread(device.get(), read.data(), read.size(), 0), 16);
    EXPECT_EQ(read, expected);
    EXPECT_EQ(::fcntl(device.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  }
  EXPECT_THROW(runtime::blockingWait(Device::openVirtualDevice(name, 1234)), std::runtime_error);

  // Another user may not take the device away; its owner may.
  EXPECT_EQ(deactivate(name, 1234), qnxpc::DeactivateDeviceError(qnxpc::DeactivateDeviceErrors::detachingDeviceFailed{}));
  EXPECT_TRUE(attached(name));
  EXPECT_FALSE(deactivate(name, 65534));
  // (Tests running beside this one may attach under the freed name at once.)
  EXPECT_TRUE(attachedFromRoot().empty());
  EXPECT_TRUE(images().empty());

  // The same volume again: a new device, and the old name means nothing now.
  const std::string again = activate(volume, owner);
  EXPECT_FALSE(deactivate(again, std::nullopt));
  EXPECT_EQ(deactivate(name, std::nullopt), qnxpc::DeactivateDeviceError(qnxpc::DeactivateDeviceErrors::detachingDeviceFailed{}));
}

TEST_F(DeviceTest, DevicesTheDaemonDidNotAttachAreNeverTouched) {
  const fs::path image = foreign_.path() / "foreign.dmg";
  hdiutil::createImage(image, 4096);
  const std::string foreign = hdiutil::attachImage(image);
  for (const std::string& name :
       std::vector<std::string>{foreign, "../dev/" + foreign, "loop0", "disk", "disk1x", "/dev/" + foreign}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(deactivate(name, std::nullopt),
              qnxpc::DeactivateDeviceError(qnxpc::DeactivateDeviceErrors::detachingDeviceFailed{}));
  }
  EXPECT_TRUE(attached(foreign));
  EXPECT_TRUE(fs::exists(image));
  hdiutil::detachDevice(foreign);
}

// A module that ended without giving its device back: the next daemon's
// start detaches it, unless a mount still uses it, and removes stray images;
// devices of other image folders stay as they are.
TEST_F(DeviceTest, AtStartUpDevicesNoMountUsesAndStrayImagesGo) {
  const User owner{"nobody", 65534, 65534};
  const std::string used = activate(UUID::random(), owner), unused = activate(UUID::random(), owner);
  const fs::path foreignImage = foreign_.path() / "foreign.dmg";
  hdiutil::createImage(foreignImage, 4096);
  const std::string foreign = hdiutil::attachImage(foreignImage);
  const fs::path directory = system::systemPath(system::SystemPath::daemonTemporaryDirectory);
  std::ofstream(directory / "7D5E3A3C-2B8B-4C1E-9E32-1F0A3C9B8E11.dmg") << "stray";
  // A mount whose source names the device, as a volume's does.
  quarn::testing::TemporaryDirectory point("quarn-device-mount");
  ASSERT_EQ(::mount(used.c_str(), point.path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  runtime::blockingWait(Device::detachUnusedDevices());
  ::umount2(point.path().c_str(), MNT_DETACH);

  EXPECT_EQ(attachedFromRoot(), std::vector<std::string>{used});
  EXPECT_EQ(images().size(), 1u);
  EXPECT_TRUE(attached(foreign));
  EXPECT_FALSE(deactivate(used, std::nullopt));
  hdiutil::detachDevice(foreign);
  (void)unused;
}

// The tool attaches, but then the volume identifier cannot be written, or
// the device path it prints has another shape: either way the half-made
// device must go again, with its image.
TEST_F(DeviceTest, AFailedActivationLeavesNoDeviceBehind) {
  const fs::path tool = system::systemPath(system::SystemPath::diskImageTool);
  const fs::path real = tool.parent_path() / "hdiutil.real";
  fs::rename(tool, real);
  struct Case {
    const char* what;
    const char* onAttach;  // shell lines run after a real attach, with its output in $out
    qnxpc::ActivateDeviceError error;
  };
  const Case cases[] = {
      {"device not writable", "  /usr/sbin/blockdev --setro \"$out\"\n", qnxpc::ActivateDeviceErrors::initializingDeviceFailed{}},
      {"unexpected device path", "  out=\"/dev/weird/$(basename \"$out\")\"\n",
       qnxpc::ActivateDeviceErrors::attachingDeviceFailed{}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    std::ofstream(tool, std::ios::trunc) << "#!/bin/sh\n"
                                            "out=$(\"" << real.string() << "\" \"$@\") || exit $?\n"
                                            "if [ \"$1\" = attach ]; then\n" << entry.onAttach << "fi\n"
                                            "printf '%s\\n' \"$out\"\n";
    fs::permissions(tool, fs::perms(0755));
    try {
      activate(UUID::random(), User{"nobody", 65534, 65534});
      ADD_FAILURE() << "activation succeeded";
    } catch (const qnxpc::ActivateDeviceError& error) {
      EXPECT_EQ(error, entry.error);
    }
    for (const auto& image : hdiutil::attachedImages()) {
      EXPECT_NE(image.image.string().rfind(root().string(), 0), 0u) << image.bsdName << " is still attached";
    }
    EXPECT_TRUE(images().empty());
  }
}

}  // namespace
}  // namespace quarn::daemon
