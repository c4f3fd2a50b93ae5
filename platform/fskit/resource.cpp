/*
 * Picks scheme and host out of URL text, and reads from a block device through a descriptor the
 * resource owns. Both device constructors end in the one taking a descriptor, which settles the
 * block size; reads then work until close() or the destructor gives the descriptor up.
 */
#include "platform/fskit/resource.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/fskit/errors.h"

namespace quarn::fskit {

std::optional<std::string> FSURL::scheme() const {
  auto end = text_.find("://");
  if (end == std::string::npos || end == 0) return std::nullopt;
  return text_.substr(0, end);
}

std::optional<std::string> FSURL::host() const {
  auto start = text_.find("://");
  if (start == std::string::npos) return std::nullopt;
  std::string_view authority(text_);
  authority.remove_prefix(start + 3);
  // Cutting at the path, query or fragment first keeps an '@' or ':' further on from being taken
  // for part of the authority.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

namespace {

std::string nameOf(const std::string& devicePath) {
  auto slash = devicePath.rfind('/');
  return slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
}

int openDevice(const std::string& devicePath) {
  const int fd = ::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fs_errorForPOSIXError(errno);
  return fd;
}

}  // namespace

FSBlockDeviceResource::FSBlockDeviceResource(const std::string& devicePath, std::uint64_t fileBlockSize)
    : FSBlockDeviceResource(openDevice(devicePath), nameOf(devicePath), fileBlockSize) {}

FSBlockDeviceResource::FSBlockDeviceResource(int fd, std::string bsdName, std::uint64_t fileBlockSize)
    : fd_(fd), bsdName_(std::move(bsdName)), physicalBlockSize_(fileBlockSize) {
  struct stat info {};
  unsigned int blockSize = 0;
  if (::fstat(fd_, &info) == 0 && S_ISBLK(info.st_mode)) {
    // A device that will not tell its size gets 512, not `fileBlockSize`.
    physicalBlockSize_ = ::ioctl(fd_, BLKPBSZGET, &blockSize) == 0 ? blockSize : 512;
  }
}

FSBlockDeviceResource::~FSBlockDeviceResource() { close(); }

void FSBlockDeviceResource::close() {
  // Leaving -1 behind makes a second close, such as the destructor's, do nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::size_t FSBlockDeviceResource::read(std::span<std::byte> buffer, std::uint64_t offset, std::size_t length) const {
  length = std::min(length, buffer.size());
  if (fd_ < 0) throw fs_errorForPOSIXError(EBADF);
  for (;;) {
    ssize_t count = ::pread(fd_, buffer.data(), length, static_cast<off_t>(offset));
    // May be fewer bytes than asked for; only an interrupted call is repeated.
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) throw fs_errorForPOSIXError(errno);
  }
}

}  // namespace quarn::fskit
