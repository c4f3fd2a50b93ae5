/*
 * Turns file-system requests into delegate calls, and the answers into values or errno numbers.
 * Apart from release(), a request first takes a Call, which counts it as running or refuses it
 * once the volume is closed; guarded() then runs the delegate. Open files are kept in openFiles_
 * under a numeric id, by which later requests find the delegate's handle. mutex_ guards that map,
 * the count and the closed flag, and is let go before the delegate is called, so callbacks can
 * overlap. close() ends it all: it stops admission, waits for running requests and releases what
 * is left open.
 */
#include "platform/usfs/volume_operations.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "platform/log/named_logger.h"
#include "platform/usfs/item_stat.h"
#include "platform/usfs/rename_flags.h"

namespace quarn::usfs {

namespace {

// The errno the kernel gets for a failure.
int errnoOf(const CallbackFailure& failure, int withoutError = EIO) {
  // withoutError stands in only for a failure that carries no code at all; a code that is present
  // but unusable becomes EIO whatever the caller chose.
  const auto& code = failure.posixCode();
  if (!code) return withoutError;
  // Keeps 1 to 511. A 0 would read as success and a negative number is no errno, so both become
  // EIO, as does 600, while 17 passes unchanged.
  return *code > 0 && *code < 512 ? *code : EIO;
}

// Runs one delegate call; an exception becomes EIO and a log line.
template <class F>
auto guarded(const char* callback, const std::string& path, F&& call) -> decltype(call()) {
  // An error that the call returns passes through untouched; only exceptions are translated. The
  // result type must be able to hold an errno, which is why callbacks without a result are wrapped
  // in lambdas returning OperationResult<void>.
  try {
    return call();
  } catch (const std::exception& error) {
    log::loggerFor<"usfs", "volume">().error("The delegate's %s for %s threw: %s", callback, path, error.what());
  } catch (...) {
    log::loggerFor<"usfs", "volume">().error("The delegate's %s for %s threw a non-standard exception", callback, path);
  }
  // Reached only after one of the handlers above has logged.
  return tl::unexpected(EIO);
}

// An entry is a single path component: "a/b" would point into another directory, and a NUL would
// cut the name short wherever it is handled as a C string.
bool isEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// One request in progress; refused once the volume is closed.
class VolumeOperations::Call {
public:
  explicit Call(VolumeOperations& volume) : volume_(volume), admitted_(volume.enter()) {}
  ~Call() {
    // A refused call was never counted, so it must not be subtracted; otherwise running_ would no
    // longer match the requests in progress and close() could miss zero.
    if (admitted_) volume_.leave();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  bool admitted() const { return admitted_; }

private:
  VolumeOperations& volume_;
  bool admitted_;
};

// A macro because `call` has to live in the caller's own scope: the request counts as running
// until that scope ends. It returns an error from the enclosing function, so it fits only
// functions that return an OperationResult.
#define USFS_ADMIT()                          \
  Call call(*this);                           \
  if (!call.admitted()) return tl::unexpected(ENOTCONN)

VolumeOperations::VolumeOperations(std::shared_ptr<KSUserFileSystemDelegate> delegate, uid_t owner, gid_t group)
    : delegate_(std::move(delegate)), owner_(owner), group_(group) {}

// Takes no Call, as it belongs to the life of the volume and not to a request. An exception from
// the delegate is logged and dropped, so it does not stop the mount.
void VolumeOperations::willMount() {
  guarded("willMount", "/", [&]() -> OperationResult<void> {
    delegate_->willMount();
    return {};
  });
}

void VolumeOperations::willUnmount() {
  guarded("willUnmount", "/", [&]() -> OperationResult<void> {
    delegate_->willUnmount();
    return {};
  });
}

bool VolumeOperations::enter() {
  std::lock_guard lock(mutex_);
  // The check and the increment share one lock; otherwise close() could see zero running requests
  // just before this one starts.
  if (closed_) return false;
  ++running_;
  return true;
}

void VolumeOperations::leave() {
  std::lock_guard lock(mutex_);
  // close() waits for exactly zero, so only the last request to leave has to wake it.
  if (--running_ == 0) idle_.notify_all();
}

std::shared_ptr<VolumeOperations::OpenFile> VolumeOperations::openFileFor(FileId file) const {
  std::lock_guard lock(mutex_);
  const auto found = openFiles_.find(file);
  // Hands out a shared reference, so a read still has its OpenFile when a release on another
  // thread erases the entry.
  return found == openFiles_.end() ? nullptr : found->second;
}

// Gives null both for a request without an id and for an id that is no longer open; the delegate
// then has only the path to go by.
FileHandle VolumeOperations::handleFor(std::optional<FileId> file) const {
  if (!file) return nullptr;
  const auto open = openFileFor(*file);
  return open ? open->userData : nullptr;
}

FileId VolumeOperations::remember(FileHandle userData, const std::string& path) {
  std::lock_guard lock(mutex_);
  // Ids count up and released ones are not put back into use, so a late request with an old id
  // finds nothing instead of someone else's file.
  const FileId file = nextFile_++;
  // The path is kept for requests that arrive with an id but an empty path, and for close().
  openFiles_.emplace(file, std::make_shared<OpenFile>(OpenFile{std::move(userData), path}));
  return file;
}

std::size_t VolumeOperations::openFileCount() const {
  std::lock_guard lock(mutex_);
  return openFiles_.size();
}

OperationResult<struct stat> VolumeOperations::attributes(const std::string& path, std::optional<FileId> file) {
  USFS_ADMIT();
  return guarded("attributesOfItemAtPath", path, [&]() -> OperationResult<struct stat> {
    const auto answer = delegate_->attributesOfItemAtPath(path, handleFor(file));
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    // owner_ and group_ go along with the delegate's dictionary into the conversion.
    return statFromAttributes(*answer, owner_, group_);
  });
}

// Does not use the admission macro, since the result is an optional and not an error. A closed
// volume, a failure and an exception all come out as nullopt, meaning that nothing is known.
std::optional<struct stat> VolumeOperations::knownAttributes(const std::string& path) {
  Call call(*this);
  if (!call.admitted()) return std::nullopt;
  const auto known = guarded("knownAttributesOfItemAtPath", path, [&]() -> OperationResult<struct stat> {
    const auto answer = delegate_->knownAttributesOfItemAtPath(path);
    // The number does not leave this method; it only marks the answer as absent.
    if (!answer) return tl::unexpected(ENOENT);
    return statFromAttributes(*answer, owner_, group_);
  });
  return known ? std::optional<struct stat>(*known) : std::nullopt;
}

OperationResult<std::vector<std::string>> VolumeOperations::directoryContents(const std::string& path) {
  USFS_ADMIT();
  return guarded("contentsOfDirectoryAtPath", path, [&]() -> OperationResult<std::vector<std::string>> {
    auto answer = delegate_->contentsOfDirectoryAtPath(path);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    std::vector<std::string> names;
    names.reserve(answer->size());
    for (auto& name : *answer) {
      // One bad name costs only itself, not the whole listing. "." and ".." are dropped here too
      // if the delegate lists them.
      if (isEntryName(name)) {
        names.push_back(std::move(name));
      } else {
        log::loggerFor<"usfs", "volume">().error("The listing of %s holds a name that cannot be an entry; it is left out", path);
      }
    }
    return names;
  });
}

OperationResult<struct statvfs> VolumeOperations::fileSystemAttributes(const std::string& path) {
  USFS_ADMIT();
  return guarded("attributesOfFileSystemForPath", path, [&]() -> OperationResult<struct statvfs> {
    const auto answer = delegate_->attributesOfFileSystemForPath(path);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    return statvfsFromAttributes(*answer);
  });
}

OperationResult<void> VolumeOperations::makeDirectory(const std::string& path, mode_t mode) {
  USFS_ADMIT();
  return guarded("createDirectoryAtPath", path, [&]() -> OperationResult<void> {
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
    // becomes 0644.
    const AttributeDictionary attributes{{std::string(kFilePosixPermissions), std::int64_t(mode & 07777)}};
    const auto answer = delegate_->createDirectoryAtPath(path, attributes);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    return {};
  });
}

OperationResult<FileId> VolumeOperations::createFile(const std::string& path, mode_t mode, int flags) {
  {
    // Admission ends with this block, and openFile() below takes its own. If the volume closes
    // between the two, the fallback returns ENOTCONN.
    USFS_ADMIT();
    const auto created = guarded("createFileAtPath", path, [&]() -> OperationResult<FileId> {
      const AttributeDictionary attributes{{std::string(kFilePosixPermissions), std::int64_t(mode & 07777)}};
      auto answer = delegate_->createFileAtPath(path, attributes, flags);
      if (!answer) return tl::unexpected(errnoOf(answer.error()));
      return remember(std::move(*answer), path);
    });
    // The kernel asks for a creation when it believes the name is missing,
    // which a name it remembers as missing may no longer be: without
    // O_EXCL, open(O_CREAT) of an existing file opens it.
    if (created || created.error() != EEXIST || (flags & O_EXCL) != 0) return created;
  }
  // Only O_CREAT is taken off. An O_TRUNC stays in the flags, so the existing file is still
  // emptied by openFile().
  return openFile(path, flags & ~O_CREAT);
}

OperationResult<FileId> VolumeOperations::openFile(const std::string& path, int flags) {
  USFS_ADMIT();
  return guarded("openFileAtPath", path, [&]() -> OperationResult<FileId> {
    auto answer = delegate_->openFileAtPath(path, flags);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    // Remembered before the truncation, because applyAttributes() finds the handle through this
    // id.
    const FileId file = remember(std::move(*answer), path);
    // O_TRUNC on a read-only open is ignored, so the file keeps its contents.
    if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
      // The truncation belongs to this open: it travels with its handle, and
      // when it fails the open fails and its file is given back.
      const auto truncated = applyAttributes({{std::string(kFileSize), std::int64_t(0)}}, path, file);
      if (!truncated) {
        // Runs inside this request's admission, which is fine as release() takes no Call. It drops
        // the id and gives the handle back, so the caller gets the error and nothing stays open.
        release(path, file);
        return tl::unexpected(truncated.error());
      }
    }
    return file;
  });
}

OperationResult<std::size_t> VolumeOperations::read(const std::string& path, FileId file, std::span<char> buffer,
                                                    off_t offset) {
  USFS_ADMIT();
  const auto open = openFileFor(file);
  if (!open) return tl::unexpected(EBADF);
  // An empty path means that the caller knows the file only by its id; the path it was opened
  // under is used instead.
  const std::string& itemPath = path.empty() ? open->path : path;
  return guarded("readFileAtPath", itemPath, [&]() -> OperationResult<std::size_t> {
    const auto answer = delegate_->readFileAtPath(itemPath, open->userData, buffer, offset);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    // The count tells the caller how much of the buffer to use, so it must lie between 0 and the
    // buffer's size. With a buffer of 4096, answers of 0 or 100 pass as short reads, while -1 or
    // 5000 become EIO.
    if (*answer < 0 || static_cast<std::size_t>(*answer) > buffer.size()) {
      log::loggerFor<"usfs", "volume">().error("The delegate read %d bytes of %s into a buffer of %llu", *answer, itemPath, buffer.size());
      return tl::unexpected(EIO);
    }
    return static_cast<std::size_t>(*answer);
  });
}

OperationResult<std::size_t> VolumeOperations::write(const std::string& path, FileId file,
                                                     std::span<const char> buffer, off_t offset) {
  USFS_ADMIT();
  const auto open = openFileFor(file);
  if (!open) return tl::unexpected(EBADF);
  const std::string& itemPath = path.empty() ? open->path : path;
  return guarded("writeFileAtPath", itemPath, [&]() -> OperationResult<std::size_t> {
    const auto answer = delegate_->writeFileAtPath(itemPath, open->userData, buffer, offset);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    // Same bounds as for a read: a short write is reported as it is, but a delegate cannot claim
    // more bytes than it was given.
    if (*answer < 0 || static_cast<std::size_t>(*answer) > buffer.size()) {
      log::loggerFor<"usfs", "volume">().error("The delegate wrote %d bytes of %s from a buffer of %llu", *answer, itemPath, buffer.size());
      return tl::unexpected(EIO);
    }
    return static_cast<std::size_t>(*answer);
  });
}

// The common path for size, times, mode and owner. It takes no Call of its own, so callers must
// already hold one.
OperationResult<void> VolumeOperations::applyAttributes(const AttributeDictionary& attributes,
                                                        const std::string& path, std::optional<FileId> file) {
  return guarded("setAttributes", path, [&]() -> OperationResult<void> {
    const auto answer = delegate_->setAttributes(attributes, path, handleFor(file));
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    return {};
  });
}

OperationResult<void> VolumeOperations::truncate(const std::string& path, off_t size, std::optional<FileId> file) {
  USFS_ADMIT();
  // Refused here, so the delegate does not see a negative size.
  if (size < 0) return tl::unexpected(EINVAL);
  return applyAttributes({{std::string(kFileSize), std::int64_t(size)}}, path, file);
}

OperationResult<void> VolumeOperations::setTimes(const std::string& path, std::optional<timespec> access,
                                                 std::optional<timespec> modification, std::optional<FileId> file) {
  USFS_ADMIT();
  AttributeDictionary attributes;
  // A missing time means that it stays as it is, so it is left out of the dictionary instead of
  // being sent as some value. With both missing, the request succeeds without a delegate call.
  if (modification) attributes.emplace(kFileModificationDate, dateFromTimespec(*modification));
  if (access) attributes.emplace(kFileAccessDateKey, dateFromTimespec(*access));
  if (attributes.empty()) return {};
  return applyAttributes(attributes, path, file);
}

OperationResult<void> VolumeOperations::setMode(const std::string& path, mode_t mode, std::optional<FileId> file) {
  USFS_ADMIT();
  return applyAttributes({{std::string(kFilePosixPermissions), std::int64_t(mode & 07777)}}, path, file);
}

OperationResult<void> VolumeOperations::setOwner(const std::string& path, uid_t owner, gid_t group,
                                                 std::optional<FileId> file) {
  USFS_ADMIT();
  AttributeDictionary attributes;
  // As in chown, -1 means leave unchanged: owner 1000 with group -1 sends only the owner's id, and
  // -1 for both succeeds without asking the delegate.
  if (owner != static_cast<uid_t>(-1)) attributes.emplace(kFileOwnerAccountID, std::int64_t(owner));
  if (group != static_cast<gid_t>(-1)) attributes.emplace(kFileGroupOwnerAccountID, std::int64_t(group));
  if (attributes.empty()) return {};
  return applyAttributes(attributes, path, file);
}

OperationResult<void> VolumeOperations::synchronize(const std::string& path, FileId file) {
  Call call(*this);
  // A closing volume releases its open files itself, which makes them
  // durable: a close that races the unmount is not failed for it.
  if (!call.admitted()) return {};
  const auto open = openFileFor(file);
  // On an open volume an unknown id is still an error; only a closed one is answered with success.
  if (!open) return tl::unexpected(EBADF);
  const std::string& itemPath = path.empty() ? open->path : path;
  return guarded("synchronizeFileAtPath", itemPath, [&]() -> OperationResult<void> {
    const auto answer = delegate_->synchronizeFileAtPath(itemPath, open->userData);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    return {};
  });
}

// Takes no Call: openFile() uses it within its own, and once close() has emptied the map it finds
// nothing and returns.
void VolumeOperations::release(const std::string& path, FileId file) {
  std::shared_ptr<OpenFile> open;
  {
    std::lock_guard lock(mutex_);
    const auto found = openFiles_.find(file);
    if (found == openFiles_.end()) return;
    open = std::move(found->second);
    // Looked up and erased under one lock, so when two releases of an id race, or a release races
    // close(), only one gets the file and the delegate hears of it once.
    openFiles_.erase(found);
  }
  const std::string& itemPath = path.empty() ? open->path : path;
  guarded("releaseFileAtPath", itemPath, [&]() -> OperationResult<void> {
    delegate_->releaseFileAtPath(itemPath, open->userData);
    return {};
  });
}

OperationResult<void> VolumeOperations::rename(const std::string& from, const std::string& to, unsigned int flags) {
  USFS_ADMIT();
  // Flags without a matching move option are refused before the delegate is asked, so it does not
  // carry out a plain move in place of what was requested.
  const auto options = moveOptionsForRenameFlags(flags);
  if (!options) return tl::unexpected(EINVAL);
  return guarded("moveItemAtPath", from, [&]() -> OperationResult<void> {
    const auto answer = delegate_->moveItemAtPath(from, to, *options);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    return {};
  });
}

OperationResult<void> VolumeOperations::exchangeData(const std::string& path, const std::string& otherPath) {
  USFS_ADMIT();
  return guarded("exchangeDataOfItemAtPath", path, [&]() -> OperationResult<void> {
    const auto answer = delegate_->exchangeDataOfItemAtPath(path, otherPath);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    return {};
  });
}

OperationResult<void> VolumeOperations::removeFile(const std::string& path) {
  USFS_ADMIT();
  return guarded("removeItemAtPath", path, [&]() -> OperationResult<void> {
    const auto answer = delegate_->removeItemAtPath(path);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    return {};
  });
}

OperationResult<void> VolumeOperations::removeDirectory(const std::string& path) {
  USFS_ADMIT();
  return guarded("removeDirectoryAtPath", path, [&]() -> OperationResult<void> {
    const auto answer = delegate_->removeDirectoryAtPath(path);
    if (!answer) return tl::unexpected(errnoOf(answer.error()));
    return {};
  });
}

OperationResult<std::string> VolumeOperations::extendedAttribute(const std::string& path, const std::string& name) {
  USFS_ADMIT();
  return guarded("valueOfExtendedAttribute", path, [&]() -> OperationResult<std::string> {
    auto answer = delegate_->valueOfExtendedAttribute(name, path, 0);
    // A failure without a code means here that the attribute does not exist, so it becomes ENODATA
    // and not the usual EIO. A code set by the delegate still wins.
    if (!answer) return tl::unexpected(errnoOf(answer.error(), ENODATA));
    return std::move(*answer);
  });
}

// Must not be called from within a request: it would wait for that request to end. A second call
// finds the map empty and releases nothing.
void VolumeOperations::close() {
  std::map<FileId, std::shared_ptr<OpenFile>> leftOpen;
  {
    std::unique_lock lock(mutex_);
    // Set before the wait, so that no new request can start and the count can only fall. The wait
    // gives up the mutex, which leave() needs.
    closed_ = true;
    idle_.wait(lock, [&] { return running_ == 0; });
    // Taken only once nothing is running, so no admitted read or write is still using these
    // handles. The swap also lets the releases below run without the lock.
    leftOpen.swap(openFiles_);
  }
  for (auto& [file, open] : leftOpen) {
    // Guarded one by one, so that an exception for one file does not keep the others from being
    // released.
    guarded("releaseFileAtPath", open->path, [&]() -> OperationResult<void> {
      delegate_->releaseFileAtPath(open->path, open->userData);
      return {};
    });
  }
}

}  // namespace quarn::usfs
