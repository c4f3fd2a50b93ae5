#include "platform/tools/hdiutil/loop_devices.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/system/unique_fd.h"

namespace quarn::hdiutil {

namespace {

constexpr const char* lockPath = "/run/lock/quarn-hdiutil.lock";

[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

system::UniqueFd openOrFail(const std::string& path, int flags, mode_t mode = 0) {
  auto fd = system::UniqueFd::adopt(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) fail(path);
  return fd;
}

// Held for the whole of a change of loop devices and their nodes.
class MachineLock {
public:
  MachineLock() : fd_(openOrFail(lockPath, O_RDWR | O_CREAT, 0600)) {
    if (::flock(fd_.get(), LOCK_EX) != 0) fail(lockPath);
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

// Makes the node (or accepts one that already names the device).
void makeNode(const std::string& path, dev_t device) {
  if (::mknod(path.c_str(), S_IFBLK | 0600, device) == 0) return;
  if (errno != EEXIST) fail("mknod " + path);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) fail("lstat " + path);
  if (!S_ISBLK(status.st_mode) || status.st_rdev != device) fail(path + " names another device", EEXIST);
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

std::string attachImage(const std::filesystem::path& image) {
  auto backing = openOrFail(image.string(), O_RDWR | O_NOFOLLOW);
  MachineLock lock;
  auto control = openOrFail("/dev/loop-control", O_RDWR);
  for (int attempt = 0; attempt < 64; ++attempt) {
    long number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) fail("LOOP_CTL_GET_FREE");
    std::optional<dev_t> device = loopDevice(number);
    if (!device) fail("loop device " + std::to_string(number) + " is not listed", ENODEV);
    const std::string node = nodePath(number, false), raw = nodePath(number, true);
    makeNode(node, *device);
    auto fd = system::UniqueFd::adopt(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
      int error = errno;
      ::unlink(node.c_str());
      fail("open " + node, error);
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(fd.get(), LOOP_CONFIGURE, &config) != 0) {
      int error = errno;
      ::unlink(node.c_str());
      // Another program took the device between the two calls: ask again.
      if (error == EBUSY) continue;
      fail("LOOP_CONFIGURE " + node, error);
    }
    try {
      makeNode(raw, *device);
    } catch (...) {
      ::ioctl(fd.get(), LOOP_CLR_FD);
      ::unlink(node.c_str());
      throw;
    }
    return "disk" + std::to_string(number);
  }
  fail("no free loop device", EBUSY);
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

void detachDevice(const std::string& device) {
  std::optional<long> number = deviceNumber(device);
  if (!number) fail(device + " is no disk device", EINVAL);
  MachineLock lock;
  std::optional<dev_t> loop = loopDevice(*number);
  const std::string node = nodePath(*number, false), raw = nodePath(*number, true);
  struct stat status {};
  if (!loop || ::lstat(node.c_str(), &status) != 0 || !S_ISBLK(status.st_mode) || status.st_rdev != *loop) {
    fail(node + " is not an attached image", ENXIO);
  }
  {
    auto fd = openOrFail(node, O_RDONLY);
    if (::ioctl(fd.get(), LOOP_CLR_FD) != 0) fail("LOOP_CLR_FD " + node);
  }
  ::unlink(node.c_str());
  ::unlink(raw.c_str());
  // A device that another program still holds open (a prober looking at the
  // new device) lets go of its image at the last close: wait a little for it,
  // so that a detach that returns has detached.
  for (int wait = 0; wait < 100 && !backingFile(*number).empty(); ++wait) ::usleep(50'000);
}

}  // namespace quarn::hdiutil
