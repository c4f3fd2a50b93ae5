// Downloads, uploads and namespace changes.
#include <sys/stat.h>

#include <fstream>

#include "disk/webdav/download_target.h"
#include "disk/webdav/request_headers.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/runloop/run_loop.h"

namespace quarn::disk {

// Holds the whole range in memory, in the order the pieces arrive; for large ranges the overload
// with a sink avoids that. Bytes collected before a failure are dropped.
std::optional<std::string> TDWebDAVConnect::filePartDownloadWithSrcpath(std::string_view path, std::int64_t startBytes,
                                                                        std::int64_t endBytes, ErrorOut error) {
  std::string bytes;
  auto collect = [&](std::int64_t, const char* data, std::size_t length) { bytes.append(data, length); };
  if (!filePartDownloadWithSrcpath(path, startBytes, endBytes, collect, error)) return std::nullopt;
  return bytes;
}

// Streams a range into `sink`. The selector first judges the status and Content-Range, then
// decides which of the arriving bytes belong to the range, so begin() has to run exactly once and
// before the first feed().
bool TDWebDAVConnect::filePartDownloadWithSrcpath(std::string_view path, std::int64_t startBytes,
                                                  std::int64_t endBytes, const headers::RangeSink& sink,
                                                  ErrorOut error) {
  VQWDCmdGetImpl command(urlOf(path), coninfo_, encryptKey());
  // "Translate: f" asks the server for the stored file itself and not for the output of a script
  // or page.
  command.setRequestHeader("Translate", "f");
  if (auto range = headers::range(startBytes, endBytes)) command.setRequestHeader("Range", *range);
  headers::RangeSelector selector(startBytes, endBytes);
  bool begun = false;
  auto begin = [&](const ResponseHeader& header) {
    begun = true;
    auto contentRange = TDCommonUtils::getObjectFromDictionaryIgnoreCase(header.fields, "Content-Range");
    selector.begin(static_cast<int>(header.statusCode),
                   contentRange ? std::optional<std::string_view>(*contentRange) : std::nullopt);
  };
  // A server that ignores the range sends the whole file: once the range is
  // in, the transfer is cut instead of reading the rest. The cut runs from
  // the loop, outside the engine's callback, and only while the command lives.
  auto running = std::make_shared<bool>(true);
  // Does two jobs: it stops a second cancel from being posted, and after the run it tells our own
  // cancellation from a real failure.
  bool cut = false;
  command.streamSink = [&](const ResponseHeader& header, const char* bytes, std::size_t length) {
    if (!begun) begin(header);
    selector.feed(bytes, length, sink);
    if (!cut && selector.pastEnd()) {
      cut = true;
      // The task may still be queued when this method returns. Its copy of the shared flag
      // outlives the frame, while `command` is a mere reference, so the flag must be read before
      // the command is touched.
      runloop::RunLoop::current().post([running, &command] {
        if (*running) command.cancel();
      });
    }
  };
  bool answered = run(command, status_tables::rangedGet, error);
  *running = false;
  if (!answered && !cut) return false;
  if (!answered && error) error->reset();  // the cut is ours, not a failure
  const auto header = command.responseHeader();
  // The stream sink runs only when bytes arrive, so without this call the selector would never
  // learn the status of an empty answer.
  if (!begun) begin(*header);  // an empty body
  // An answer can pass the status table and still not fit the requested range; the selector has
  // the last word.
  if (!selector.accepted()) {
    setError(error, connectError(kErrorUnexpectedStatus, header->statusString));
    return false;
  }
  return true;
}

bool TDWebDAVConnect::fileDownload(const std::string& localPath, std::string_view serverPath, ErrorOut error) {
  VQWDCmdGetImpl command(urlOf(serverPath), coninfo_, encryptKey());
  command.localfile = localPath;
  command.setRequestHeader("Translate", "f");
  if (!run(command, status_tables::download, error)) return false;
  // Comes after the run because it needs the header fields of the finished answer.
  takeLastModified(localPath, command.responseHeader()->fields);
  return true;
}

void TDWebDAVConnect::setUploadProgress(UploadProgressFactory factory) {
  std::lock_guard lock(mutex_);
  uploadProgress_ = std::move(factory);
}

// Uploads in parts when a part size is set and the file has content, otherwise in one request. The
// caller's `command` and the byte probe serve only the single request; in parts, progress moves on
// after each finished part.
bool TDWebDAVConnect::fileUpload(const std::string& localPath, std::string_view serverPath,
                                 const std::optional<std::string>& lockToken, VQWDCmdPut* command,
                                 const std::atomic<bool>* stopFlag, bool openProgress, ErrorOut error) {
  std::int64_t part = uploadDivideSize();
  struct stat info {};
  // A file that cannot be read counts as size 0 and so takes the single-request path, where
  // uploadPartFrom repeats the stat and reports the error.
  std::int64_t size = ::stat(localPath.c_str(), &info) == 0 ? info.st_size : 0;
  std::unique_ptr<UploadProgress> progress;
  if (openProgress) {
    // The factory is copied under the lock and called outside it, so foreign code never runs while
    // mutex_ is held.
    UploadProgressFactory factory;
    {
      std::lock_guard lock(mutex_);
      factory = uploadProgress_;
    }
    if (factory) progress = factory(static_cast<std::uint64_t>(size));
    if (progress) progress->openWindowWithPath(std::string(serverPath));
  }
  // The panel goes however the upload ends.
  struct Finish {
    // Declared after `progress`, the guard is destroyed before it, so this raw pointer is still
    // valid in the destructor.
    UploadProgress* progress;
    ~Finish() {
      if (!progress) return;
      progress->stopTimar();
      progress->finishProgress();
    }
  } finish{progress.get()};
  if (part > 0 && size > 0) {
    // Both ends are inclusive. With a size of 10 and parts of 4 the requests carry 0-3, 4-7 and
    // 8-9, and the progress shows 4, 8 and 10.
    for (std::int64_t first = 0; first < size; first += part) {
      std::int64_t last = std::min(first + part - 1, size - 1);
      if (!uploadPartFrom(first, last, localPath, serverPath, lockToken, nullptr, error)) return false;
      if (progress) progress->nextStatus(static_cast<std::uint64_t>(last + 1));
      // The flag is looked at between parts, not during one. A stop returns false without setting
      // an error here, and the parts already sent are not taken back.
      if (stopFlag && stopFlag->load()) return false;
    }
    return true;
  }
  std::unique_ptr<VQWDCmdPut> owned;
  // The probe needs a command before the request starts, so one is made here; without a progress
  // panel uploadPartFrom creates its own.
  if (progress && !command) {
    owned = std::make_unique<VQWDCmdPut>(urlOf(serverPath), coninfo_);
    command = owned.get();
  }
  if (progress) {
    // Polled from the main loop while the request runs on this thread.
    progress->setCmd(command->sentBytesProbe());
    progress->setTimer();
  }
  return uploadPartFrom(0, -1, localPath, serverPath, lockToken, command, error);
}

// Sends one PUT for the bytes from `start` to `end`, both inclusive; a negative `end` means up to
// the end of the file. It uses the given command or, for null, one of its own.
bool TDWebDAVConnect::uploadPartFrom(std::int64_t start, std::int64_t end, const std::string& localPath,
                                     std::string_view serverPath, const std::optional<std::string>& lockToken,
                                     VQWDCmdPut* given, ErrorOut error) {
  struct stat info {};
  if (::stat(localPath.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    setError(error, DavError{std::string(kUploadErrorDomain), 0, {}});
    return false;
  }
  std::unique_ptr<VQWDCmdPut> owned;
  if (!given) owned = std::make_unique<VQWDCmdPut>(urlOf(serverPath), coninfo_);
  VQWDCmdPut& command = given ? *given : *owned;
  // Replaces whatever headers a given command already had, so it must come before the lock header
  // is added.
  command.requestHeader = {{"Translate", "f"}};
  std::int64_t length = info.st_size;
  // A whole file is named by its path, whereas a part is read into memory; the part size therefore
  // bounds the memory used.
  if (start <= 0 && end < 0) {
    command.filePath = localPath;
    command.fileLength = length;
  } else {
    // With a length of 10, a request for 8 to 11 is cut to 8 to 9, two bytes.
    if (end < 0 || end >= length) end = length - 1;
    std::ifstream file(localPath, std::ios::binary);
    file.seekg(start);
    // Without the lower bound of 0, a start beyond the end would turn a negative count into a huge
    // size.
    std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(end - start + 1, 0)), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after the stat yields fewer bytes; the zero filling is cut off so that it
    // is not uploaded.
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    command.requestBody = std::move(bytes);
    command.part = UploadPart{start, end, length};
  }
  if (isTamber()) {
    // Linux keeps no creation date in stat: a date the caller kept (the
    // server's) goes first, else the status-change time stands in.
    if (!command.creationDate) command.creationDate = Date{} + std::chrono::seconds(info.st_ctim.tv_sec);
    command.modifiedDate = Date{} + std::chrono::seconds(info.st_mtim.tv_sec);
  }
  // The storage server takes the lock tagged with the mounted folder; a
  // standard server applies a tagged lock only to the resource it names, and
  // some compare that name without decoding it: the untagged form names the
  // request's own resource.
  if (lockToken)
    command.setRequestHeader("If", isTamber() ? headers::taggedLock(mountUrl(), *lockToken)
                                              : headers::untaggedLocks({*lockToken}));
  return run(command, status_tables::put, error);
}

bool TDWebDAVConnect::fileMoveFrom(std::string_view from, std::string_view to, bool overWrite,
                                   const std::vector<LockDiscovery>& locks, ErrorOut error) {
  // Compares the paths as text and answers before any request is sent.
  if (from == to) {
    setError(error, connectError(kErrorSamePath));
    return false;
  }
  VQWDCmdMove command(urlOf(from), coninfo_);
  command.destinationURL = urlOf(to);
  // With "F" the server must refuse the move if the destination exists, instead of replacing it.
  command.setRequestHeader("Overwrite", overWrite ? "T" : "F");
  // An If header needs at least one token, so without locks it is left out.
  if (!locks.empty()) {
    std::vector<std::string> tokens;
    for (const auto& lock : locks) tokens.push_back(lock.locktoken);
    command.setRequestHeader("If", headers::untaggedLocks(tokens));
  }
  return run(command, status_tables::move, error);
}

bool TDWebDAVConnect::fileCopyFrom(std::string_view from, std::string_view to, bool overWrite,
                                   const std::optional<LockDiscovery>& lock, ErrorOut error) {
  if (from == to) {
    setError(error, connectError(kErrorSamePath));
    return false;
  }
  VQWDCmdCopy command(urlOf(from), coninfo_);
  command.destinationURL = urlOf(to);
  command.setRequestHeader("Overwrite", overWrite ? "T" : "F");
  if (lock) command.setRequestHeader("If", headers::taggedLock(command.remoteURL, lock->locktoken));
  return run(command, status_tables::copy, error);
}

bool TDWebDAVConnect::fileDelete(std::string_view path, const std::optional<LockDiscovery>& lock, ErrorOut error) {
  VQWDCmdDelete command(urlOf(path), coninfo_);
  if (lock) command.setRequestHeader("If", headers::taggedLock(command.remoteURL, lock->locktoken));
  return run(command, status_tables::remove, error);
}

bool TDWebDAVConnect::fileMakeDirectory(std::string_view path, ErrorOut error) {
  // A collection's URL ends in "/"; some servers refuse MKCOL without it.
  auto url = urlOf(path);
  // The test for an empty URL comes first because back() on an empty string is undefined. A slash
  // already there is not doubled.
  if (url.empty() || url.back() != '/') url += '/';
  VQWDCmdMkCol command(url, coninfo_);
  return run(command, status_tables::mkcol, error);
}

}  // namespace quarn::disk
