/*
 * Builds and tears down a mounted volume and holds the path, name and permission helpers that its
 * file operations share. Control enters through the framework's notifications: willMount registers
 * two observers, the first outcome removes both, and a failed mount or a finished unmount disposes
 * the caches and the local store. The observers and the mount path are shared between threads
 * under `stateGuard_`, which is released before calls to the notification center or the owner. The
 * helpers look names up in the node cache first and turn to the server only where the cache cannot
 * answer.
 */
#include "disk/volume/tamber_disk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "disk/webdav/common_utils.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/main_executor.h"
#include "platform/unicode/unicode.h"
#include "platform/usfs/notification_names.h"

namespace quarn::disk {

namespace {

// A configured folder wins over HOME. An unset and an empty HOME both throw, since the store would
// otherwise land in a relative path.
std::filesystem::path homeOf(const TamberDisk::Environment& environment) {
  if (!environment.homeFolder.empty()) return environment.homeFolder;
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw VolumeError("TamberDisk", "HOME is not set");
  return home;
}

}  // namespace

std::shared_ptr<TamberDisk> TamberDisk::create(std::shared_ptr<VolumeConnection> connect,
                                               std::weak_ptr<VolumeOwner> startupmenu, std::string mountPath,
                                               std::string connectionName, Environment environment) {
  // The constructor is private, out of reach of make_shared. Until the two controllers below are
  // set the volume is incomplete, and disposeVolume would dereference null.
  std::shared_ptr<TamberDisk> disk(new TamberDisk(std::move(connect), std::move(startupmenu), std::move(mountPath),
                                                  std::move(connectionName), std::move(environment)));
  // The lock controller holds the volume weakly, so it is made once the
  // volume is shared.
  disk->lockCtr_ = std::make_unique<TDLockController>(*disk->DAVConnection_, disk->mountPath_,
                                                      std::weak_ptr<VolumeDelegate>(disk), *disk->environment_.clock);
  auto home = homeOf(disk->environment_);
  // With home "/home/u" and mount path "Docs" this gives
  // "/home/u/.TamberDisk_Store/Docs.TamberDiskcache".
  auto cacheFile = fmt::format("{}/.TamberDisk_Store/{}{}", home.string(), disk->mountPath_, ".TamberDiskcache");
  disk->cacheCtr_ = std::make_unique<CacheController>(*disk->DAVConnection_, cacheFile);
  return disk;
}

TamberDisk::TamberDisk(std::shared_ptr<VolumeConnection> connect, std::weak_ptr<VolumeOwner> startupmenu,
                       std::string mountPath, std::string connectionName, Environment environment)
    : DAVConnection_(std::move(connect)),
      startupmenu_(std::move(startupmenu)),
      environment_(std::move(environment)),
      connectionName_(unicode::nfd(connectionName)),
      mountPath_(std::move(mountPath)) {
  // The parameters have been moved from, so the body reads the members. This check also covers
  // create(), which dereferences the connection.
  if (!DAVConnection_) throw VolumeError("TamberDisk", "no connection");
  metaDataCache_ = std::make_unique<MetaDataCache>(*environment_.clock);
  virtualStoreCtl_ = std::make_unique<VirtualStoreControler>(homeOf(environment_), mountPath_);
  sysInfoCache_ = std::make_unique<FileSystemInfoCache>(*environment_.clock);
  accessCol_ = std::make_unique<AccessControler>(*environment_.clock);
}

TamberDisk::~TamberDisk() {
  stopObserving();
  auto& center = notifications::NotificationCenter::defaultCenter();
  std::optional<notifications::NotificationCenter::Token> unmount;
  {
    // The token is taken out under the lock and used after it, so no lock is held while calling
    // the center.
    std::lock_guard lock(stateGuard_);
    unmount = std::exchange(unmountObserver_, std::nullopt);
  }
  if (unmount) center.removeObserver(*unmount);
  // The lock controller's thread gives back the locks still held.
  lockCtr_.reset();
}

void TamberDisk::observe(const void* fileSystem) {
  std::lock_guard lock(stateGuard_);
  fileSystem_ = fileSystem;
}

std::string TamberDisk::mountPath() const {
  std::lock_guard lock(stateGuard_);
  return mountPath_;
}

// ----- lifecycle

void TamberDisk::willMount() {
  auto& center = notifications::NotificationCenter::defaultCenter();
  // The observers hold the volume weakly: a registration does not keep it alive, and a
  // notification that comes after its end does nothing.
  std::weak_ptr<TamberDisk> weak = weak_from_this();
  const void* sender;
  {
    std::lock_guard lock(stateGuard_);
    sender = fileSystem_;
  }
  auto failed = center.addObserver(std::string(usfs::kKSUserFileSystemMountFailed), sender,
                                   [weak](const notifications::Notification&) {
                                     if (auto self = weak.lock()) self->mountError();
                                   });
  auto mounted = center.addObserver(std::string(usfs::kKSUserFileSystemDidMount), sender,
                                    [weak](const notifications::Notification&) {
                                      if (auto self = weak.lock()) self->didMount();
                                    });
  std::lock_guard lock(stateGuard_);
  failObserver_ = failed;
  mountObserver_ = mounted;
}

// The exchange empties both tokens, so further calls, such as the destructor's after didMount,
// find nothing to remove.
void TamberDisk::stopObserving() {
  std::optional<notifications::NotificationCenter::Token> failed, mounted;
  {
    std::lock_guard lock(stateGuard_);
    failed = std::exchange(failObserver_, std::nullopt);
    mounted = std::exchange(mountObserver_, std::nullopt);
  }
  auto& center = notifications::NotificationCenter::defaultCenter();
  if (failed) center.removeObserver(*failed);
  if (mounted) center.removeObserver(*mounted);
}

void TamberDisk::didMount() {
  stopObserving();
  // No Finder window, sidebar favourite or volume icon on this desktop.
  isMounted_ = true;
}

// Everything still in the store folder is deleted with it, so a copy worth keeping must have been
// moved out before. Errors of the removal are ignored and do not throw.
void TamberDisk::disposeVolume() {
  metaDataCache_->dispose();
  lockCtr_->dispose();
  cacheCtr_->disposeCache();
  std::error_code ignored;
  std::filesystem::remove_all(virtualStoreCtl_->storePath(), ignored);
}

void TamberDisk::mountError() {
  disposeVolume();
  if (auto owner = startupmenu_.lock()) owner->umount(connectionName_);
  stopObserving();
}

void TamberDisk::willUnmount() {
  std::weak_ptr<TamberDisk> weak = weak_from_this();
  const void* sender;
  {
    std::lock_guard lock(stateGuard_);
    sender = fileSystem_;
    // A second observer would run didUnmount twice, and its token would overwrite the first.
    // didUnmount clears the token again.
    if (unmountObserver_) return;
  }
  auto token = notifications::NotificationCenter::defaultCenter().addObserver(
      std::string(usfs::kKSUserFileSystemDidUnmount), sender, [weak](const notifications::Notification&) {
        if (auto self = weak.lock()) self->didUnmount();
      });
  std::lock_guard lock(stateGuard_);
  unmountObserver_ = token;
}

void TamberDisk::didUnmount() {
  isMounted_ = false;
  disposeVolume();
  {
    std::lock_guard lock(stateGuard_);
    mountPath_.clear();
  }
  // The observer's lambda holds a strong reference during this call, so the volume survives even
  // if the owner lets go of it here.
  if (auto owner = startupmenu_.lock()) owner->didumount(connectionName_);
  std::optional<notifications::NotificationCenter::Token> unmount;
  {
    std::lock_guard lock(stateGuard_);
    unmount = std::exchange(unmountObserver_, std::nullopt);
  }
  if (unmount) notifications::NotificationCenter::defaultCenter().removeObserver(*unmount);
}

// Only these two failures are logged and swallowed; other exceptions reach the caller.
void TamberDisk::tell(const prompts::ModelessMessageRequest& message) {
  try {
    prompts::showModelessMessage(message);
  } catch (const std::logic_error& failure) {  // no prompts installed
    std::fprintf(stderr, "message %s of %s not shown: %s\n", message.messageKey.c_str(), connectionName_.c_str(),
                 failure.what());
  } catch (const runloop::MainExecutorUnavailable& failure) {
    std::fprintf(stderr, "message %s of %s not shown: %s\n", message.messageKey.c_str(), connectionName_.c_str(),
                 failure.what());
  }
}

void TamberDisk::showUnmountErrorDialog() {
  if (!isMounted_) return;
  tell({"Common_Error_Title", "TamberDisk_14", {connectionName_}});
}

void TamberDisk::unmountOnAuthError() {
  if (auto owner = startupmenu_.lock()) owner->umount(connectionName_);
  // exchange returns the earlier value, so of several threads failing at once just one goes on to
  // the message. The request to the owner above is repeated each time.
  if (startedUnmount_.exchange(true)) return;
  auto key = DAVConnection_->servletLoginFlag() == 2 ? "TamberDisk_12" : "TamberDisk_13";
  tell({"Common_Error_Title", key, {connectionName_}});
}

// ----- paths and names

std::string TamberDisk::serverPath(const std::string& path) {
  if (path.empty() || path == "/") return "/";
  std::string spelled;
  std::string parent = "/";
  // The path is taken to begin with a slash, which is skipped here. "/Docs//a" gives "Docs", an
  // empty name that is dropped, and "a": the result is "/Docs/a".
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    auto name = path.substr(start, end - start);
    if (!name.empty()) {
      std::string spelling = name;
      if (auto node = metaDataCache_->get(unicode::nfd(parent))) {
        if (auto children = node->children()) {
          auto found = children->find(unicode::nfd(name));
          if (found != children->end()) spelling = found->second;
        }
      }
      spelled += '/';
      spelled += spelling;
      // `parent` grows from the names as given, not as the server spells them, because the cache
      // is looked up by the NFD form of the volume path.
      parent = parent == "/" ? "/" + name : parent + "/" + name;
    }
    start = end + 1;
  }
  return spelled.empty() ? "/" : spelled;
}

std::optional<std::string> TamberDisk::localPath(const std::string& path) const {
  auto local = virtualStoreCtl_->getVirtualPath(path);
  if (!local) return std::nullopt;
  return *local;
}

std::filesystem::path TamberDisk::homeFolder() const { return homeOf(environment_); }

std::optional<int> TamberDisk::refusal(const std::string& path) const {
  // These two match in any folder and as the beginning of a longer name, while "/.Trash" below
  // counts only at the volume's root: "/.Trashes" is refused, "/a/.Trash" passes.
  if (path.find("/TamberDiskUploadTemp_") != std::string::npos || path.find("/Icon\r") != std::string::npos) {
    return EACCES;
  }
  if (path.find('\\') != std::string::npos) return EINVAL;
  if (path.rfind("/.Trash", 0) == 0) return EACCES;
  return std::nullopt;
}

// Counts the bytes of the name as given: 247 pass, 248 do not. A decomposed "é" takes three bytes,
// a composed one two.
bool TamberDisk::nameTooLong(const std::string& path) {
  return TDCommonUtils::lastPathComponent(path).size() > kMaxNameLength;
}

bool TamberDisk::isWordFile(const std::string& path) {
  auto name = TDCommonUtils::lastPathComponent(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  auto extension = name.substr(dot + 1);
  // Only the first three letters count, in either case: "a.DOCX" and "a.docm" match, "a.do" does
  // not.
  if (extension.size() < 3) return false;
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  return lower(extension[0]) == 'd' && lower(extension[1]) == 'o' && lower(extension[2]) == 'c';
}

MetaDataCache::Node TamberDisk::cachedNode(const std::string& path) {
  return metaDataCache_->get(unicode::nfd(path));
}

MetaDataCache::Node TamberDisk::parentNode(const std::string& path) {
  return cachedNode(TDCommonUtils::getParentName(path));
}

bool TamberDisk::isCannotWrite(const std::string& path) {
  if (auto node = cachedNode(path)) {
    // Once the item's own properties are cached they decide alone; neither the parent nor the
    // server is asked.
    if (auto resource = node->webDavResource()) return resource->folderType && *resource->folderType == "share";
  }
  if (path != "/") {
    if (auto parent = parentNode(path)) {
      if (auto resource = parent->webDavResource()) {
        if (TDCommonUtils::isSpecialFolder(resource->folderType)) return true;
        // A folder known from its parent's listing has no write check of
        // its own yet: the server is asked below.
        if (resource->writeCheckKnown) return resource->permissionReadOnly;
      }
    }
  }
  std::optional<DavError> error;
  auto writable = DAVConnection_->checkWritable(serverPath(path), &error);
  // An item the server does not have yet is judged by its folder. The domain is compared because a
  // POSIX error may carry the same number with another meaning.
  if (error && error->code == kErrorNotFound && error->domain != kPOSIXErrorDomain && path != "/") {
    // Cleared so that the first failure cannot be taken for the result of the second request.
    error.reset();
    writable = DAVConnection_->checkWritable(serverPath(TDCommonUtils::getParentName(path)), &error);
  }
  // In doubt the item counts as not writable: any error left refuses. Without an error only the
  // exact answer "false" does, and no answer counts as writable.
  if (error) return true;
  return writable && *writable == "false";
}

TamberDisk::Failure TamberDisk::fail(ErrorColumn column, const DavError& error) {
  TDCommonUtils::outputLog(error);
  auto translation = translate(column, error);
  if (translation.unmount) unmountOnAuthError();
  // An error for which the table gives no code reaches the program as EIO.
  return usfs::posixFailure(translation.posixCode.value_or(EIO));
}

}  // namespace quarn::disk
