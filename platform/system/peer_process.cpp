#include "platform/system/peer_process.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// Linux 6.5; the C library's headers may predate it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quarn::system {

namespace {
FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_ctim, st.st_size};
}
}  // namespace

std::optional<FileIdentity> FileIdentity::of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identityOf(st);
}

std::optional<FileIdentity> FileIdentity::of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

std::optional<PeerProcess> PeerProcess::ofSocketPeer(int socket) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0) return std::nullopt;
  int pidfd = -1;
  length = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
    PeerProcess process(cred.pid, UniqueFd::adopt(pidfd));
    // A pidfd of a process that has been reaped still names it; it is no use.
    if (!process.alive()) return std::nullopt;
    return process;
  }
  return open(cred.pid);
}

std::optional<PeerProcess> PeerProcess::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto pidfd = UniqueFd::adopt(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return std::nullopt;
  return PeerProcess(pid, std::move(pidfd));
}

bool PeerProcess::alive() const {
  // Signal 0 only asks; EPERM answers too: the process is there, just not ours to signal.
  return ::syscall(SYS_pidfd_send_signal, pidfd_->get(), 0, nullptr, 0) == 0 || errno == EPERM;
}

UniqueFd PeerProcess::openImage() const {
  // The directory stays bound to the process it was opened for; once the
  // pidfd confirms that process is still alive, every look through the
  // directory sees it, not a newcomer with the same number.
  auto directory = UniqueFd::adopt(::open(("/proc/" + std::to_string(pid_)).c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
  if (!directory) return {};
  if (!alive()) {
    errno = ESRCH;
    return {};
  }
  return UniqueFd::adopt(::openat(directory.get(), "exe", O_RDONLY | O_CLOEXEC));
}

}  // namespace quarn::system
