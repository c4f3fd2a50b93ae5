// The disk-image stand-in on real loop devices (as root): its lock cannot be
// planted, redirected or held for ever, and a descriptor kept from one
// attachment reaches nothing of the next and cannot rebind the device.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "platform/tools/hdiutil/loop_devices.h"
#include "tests/support/temporary_directory.h"

namespace quarn::hdiutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LoopDevices : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs loop devices (/dev/loop-control)";
    system::setSystemRootForTesting(root_.path());
  }
  void TearDown() override {
    for (const auto& attached : attachedImages()) {
      if (attached.image.string().rfind(images_.path().string(), 0) == 0) {
        try {
          detachDevice(attached.bsdName);
        } catch (const std::exception&) {
        }
      }
    }
    system::setSystemRootForTesting(std::nullopt);
  }

  // An image whose first bytes are `marker`.
  fs::path image(const std::string& name, const std::string& marker) {
    const fs::path path = images_.path() / name;
    createImage(path, 4096);
    std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary) << marker;
    return path;
  }

  quarn::testing::TemporaryDirectory root_{"quarn-hdiutil-root"};
  quarn::testing::TemporaryDirectory images_{"quarn-hdiutil-images"};
};

int failureOf(const std::function<void()>& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const std::system_error& error) {
    if (message) *message = error.what();
    return error.code().value();
  }
  return 0;
}

TEST_F(LoopDevices, TheLockCannotBePlantedRedirectedOrHeldForEver) {
  const fs::path folder = system::systemPath(system::SystemPath::diskImageToolState);
  const fs::path target = images_.path() / "chosen-by-someone-else";
  struct Case {
    const char* what;
    std::function<void()> plant;
    int error;
  };
  const Case cases[] = {
      {"a link in place of the lock file",
       [&] {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms(0700));
         fs::create_symlink(target, folder / "lock");
       },
       ELOOP},
      {"a link in place of the folder",
       [&] {
         fs::create_directories(folder.parent_path());
         fs::create_directory(images_.path() / "elsewhere");
         fs::permissions(images_.path() / "elsewhere", fs::perms(0700));
         fs::create_directory_symlink(images_.path() / "elsewhere", folder);
       },
       ENOTDIR},
      {"a folder others may write to",
       [&] {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms(0777));
       },
       EPERM},
  };
  const fs::path path = image("refused.dmg", "x");
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    fs::remove_all(folder);
    entry.plant();
    EXPECT_EQ(failureOf([&] { attachImage(path); }), entry.error);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(images_.path() / "elsewhere" / "lock"));
  }
  fs::remove_all(folder);

  // Made by the tool itself: root's alone.
  const std::string name = attachImage(path);
  struct stat status {};
  ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, 0u);

  // Another holder of the lock: the wait ends with a clear error.
  auto held = system::UniqueFd::adopt(::open(lockFile().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  std::string message;
  EXPECT_EQ(failureOf([&] { detachDevice(name, 0ms); }, &message), ETIMEDOUT);
  EXPECT_NE(message.find("another disk-image operation has held " + lockFile().string()), std::string::npos) << message;
  EXPECT_EQ(failureOf([&] { attachImage(path, 0ms); }), ETIMEDOUT);
  held.reset();
  detachDevice(name, 0ms);
}

// A holder of the device from one attachment (such as a volume's user who
// kept a descriptor) against the next attachment: whether the device was
// detached by the tool or unbound behind its back (a holder that could
// clear it and then open its node again), the next image is out of reach.
TEST_F(LoopDevices, AKeptDescriptorReachesNothingOfTheNextAttachment) {
  for (bool behindTheToolsBack : {false, true}) {
    SCOPED_TRACE(behindTheToolsBack ? "unbound behind the tool's back" : "detached by the tool");
    const std::string tag = behindTheToolsBack ? "b" : "a";
    const fs::path first = image("first" + tag, "FIRST-IMAGE"), second = image("second" + tag, "SECOND-IMAGE");
    const std::string name = attachImage(first), node = "/dev/" + name;
    struct stat made {};
    ASSERT_EQ(::lstat(node.c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    system::UniqueFd kept;
    if (behindTheToolsBack) {
      {
        auto fd = system::UniqueFd::adopt(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ioctl(fd.get(), LOOP_CLR_FD), 0);
      }
      kept = system::UniqueFd::adopt(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    } else {
      kept = system::UniqueFd::adopt(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
      detachDevice(name);
      EXPECT_FALSE(fs::exists(node));
      EXPECT_FALSE(fs::exists("/dev/r" + name));
    }
    ASSERT_TRUE(kept);

    const std::string next = attachImage(second);
    struct stat nextNode {}, keptNode {};
    ASSERT_EQ(::lstat(("/dev/" + next).c_str(), &nextNode), 0);
    ASSERT_EQ(::fstat(kept.get(), &keptNode), 0);
    EXPECT_NE(nextNode.st_rdev, keptNode.st_rdev) << "a device still held open was attached again";
    std::array<char, 12> bytes{};
    const ssize_t got = ::pread(kept.get(), bytes.data(), bytes.size(), 0);
    EXPECT_NE(std::string(bytes.data(), got > 0 ? static_cast<std::size_t>(got) : 0).rfind("SECOND", 0), 0u);

    if (!behindTheToolsBack) {
      // The kept descriptor cannot rebind the device to any file.
      auto own = system::UniqueFd::adopt(::open(second.c_str(), O_RDONLY | O_CLOEXEC));
      loop_config config{};
      config.fd = static_cast<__u32>(own.get());
      EXPECT_NE(::ioctl(kept.get(), LOOP_CONFIGURE, &config), 0);
      EXPECT_NE(::ioctl(kept.get(), LOOP_SET_FD, own.get()), 0);
      EXPECT_NE(::ioctl(kept.get(), LOOP_CHANGE_FD, own.get()), 0);
      for (const auto& attached : attachedImages()) {
        EXPECT_NE(attached.image, first) << attached.bsdName;
      }
    }
    detachDevice(next);
    kept.reset();
    ::unlink(node.c_str());
  }
}

}  // namespace
}  // namespace quarn::hdiutil
