/*
 * Closes, adopts and duplicates descriptors, moving low-numbered ones clear of the standard
 * streams.
 */
#include "platform/system/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quarn::system {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // close() may change errno, which a caller handed an empty descriptor after a failure still
    // has to read.
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

UniqueFd UniqueFd::adopt(int fd) {
  if (fd < 0) return {};
  if (fd > 2) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return UniqueFd(fd);
  }
  UniqueFd moved = duplicate(fd);
  ::close(fd);
  return moved;
}

UniqueFd UniqueFd::duplicate(int fd) {
  if (fd < 0) return {};
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace quarn::system
