/*
 * Loops over the raw system calls until the whole length has moved, since one call may transfer
 * only part of it.
 */
#include "platform/system/fd_io.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

namespace quarn::system {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of 0 bytes sets no errno, so one is supplied to keep the promise that false comes
      // with an error.
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool readExactly(int fd, void* buffer, std::size_t length) {
  auto* bytes = static_cast<char*>(buffer);
  while (length > 0) {
    const auto got = ::read(fd, bytes, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    bytes += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

CopyEnd copyExactly(int from, int to, std::size_t length) {
  while (length > 0) {
    // The null offset makes sendfile advance the input's own file offset, so the next round
    // continues where this one stopped.
    const auto sent = ::sendfile(to, from, nullptr, length);
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0) return CopyEnd::inputEnded;
    if (sent < 0) return CopyEnd::failed;
    length -= static_cast<std::size_t>(sent);
  }
  return CopyEnd::copied;
}

}  // namespace quarn::system
