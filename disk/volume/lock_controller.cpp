/*
 * Counts the opens of a path in `lockCountMap_` and turns only the first open and the last close
 * into WebDAV requests; the state the server granted is kept in `lockDic_` under the same NFD key.
 * The controller's thread walks the counted paths, refreshes what is due and collects notices,
 * which it delivers once `syncObj_` is released. A count of 0 marks a failed first lock and is
 * treated as not locked. Shutdown runs in a fixed order: the pauses are stopped, the thread gives
 * back what is held, and only then does the destructor join it.
 */
#include "disk/volume/lock_controller.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "disk/volume/volume_connection.h"
#include "disk/webdav/retry.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/main_executor.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk {

namespace {

// A server that failed or could not be reached is no refusal: a program
// told EACCES ("Permission denied") gives up on a file it may write.
int posixCodeOfLockFailure(long code) {
  // An authentication failure is grouped with the server failures here because lock() also asks
  // for an unmount in that case. A forbidden answer has no case of its own and becomes EACCES.
  switch (code) {
    case kErrorUnknown:
    case kErrorTimeout: return ENETUNREACH;
    case kErrorUnauthorized:
    case kErrorServerError:
    case kErrorServiceUnavailable: return EHOSTDOWN;
    case kErrorLocked:
    case kErrorLockedByOther: return EBUSY;
    case kErrorNotFound: return ENOENT;
    case kErrorInsufficientStorage: return ENOSPC;
    case kErrorBadRequest: return EINVAL;
    default: return EACCES;
  }
}

// Whether a failed UNLOCK at the last close still clears the path. A lock
// the server does not hold under the token is answered 409 (400 by some):
// kept, its stale token would go with the next move or write of the file.
bool unlockFailureClears(long code) {
  // An unknown error or a timeout is not listed: whether the server still holds the lock is then
  // open, so unlock() keeps its entry and the refreshes go on.
  switch (code) {
    case kErrorConflict:
    case kErrorBadRequest:
    case kErrorLocked:
    case kErrorLockedByOther:
    case kErrorNotFound:
    case kErrorForbidden:
    case kErrorServerError:
    case kErrorServiceUnavailable:
    case kErrorUnauthorized: return true;
    default: return false;
  }
}

// The message of a failed refresh; none for a file that is gone.
std::optional<std::string> refreshMessage(long code) {
  // An authentication failure does not get this far, since refresh() turns it into an unmount
  // notice first.
  switch (code) {
    case kErrorUnknown:
    case kErrorTimeout: return "TDLockController_3";
    case kErrorLocked: return "TDLockController_0";
    case kErrorLockedByOther: return "TDLockController_1";
    case kErrorNotFound: return std::nullopt;
    case kErrorForbidden: return "TDLockController_2";
    default: return "TDLockController_4";
  }
}

// Updates an entry in place: any field not listed here keeps the value the entry had before the
// grant.
void copyFields(LockDiscovery& into, const LockDiscovery& from) {
  into.isLock = from.isLock;
  into.locktype = from.locktype;
  into.lockscope = from.lockscope;
  into.depth = from.depth;
  into.owner = from.owner;
  into.timeOut = from.timeOut;
  into.locktoken = from.locktoken;
  into.lockFileAccess = from.lockFileAccess;
  into.lockFileShare = from.lockFileShare;
}

}  // namespace

TDLockController::TDLockController(VolumeConnection& con, std::string mountPoint,
                                   std::weak_ptr<VolumeDelegate> tamberDisk, const time::Clock& clock)
    : con_(con), mountPoint_(std::move(mountPoint)), tamberDisk_(std::move(tamberDisk)), clock_(clock),
      sleeper_(clock), retryPause_(clock) {
  // Started in the body, when the members that the thread uses from its first pass on are already
  // constructed.
  thread_ = std::thread([this] { fileLockThread(); });
}

// The pauses must be stopped before the join, or the thread would go on with its passes and the
// join would not return. The main thread first serves its run loop until `ended_` is set, because
// a plain join would block an alert that needs that loop.
TDLockController::~TDLockController() {
  dispose();
  if (runloop::isMainThread()) {
    runloop::RunLoop::current().runUntil([this] { return ended_.load(); });
  }
  thread_.join();
}

// Does not wait for the thread: a pass under way is finished first, and the held locks are given
// back after it.
void TDLockController::dispose() {
  sleeper_.stop();
  retryPause_.stop();
}

void TDLockController::unmountOnAuthError() {
  if (auto delegate = tamberDisk_.lock()) delegate->unmountOnAuthError();
}

// The path is counted before the request and set back to 0 if the request fails. The unlock() that
// follows such a failure then drops the entry without asking the server.
std::optional<LockDiscovery> TDLockController::lock(const std::string& path,
                                                    const std::optional<LockDiscovery>& lockDiscovery,
                                                    ErrorOut error) {
  auto key = unicode::nfd(path);
  bool unmount = false;
  std::optional<LockDiscovery> answer;
  {
    std::lock_guard lock(syncObj_);
    auto count = lockCountMap_.find(key);
    // A further open sends no request. The state passed in is adopted only where none is stored or
    // the stored one is not a lock, so a granted token is not overwritten.
    if (count != lockCountMap_.end() && count->second != 0) {
      ++count->second;
      auto held = lockDic_.find(key);
      if (held == lockDic_.end()) {
        if (lockDiscovery) lockDic_[key] = *lockDiscovery;
      } else if (!held->second.isLock && lockDiscovery) {
        held->second = *lockDiscovery;
      }
      held = lockDic_.find(key);
      return held == lockDic_.end() ? std::nullopt : std::optional<LockDiscovery>(held->second);
    }
    lockCountMap_[key] = 1;
    serverPaths_[key] = path;
    std::optional<LockDiscovery> previous;
    // State already stored for the path goes before what the caller reports, as it may carry the
    // token of an earlier grant.
    if (auto held = lockDic_.find(key); held != lockDic_.end()) {
      previous = held->second;
    } else {
      previous = lockDiscovery;
    }
    std::optional<LockDiscovery> granted;
    std::optional<DavError> failure;
    bool ok = con_.fileLock(path, kLockTimeout, previous, granted, &failure);
    // One more try after a short pause saves a write from a server that
    // failed for a moment; a disposed controller does not wait.
    if (!ok && failure && kRetryOnTransient.contains(*failure) && retryPause_.sleepFor(kLockRetryPause)) {
      // What the first attempt left is cleared, so that the second alone decides the result.
      failure.reset();
      granted.reset();
      ok = con_.fileLock(path, kLockTimeout, previous, granted, &failure);
    }
    // A failure in the POSIX domain is handled like a grant: the count stays at 1 and a refresh is
    // scheduled.
    if (ok || (failure && failure->domain == kPOSIXErrorDomain)) {
      auto held = lockDic_.find(key);
      if (held != lockDic_.end()) {
        if (granted) copyFields(held->second, *granted);
        answer = held->second;
      } else if (granted) {
        lockDic_[key] = *granted;
        answer = granted;
      }
      // The clock is read after the request. A lock granted at 0 s falls due at 150 s and is
      // picked up by a pass about 5 s later at most when nothing delays it, well inside the 300 s
      // lifetime.
      nextLockTimeDic_[key] = clock_.now() + kRefreshInterval;
    } else {
      long code = failure ? failure->code : kErrorUnknown;
      unmount = code == kErrorUnauthorized;
      setError(error, DiskError::withPOSIXCode(posixCodeOfLockFailure(code)));
      lockCountMap_[key] = 0;
    }
  }
  // The delegate may call back into the controller.
  if (unmount) unmountOnAuthError();
  return answer;
}

// With a count of 3 this only goes down to 2; the UNLOCK is sent at a count of 1. A path without
// an entry answers true, which also covers a lock that a failed refresh has already given up.
bool TDLockController::unlock(const std::string& path, ErrorOut) {
  auto key = unicode::nfd(path);
  bool unmount = false;
  {
    std::lock_guard lock(syncObj_);
    auto count = lockCountMap_.find(key);
    if (count == lockCountMap_.end()) return true;
    if (count->second >= 2) {
      --count->second;
      return true;
    }
    if (count->second == 0) {
      lockCountMap_.erase(count);
      nextLockTimeDic_.erase(key);
      serverPaths_.erase(key);
      return true;
    }
    std::optional<LockDiscovery> held;
    if (auto found = lockDic_.find(key); found != lockDic_.end()) held = found->second;
    std::optional<DavError> failure;
    bool ok = con_.fileUnlock(spelled(key), held, &failure);
    long code = failure ? failure->code : kErrorUnknown;
    // The tables are untouched at this point, so the count of 1 stays and a later close can try
    // again.
    if (!ok && !unlockFailureClears(code)) return false;
    unmount = !ok && code == kErrorUnauthorized;
    lockDic_.erase(key);
    nextLockTimeDic_.erase(key);
    lockCountMap_.erase(key);
    nowUploadDic_.erase(key);
    serverPaths_.erase(key);
  }
  if (unmount) unmountOnAuthError();
  return true;
}

bool TDLockController::isLock(const std::string& path) {
  std::lock_guard lock(syncObj_);
  auto count = lockCountMap_.find(unicode::nfd(path));
  return count != lockCountMap_.end() && count->second != 0;
}

// The count decides, not `lockDic_`: state stored for a path whose lock failed is not handed out.
std::optional<LockDiscovery> TDLockController::getDiscovery(const std::string& path) {
  std::lock_guard lock(syncObj_);
  auto key = unicode::nfd(path);
  auto count = lockCountMap_.find(key);
  if (count == lockCountMap_.end() || count->second == 0) return std::nullopt;
  auto held = lockDic_.find(key);
  return held == lockDic_.end() ? std::nullopt : std::optional<LockDiscovery>(held->second);
}

// A path that is not in the table answers true as well.
bool TDLockController::lockMeOnly(const std::string& path) {
  std::lock_guard lock(syncObj_);
  auto count = lockCountMap_.find(unicode::nfd(path));
  return count == lockCountMap_.end() || count->second == 1;
}

// While the path is marked, refresh() sends no LOCK for it and moves the due time on instead. The
// marks are not counted, so one uploadEnd() clears them.
void TDLockController::uploadStart(const std::string& path) {
  std::lock_guard lock(syncObj_);
  nowUploadDic_.insert(unicode::nfd(path));
}

void TDLockController::uploadEnd(const std::string& path) {
  std::lock_guard lock(syncObj_);
  nowUploadDic_.erase(unicode::nfd(path));
}

// Expects a key, not a caller's spelling, and `syncObj_` held by the caller. The UNLOCK goes out
// before the tables are cleared because it needs the token and the stored spelling; its outcome
// does not matter, as the lock is given up either way.
void TDLockController::release(const std::string& path) {
  std::optional<LockDiscovery> held;
  if (auto found = lockDic_.find(path); found != lockDic_.end()) held = found->second;
  std::optional<DavError> ignored;
  con_.fileUnlock(spelled(path), held, &ignored);
  lockDic_.erase(path);
  lockCountMap_.erase(path);
  serverPaths_.erase(path);
}

std::string TDLockController::spelled(const std::string& key) const {
  auto found = serverPaths_.find(key);
  return found == serverPaths_.end() ? key : found->second;
}

// The count is checked again because pass() works from a copy of the keys, and the file may have
// been closed since.
void TDLockController::refresh(const std::string& path, std::vector<Notice>& notices) {
  std::lock_guard lock(syncObj_);
  auto count = lockCountMap_.find(path);
  if (count == lockCountMap_.end() || count->second == 0) return;
  auto now = clock_.now();
  auto due = nextLockTimeDic_.find(path);
  if (due == nextLockTimeDic_.end()) {
    nextLockTimeDic_[path] = now + kRefreshInterval;
    return;
  }
  if (due->second > now) return;
  if (nowUploadDic_.count(path)) {
    due->second = now + kRefreshInterval;
    return;
  }
  std::optional<LockDiscovery> held;
  if (auto found = lockDic_.find(path); found != lockDic_.end()) held = found->second;
  std::optional<LockDiscovery> granted;
  std::optional<DavError> failure;
  if (con_.fileLock(spelled(path), kLockTimeout, held, granted, &failure)) {
    due->second = clock_.now() + kRefreshInterval;
    if (granted) lockDic_[path] = *granted;
    return;
  }
  if (!failure) return;  // tried again at the next pass
  // The lock stays in the tables here; the unmount is left to tell(), outside the mutex.
  if (failure->code == kErrorUnauthorized) {
    notices.push_back(Notice{"", path, true});
    return;
  }
  release(path);
  if (auto key = refreshMessage(failure->code)) notices.push_back(Notice{*key, path, false});
}

// Copying the keys lets the mutex go between two refreshes, so a waiting open or close can get in.
void TDLockController::pass() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(syncObj_);
    for (const auto& [path, count] : lockCountMap_) {
      if (count > 0) paths.push_back(path);
    }
  }
  std::vector<Notice> notices;
  for (const auto& path : paths) refresh(path, notices);
  tell(notices);
}

void TDLockController::tell(const std::vector<Notice>& notices) {
  // Outside syncObj: the user's answer may take as long as it takes.
  for (const auto& notice : notices) {
    if (notice.unmount) {
      unmountOnAuthError();
      continue;
    }
    auto delegate = tamberDisk_.lock();
    prompts::AlertRequest alert{"Common_Error_Title", notice.messageKey, {"Common_Button_OK"},
                                {mountPoint_, notice.path, delegate ? delegate->connectionName() : std::string()}};
    // Dropped before the alert, which may stay open for long, so that this thread does not keep
    // the delegate alive meanwhile.
    delegate.reset();
    try {
      prompts::showAlert(alert);
    } catch (const std::logic_error& failure) {  // no prompts installed, or a test script ran out
      std::fprintf(stderr, "lock message %s for %s not shown: %s\n", notice.messageKey.c_str(), notice.path.c_str(),
                   failure.what());
    } catch (const runloop::MainExecutorUnavailable& failure) {
      std::fprintf(stderr, "lock message %s for %s not shown: %s\n", notice.messageKey.c_str(), notice.path.c_str(),
                   failure.what());
    }
  }
}

// The first pass runs before any pause. Once the sleeper is stopped the loop ends, and stored
// locks are given back whatever their count, with failures ignored.
void TDLockController::fileLockThread() {
  do {
    pass();
  } while (sleeper_.sleepFor(kPassInterval));
  std::lock_guard lock(syncObj_);
  for (const auto& [path, count] : lockCountMap_) {
    auto held = lockDic_.find(path);
    if (held == lockDic_.end()) continue;
    std::optional<DavError> ignored;
    con_.fileUnlock(spelled(path), held->second, &ignored);
  }
  // Set only after the last UNLOCK, so a destructor waiting for it does not go on too early.
  ended_ = true;
  // A main thread that waits for the end in its run loop looks again.
  if (auto main = runloop::RunLoop::main()) main->post([] {});
}

}  // namespace quarn::disk
