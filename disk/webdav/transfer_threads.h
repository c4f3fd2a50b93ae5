#pragma once
// File transfers that run on threads of their own: a ranged download into a
// local file (DownloadThread) and a ranged, optionally divided upload from a
// local file (UploadThread). Each is started once, runs its requests
// synchronously on its thread's run loop and leaves its outcome in error()
// (none on success) for whoever waits for it.
//
// Integrity: a download writes into a fresh file beside the local file and
// puts it in place only when every asked byte arrived, so a failed or
// cancelled download never leaves a short file (nor truncates the one that
// was there). The file then holds exactly the asked range: a 206 answer
// counts only when its Content-Range starts at the asked byte, a 200 answer
// is the whole file from byte 0 and is cut to the range. A divided upload
// stops at the first part that fails and fails as a whole.
//
// cancelRequest() may come from any thread: no further request starts, and
// the running one is cut at once from its own run loop, so a cancelled
// thread ends without waiting for the server. The owner keeps the object
// until the thread ended; the destructor cancels and waits for it.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "disk/webdav/dav_error.h"
#include "disk/webdav/status_map.h"

namespace quarn::disk {

class TDWebDAVConnect;
class VQWDCmd;

// The outcome of a transfer that was cancelled: ECANCELED in the POSIX domain.
DavError transferCancelledError();

class FileTransferThread {
public:
  virtual ~FileTransferThread();
  FileTransferThread(const FileTransferThread&) = delete;
  FileTransferThread& operator=(const FileTransferThread&) = delete;

  // Runs run() on a new thread named `name` (the kernel keeps its first 15
  // bytes); once only.
  void start(std::string name);
  virtual void run() = 0;

  void cancelRequest();
  bool cancel() const;
  // Whether the transfer has ended; waitUntilFinished blocks until then.
  bool isFinished() const;
  void waitUntilFinished();

  bool isTamber() const { return false; }  // never set
  bool disableSSO() const;
  void setDisableSSO(bool disable);
  const std::shared_ptr<TDWebDAVConnect>& con() const { return con_; }
  std::int64_t sentByte() const;
  // The name given to the thread; empty before start.
  std::string threadName() const;
  std::vector<DavError> errors() const;
  std::string httpVersion() const { return "1.0"; }
  // The outcome, read once the transfer has ended; none on success.
  std::optional<DavError> error() const;

protected:
  explicit FileTransferThread(std::shared_ptr<TDWebDAVConnect> connection);

  // Runs `command` through the connection on this thread so that a cancel
  // cuts it. False, with the failure in `error`, when it was cancelled
  // (before or during the request: transferCancelledError()), did not start
  // or got no answer; otherwise the command's status decides.
  bool perform(VQWDCmd& command, ErrorOut error);
  // Cuts the running request as a cancel would, without cancelling the
  // transfer; for the transfer's own thread.
  void cutRunningRequest();
  // Cancels and waits for the thread; every subclass's destructor calls it
  // first, so that run() never outlives the object it runs on.
  void stopAndWait();
  void setOutcome(std::optional<DavError> error);
  void addSentBytes(std::int64_t bytes);

private:
  std::shared_ptr<TDWebDAVConnect> con_;
  mutable std::mutex mutex_;
  std::condition_variable finishedChanged_;
  bool cancel_ = false;
  bool disableSSO_ = false;
  bool started_ = false;
  bool finished_ = false;
  std::int64_t sentByte_ = 0;
  std::string threadName_;
  std::vector<DavError> errors_;
  std::optional<DavError> error_;
  // Cuts the running request from its own run loop; none between requests.
  std::function<void()> cutRunning_;
  std::thread thread_;
};

class DownloadThread : public FileTransferThread {
public:
  // `serverPath` is relative to the connection's mount URL or a full URL;
  // its "${user}" and "${primary}" are filled in. A negative end means to
  // the end of the file.
  DownloadThread(const std::string& localPath, const std::string& serverPath, std::int64_t startByte,
                 std::int64_t endByte, std::shared_ptr<TDWebDAVConnect> connection);
  ~DownloadThread() override;

  void run() override;

  const std::string& downfile() const { return downfile_; }
  const std::string& DAVpath() const { return DAVpath_; }
  std::int64_t startBytes() const { return startBytes_; }
  std::int64_t endBytes() const { return endBytes_; }
  bool forceOverWrite() const { return forceOverWrite_; }
  void setForceOverWrite(bool force) { forceOverWrite_ = force; }

private:
  std::string downfile_;
  std::string DAVpath_;
  std::int64_t startBytes_;
  std::int64_t endBytes_;
  bool forceOverWrite_ = false;
};

class UploadThread : public FileTransferThread {
public:
  // `serverPath` is relative to the connection's mount URL or a full URL.
  // A negative end means to the end of the file; a part size of 0 sends the
  // range in one request. A server that encrypts files takes no parts and
  // no resume.
  UploadThread(const std::string& localPath, const std::string& serverPath, std::int64_t uploadStartBytes,
               std::int64_t uploadEndBytes, bool enableResume, std::int64_t divideSize,
               std::shared_ptr<TDWebDAVConnect> connection);
  ~UploadThread() override;

  void run() override;
  // Sends bytes start..end (inclusive; a negative end: to the end of the file).
  bool uploadPartFrom(std::int64_t start, std::int64_t end);

  const std::string& localPath() const { return localPath_; }
  const std::string& serverPath() const { return serverPath_; }
  bool useResume() const { return useResume_; }
  std::int64_t divideSize() const { return divideSize_; }
  std::int64_t uploadStartBytes() const { return uploadStartBytes_; }
  std::int64_t uploadEndBytes() const { return uploadEndBytes_; }
  const std::optional<std::string>& lockToken() const { return lockToken_; }
  void setLockToken(std::optional<std::string> token) { lockToken_ = std::move(token); }
  // Told, on the upload's thread, of every part the server took.
  void setPartObserver(std::function<void(std::int64_t first, std::int64_t last)> observer) {
    partObserver_ = std::move(observer);
  }

private:
  bool UploadPartSubFrom(std::int64_t start, std::int64_t end, ErrorOut error);

  std::string localPath_;
  std::string serverPath_;
  bool useResume_;
  std::int64_t divideSize_;
  std::int64_t uploadStartBytes_;
  std::int64_t uploadEndBytes_;
  std::optional<std::string> lockToken_;
  std::function<void(std::int64_t, std::int64_t)> partObserver_;
};

}  // namespace quarn::disk
