#pragma once
// Serves a volume to the Linux kernel through libfuse3's low-level
// interface: a real mount at the mount point that every program can use.
//
// - Mounts with `default_permissions` (the kernel checks the mode bits) and
//   the mount command's options that the kernel knows; as a user, through the
//   setuid fusermount3. Every user's programs may use the volume
//   (`allow_other`) when the mounting user may allow it: root, or any user
//   when /etc/fuse.conf has `user_allow_other`; otherwise the volume serves
//   its user alone, and the log says why once.
// - Requests are served side by side: a few threads read the device and hand
//   each request to the volume, which answers it later from its own threads,
//   so one slow file never holds another.
// - Requests are read straight into shareable (memfd-backed) memory, so the
//   payload of a WRITE reaches the volume without a copy; READ data is
//   answered from the shareable buffer the volume filled. Once a WRITE's
//   buffer was lent to a server, the next buffers come from that server's
//   pool, so its writes keep to regions it has mapped.
// - A request the kernel interrupts (a signal to its caller) is answered
//   EINTR at once; the volume's later answer is dropped, and an item it
//   carried is given back.
//
// The session ends when the file system is unmounted (umount, fusermount3
// -u) or the connection is aborted; serve() then returns.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fskit/host/volume_host.h"

namespace quarn::fskit::host {

class KernelBridgeError : public std::runtime_error {
public:
  KernelBridgeError(const std::string& call, const std::string& mountPoint, int error);
  int error() const { return error_; }

private:
  int error_;
};

struct KernelMountOptions {
  // Shown as the mounted file system's source and its type's subtype.
  std::string source = "quarn";
  std::string subtype = "quarn";
  // The mount command's options ("ro", "nosuid", ...). Options the kernel
  // does not know are logged and left out.
  std::vector<std::string> options;
  // How long the kernel may keep entries and attributes the volume handed
  // out without saying how long they stay true. Those that say are kept
  // exactly that long.
  double entryTimeout = 1.0;
  double attributeTimeout = 1.0;
};

class KernelBridge {
public:
  // Mounts at `mountPoint`; throws KernelBridgeError when the mount fails
  // (the errno tells why: ENOENT or ENOTDIR for the mount point, ...).
  KernelBridge(VolumeHost& host, std::string mountPoint, const KernelMountOptions& options);
  ~KernelBridge();
  KernelBridge(const KernelBridge&) = delete;
  KernelBridge& operator=(const KernelBridge&) = delete;

  // Serves until the file system is unmounted.
  void serve();
  // Unmounts (lazily) from this side: serve() returns soon after.
  void unmount();

  const std::string& mountPoint() const { return mountPoint_; }
  // Directories the kernel holds open (tests).
  std::size_t openDirectories() const;

  // The options of the mount command the kernel understands, joined for
  // libfuse, with `allow_other` when `othersAllowed`; the rest are in
  // `ignored`.
  static std::string kernelOptions(const KernelMountOptions& options, bool othersAllowed,
                                   std::vector<std::string>& ignored);
  // Why a mount by `user` may not let other users in, given the FUSE
  // configuration file `configuration` (/etc/fuse.conf); nothing when it may.
  static std::optional<std::string> whyOthersAreShutOut(uid_t user, const std::string& configuration);

  struct Session;

private:
  std::unique_ptr<Session> session_;
  std::string mountPoint_;
};

}  // namespace quarn::fskit::host
