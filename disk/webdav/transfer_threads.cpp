/*
 * Runs downloads and uploads on threads of their own, on top of a base class that holds the
 * thread, the cancel flag and the outcome under one mutex. start launches run, which sends its
 * requests through perform; that is where a cancel from another thread meets the running command.
 * A download passes its bytes through a range selector into a temporary file, which replaces the
 * local file only after every check has passed. An upload sends the file whole or part by part and
 * stops at the first part that fails. Callers wait with waitUntilFinished and then read error.
 */
#include "disk/webdav/transfer_threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "disk/webdav/commands.h"
#include "disk/webdav/download_target.h"
#include "disk/webdav/multistatus_listing.h"
#include "disk/webdav/request_headers.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/runloop/run_loop.h"

namespace quarn::disk {
namespace {

constexpr bool kLine = true;
constexpr bool kBare = false;

// Built on first use and then shared by all download threads; the language makes the
// initialization of a local static safe among threads.
const StatusTable& downloadThreadTable() {
  static const StatusTable table{{200, 206},
                                 {{401, kErrorUnauthorized, kBare},
                                  {403, kErrorForbidden, kBare},
                                  {404, kErrorNotFound, kBare}},
                                 kErrorUnexpectedStatus,
                                 kLine};
  return table;
}

// Has no row for 401, so a refused login on an upload gets the default code, unlike on a download.
const StatusTable& uploadThreadTable() {
  static const StatusTable table{{200, 201, 204},
                                 {{403, kErrorForbidden, kBare},
                                  {409, kErrorConflict, kBare},
                                  {423, kErrorLockedByOther, kLine},
                                  {507, kErrorInsufficientStorage, kLine}},
                                 kErrorUnexpectedStatus,
                                 kLine,
                                 true};
  return table;
}

std::optional<DavError> mapAnswer(const StatusTable& table, const std::optional<ResponseHeader>& header) {
  StatusInput input;
  if (header) input = StatusInput{header->statusCode, header->statusString, header->fields};
  return mapStatus(table, input);
}

DavError uploadError(long code, std::string why) {
  return DavError{std::string(kUploadErrorDomain), code, {{std::string(kOutputKey), std::move(why)}}};
}

// A fresh file beside `path` that takes a download until it is complete;
// removed unless it was put in place.
class PartialFile {
public:
  // Creates the file at once instead of at the first byte, so a folder that takes no new file is
  // noticed before any request is sent.
  explicit PartialFile(const std::string& path) : final_(path) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The name stays in the local file's folder, so the later rename does not cross file
      // systems.
      auto candidate = fmt::format("{}.part-{:08x}", path, random());
      // The mode the folder's umask allows, like any new file.
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        // Set only once the file has been created here; the destructor therefore cannot remove a
        // file that belongs to someone else.
        path_ = candidate;
        return;
      }
      // Only a name already taken is worth another try; any other cause would come back each time.
      if (errno != EEXIST) break;
    }
    failure_ = fmt::format("creating a file beside {} failed: {}", path, std::strerror(errno));
  }
  ~PartialFile() {
    target_.close();
    if (!path_.empty() && !placed_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const std::optional<std::string>& failure() const { return failure_; }
  void write(const char* bytes, std::size_t length) {
    // Opened with the first bytes that are kept. After a failed open the failure is remembered and
    // no new attempt is made.
    if (!target_.isOpen() && !target_.failure()) target_.open(path_, false);
    target_.write(bytes, length);
  }
  // Flushes and puts the file in place of the local file; false with the
  // reason in failure() otherwise.
  bool place() {
    if (!target_.isOpen() && !target_.failure()) target_.open(path_, false);  // an empty range
    // Closed before the failure is checked, because buffered bytes may fail to be written only
    // now.
    target_.close();
    if (target_.failure()) {
      failure_ = target_.failure();
      return false;
    }
    // The file it replaces keeps its access rights: a private file stays private.
    struct stat replaced {};
    // When there is no file to replace, stat fails and the mode given at creation stays.
    if (::stat(final_.c_str(), &replaced) == 0 && ::chmod(path_.c_str(), replaced.st_mode & 07777) != 0) {
      failure_ = fmt::format("setting the mode of {} failed: {}", path_, std::strerror(errno));
      return false;
    }
    // The rename swaps the files in one step: a reader sees the old content or the complete new
    // one, and a failure leaves the old file.
    if (::rename(path_.c_str(), final_.c_str()) != 0) {
      failure_ = fmt::format("renaming {} to {} failed: {}", path_, final_, std::strerror(errno));
      return false;
    }
    placed_ = true;
    return true;
  }

private:
  std::string final_;
  std::string path_;
  DownloadTarget target_;
  std::optional<std::string> failure_;
  bool placed_ = false;
};

}  // namespace

DavError transferCancelledError() {
  return DiskError::withPOSIXCode(ECANCELED, {{std::string(kOutputKey), "the transfer was cancelled"}});
}

// ----- the common base

FileTransferThread::FileTransferThread(std::shared_ptr<TDWebDAVConnect> connection) : con_(std::move(connection)) {
  // Later code uses the connection without checking it, so a missing one is refused here.
  if (!con_) throw std::invalid_argument("a transfer thread needs a connection");
}

FileTransferThread::~FileTransferThread() { stopAndWait(); }

// May be called more than once: after the join or detach the thread is no longer joinable and the
// second call returns early. The derived destructors rely on this, as the base destructor calls it
// again.
void FileTransferThread::stopAndWait() {
  cancelRequest();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the transfer dropped its own last owner: it is ending anyway
  } else {
    thread_.join();
  }
}

// The mutex is held until thread_ is assigned. The name is captured as a copy, so the new thread
// can set it without taking the lock.
void FileTransferThread::start(std::string name) {
  std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error("a transfer thread is started once");
  started_ = true;
  threadName_ = name;
  thread_ = std::thread([this, name] {
    // The kernel keeps 15 bytes of a thread's name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    // An exception leaving a thread's function would end the whole process, so it becomes the
    // outcome of the transfer.
    try {
      run();
    } catch (const std::exception& failure) {
      setOutcome(connectError(kErrorUnknown, failure.what()));
    }
    // Marked finished only after run has set its outcome, so whoever wakes from waitUntilFinished
    // reads the final error.
    std::lock_guard done(mutex_);
    finished_ = true;
    finishedChanged_.notify_all();
  });
}

void FileTransferThread::cancelRequest() {
  std::lock_guard lock(mutex_);
  // The flag and the hook share one lock with perform. A cancel therefore either is seen before
  // the command starts or finds the hook in place; none falls in between.
  cancel_ = true;
  if (cutRunning_) cutRunning_();
}

bool FileTransferThread::cancel() const {
  std::lock_guard lock(mutex_);
  return cancel_;
}

bool FileTransferThread::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void FileTransferThread::waitUntilFinished() {
  std::unique_lock lock(mutex_);
  // A transfer that was never started counts as nothing to wait for; without that condition the
  // call would block for ever.
  finishedChanged_.wait(lock, [this] { return finished_ || !started_; });
}

bool FileTransferThread::disableSSO() const {
  std::lock_guard lock(mutex_);
  return disableSSO_;
}

void FileTransferThread::setDisableSSO(bool disable) {
  std::lock_guard lock(mutex_);
  disableSSO_ = disable;
}

std::int64_t FileTransferThread::sentByte() const {
  std::lock_guard lock(mutex_);
  return sentByte_;
}

std::string FileTransferThread::threadName() const {
  std::lock_guard lock(mutex_);
  return threadName_;
}

std::vector<DavError> FileTransferThread::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::optional<DavError> FileTransferThread::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void FileTransferThread::setOutcome(std::optional<DavError> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void FileTransferThread::addSentBytes(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  sentByte_ += bytes;
}

// Cuts the command as cancelRequest does but leaves cancel_ alone, so a download can tell its own
// cut from a cancel by the caller.
void FileTransferThread::cutRunningRequest() {
  std::lock_guard lock(mutex_);
  if (cutRunning_) cutRunning_();
}

bool FileTransferThread::perform(VQWDCmd& command, ErrorOut error) {
  // The cut runs from this thread's loop, outside the engine's callbacks,
  // and only while the command runs.
  auto live = std::make_shared<bool>(true);
  {
    std::lock_guard lock(mutex_);
    if (cancel_) {
      setError(error, transferCancelledError());
      return false;
    }
    // The command is held by reference and lives only as long as the caller's frame. The shared
    // flag lets a cut that is still queued after the command has ended find out and do nothing.
    cutRunning_ = [loop = runloop::RunLoop::currentShared(), live, &command] {
      loop->post([live, &command] {
        if (*live) command.cancel();
      });
    };
  }
  std::optional<DavError> failure;
  bool started = con_->execute(command, &failure);
  {
    std::lock_guard lock(mutex_);
    cutRunning_ = nullptr;
  }
  *live = false;
  // A cancel wins over every other result, even over a command that had just completed, so the
  // caller who cancelled sees one consistent error.
  if (cancel()) {
    setError(error, transferCancelledError());
    return false;
  }
  if (!started) {
    setError(error, connectError(kErrorUnknown));
    return false;
  }
  if (failure) {
    setError(error, std::move(*failure));
    return false;
  }
  return true;
}

// ----- download

DownloadThread::DownloadThread(const std::string& localPath, const std::string& serverPath, std::int64_t startByte,
                               std::int64_t endByte, std::shared_ptr<TDWebDAVConnect> connection)
    : FileTransferThread(std::move(connection)),
      downfile_(localPath),
      DAVpath_(con()->replaceUserPath(serverPath)),
      startBytes_(startByte),
      endBytes_(endByte) {}

// Has to stop the thread here and not leave it to the base: run uses this class's members, which
// are gone when the base destructor begins.
DownloadThread::~DownloadThread() { stopAndWait(); }

void DownloadThread::run() {
  TDWebDAVConnect& connection = *con();
  // A path below the mount comes back percent-encoded; the connection
  // encodes it when it joins it to the mount URL.
  auto url = TDCommonUtils::isUrlFull(DAVpath_) ? DAVpath_
                                                 : connection.urlOf(decodePathSegment(DAVpath_).value_or(DAVpath_));
  VQWDCmdGetImpl command(url, connection.coninfo(), connection.encryptKey());
  command.setRequestHeader("Translate", "f");
  // A download of the whole file yields no range and is sent without the header.
  if (auto range = headers::range(startBytes_, endBytes_)) command.setRequestHeader("Range", *range);

  PartialFile file(downfile_);
  if (file.failure()) {
    setOutcome(connectError(kErrorUnknown, *file.failure()));
    return;
  }
  headers::RangeSelector selector(startBytes_, endBytes_);
  std::optional<ResponseHeader> answer;
  // Has to run before any byte is fed, since the selector decides from the status and
  // Content-Range which bytes count. With a 200 and bytes 3 to 5 asked, it drops three bytes and
  // keeps the next three.
  auto begin = [&](const ResponseHeader& header) {
    answer = header;
    auto contentRange = TDCommonUtils::getObjectFromDictionaryIgnoreCase(header.fields, "Content-Range");
    selector.begin(static_cast<int>(header.statusCode),
                   contentRange ? std::optional<std::string_view>(*contentRange) : std::nullopt);
  };
  bool cut = false;
  command.streamSink = [&](const ResponseHeader& header, const char* bytes, std::size_t length) {
    if (!answer) begin(header);
    selector.feed(bytes, length, [&](std::int64_t, const char* kept, std::size_t count) {
      file.write(kept, count);
      addSentBytes(static_cast<std::int64_t>(count));
    });
    // A server that ignores the range sends the whole file: the rest of it
    // is not wanted.
    if (!cut && selector.pastEnd()) {
      cut = true;
      cutRunningRequest();
    }
  };
  std::optional<DavError> failure;
  // After our own cut perform reports a failure too, yet the range is complete, so the work goes
  // on. If the caller also cancelled, the cancel counts.
  if (!perform(command, &failure) && (!cut || cancel())) {
    setOutcome(std::move(failure));
    return;
  }
  // The cut is ours, not a failure.
  if (!cut && command.error) {
    // Failed without a text: a refused login is judged by its status, any
    // other end short of the whole answer is a failure.
    const auto& header = command.responseHeader();
    bool refused = header && !downloadThreadTable().isSuccess(header->statusCode);
    setOutcome(refused ? mapAnswer(downloadThreadTable(), header) : connectError(kErrorUnknown));
    return;
  }
  // The sink never ran, so the selector has not been told of the answer yet; this is the way an
  // empty file arrives.
  if (!answer) {
    answer = command.responseHeader();  // no body
    if (answer && downloadThreadTable().isSuccess(answer->statusCode)) begin(*answer);
  }
  if (auto mapped = mapAnswer(downloadThreadTable(), answer)) {
    setOutcome(std::move(mapped));
    return;
  }
  // The status was a success but the bytes are not the ones asked for, such as a 206 that starts
  // at 0 when byte 3 was wanted.
  if (!selector.accepted()) {
    setOutcome(connectError(kErrorUnexpectedStatus, answer->statusString));
    return;
  }
  // The local file is touched only from here on; each earlier return leaves it as it was, and the
  // destructor removes the partial file.
  if (!file.place()) {
    setOutcome(connectError(kErrorUnknown, *file.failure()));
    return;
  }
  takeLastModified(downfile_, answer->fields);
  setOutcome(std::nullopt);
}

// ----- upload

UploadThread::UploadThread(const std::string& localPath, const std::string& serverPath, std::int64_t uploadStartBytes,
                           std::int64_t uploadEndBytes, bool enableResume, std::int64_t divideSize,
                           std::shared_ptr<TDWebDAVConnect> connection)
    : FileTransferThread(std::move(connection)),
      localPath_(localPath),
      serverPath_(serverPath),
      useResume_(enableResume),
      divideSize_(divideSize),
      uploadStartBytes_(uploadStartBytes),
      uploadEndBytes_(uploadEndBytes) {
  // Parts and resuming are both switched off for such a connection, so the bounds given go out in
  // a single request.
  if (con()->cryptofileversion() != 0) {
    divideSize_ = 0;
    useResume_ = false;
  }
}

UploadThread::~UploadThread() { stopAndWait(); }

void UploadThread::run() {
  std::optional<DavError> failure;
  // The observer is called on this thread and only after a part was accepted. It may cancel the
  // upload; the next part then fails in perform.
  auto send = [&](std::int64_t first, std::int64_t last) {
    if (!UploadPartSubFrom(first, last, &failure)) return false;
    if (partObserver_) partObserver_(first, last);
    return true;
  };
  std::int64_t end = uploadEndBytes_;
  struct stat info {};
  // A file that cannot be examined also takes the single request: UploadPartSubFrom examines it
  // again and reports the reason.
  if (divideSize_ <= 0 || (end < 0 && ::stat(localPath_.c_str(), &info) != 0)) {
    send(uploadStartBytes_, uploadEndBytes_);
    setOutcome(std::move(failure));
    return;
  }
  // Bounds are inclusive, so a file of 10000 bytes ends at 9999.
  if (end < 0) end = info.st_size - 1;
  std::int64_t first = std::max<std::int64_t>(uploadStartBytes_, 0);
  if (end < first) {
    // Nothing to divide (an empty file): one request says what there is.
    send(uploadStartBytes_, uploadEndBytes_);
    setOutcome(std::move(failure));
    return;
  }
  // With 10000 bytes and parts of 4096 the starts are 0, 4096 and 8192; the last end would be
  // 12287 and is cut to 9999.
  for (; first <= end; first += divideSize_) {
    // The parts already sent stay on the server; the upload as a whole failed.
    if (!send(first, std::min(first + divideSize_ - 1, end))) break;
  }
  setOutcome(std::move(failure));
}

// Sends one part on the caller's thread. A success leaves the outcome unchanged, so an error from
// an earlier part stays.
bool UploadThread::uploadPartFrom(std::int64_t start, std::int64_t end) {
  std::optional<DavError> failure;
  bool sent = UploadPartSubFrom(start, end, &failure);
  if (failure) setOutcome(std::move(failure));
  return sent;
}

bool UploadThread::UploadPartSubFrom(std::int64_t start, std::int64_t end, ErrorOut error) {
  struct stat info {};
  // Examined anew for every part, so the total size sent with each range is the file's size at
  // that moment.
  if (::stat(localPath_.c_str(), &info) != 0) {
    int cause = errno;
    // Code 0 stands for a file that does not exist, 1 for any other trouble in reading it.
    setError(error, uploadError(cause == ENOENT ? 0 : 1, fmt::format("{}: {}", localPath_, std::strerror(cause))));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    setError(error, uploadError(1, fmt::format("{} is not a regular file", localPath_)));
    return false;
  }
  TDWebDAVConnect& connection = *con();
  const std::int64_t size = info.st_size;
  const bool tamber = connection.isTamber("/", nullptr);
  const bool resume = tamber && useResume_;
  VQWDCmdPut command(connection.urlOf(serverPath_), connection.coninfo());
  command.requestHeader = {{"Translate", "f"}};
  // The whole file is handed over by its path, whereas a range is first read into memory; the part
  // size thus bounds the memory a divided upload needs.
  if (start < 1 && end < 0) {
    command.filePath = localPath_;
    command.fileLength = size;
    // The storage server takes the whole file's range; others would keep
    // the old tail of a longer file for a partial write.
    if (tamber && size > 0) command.part = UploadPart{0, size - 1, size, resume};
  } else {
    start = std::max<std::int64_t>(start, 0);
    // An open or too large end becomes the last byte: 20000 in a file of 10000 bytes gives 9999. A
    // start beyond that is refused below.
    if (end < 0 || end >= size) end = size - 1;
    if (start > end) {
      setError(error, connectError(kErrorInvalidArgument,
                                   fmt::format("bytes {}-{} lie outside {} ({} bytes)", start, end, localPath_, size)));
      return false;
    }
    std::string bytes(static_cast<std::size_t>(end - start + 1), '\0');
    std::ifstream file(localPath_, std::ios::binary);
    file.seekg(start);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::size_t>(file.gcount()) != bytes.size()) {
      // The file shrank or cannot be read: a short part would claim bytes it lacks.
      setError(error, uploadError(1, fmt::format("reading bytes {}-{} of {} failed", start, end, localPath_)));
      return false;
    }
    command.requestBody = std::move(bytes);
    command.part = UploadPart{start, end, size, resume};
  }
  if (lockToken_) command.setRequestHeader("If", headers::taggedLock(connection.mountUrl(), *lockToken_));
  std::optional<DavError> failure;
  // Each way in which perform returns false sets the error first, so it can be dereferenced here.
  if (!perform(command, &failure)) {
    setError(error, std::move(*failure));
    return false;
  }
  if (auto mapped = mapAnswer(uploadThreadTable(), command.responseHeader())) {
    setError(error, std::move(*mapped));
    return false;
  }
  if (command.error) {
    // Failed without a text, yet the status says success: not a success.
    setError(error, connectError(kErrorUnknown));
    return false;
  }
  // Counted only once the server has accepted the part, so refused or cancelled parts do not add
  // to sentByte.
  addSentBytes(command.contentLength());
  return true;
}

}  // namespace quarn::disk
