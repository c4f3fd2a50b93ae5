#pragma once
// A running process named by a pidfd, so that its number cannot come to mean
// another process while we look at it, and the executable it runs now.
//
// The image is opened through the process itself (/proc/<pid>/exe of a
// /proc/<pid> directory that is confirmed by the pidfd to belong to this very
// process), never found again by path: a path can be replaced, a deleted
// executable's "(deleted)" name can be taken by another file, and the file
// opened here is the one the kernel maps, whatever its name now.

#include <optional>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/system/unique_fd.h"

namespace quarn::system {

// Which file an opened image is, and which version of its bytes: a write
// changes the change time, a rename or copy changes device or inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
  off_t size = 0;

  static std::optional<FileIdentity> of(int fd);
  static std::optional<FileIdentity> of(const std::string& path);  // follows links
  bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.sameFile(b) && a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec &&
           a.size == b.size;
  }
};

class PeerProcess {
public:
  // The peer of a connected AF_UNIX socket: the process that connected, or
  // that created the socket pair. Its pidfd is the kernel's own
  // (SO_PEERPIDFD) where the kernel has one; older kernels give the pidfd of
  // the SO_PEERCRED process id, opened now. Nothing when that process is gone.
  static std::optional<PeerProcess> ofSocketPeer(int socket);
  // The process with this id now. Nothing when there is none.
  static std::optional<PeerProcess> open(pid_t pid);

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_->get(); }
  // Whether the process has not been reaped yet (its id still names it).
  bool alive() const;
  // The executable the process runs now, opened read-only; empty (errno set)
  // once the process has ended or when we may not look at it.
  UniqueFd openImage() const;

private:
  PeerProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::make_shared<UniqueFd>(std::move(pidfd))) {}
  pid_t pid_;
  std::shared_ptr<const UniqueFd> pidfd_;
};

}  // namespace quarn::system
