/*
 * Uploads a local file to a locked temporary name on the server and then moves it over its
 * destination, so that the destination never holds a half-sent file. The temporary name is found
 * and locked before the object exists; uploadStart then runs uploadThread, which sends, waits for
 * the move lock, moves and ends in completion. Cancels and changes of destination may come from
 * other threads meanwhile. syncObj_ keeps them out of the move step, and uploadSyncObj_ guards the
 * fields; where both are needed, syncObj_ is taken first.
 */
#include "disk/volume/large_file_uploader.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "disk/volume/lock_controller.h"
#include "disk/volume/rescue_folder.h"
#include "disk/volume/resource_node.h"
#include "disk/webdav/publication_models.h"
#include "disk/webdav/request_headers.h"
#include "disk/webdav/status_map.h"
#include "disk/webdav/transfer_threads.h"
#include "disk/webdav/webdav_connect.h"
#include "disk/webdav/webdav_resource.h"
#include "disk/webdav/xml_walk.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/main_executor.h"
#include "platform/runloop/run_loop.h"

namespace quarn::disk {
namespace {

constexpr const char* kTemporaryPrefix = "TamberDiskUploadTemp_";
constexpr int kTemporaryLockTimeout = 300;
// Counts the numbered names only; with the bare name, 101 are tried.
constexpr int kTemporaryNameSuffixes = 100;
constexpr int kMoveAttempts = 3;
// With the pause below, 100 waits of 100 ms let a move be held back for about 10 s.
constexpr int kMoveLockWaits = 100;
constexpr auto kMoveLockPause = std::chrono::milliseconds(100);

// Uploaders of every volume take their temporary names one at a time.
std::mutex& temporaryNameTurn() {
  // Shared by the whole process only; another client can still take a name first, which the
  // server's lock then settles.
  static std::mutex turn;
  return turn;
}

// The check for a trailing slash keeps the root from giving "//name"; an empty folder gives
// "/name".
std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() != '/' ? folder + "/" + name : folder + name;
}

// The folders from the root down to `folder`: "/", "/a", "/a/b".
std::vector<std::string> foldersDownTo(const std::string& folder) {
  std::vector<std::string> folders{"/"};
  std::string at;
  // Empty parts are skipped, so "/a//b/" still gives "/", "/a", "/a/b".
  for (std::size_t start = 0; start < folder.size();) {
    auto slash = folder.find('/', start);
    auto part = folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) {
      at += "/" + part;
      folders.push_back(at);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return folders;
}

// Catches both failures because an exception that left the upload thread would end the process;
// the message key goes to stderr instead.
void tell(const prompts::ModelessMessageRequest& message) {
  try {
    prompts::showModelessMessage(message);
  } catch (const std::logic_error& failure) {  // no prompts installed
    std::fprintf(stderr, "message %s not shown: %s\n", message.messageKey.c_str(), failure.what());
  } catch (const runloop::MainExecutorUnavailable& failure) {
    std::fprintf(stderr, "message %s not shown: %s\n", message.messageKey.c_str(), failure.what());
  }
}

void logFailure(const std::string& what, const DavError& error) {
  const auto* output = infoOf(error, kOutputKey);
  std::fprintf(stderr, "large-file upload: %s: %s %ld %s\n", what.c_str(), error.domain.c_str(), error.code,
               output ? output->c_str() : "");
}

}  // namespace

// Picks a folder, then reserves a free name in it by locking it on the server. For "/a/b/big.iso",
// with an unusable root and a usable "/a", the names tried in "/a" are the prefix followed by
// "big.iso", then "big.iso 1", and so on to "big.iso 100". The result is empty when a folder can't
// be queried or no name can be locked.
std::optional<std::pair<std::string, LockDiscovery>> TDLargeFileUploaderThread::findTempServerPath(
    const std::string& destination, TDWebDAVConnect& con) {
  // Held over the existence check and the lock, so two uploaders in this process can't both find
  // the same name free.
  std::lock_guard turn(temporaryNameTurn());
  const auto parent = TDCommonUtils::getParentName(destination);
  // The first folder from the root down that is an ordinary one and may be
  // written; the parent itself when none is.
  std::optional<std::string> folder;
  for (const auto& candidate : foldersDownTo(parent)) {
    std::optional<DavError> failure;
    auto command = con.getItemProperty(candidate, {"foldertype"}, {tamberNamespace()}, {{"X-OV-CHECK-WRITABLE", ""}},
                                       &failure);
    // One failed query ends the search; it does not move on to the next folder.
    if (failure || !command || !command->responseHeader()) return std::nullopt;
    std::optional<std::string> folderType;
    VQXMLDomParser parser;
    if (parser.parse(command->responseBody)) {
      forEachProperty(parser.rootElement(), [&](const VQXMLDomNode& element) {
        if (element.elementName() == "foldertype" && element.elementValue()) folderType = element.elementValue();
      });
    }
    auto writable =
        TDCommonUtils::getObjectFromDictionaryIgnoreCase(command->responseHeader()->fields, "X-OV-CHECK-WRITABLE");
    // Only an explicit "false" rules a folder out; a missing header counts as writable.
    if (!TDCommonUtils::isSpecialFolder(folderType) && !(writable && *writable == "false")) {
      folder = candidate;
      break;
    }
  }
  const auto name = TDCommonUtils::lastPathComponent(destination);
  for (int suffix = 0; suffix <= kTemporaryNameSuffixes; ++suffix) {
    auto candidate = joinPath(folder.value_or(parent),
                              fmt::format("{}{}{}", kTemporaryPrefix, name, suffix ? fmt::format(" {}", suffix) : ""));
    // A name in use, even unlocked (the kept copy of an earlier upload whose
    // move was refused), is not taken over.
    if (con.fileExsits(candidate, nullptr)) continue;
    std::optional<LockDiscovery> lock;
    // A lock without its discovery is of no use, since the upload, the move and the unlock each
    // need the token. A refused lock leads on to the next suffix.
    if (con.fileLock(candidate, kTemporaryLockTimeout, std::nullopt, lock, nullptr) && lock) {
      return std::make_pair(candidate, *lock);
    }
  }
  return std::nullopt;
}

// Talks to the server on the calling thread before it returns. A non-null result already owns a
// locked temporary name, which the upload, a cancel or the destructor must give up.
std::shared_ptr<TDLargeFileUploaderThread> TDLargeFileUploaderThread::initWithConnection(
    std::shared_ptr<TDWebDAVConnect> con, std::shared_ptr<WebDavResourceCache> cache,
    const std::string& uploadServerPath, Options options) {
  if (!con || !cache) return nullptr;
  auto temporary = findTempServerPath(uploadServerPath, *con);
  if (!temporary) return nullptr;
  return std::shared_ptr<TDLargeFileUploaderThread>(new TDLargeFileUploaderThread(
      std::move(con), std::move(cache), uploadServerPath, temporary->first, temporary->second, std::move(options)));
}

TDLargeFileUploaderThread::TDLargeFileUploaderThread(std::shared_ptr<TDWebDAVConnect> con,
                                                     std::shared_ptr<WebDavResourceCache> cache,
                                                     std::string destination, std::string temporary,
                                                     LockDiscovery temporaryLock, Options options)
    : con_(std::move(con)),
      cache_(std::move(cache)),
      uploadServerTempPath_(std::move(temporary)),
      thisLockDis_(std::move(temporaryLock)),
      options_(std::move(options)),
      sleeper_(options_.clock ? *options_.clock : time::uptimeClock()),
      finalPath_(std::move(destination)) {}

TDLargeFileUploaderThread::~TDLargeFileUploaderThread() {
  bool neverStarted;
  {
    std::lock_guard lock(uploadSyncObj_);
    neverStarted = !started_ && !finished_;
    finished_ = true;
  }
  // A name taken for an upload that never ran is given back.
  if (neverStarted) removeTemporary();
  if (!thread_.joinable()) return;
  // A thread can't join itself. The running thread holds a shared_ptr to this object, so when the
  // destructor runs elsewhere, the join waits only for that thread's last steps.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the upload dropped its own last owner as it ended
  } else {
    thread_.join();
  }
}

void TDLargeFileUploaderThread::uploadStart() {
  std::lock_guard lock(uploadSyncObj_);
  // Starts at most once, and not at all after a cancel.
  if (started_ || finished_) return;
  started_ = true;
  // The captured pointer keeps the object alive until the upload ends, even if its other owners
  // let go. The object must therefore already be held by a shared_ptr.
  thread_ = std::thread([self = shared_from_this()] {
    ::pthread_setname_np(::pthread_self(), "LargeFileUpload");
    self->uploadThread();
  });
}

void TDLargeFileUploaderThread::waitUntilFinished() {
  std::unique_lock lock(uploadSyncObj_);
  // Returns at once if the upload was never started, as nothing would ever wake the wait.
  finishedChanged_.wait(lock, [this] { return finished_ || !started_; });
}

void TDLargeFileUploaderThread::uploadThread() {
  std::optional<DavError> failure;
  bool sent = false;
  if (!stop_) {
    // The PUT runs on this thread's loop; a cancel cuts it from there.
    auto live = std::make_shared<bool>(true);
    VQWDCmdPut command(con_->urlOf(uploadServerTempPath_), con_->coninfo());
    {
      std::lock_guard lock(uploadSyncObj_);
      // Called on the cancelling thread, so it only posts to this thread's loop. The posted job
      // and the reset of live both run on this thread, so a plain bool is enough, and a job that
      // runs late finds false and doesn't touch the destroyed command.
      cutRunning_ = [loop = runloop::RunLoop::currentShared(), live, &command] {
        loop->post([live, &command] {
          if (*live) command.cancel();
        });
      };
    }
    // stop_ is read again because a cancel that came before cutRunning_ was set had nothing to
    // cut.
    sent = !stop_ && con_->fileUpload(uploadLocalPath(), uploadServerTempPath_, thisLockDis_.locktoken, &command,
                                      &stop_, true, &failure);
    {
      std::lock_guard lock(uploadSyncObj_);
      cutRunning_ = nullptr;
    }
    *live = false;
  }
  moveLockWait();
  std::optional<std::string> destination;
  bool keepTemporary = false;
  {
    // Held until the move is over, so the destination read here can't change under it. A cancel
    // that arrives during the move waits, then finds isCompleate_ set and deletes the moved file.
    std::lock_guard sync(syncObj_);
    destination = finalPath();
    // Checked first, so a cancel wins even when the file was sent in full.
    if (stop_) {
      failure = transferCancelledError();
      removeTemporary();
    } else if (!sent || failure) {
      if (!failure) failure = connectError(kErrorUnknown, "the upload ended without an answer");
      removeTemporary();
    } else if (!destination) {
      // The item was deleted meanwhile: nothing is to be kept.
      removeTemporary();
      ::unlink(uploadLocalPath().c_str());
      // Setting finished_ here makes the check below return before completion, so no rescue is
      // tried for a local file that was just deleted.
      std::lock_guard lock(uploadSyncObj_);
      error_ = connectError(kErrorNotFound, "the item was deleted during its upload");
      finished_ = true;
      finishedChanged_.notify_all();
    } else if (moveIntoPlace(*destination, failure)) {
      std::lock_guard lock(uploadSyncObj_);
      isCompleate_ = true;
    } else if (failure && failure->code == kErrorNotFound && failure->domain == kConnectErrorDomain) {
      // The uploaded file is gone from its temporary name: the local file
      // stays where it is.
      logFailure("moving " + uploadServerTempPath_ + " to " + *destination, *failure);
      std::lock_guard lock(uploadSyncObj_);
      error_ = failure;
      finished_ = true;
      finishedChanged_.notify_all();
    } else {
      // The uploaded file is the only complete copy on the server: it stays.
      keepTemporary = true;
      if (!failure) failure = connectError(kErrorUnknown);
      failure->userInfo[kTemporaryPathKey] = uploadServerTempPath_;
      logFailure(fmt::format("moving {} to {} was refused; the uploaded file stays at {}", uploadServerTempPath_,
                             *destination, uploadServerTempPath_),
                 *failure);
    }
  }
  {
    std::lock_guard lock(uploadSyncObj_);
    if (finished_) {
      // The slot is cleared only if it still holds this uploader; a later one may have taken its
      // place.
      if (cache_->uploadThread().get() == this) cache_->setUploadThread(nullptr);
      return;
    }
    error_ = failure;
  }
  completion(destination, keepTemporary);
}

// True once the file is at its destination; otherwise failure holds the last attempt's error,
// which uploadThread uses to decide whether the temporary file is kept.
bool TDLargeFileUploaderThread::moveIntoPlace(const std::string& destination, std::optional<DavError>& failure) {
  auto attributes = settingAttributes();
  if (!attributes.empty()) {
    std::optional<DavError> refused;
    // Set before the move so that the properties travel with the file. A refusal is only logged:
    // the attributes stay in settingAttributes_ and the move goes ahead.
    con_->putProperties(uploadServerTempPath_, {}, tamberNamespace(), attributes, false, thisLockDis_, &refused);
    if (refused) {
      logFailure("setting the properties of " + uploadServerTempPath_, *refused);
    } else {
      std::lock_guard lock(uploadSyncObj_);
      settingAttributes_.clear();
    }
  }
  TDLockController* controller;
  {
    std::lock_guard lock(uploadSyncObj_);
    controller = lockControler_;
  }
  // Each token names its resource: a server checks every token it is given
  // against every resource the move touches, so a bare list with the
  // temporary name's token fails the destination's check.
  std::string tokens;
  if (auto held = controller ? controller->getDiscovery(destination) : std::nullopt) {
    tokens += headers::taggedLock(con_->urlOf(destination), held->locktoken);
    if (auto resource = cache_->webDavResource()) {
      resource->lockDiscovery = held;
      cache_->setWebDavResource(std::move(resource));
    }
  }
  tokens += headers::taggedLock(con_->urlOf(uploadServerTempPath_), thisLockDis_.locktoken);
  // Up to three tries without a pause, each with a fresh command and a cleared failure, so an
  // error from an earlier try can't spoil a later success.
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    failure.reset();
    VQWDCmdMove command(con_->urlOf(uploadServerTempPath_), con_->coninfo());
    command.destinationURL = con_->urlOf(destination);
    command.setRequestHeader("Overwrite", "T");
    command.setRequestHeader("If", tokens);
    con_->execute(command, &failure);
    // A failed request has no status worth mapping, so only an answered one goes through the move
    // table.
    if (!failure) {
      const auto& header = command.responseHeader();
      StatusInput answer;
      if (header) answer = StatusInput{header->statusCode, header->statusString, header->fields};
      failure = mapStatus(status_tables::move, answer);
      if (!failure) return true;
    }
    // Trying again can't bring back a missing source, so this error ends the loop at once.
    if (failure->domain == kConnectErrorDomain && failure->code == kErrorNotFound) return false;
  }
  return false;
}

// Runs with neither mutex held, since it makes further requests to the server. After a success it
// refreshes the cached resource; after a failure that was not a cancel it saves the local file for
// the user.
void TDLargeFileUploaderThread::completion(const std::optional<std::string>& destination, bool keepTemporary) {
  bool complete = isCompleate();
  if (complete && destination) {
    auto resource = WebDavResource::createWebDAVItem(*con_, con_->mountUrl(), *destination);
    if (resource.error) {
      // The file is in place; only its new properties are unknown.
      logFailure("reading " + *destination + " after the upload", *resource.error);
    } else {
      cache_->setWebDavResource(std::move(resource));
    }
  }
  if (!complete) {
    auto failure = error();
    if (failure) logFailure("uploading " + uploadLocalPath() + " to " + destination.value_or("?"), *failure);
    if (destination && !isCanceled() && cache_->place() == Place::createdLocally) {
      // The empty file made for the new item stands for nothing now.
      auto resource = WebDavResource::createWebDAVItem(*con_, con_->mountUrl(), *destination);
      // Deleted only while it is still 0 bytes, so content that has reached the destination by
      // other means survives.
      if (!resource.error && resource.fileSize == 0) con_->fileDelete(*destination, nullptr);
    }
    if (!isCanceled() && destination) rescueLocalFile(*destination);
  }
  // A cancel or a failure before the move has removed the temporary name.
  if (keepTemporary) con_->fileUnlock(uploadServerTempPath_, thisLockDis_, nullptr);
  std::lock_guard lock(uploadSyncObj_);
  // Set last, so whoever waits for the end finds the rescue and the cache update done. A waiter
  // needs this mutex to go on, so it also finds the uploader's slot cleared.
  finished_ = true;
  finishedChanged_.notify_all();
  if (cache_->uploadThread().get() == this) cache_->setUploadThread(nullptr);
}

void TDLargeFileUploaderThread::removeTemporary() {
  // The lock goes first because the delete is given no token, and WebDAV servers refuse to delete
  // a locked file without one. Failures of either call are ignored.
  con_->fileUnlock(uploadServerTempPath_, thisLockDis_, nullptr);
  con_->fileDelete(uploadServerTempPath_, nullptr);
}

void TDLargeFileUploaderThread::rescueLocalFile(const std::string& destination) {
  const auto name = TDCommonUtils::lastPathComponent(destination);
  std::filesystem::path home = options_.homeFolder;
  // An empty homeFolder stands for the HOME variable; if that is unset too, the path stays empty.
  if (home.empty()) {
    const char* variable = std::getenv("HOME");
    home = variable ? variable : "";
  }
  if (auto rescued = rescueIntoHome(home, uploadLocalPath(), name)) {
    tell({"TDLargeFileUploaderThread_0", "TDLargeFileUploaderThread_1", {name, *rescued}});
  } else {
    tell({"TDLargeFileUploaderThread_0", "TDLargeFileUploaderThread_2", {name}});
  }
}

void TDLargeFileUploaderThread::uploadCancel(bool deleteDestination) {
  // Set before any lock is taken, so the upload thread can see it while this call waits. Stopping
  // the sleeper ends a wait for the move lock early.
  stop_ = true;
  sleeper_.stop();
  bool neverStarted;
  {
    std::lock_guard lock(uploadSyncObj_);
    if (finished_) return;
    if (cutRunning_) cutRunning_();
    neverStarted = !started_;
  }
  // Waits out a move in progress. The upload may finish in the meantime, hence the second look at
  // finished_.
  std::lock_guard sync(syncObj_);
  std::lock_guard lock(uploadSyncObj_);
  if (finished_) return;
  if (finalPath_) {
    // The destination is deleted on request, or when the move has already put the new file there.
    // Clearing finalPath_ afterwards makes later setDestPath calls return false.
    if (deleteDestination || isCompleate_) con_->fileDelete(*finalPath_, nullptr);
    finalPath_.reset();
  }
  // No thread exists to clean up after an upload that never started, so its temporary name is
  // given back here.
  if (neverStarted) {
    finished_ = true;
    finishedChanged_.notify_all();
    removeTemporary();
  }
}

// Changes where the move will land. It waits while uploadThread is in its move step, and answers
// false once a cancel has cleared the destination.
bool TDLargeFileUploaderThread::setDestPath(const std::string& path) {
  std::lock_guard sync(syncObj_);
  std::lock_guard lock(uploadSyncObj_);
  if (!finalPath_) return false;
  finalPath_ = path;
  return true;
}

void TDLargeFileUploaderThread::setMoveLock(bool on) {
  std::lock_guard lock(uploadSyncObj_);
  moveLock_ = on;
}

void TDLargeFileUploaderThread::moveLockWait() {
  for (int wait = 0; wait < kMoveLockWaits && moveLock() && !stop_; ++wait) {
    // A false answer means the sleeper was stopped, as uploadCancel does. If the waits run out,
    // the upload goes on although the move lock is still set.
    if (!sleeper_.sleepFor(kMoveLockPause)) return;
  }
}

// Merges by name instead of replacing the list: A=1, B=2 given B=3, C=4 becomes A=1, B=3, C=4.
void TDLargeFileUploaderThread::setSettingAttributes(const HeaderFields& attributes) {
  std::lock_guard lock(uploadSyncObj_);
  for (const auto& [name, value] : attributes) {
    bool replaced = false;
    for (auto& [existing, old] : settingAttributes_) {
      if (existing == name) {
        old = value;
        replaced = true;
      }
    }
    if (!replaced) settingAttributes_.emplace_back(name, value);
  }
}

void TDLargeFileUploaderThread::setUploadLocalPath(std::string path) {
  std::lock_guard lock(uploadSyncObj_);
  uploadLocalPath_ = std::move(path);
}

std::string TDLargeFileUploaderThread::uploadLocalPath() const {
  std::lock_guard lock(uploadSyncObj_);
  return uploadLocalPath_;
}

// The pointer is not owned. moveIntoPlace uses it after releasing the mutex, so the controller
// must outlive the move.
void TDLargeFileUploaderThread::setLockControler(TDLockController* controller) {
  std::lock_guard lock(uploadSyncObj_);
  lockControler_ = controller;
}

bool TDLargeFileUploaderThread::moveLock() const {
  std::lock_guard lock(uploadSyncObj_);
  return moveLock_;
}

bool TDLargeFileUploaderThread::isCompleate() const {
  std::lock_guard lock(uploadSyncObj_);
  return isCompleate_;
}

std::optional<std::string> TDLargeFileUploaderThread::finalPath() const {
  std::lock_guard lock(uploadSyncObj_);
  return finalPath_;
}

// Returns a copy, so the caller can send it to the server without holding the mutex.
HeaderFields TDLargeFileUploaderThread::settingAttributes() const {
  std::lock_guard lock(uploadSyncObj_);
  return settingAttributes_;
}

std::optional<DavError> TDLargeFileUploaderThread::error() const {
  std::lock_guard lock(uploadSyncObj_);
  return error_;
}

}  // namespace quarn::disk
