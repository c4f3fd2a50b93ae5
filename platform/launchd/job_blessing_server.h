#pragma once
// Job blessing, the root side: installs a caller's privileged helper as a job
// of the system domain after checking the caller by its code signature.
//
// For a caller process and a label, in order:
//  0. The caller's uid, as the kernel gives it for the connection, is an
//     administrator's (root or the group "admin"): reinstalling the helper
//     restarts a root service every user relies on.
//  1. The label is a job label (letters, digits, '.', '-', '_'; no leading
//     '.'; at most 100 characters): it names files below.
//  2. The caller runs code of a bundle with a valid signature by the system's
//     anchor, whose Info.plist declares the helper: SMPrivilegedExecutables
//     maps the label to a requirement for the helper.
//  3. The bundle's Contents/Library/LaunchServices/<label>, a regular file
//     of at most 512 MiB, is copied into memory; everything below is checked
//     on that copy, which the caller can no longer change, and only a copy
//     that passed reaches root's disk.
//  4. The copy has a valid signature with the identifier <label> that meets
//     the caller's requirement, and its embedded Info.plist names the caller
//     in SMAuthorizedClients (requirements; one must hold for the caller).
//  5. Its embedded launchd job list has Label <label>.
//  6. The helper is written to Library/PrivilegedHelperTools under a
//     temporary name and becomes Library/PrivilegedHelperTools/<label> (0755), its job
//     list Library/LaunchDaemons/<label>.plist (0644), each by a rename, and
//     the job is loaded (replacing a loaded one of that label).
// Any failing step refuses the blessing with a reason and leaves the
// installed helper and job list as they were.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/launchd/job_blessing.h"
#include "platform/system/peer_process.h"
#include "platform/system/unique_fd.h"

namespace quarn::launchd {

// Loads the job <label> from its installed files, replacing a loaded one.
// Throws to refuse.
using LoadBlessedJob = std::function<void(const std::string& label)>;

// Steps 0-6 for `caller`, whose connection came from `callerUserID`. Throws
// JobBlessingError with the reason.
void blessJobForCaller(const system::PeerProcess& caller, uid_t callerUserID, std::string_view domain,
                       std::string_view label, const LoadBlessedJob& loadJob);

// A listening socket and the path it is bound at. The path goes with the
// socket, unless another socket was bound there since (that one is not
// ours to remove).
class BoundSocket {
public:
  BoundSocket(system::UniqueFd socket, std::filesystem::path path);
  ~BoundSocket() { close(); }
  BoundSocket(BoundSocket&& other) noexcept;
  BoundSocket& operator=(BoundSocket&&) = delete;
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  int get() const { return socket_.get(); }
  void close();

private:
  system::UniqueFd socket_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Serves jobBlessingService on a thread of its own: each connection is served
// on a thread of its own, with a bounded wait for its request, so a silent
// or slow peer delays nobody else; blessings themselves run one at a time.
class JobBlessingServer {
public:
  // `listener`: the service's listening socket. Every local process may
  // ask; the caller's uid and the signatures decide.
  JobBlessingServer(BoundSocket listener, LoadBlessedJob loadJob);
  // Stops accepting, removes the socket and waits for the connections being
  // served.
  ~JobBlessingServer();
  JobBlessingServer(const JobBlessingServer&) = delete;
  JobBlessingServer& operator=(const JobBlessingServer&) = delete;

  // Binds the service's socket under the system root (mode 0666, replacing a
  // stale one). Throws JobBlessingError, also when another process serves it.
  static BoundSocket bindServiceSocket();

  struct State;  // shared with the threads that serve connections

private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn::launchd
