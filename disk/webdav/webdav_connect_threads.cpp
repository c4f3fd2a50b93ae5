// The transfers that run on threads of their own.
#include <stdexcept>

#include "disk/webdav/transfer_threads.h"
#include "disk/webdav/webdav_connect.h"

namespace quarn::disk {
namespace {

// Gives a thread its own share in the connection, which keeps the connection alive until the
// thread lets go. A connection on the stack or in a unique_ptr has no owner to share with, so the
// lock yields null and the call throws instead of leaving a dangling pointer.
std::shared_ptr<TDWebDAVConnect> owned(TDWebDAVConnect& connection) {
  auto self = connection.weak_from_this().lock();
  if (!self) throw std::logic_error("a transfer thread needs a connection owned by a shared_ptr");
  return self;
}

}  // namespace

std::shared_ptr<DownloadThread> TDWebDAVConnect::fileDownload(const std::string& localPath,
                                                              std::string_view serverPath, std::int64_t startBytes,
                                                              ErrorOut error) {
  // -1 is passed on where the caller names no end.
  return fileDownload(localPath, serverPath, startBytes, -1, encryptKey(), error);
}

std::shared_ptr<DownloadThread> TDWebDAVConnect::fileDownload(const std::string& localPath,
                                                              std::string_view serverPath, std::int64_t startBytes,
                                                              std::int64_t endBytes, ErrorOut error) {
  return fileDownload(localPath, serverPath, startBytes, endBytes, encryptKey(), error);
}

std::shared_ptr<DownloadThread> TDWebDAVConnect::fileDownload(const std::string& localPath,
                                                              std::string_view serverPath, std::int64_t startBytes,
                                                              std::int64_t endBytes, const std::optional<std::string>&,
                                                              ErrorOut) {
  // owned() runs while the arguments are built, so a connection without a shared owner throws
  // before any thread has started.
  auto thread = std::make_shared<DownloadThread>(localPath, std::string(serverPath), startBytes, endBytes, owned(*this));
  // The thread is handed back already running. The transfer's outcome is not known at this point,
  // which is why no error is written here.
  thread->start("OVWebDAVFileDownloadThread");
  return thread;
}

std::shared_ptr<UploadThread> TDWebDAVConnect::fileUpload(const std::string& localPath, std::string_view serverPath,
                                                          std::int64_t startBytes, bool enableResume,
                                                          const std::optional<std::string>& lockToken,
                                                          ErrorOut error) {
  return fileUpload(localPath, serverPath, startBytes, -1, enableResume, lockToken, error);
}

// Reads the part size on the caller's thread and passes it in, so the new thread receives it
// ready-made.
std::shared_ptr<UploadThread> TDWebDAVConnect::fileUpload(const std::string& localPath, std::string_view serverPath,
                                                          std::int64_t startBytes, std::int64_t endBytes,
                                                          bool enableResume,
                                                          const std::optional<std::string>& lockToken, ErrorOut) {
  auto thread = std::make_shared<UploadThread>(localPath, std::string(serverPath), startBytes, endBytes, enableResume,
                                               uploadDivideSize(), owned(*this));
  // The token must be set before start(): once running, the thread could build its first request
  // without it.
  thread->setLockToken(lockToken);
  thread->start("OVWebDAVFileUploadThread");
  return thread;
}

}  // namespace quarn::disk
