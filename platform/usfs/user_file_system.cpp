/*
 * Takes one volume from mount to unmount and posts how it went. mountAtPath() claims the object
 * with begin(), clears an earlier thread with finish(), and then lets run() mount, wait for
 * readiness, serve and close, on a new thread or the caller's. unmount() only passes a request to
 * the session; the clean-up happens in run() once the volume is really gone. mutex_ guards what
 * run() and the callers share, and is not held while the delegate is called or a notification is
 * posted.
 */
#include "platform/usfs/user_file_system.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/log/named_logger.h"
#include "platform/notifications/notification_center.h"
#include "platform/usfs/notification_names.h"
#include "platform/usfs/usfs_error.h"

namespace quarn::usfs {

// Shared, so that the serving thread's own reference keeps it alive when an observer destroys the
// KSUserFileSystem on that thread.
class KSUserFileSystem::Core : public std::enable_shared_from_this<Core> {
public:
  Core(const void* sender, std::shared_ptr<KSUserFileSystemDelegate> delegate, std::shared_ptr<Transport> transport)
      : sender_(sender),
        delegate_(std::move(delegate)),
        transport_(std::move(transport)) {}

  const std::shared_ptr<KSUserFileSystemDelegate>& delegate() const { return delegate_; }

  std::string mountPath() const {
    std::lock_guard lock(mutex_);
    return mountPath_;
  }

  // Claims the object for one mount; false while another is in progress.
  bool begin(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (state_ == State::mounting || state_ == State::mounted) return false;
    state_ = State::mounting;
    mountPath_ = path;
    pendingUnmount_.reset();
    willUnmountHeard_ = false;
    // A fresh one for each mount, because close() shuts a VolumeOperations for good.
    volume_ = std::make_shared<VolumeOperations>(delegate_, ::getuid(), ::getgid());
    return true;
  }

  void start(const std::string& path, const std::vector<std::string>& options) {
    // Held until thread_ is assigned; run() takes the same mutex first, so it cannot get ahead of
    // the assignment.
    std::lock_guard lock(mutex_);
    thread_ = std::thread([self = shared_from_this(), path, options] { self->run(path, options); });
  }

  void run(const std::string& path, const std::vector<std::string>& options) {
    std::shared_ptr<VolumeOperations> volume;
    {
      std::lock_guard lock(mutex_);
      volume = volume_;
    }
    volume->willMount();
    std::unique_ptr<Session> session;
    try {
      session = transport_->mount(path, parseMountOptions(options), volume);
    } catch (const std::exception& error) {
      fail(path, error.what());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      session_ = session.get();
    }
    if (!session->waitUntilReady()) {
      {
        // Cleared under the lock before the session is destroyed, so that requestUnmount() cannot
        // reach a dead one.
        std::lock_guard lock(mutex_);
        session_ = nullptr;
      }
      session.reset();
      fail(path, "the volume ended before it answered");
      return;
    }
    std::optional<bool> pendingUnmount;
    {
      // Both steps share one lock: an earlier request is found in pendingUnmount_, a later one
      // sees mounted and goes straight to the session. Split in two, a request could fall in
      // between and be lost.
      std::lock_guard lock(mutex_);
      state_ = State::mounted;
      pendingUnmount = pendingUnmount_;
    }
    post(kKSUserFileSystemDidMount, {});
    if (pendingUnmount) requestUnmount(*pendingUnmount);

    session->waitUntilGone();
    // Does nothing when unmount() has already told the delegate; it matters for a volume unmounted
    // from outside.
    willUnmountOnce();
    volume->close();
    {
      std::lock_guard lock(mutex_);
      session_ = nullptr;
      state_ = State::gone;
    }
    session.reset();
    post(kKSUserFileSystemDidUnmount, {});
  }

  // willUnmount, then the system is asked; a mount still in progress is
  // unmounted once it completes.
  void unmount(bool lazy) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::mounting && state_ != State::mounted) return;
    }
    willUnmountOnce();
    requestUnmount(lazy);
  }

  // Lets the serving thread finish: waits for it, except on that thread.
  void finish() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      // Moved out so that the join happens without the mutex, which run() needs in order to end.
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    // A thread cannot join itself; detached, it runs on with its own reference to the Core.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

private:
  enum class State { idle, mounting, mounted, gone };

  void requestUnmount(bool lazy) {
    std::lock_guard lock(mutex_);
    if (state_ == State::mounting) {
      // A pending request that was once lazy stays lazy: false then true gives true, and so does
      // true then false.
      pendingUnmount_ = pendingUnmount_.value_or(false) || lazy;
    } else if (state_ == State::mounted && session_) {
      // Called under the lock so that run() cannot destroy the session meanwhile; this relies on
      // Session::unmount returning at once.
      session_->unmount(lazy);
    }
  }

  void willUnmountOnce() {
    std::shared_ptr<VolumeOperations> volume;
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(willUnmountHeard_, true)) return;
      volume = volume_;
    }
    volume->willUnmount();
  }

  void fail(const std::string& path, const std::string& reason) {
    log::loggerFor<"usfs", "lifecycle">().error("Mounting %s failed: %s", path, reason);
    {
      std::lock_guard lock(mutex_);
      // Set before the notification goes out, so that begin() accepts a new mount from an
      // observer.
      state_ = State::gone;
    }
    post(kKSUserFileSystemMountFailed, {{std::string(kErrorKey), reason}});
  }

  void post(std::string_view name, notifications::UserInfo userInfo) {
    notifications::NotificationCenter::defaultCenter().post(std::string(name), sender_, std::move(userInfo));
  }

  const void* const sender_;
  const std::shared_ptr<KSUserFileSystemDelegate> delegate_;
  const std::shared_ptr<Transport> transport_;
  std::shared_ptr<VolumeOperations> volume_;  // of the current mount

  mutable std::mutex mutex_;
  State state_ = State::idle;
  std::string mountPath_;
  Session* session_ = nullptr;
  std::optional<bool> pendingUnmount_;  // lazy or not
  bool willUnmountHeard_ = false;
  std::thread thread_;
};

KSUserFileSystem::KSUserFileSystem(std::shared_ptr<KSUserFileSystemDelegate> delegate, bool isThreadSafe,
                                   std::shared_ptr<Transport> transport)
    : core_(std::make_shared<Core>(this, std::move(delegate), std::move(transport))), isThreadSafe_(isThreadSafe) {}

KSUserFileSystem::~KSUserFileSystem() {
  // Lazy, because a plain unmount is refused while the volume is in use, and finish() would then
  // wait for a volume that stays.
  core_->unmount(true);
  core_->finish();
}

void KSUserFileSystem::mountAtPath(const std::string& path, const std::vector<std::string>& options, bool,
                                   bool detachNewThread) {
  if (!core_->begin(path)) {
    log::loggerFor<"usfs", "lifecycle">().error("Mounting %s refused: this file system is already mounting or mounted", path);
    return;
  }
  core_->finish();  // the thread of an earlier mount, long gone
  if (detachNewThread) {
    core_->start(path, options);
  } else {
    core_->run(path, options);
  }
}

void KSUserFileSystem::unmount() { core_->unmount(false); }

void KSUserFileSystem::detach() { core_->unmount(true); }

const std::shared_ptr<KSUserFileSystemDelegate>& KSUserFileSystem::delegate() const { return core_->delegate(); }

std::string KSUserFileSystem::mountPath() const { return core_->mountPath(); }

}  // namespace quarn::usfs
