#pragma once
// The WebDAV write locks of one volume's files open for writing. The first
// open of a path takes an exclusive lock for 300 s, later opens only count;
// the last close gives it back. A thread of the controller's own looks at
// the held locks about every 5 s (on the controller's clock) and refreshes
// each 150 s after it was taken or last refreshed, with its token; a refresh
// that fails gives the lock up and tells the user why. dispose() ends the
// thread, which then gives back every held lock.
//
// One lock guards the tables and is held across the WebDAV requests of an
// operation, so opens and closes wait while a refresh runs. Messages to the
// user are shown only after that lock is left: a main thread that opens or
// closes a file while a message waits for it, or while one is open, is
// never stuck.
//
// Paths are keys in canonical decomposition (NFD); requests spell a path as
// the first lock of it did, so a name the server stores composed is found.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/volume/volume_delegate.h"
#include "disk/webdav/dav_error.h"
#include "disk/webdav/lock_discovery.h"
#include "platform/time/clock.h"
#include "platform/time/sleeper.h"

namespace quarn::disk {

class VolumeConnection;

class TDLockController {
public:
  static constexpr int kLockTimeout = 300;
  static constexpr auto kRefreshInterval = std::chrono::seconds(150);
  static constexpr auto kPassInterval = std::chrono::seconds(5);
  // A LOCK at an open that failed as a passing server failure does (500,
  // 503, a cut or refused connection, no answer) is sent once more after
  // this pause on the controller's clock.
  static constexpr auto kLockRetryPause = std::chrono::seconds(1);

  TDLockController(VolumeConnection& con, std::string mountPoint, std::weak_ptr<VolumeDelegate> tamberDisk,
                   const time::Clock& clock);
  // Ends the thread (dispose) and waits for it; on the main thread the main
  // run loop keeps serving meanwhile, so a message the thread shows there
  // can still be answered.
  ~TDLockController();
  TDLockController(const TDLockController&) = delete;
  TDLockController& operator=(const TDLockController&) = delete;

  // At an open for writing: the lock held for the path, or none with a POSIX
  // error (EBUSY when another holds it, ENOENT, ENOSPC, EINVAL, EHOSTDOWN
  // after an authentication failure, EACCES otherwise). `lockDiscovery` is
  // the lock state the server reported for the file, if any.
  std::optional<LockDiscovery> lock(const std::string& path, const std::optional<LockDiscovery>& lockDiscovery,
                                    ErrorOut error);
  // At a close: false only when the server's refusal leaves the lock held.
  bool unlock(const std::string& path, ErrorOut error);
  bool isLock(const std::string& path);
  std::optional<LockDiscovery> getDiscovery(const std::string& path);
  bool lockMeOnly(const std::string& path);
  void uploadStart(const std::string& path);
  void uploadEnd(const std::string& path);
  void dispose();

  // For tests: the thread's pauses between passes, the pause before a LOCK
  // is sent again, and whether the thread has ended.
  const time::Sleeper& sleeper() const { return sleeper_; }
  const time::Sleeper& retryPause() const { return retryPause_; }
  bool threadEnded() const { return ended_; }

private:
  struct Notice {
    std::string messageKey;  // empty: no message
    std::string path;
    bool unmount = false;
  };

  void fileLockThread();
  void pass();
  void refresh(const std::string& path, std::vector<Notice>& notices);
  void release(const std::string& path);
  void tell(const std::vector<Notice>& notices);
  void unmountOnAuthError();
  // The path as the caller spelled it (the server's spelling) for a key.
  std::string spelled(const std::string& key) const;

  VolumeConnection& con_;
  std::string mountPoint_;
  std::weak_ptr<VolumeDelegate> tamberDisk_;
  const time::Clock& clock_;
  std::recursive_mutex syncObj_;
  std::map<std::string, LockDiscovery> lockDic_;
  std::map<std::string, time::Instant> nextLockTimeDic_;
  std::map<std::string, std::uint32_t> lockCountMap_;
  std::set<std::string> nowUploadDic_;
  std::map<std::string, std::string> serverPaths_;  // key -> path as given at the first lock
  time::Sleeper sleeper_;
  time::Sleeper retryPause_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace quarn::disk
