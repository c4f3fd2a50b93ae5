#pragma once
// The background upload of a large file through a temporary name on the
// server: the file goes up under a name of its own, locked for the upload,
// and is moved onto its destination at the end, so that the destination
// never holds a half-sent file. The volume node that carries the upload
// tells it when its destination is moved, marked for a move or deleted.
//
// What stays where when it does not end well:
// - cancelled, or failed before the move: the temporary name is unlocked
//   and deleted; the destination is left as it was (unless a cancel with
//   the flag set deletes it, as the deletion of the item asks);
// - the move refused: the uploaded temporary file, then the only complete
//   copy on the server, stays, and its name is in the outcome and the log;
// - not complete and not cancelled: the local file is moved into the home
//   folder (never over a file there) and the user is told where.
//
// Locks: `syncObj` and then `uploadSyncObj`, in that order, guard the
// destination and the state; the move runs under `syncObj`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "disk/volume/upload_task.h"
#include "disk/webdav/dav_error.h"
#include "disk/webdav/lock_discovery.h"
#include "disk/webdav/common_utils.h"
#include "platform/time/clock.h"
#include "platform/time/sleeper.h"

namespace quarn::disk {

class TDWebDAVConnect;
class TDLockController;
class VQWDCmdPut;
class WebDavResourceCache;

struct LargeFileUploaderOptions {
  // Paces the waits for a pending move.
  const time::Clock* clock = nullptr;  // none: the uptime clock
  // Where the local file goes when the upload failed; empty: $HOME.
  std::filesystem::path homeFolder = {};
};

class TDLargeFileUploaderThread : public UploadTask, public std::enable_shared_from_this<TDLargeFileUploaderThread> {
public:
  using Options = LargeFileUploaderOptions;

  // Takes a temporary name beside (or above) the destination and locks it;
  // none when no name could be taken.
  static std::shared_ptr<TDLargeFileUploaderThread> initWithConnection(std::shared_ptr<TDWebDAVConnect> con,
                                                                       std::shared_ptr<WebDavResourceCache> cache,
                                                                       const std::string& uploadServerPath,
                                                                       Options options = {});
  ~TDLargeFileUploaderThread() override;
  TDLargeFileUploaderThread(const TDLargeFileUploaderThread&) = delete;
  TDLargeFileUploaderThread& operator=(const TDLargeFileUploaderThread&) = delete;

  // Runs the upload on a thread of its own; once only.
  void uploadStart();
  // Blocks until the upload's thread has ended (at once when never started).
  void waitUntilFinished();

  void uploadCancel() override { uploadCancel(true); }
  // Stops the upload and forgets the destination, deleting it on the server
  // first when `deleteDestination` is set or the file was already moved
  // there. Nothing happens once the upload has ended.
  void uploadCancel(bool deleteDestination);
  bool setDestPath(const std::string& path) override;
  void setMoveLock(bool on) override;
  // Waits while a move is pending, up to 100 waits of 0.1 s; a cancel ends it.
  void moveLockWait();
  // Merged into the properties set on the file before the move.
  void setSettingAttributes(const HeaderFields& attributes);
  bool isCanceled() const { return stop_.load(); }

  void setUploadLocalPath(std::string path);
  std::string uploadLocalPath() const;
  void setLockControler(TDLockController* controller);
  bool moveLock() const;
  bool isCompleate() const;
  std::optional<std::string> finalPath() const;
  const std::string& uploadServerTempPath() const { return uploadServerTempPath_; }
  HeaderFields settingAttributes() const;
  // The outcome once the upload has ended: none when the file is in place.
  // A refused move carries the kept temporary file's path under
  // kTemporaryPathKey.
  std::optional<DavError> error() const;
  // The waits for a pending move, for tests.
  const time::Sleeper& sleeper() const { return sleeper_; }

  static constexpr const char* kTemporaryPathKey = "TemporaryPath";

private:
  TDLargeFileUploaderThread(std::shared_ptr<TDWebDAVConnect> con, std::shared_ptr<WebDavResourceCache> cache,
                            std::string destination, std::string temporary, LockDiscovery temporaryLock,
                            Options options);
  static std::optional<std::pair<std::string, LockDiscovery>> findTempServerPath(const std::string& destination,
                                                                                TDWebDAVConnect& con);
  void uploadThread();
  // Moves the uploaded file into place; false with the failure otherwise.
  bool moveIntoPlace(const std::string& destination, std::optional<DavError>& failure);
  void completion(const std::optional<std::string>& destination, bool keepTemporary);
  void removeTemporary();
  void rescueLocalFile(const std::string& destination);

  std::shared_ptr<TDWebDAVConnect> con_;
  std::shared_ptr<WebDavResourceCache> cache_;
  const std::string uploadServerTempPath_;
  const LockDiscovery thisLockDis_;
  Options options_;
  time::Sleeper sleeper_;

  std::recursive_mutex syncObj_;
  mutable std::recursive_mutex uploadSyncObj_;  // guards the fields below
  std::optional<std::string> finalPath_;
  std::string uploadLocalPath_;
  HeaderFields settingAttributes_;
  TDLockController* lockControler_ = nullptr;
  bool moveLock_ = false;
  bool isCompleate_ = false;
  bool started_ = false;
  bool finished_ = false;
  std::optional<DavError> error_;
  // Cuts the running PUT from its own run loop; none between requests.
  std::function<void()> cutRunning_;
  std::condition_variable_any finishedChanged_;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarn::disk
