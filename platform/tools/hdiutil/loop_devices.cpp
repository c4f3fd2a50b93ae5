#include "platform/tools/hdiutil/loop_devices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"

namespace quarn::hdiutil {

namespace {

[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

system::UniqueFd openOrFail(const std::string& path, int flags, mode_t mode = 0) {
  auto fd = system::UniqueFd::adopt(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) fail(path);
  return fd;
}

std::filesystem::path lockFolder() { return system::systemPath(system::SystemPath::diskImageToolState); }

// Held for the whole of a change of loop devices and their nodes. The lock
// file lies in a folder only root may change, and neither the folder nor the
// file is reached through a link: nobody else can plant, hold or redirect it.
class ToolLock {
public:
  explicit ToolLock(std::chrono::milliseconds wait) {
    const auto folder = lockFolder();
    const std::string path = lockFile().string();
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + folder.string());
    auto directory = openOrFail(folder.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) fail("stat " + folder.string());
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
      fail(folder.string() + " is not a private folder of this user: remove it, and it is made again", EPERM);
    }
    fd_ = system::UniqueFd::adopt(::openat(directory.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) fail("open " + path);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) fail("lock " + path);
      if (std::chrono::steady_clock::now() >= deadline) {
        fail("another disk-image operation has held " + path + " for more than " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                 " s; try again once it ended (fuser " + path + " names the process)",
             ETIMEDOUT);
      }
      ::usleep(20'000);
    }
  }

private:
  system::UniqueFd fd_;
};

// The device number of loop device N, as the kernel lists it.
std::optional<dev_t> loopDevice(long number) {
  std::ifstream file("/sys/block/loop" + std::to_string(number) + "/dev");
  unsigned major = 0, minor = 0;
  char colon = 0;
  if (!(file >> major >> colon >> minor) || colon != ':') return std::nullopt;
  return makedev(major, minor);
}

std::optional<long> deviceNumber(std::string_view bsdName) {
  if (bsdName.rfind("/dev/", 0) == 0) bsdName.remove_prefix(5);
  if (bsdName.size() <= 4 || bsdName.substr(0, 4) != "disk") return std::nullopt;
  long number = 0;
  for (char c : bsdName.substr(4)) {
    if (c < '0' || c > '9' || number > 1'000'000) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

std::string nodePath(long number, bool raw) { return std::string(raw ? "/dev/rdisk" : "/dev/disk") + std::to_string(number); }

void removeNodes(long number) {
  ::unlink(nodePath(number, false).c_str());
  ::unlink(nodePath(number, true).c_str());
}

// Makes the node afresh, root's alone: whatever an earlier attachment left
// at its path goes first, with whatever owner or mode it had.
void makeNode(const std::string& path, dev_t device) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("unlink " + path);
  if (::mknod(path.c_str(), S_IFBLK | 0600, device) != 0) fail("mknod " + path);
}

// Removes loop device N once nothing holds it open (a prober may look at it
// for a moment); false when something still does after a few seconds.
bool removeLoopDevice(int control, long number) {
  for (int wait = 0; wait < 100; ++wait) {
    if (::ioctl(control, LOOP_CTL_REMOVE, number) == 0 || errno == ENODEV) return true;
    if (errno != EBUSY) return false;
    ::usleep(50'000);
  }
  return false;
}

std::string backingFile(long number) {
  std::ifstream file("/sys/block/loop" + std::to_string(number) + "/loop/backing_file");
  std::string path;
  std::getline(file, path);
  return path;
}

}  // namespace

void createImage(const std::filesystem::path& image, std::uint64_t size) {
  auto fd = openOrFail(image.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    int error = errno;
    ::unlink(image.c_str());
    fail("truncate " + image.string(), error);
  }
}

std::string attachImage(const std::filesystem::path& image, std::chrono::milliseconds lockWait) {
  auto backing = openOrFail(image.string(), O_RDWR | O_NOFOLLOW);
  ToolLock lock(lockWait);
  auto control = openOrFail("/dev/loop-control", O_RDWR);
  for (int attempt = 0; attempt < 64; ++attempt) {
    // A device the kernel makes now: nobody can hold it open yet.
    const long number = ::ioctl(control.get(), LOOP_CTL_ADD, -1L);
    if (number < 0) fail("LOOP_CTL_ADD");
    const std::string node = nodePath(number, false), raw = nodePath(number, true);
    bool configured = false;
    try {
      std::optional<dev_t> device = loopDevice(number);
      if (!device) fail("loop device " + std::to_string(number) + " is not listed", ENODEV);
      makeNode(node, *device);
      auto fd = openOrFail(node, O_RDWR);
      loop_config config{};
      config.fd = static_cast<__u32>(backing.get());
      std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
      if (::ioctl(fd.get(), LOOP_CONFIGURE, &config) != 0) {
        // Another program bound the new device between the two calls: it
        // is theirs now; take the next.
        if (errno == EBUSY) {
          removeNodes(number);
          continue;
        }
        fail("LOOP_CONFIGURE " + node);
      }
      configured = true;
      makeNode(raw, *device);
      return "disk" + std::to_string(number);
    } catch (...) {
      if (configured) {
        auto fd = system::UniqueFd::adopt(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd) ::ioctl(fd.get(), LOOP_CLR_FD);
      }
      removeNodes(number);
      removeLoopDevice(control.get(), number);
      throw;
    }
  }
  fail("no loop device could be had", EBUSY);
}

std::vector<AttachedImage> attachedImages() {
  std::vector<AttachedImage> images;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    const std::string name = entry.path().filename().string();
    std::optional<long> number = deviceNumber(name);
    if (!number) continue;
    struct stat status {};
    std::optional<dev_t> device = loopDevice(*number);
    if (!device || ::lstat(entry.path().c_str(), &status) != 0 || !S_ISBLK(status.st_mode) ||
        status.st_rdev != *device) {
      continue;
    }
    std::string file = backingFile(*number);
    if (file.empty()) continue;
    images.push_back({file, name});
  }
  std::sort(images.begin(), images.end(), [](const AttachedImage& a, const AttachedImage& b) {
    return *deviceNumber(a.bsdName) < *deviceNumber(b.bsdName);
  });
  return images;
}

void detachDevice(const std::string& device, std::chrono::milliseconds lockWait) {
  std::optional<long> number = deviceNumber(device);
  if (!number) fail(device + " is no disk device", EINVAL);
  ToolLock lock(lockWait);
  std::optional<dev_t> loop = loopDevice(*number);
  const std::string node = nodePath(*number, false);
  struct stat status {};
  if (!loop || ::lstat(node.c_str(), &status) != 0 || !S_ISBLK(status.st_mode) || status.st_rdev != *loop) {
    fail(node + " is not an attached image", ENXIO);
  }
  {
    auto fd = openOrFail(node, O_RDONLY);
    if (::ioctl(fd.get(), LOOP_CLR_FD) != 0) fail("LOOP_CLR_FD " + node);
  }
  removeNodes(*number);
  // The device lets go of its image at its last close; once it has, it is
  // removed, so that whoever kept it open reaches nothing of a later
  // attachment. One still held after the wait stays out of use: attaches
  // only take new devices.
  auto control = openOrFail("/dev/loop-control", O_RDWR);
  removeLoopDevice(control.get(), *number);
}

std::filesystem::path lockFile() { return lockFolder() / "lock"; }

}  // namespace quarn::hdiutil
