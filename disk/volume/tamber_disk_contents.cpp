// The volume's file contents: opens, creations, reads, writes, truncations,
// dates, and the upload of a written file when it is released.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "disk/volume/rescue_folder.h"
#include "disk/volume/tamber_disk.h"
#include "disk/webdav/common_utils.h"
#include "platform/prompts/prompts.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk {

namespace {

// Serves the volume's file calls from a local copy while a file is being changed, and from the
// read cache otherwise. An open or create puts a shared node into the handle. The first write or
// truncation fills a local copy from the server's file and marks the node active and unsent, and
// the release or an earlier sync uploads it. Writes, syncs and releases take the path's Turn
// first, then the node's syncObj. The handle's guard is held just long enough to copy or set
// fields, and no other lock is taken under it.
constexpr std::int64_t kFillPiece = 65536;

UserData* handleOf(const usfs::FileHandle& userData) { return static_cast<UserData*>(userData.get()); }

// The MD5 wins when the server gave one. Otherwise size and modification date together stand for
// the content, so a change in either gives the cache a different identifier. A missing date counts
// as Date{}.
FileIdentifier identifierOf(const WebDavResource& resource) {
  if (resource.md5) {
    auto identifier = FileIdentifier::Enpty();
    identifier.setMD5(resource.md5);
    return identifier;
  }
  return FileIdentifier(std::nullopt, resource.fileSize, resource.fileLastModified.value_or(Date{}));
}

bool knownOnServer(Place place) { return place == Place::fromServer || place == Place::uploaded; }

// An entry of another type is treated like a missing one, so a caller's value_or default covers
// both cases.
template <class T>
std::optional<T> attribute(const usfs::AttributeDictionary& attributes, std::string_view key) {
  auto found = attributes.find(key);
  if (found == attributes.end()) return std::nullopt;
  if (auto value = std::get_if<T>(&found->second)) return *value;
  return std::nullopt;
}

// The size may arrive as a number or as text: the text "4096" gives 4096. Text that is too large
// for the integer throws as well and ends as no size change.
std::optional<std::int64_t> sizeAttribute(const usfs::AttributeDictionary& attributes) {
  auto found = attributes.find(usfs::kFileSize);
  if (found == attributes.end()) return std::nullopt;
  if (auto value = std::get_if<std::int64_t>(&found->second)) return *value;
  if (auto text = std::get_if<std::string>(&found->second)) {
    try {
      return std::stoll(*text);
    } catch (const std::exception&) {  // not a number: no size change
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Date modificationOf(const struct stat& info) {
  return Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

// Rounding down rather than toward zero keeps the nanosecond part non-negative, as timespec
// requires. A quarter second before the epoch becomes -1 second and 750000000 nanoseconds, not 0
// and a negative rest.
timespec timespecOf(Date date) {
  auto since = date.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

// Pass -1 as the descriptor to set the date by path. The access time is left alone through
// UTIME_OMIT, and a failure is not reported to the caller.
void setModificationDate(int descriptor, const std::string& local, Date date) {
  timespec times[2] = {{0, UTIME_OMIT}, timespecOf(date)};
  if (descriptor >= 0) {
    ::futimens(descriptor, times);
  } else {
    ::utimensat(AT_FDCWD, local.c_str(), times, 0);
  }
}

}  // namespace

// ----- open and create

usfs::CallbackResult<usfs::FileHandle> TamberDisk::openFileAtPath(const std::string& path, std::int32_t mode) {
  {
    // The guard covers this one assignment, so it is not held during the server requests further
    // down.
    std::lock_guard lock(stateGuard_);
    lastAccessFilepath_ = path;
  }
  if (nameTooLong(path)) return usfs::posixFailure(ENAMETOOLONG);
  // Decomposed form makes both spellings of an accented name, one code point or letter plus
  // combining mark, meet in the same Turn and the same cache entry.
  auto key = unicode::nfd(path);
  Turn turn(*accessCol_, key);
  auto node = metaDataCache_->get(key);
  const auto now = environment_.clock->now();
  // A node that lives on in the cache (every open stores it again, and an
  // open handle keeps it) is asked for again once the cache's validity has
  // passed since the server last told its properties, unless this client
  // holds newer bytes than the server.
  const bool stale = node && knownOnServer(node->place()) && !node->streamActive() && !node->unsent() &&
                     !node->uploadThread() &&
                     (!node->checkedAt() || node->checkedAt()->durationUntil(now) >= MetaDataCache::kValidTime);
  // A stale node is refilled in place rather than replaced, because open handles point to the same
  // object and must see the new properties.
  if (!node || stale) {
    if (!node) node = std::make_shared<WebDavResourceCache>();
    auto fetched = DAVConnection_->createWebDAVItem(serverPath(path));
    if (fetched.error) {
      // Whatever the error was, the unknown place makes the open fail below with ENOENT, unless
      // the server said forbidden, which gives EACCES. The domain is checked first because codes
      // in the POSIX domain are errno values and cannot be compared with the server's codes.
      node->setPlace(Place::unknown);
      if (fetched.error->domain != kPOSIXErrorDomain && fetched.error->code == kErrorForbidden) {
        node->setServerForbidden(true);
      }
    } else {
      // A reply without lock information does not erase the lock the node already knew. The lock
      // call below is given it for an open for writing.
      auto lock = node->webDavResource() ? node->webDavResource()->lockDiscovery : std::nullopt;
      if (!fetched.lockDiscovery) fetched.lockDiscovery = lock;
      node->setWebDavResource(std::move(fetched));
      node->setPlace(Place::fromServer);
      node->setCheckedAt(now);
    }
    metaDataCache_->insertMetaData(key, node);
  }
  if (node->serverForbidden()) return usfs::posixFailure(EACCES);
  // A file created here and still open is not on the server yet, but its active local copy can
  // serve a second open. In the other cases the entry is dropped, so the next open asks the server
  // afresh.
  if (!knownOnServer(node->place()) && !node->streamActive()) {
    metaDataCache_->removeMetaData(key);
    return usfs::posixFailure(ENOENT);
  }
  auto handle = std::make_shared<UserData>();
  auto resource = node->webDavResource().value_or(WebDavResource{});
  // The access mode is a value, not a set of bits: O_RDONLY is 0 and could not be found by a bit
  // test. The mask strips flags such as O_APPEND before the comparison.
  int access = mode & O_ACCMODE;
  handle->opentype = access == O_RDONLY ? kOpenRead : access == O_WRONLY ? kOpenWrite : access == O_RDWR ? kOpenReadWrite
                                                                                                       : kOpenNone;
  if (handle->opentype & kOpenWrite) handle->orginalModifiedDate = resource.fileLastModified;
  // A negative size is counted as 0, since the cast to unsigned would turn it into a huge number.
  handle->orgFileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(resource.fileSize, 0));
  if (handle->opentype & kOpenWrite) {
    if (isCannotWrite(path)) return usfs::posixFailure(EROFS);
    std::optional<DavError> error;
    auto lock = lockCtr_->lock(serverPath(path), resource.lockDiscovery, &error);
    // No lock is not by itself a failure: without an error the open goes on unlocked. The recorded
    // lock is cleared in both cases so that a dead token is not offered again. With an error the
    // open is refused, using the errno itself if the error is a POSIX one and EACCES if not.
    if (!lock) {
      if (auto current = node->webDavResource()) {
        current->lockDiscovery.reset();
        node->setWebDavResource(std::move(current));
      }
      if (error) {
        TDCommonUtils::outputLog(error);
        if (error->domain == kPOSIXErrorDomain) return usfs::posixFailure(static_cast<int>(error->code));
        return usfs::posixFailure(EACCES);
      }
    } else if (lockCtr_->isLock(path)) {
      // The properties are copied out, changed and set again. The lock stored here is what the
      // next open for writing offers.
      if (auto current = node->webDavResource()) {
        current->lockDiscovery = lock;
        node->setWebDavResource(std::move(current));
      }
      handle->lockcounting = true;
    }
  }
  metaDataCache_->insertMetaData(key, node);
  handle->webDavResouceCache = node;
  return usfs::FileHandle(handle);
}

// Makes an empty local file and an active node for it. The server's item is locked before the
// local file is opened, so a refused lock leaves no new local file. The upload itself waits for a
// sync or the release.
usfs::CallbackResult<usfs::FileHandle> TamberDisk::createFileAtPath(const std::string& path,
                                                                    const usfs::AttributeDictionary& attributes,
                                                                    std::int32_t) {
  if (nameTooLong(path)) return usfs::posixFailure(ENAMETOOLONG);
  if (isCannotWrite(path)) return usfs::posixFailure(EROFS);
  {
    std::lock_guard lock(stateGuard_);
    lastAccessFilepath_ = path;
  }
  auto key = unicode::nfd(path);
  Turn turn(*accessCol_, key);
  auto local = localPath(path);
  if (!local) return usfs::posixFailure(EINVAL);
  std::error_code failed;
  std::filesystem::create_directories(std::filesystem::path(*local).parent_path(), failed);
  auto node = metaDataCache_->get(key);
  if (!node) node = std::make_shared<WebDavResourceCache>();
  // A name the cache knows to be on the server, or one whose upload thread is still set, must not
  // be truncated by a creation.
  if (knownOnServer(node->place())) return usfs::posixFailure(EEXIST);
  if (node->uploadThread()) return usfs::posixFailure(EEXIST);
  node->setServerForbidden(false);
  node->setPlace(Place::createdLocally);
  auto current = node->webDavResource();
  std::optional<DavError> error;
  auto lock = lockCtr_->lock(serverPath(path), current ? current->lockDiscovery : std::nullopt, &error);
  // As with an open for writing, a missing lock stops the creation only when an error came with
  // it.
  if (!lock && error) {
    TDCommonUtils::outputLog(error);
    return usfs::posixFailure(error->domain == kPOSIXErrorDomain ? static_cast<int>(error->code) : EACCES);
  }
  // The owner's read and write bits are added to what the program asked for: 0444 becomes 0644,
  // and 0400 becomes 0600. Without them a later open of the copy for reading and writing could be
  // refused.
  auto permissions = attribute<std::int64_t>(attributes, usfs::kFilePosixPermissions).value_or(0644);
  // The store's copy stays readable and writable for the volume itself.
  int descriptor = ::open(local->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>((permissions & 07777) | 0600));
  if (descriptor < 0) {
    // errno is saved first because the unlock may change it.
    int code = errno;
    std::optional<DavError> ignored;
    lockCtr_->unlock(path, &ignored);
    return usfs::posixFailure(code);
  }
  // The node holds one descriptor. One left from an earlier use is closed here, as setFileNode
  // below replaces it.
  if (int previous = node->fileNode(); previous >= 0) ::close(previous);
  auto resource = WebDavResource::createNewFileIsDirectory(false);
  resource.lockDiscovery = lock;
  resource.extendAttrs = attributes;
  node->setWebDavResource(resource);
  node->setFileNode(descriptor);
  node->setPlace(Place::createdLocally);
  node->setServerForbidden(false);
  node->setStreamActive(true);
  // Set before a byte is written, so that a file created and closed empty is uploaded too.
  node->setUnsent(true);
  node->setBroken(false);
  node->setRemoved(false);
  auto handle = std::make_shared<UserData>();
  handle->webDavResouceCache = node;
  handle->opentype = kOpenCreated;
  handle->lockcounting = true;
  metaDataCache_->insertMetaData(key, node);
  // The parent's cached entry learns of the new child and takes over its date at once, as the
  // server does not have the file's content yet. A parent that is not cached is left alone.
  auto parentPath = TDCommonUtils::getParentName(path);
  if (auto parent = cachedNode(parentPath)) {
    if (auto parentResource = parent->webDavResource()) {
      parentResource->fileLastModified = resource.fileLastModified;
      parent->setWebDavResource(std::move(parentResource));
    }
    parent->insertChilds(TDCommonUtils::lastPathComponent(path));
    metaDataCache_->insertMetaData(unicode::nfd(parentPath), parent);
  }
  return usfs::FileHandle(handle);
}

// ----- read

usfs::CallbackResult<std::int32_t> TamberDisk::readFileAtPath(const std::string& path,
                                                              const usfs::FileHandle& userData, std::span<char> buffer,
                                                              std::int64_t offset) {
  auto* handle = handleOf(userData);
  if (!handle) return usfs::posixFailure(EIO);
  Node node;
  std::int32_t opentype;
  {
    std::lock_guard lock(handle->guard);
    node = handle->webDavResouceCache;
    opentype = handle->opentype;
  }
  // The handle's node is the one its writes went to.
  if (!node) node = cachedNode(path);
  if (!node) return usfs::posixFailure(EIO);
  if (opentype != kOpenRead && opentype != kOpenReadWrite && opentype != kOpenCreated) {
    return usfs::posixFailure(EACCES);
  }
  {
    // While syncObj is held, a write, truncation or release cannot close or exchange the
    // descriptor under the pread. The block ends before the cache read, which therefore does not
    // hold up writers. At the end of the file pread gives 0, which is returned as a normal result.
    std::lock_guard content(node->syncObj());
    if (node->streamActive() && node->fileNode() >= 0) {
      auto got = ::pread(node->fileNode(), buffer.data(), buffer.size(), offset);
      if (got < 0) return usfs::posixFailure(errno);
      return static_cast<std::int32_t>(got);
    }
  }
  auto resource = node->webDavResource();
  if (!resource) return usfs::posixFailure(EIO);
  // Size and identifier tell the cache which version of the file is wanted. Both come from one
  // copy of the node's properties, so they belong together.
  auto got = cacheCtr_->read(serverPath(path), buffer.data(), buffer.size(), offset, buffer.size(),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(resource->fileSize, 0)),
                             identifierOf(*resource));
  if (got < 0) return usfs::posixFailure(EIO);
  return got;
}

// ----- the local copy

usfs::CallbackResult<std::string> TamberDisk::prepareLocalCopy(const std::string& path, bool clearParent) {
  auto local = localPath(path);
  if (!local) return usfs::posixFailure(EINVAL);
  struct stat info {};
  // Whatever already has the name is returned untouched. lstat does not follow a symbolic link, so
  // even a dangling one counts as present.
  if (::lstat(local->c_str(), &info) == 0) return *local;
  auto parent = std::filesystem::path(*local).parent_path();
  struct stat parentInfo {};
  // With clearParent, a plain file standing where the parent folder must be is removed, or the
  // folder could not be made. Writes ask for this and truncations do not.
  if (clearParent && ::lstat(parent.c_str(), &parentInfo) == 0 && !S_ISDIR(parentInfo.st_mode)) {
    ::unlink(parent.c_str());
  }
  std::error_code failed;
  std::filesystem::create_directories(parent, failed);
  // Leaves an empty file for openLocalCopy, which does not create one itself. If this fails,
  // nothing is reported here: the open there fails and gives the reason.
  int descriptor = ::open(local->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor >= 0) ::close(descriptor);
  return *local;
}

// Gives a descriptor that the caller must store or close. For a file on the server, the copy is
// emptied and filled with the first upTo bytes, or with the whole file if it is shorter.
usfs::CallbackResult<int> TamberDisk::openLocalCopy(const std::string& path, const std::string& local,
                                                    const Node& node, std::int64_t upTo) {
  int descriptor = ::open(local.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) return usfs::posixFailure(errno);
  auto resource = node->webDavResource();
  // A file that exists only here has no server content to fetch, so its local bytes are kept and
  // not truncated.
  if (!knownOnServer(node->place()) || !resource) return descriptor;
  // The error code is passed by value, so errno is read before the close can change it.
  auto fail = [&](int code) -> usfs::CallbackResult<int> {
    ::close(descriptor);
    return usfs::posixFailure(code);
  };
  // The copy starts as the server's file, with its length.
  if (::ftruncate(descriptor, 0) != 0) return fail(errno);
  // With 200000 bytes on the server and upTo at 100000, size is 100000 and the loop asks for 65536
  // and then 34464 bytes. If upTo is larger than the file, the file's own length is the limit.
  auto size = std::min<std::int64_t>(resource->fileSize, upTo);
  auto identifier = identifierOf(*resource);
  auto spelled = serverPath(path);
  std::vector<char> piece(static_cast<std::size_t>(kFillPiece));
  for (std::int64_t offset = 0; offset < size;) {
    auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(kFillPiece, size - offset));
    auto got = cacheCtr_->read(spelled, piece.data(), wanted, offset, wanted,
                               static_cast<std::uint64_t>(resource->fileSize), identifier);
    // Zero bytes before the end is an error too. Accepting it would loop forever, and stopping
    // there would pass off a short copy as the whole file.
    if (got <= 0) return fail(EIO);
    // pwrite may take fewer bytes than offered, so the rest of the piece is written from where it
    // stopped.
    for (std::int32_t written = 0; written < got;) {
      auto done = ::pwrite(descriptor, piece.data() + written, static_cast<std::size_t>(got - written),
                           offset + written);
      if (done < 0) return fail(errno);
      written += static_cast<std::int32_t>(done);
    }
    offset += got;
  }
  // Done after the last write, since writing sets the file's modification time to the present.
  if (resource->fileLastModified) setModificationDate(descriptor, local, *resource->fileLastModified);
  return descriptor;
}

// ----- write

usfs::CallbackResult<std::int32_t> TamberDisk::writeFileAtPath(const std::string& path,
                                                               const usfs::FileHandle& userData,
                                                               std::span<const char> buffer, std::int64_t offset) {
  auto* handle = handleOf(userData);
  if (!handle) return usfs::posixFailure(EIO);
  auto key = unicode::nfd(path);
  // The order is Turn, then the handle's guard, released again, then syncObj. The Turn is kept to
  // the end of the call, so the fill, the write and the cache update are not mixed with another
  // write or release of the same path.
  Turn turn(*accessCol_, key);
  std::int32_t opentype;
  Node node;
  {
    std::lock_guard lock(handle->guard);
    opentype = handle->opentype;
    node = handle->webDavResouceCache;
  }
  if (!node) node = metaDataCache_->get(key);
  if (!node) return usfs::posixFailure(EIO);
  // Every write goes through a handle opened for writing, whoever made the
  // local copy active.
  if (!(opentype & kOpenWrite)) return usfs::posixFailure(EACCES);
  std::lock_guard content(node->syncObj());
  // An open copy is written as it is: the store's file may be gone (the item
  // was removed while open) and must not be made again.
  if (!node->streamActive() || node->fileNode() < 0) {
    auto local = prepareLocalCopy(path, true);
    if (!local) return tl::unexpected(local.error());
    // A descriptor that is already open is reused as it is. Otherwise the whole server file is
    // fetched, because the upload sends the complete copy and not just the changed range.
    if (node->fileNode() < 0) {
      auto opened = openLocalCopy(path, *local, node, std::numeric_limits<std::int64_t>::max());
      if (!opened) return tl::unexpected(opened.error());
      node->setFileNode(*opened);
    }
    // From here on reads go to the descriptor. It is set after the fill succeeded, so a failed
    // fetch does not make a partial copy the file's content.
    node->setStreamActive(true);
  }
  int descriptor = node->fileNode();
  if (descriptor < 0) return usfs::posixFailure(EIO);
  std::size_t written = 0;
  // Continues after a partial write: if 4096 bytes are wanted at offset 100 and 1000 are taken,
  // the next call writes 3096 at offset 1100.
  while (written < buffer.size()) {
    auto done = ::pwrite(descriptor, buffer.data() + written, buffer.size() - written,
                         offset + static_cast<std::int64_t>(written));
    if (done < 0) {
      // A copy short of what the program wrote (the store is full) is never
      // uploaded over the server's file.
      int code = errno;
      node->setBroken(true);
      return usfs::posixFailure(code);
    }
    written += static_cast<std::size_t>(done);
  }
  // Set again by each successful write, including one that follows a sync, so the release knows
  // there is something new to upload.
  node->setUnsent(true);
  struct stat info {};
  // The node's size and date follow the local copy, so they describe the new bytes before the
  // server has them. If fstat fails, the old values stay and the write still counts as done.
  if (::fstat(descriptor, &info) == 0) {
    if (auto resource = node->webDavResource()) {
      resource->fileSize = info.st_size;
      resource->fileLastModified = modificationOf(info);
      node->setWebDavResource(std::move(resource));
    }
  }
  metaDataCache_->insertMetaData(key, node);
  return static_cast<std::int32_t>(written);
}

// ----- attributes

usfs::CallbackResult<void> TamberDisk::truncate(const std::string& path, UserData& handle, std::int64_t size) {
  if (size < 0) return usfs::posixFailure(EINVAL);
  std::int32_t opentype;
  Node node;
  {
    std::lock_guard lock(handle.guard);
    opentype = handle.opentype;
    node = handle.webDavResouceCache;
  }
  if (!node) node = cachedNode(path);
  if (!node) return usfs::posixFailure(EIO);
  std::lock_guard content(node->syncObj());
  if (!(opentype & kOpenWrite)) return usfs::posixFailure(EACCES);
  auto local = prepareLocalCopy(path, false);
  if (!local) return tl::unexpected(local.error());
  // A descriptor on a node that is not active does not count as current content. It is closed and
  // the copy filled anew.
  if (node->fileNode() < 0 || !node->streamActive()) {
    if (node->fileNode() >= 0) ::close(node->fileNode());
    node->setFileNode(-1);
    // Only the bytes that survive the truncation are fetched.
    auto opened = openLocalCopy(path, *local, node, size);
    if (!opened) return tl::unexpected(opened.error());
    node->setFileNode(*opened);
  }
  if (::ftruncate(node->fileNode(), size) != 0) {
    int code = errno;
    // After a failed truncation the copy's content is not what the program asked for. The mark
    // makes the release drop it rather than upload it.
    node->setBroken(true);
    return usfs::posixFailure(code);
  }
  if (auto resource = node->webDavResource()) {
    resource->fileSize = size;
    node->setWebDavResource(std::move(resource));
  }
  // The truncated copy is the file's content now: the release uploads it.
  node->setStreamActive(true);
  node->setUnsent(true);
  return {};
}

usfs::CallbackResult<void> TamberDisk::setAttributes(const usfs::AttributeDictionary& attributes,
                                                     const std::string& path, const usfs::FileHandle& userData) {
  auto size = sizeAttribute(attributes);
  // This branch runs before the call takes its own Turn, because the open, the nested call and the
  // release each take the Turn of the same path. The nested call has a handle and so does not come
  // back here.
  if (size && !userData) {
    // A truncation by path is an open for writing, the truncation and the
    // release, which uploads the result.
    auto opened = openFileAtPath(path, O_WRONLY);
    if (!opened) return tl::unexpected(opened.error());
    auto result = setAttributes(attributes, path, *opened);
    // The release runs whether or not the change succeeded, otherwise the lock and the descriptor
    // from the open would remain.
    releaseFileAtPath(path, *opened);
    return result;
  }
  auto key = unicode::nfd(path);
  Turn turn(*accessCol_, key);
  if (size) {
    // A failed truncation ends the call before dates or permissions are touched.
    if (auto truncated = truncate(path, *handleOf(userData), *size); !truncated) return truncated;
  }
  auto created = attribute<Date>(attributes, usfs::kFileCreationDate);
  auto modified = attribute<Date>(attributes, usfs::kFileModificationDate);
  auto changed = attribute<Date>(attributes, usfs::kFileChangeDateKey);
  HeaderFields headers;
  if (created) headers.emplace_back("X-OV-CreationDate", TDCommonUtils::lastmodifiedDateStringFromDate(*created));
  if (modified) headers.emplace_back("X-OV-LastModified", TDCommonUtils::lastmodifiedDateStringFromDate(*modified));
  // The truncation above changes the local file's time, so the requested date is applied after it.
  if (auto local = localPath(path); local && modified && std::filesystem::exists(*local)) {
    setModificationDate(-1, *local, *modified);
  }
  if (auto local = localPath(path); local && std::filesystem::exists(*local)) {
    if (auto permissions = attribute<std::int64_t>(attributes, usfs::kFilePosixPermissions)) {
      ::chmod(local->c_str(), static_cast<mode_t>((*permissions & 07777) | 0600));
    }
  }
  if (auto node = metaDataCache_->get(key)) {
    if (auto resource = node->webDavResource()) {
      if (created) resource->fileCreationDate = created;
      if (modified) resource->fileLastModified = modified;
      if (changed) resource->fileChangeDate = changed;
      auto merged = resource->extendAttrs.value_or(usfs::AttributeDictionary{});
      // New values replace old ones of the same name, and names not mentioned stay. The size is
      // left out because it has its own field, which truncate has already set.
      for (const auto& [name, value] : attributes) {
        if (name != usfs::kFileSize) merged.insert_or_assign(name, value);
      }
      resource->extendAttrs = std::move(merged);
      node->setWebDavResource(std::move(resource));
      // The dates reach the server with the upload.
      if (node->streamActive() || lockCtr_->isLock(path)) return {};
    }
  }
  // Permissions, the change date and other attributes are kept locally; without a creation or
  // modification date there is nothing to send.
  if (!created && !modified) return {};
  // The dates travel in the server's private headers: a plain WebDAV
  // server has nothing to keep them in.
  std::optional<DavError> checkError;
  if (!DAVConnection_->isTamber(path, false, &checkError)) return {};
  std::optional<DavError> error;
  if (!DAVConnection_->putHeaders(serverPath(path), headers, &error)) {
    return fail(ErrorColumn::setDates, error.value_or(connectError(kErrorUnknown)));
  }
  return {};
}

// ----- release and upload

usfs::CallbackResult<void> TamberDisk::synchronizeFileAtPath(const std::string& path,
                                                            const usfs::FileHandle& userData) {
  auto* handle = handleOf(userData);
  if (!handle) return {};
  auto key = unicode::nfd(path);
  Turn turn(*accessCol_, key);
  Node node;
  std::int32_t opentype;
  {
    std::lock_guard lock(handle->guard);
    node = handle->webDavResouceCache;
    opentype = handle->opentype;
  }
  // A handle that is not open for writing has no bytes to send, so the sync succeeds at once.
  if (!node || !(opentype & kOpenWrite)) return {};
  std::lock_guard content(node->syncObj());
  // Success without a request: the file is removed, or the server already has the latest bytes.
  // This also keeps repeated syncs from uploading the same content again.
  if (node->removed() || !node->unsent()) return {};
  // A copy that missed some bytes is not sent, so the server keeps its previous file.
  if (node->broken()) return usfs::posixFailure(EIO);
  // The program learns here whether its bytes reached the server; what is
  // still unsent at the release is uploaded (or rescued) then.
  std::optional<DavError> error;
  if (!sendUpload(path, node, &error)) {
    auto failure = error.value_or(connectError(kErrorUnknown));
    TDCommonUtils::outputLog(failure);
    return usfs::posixFailure(translate(ErrorColumn::upload, failure).posixCode.value_or(EIO));
  }
  return {};
}

// Ends a handle. A reader gives back what it holds. A writer closes the descriptor, and then
// exactly one case applies: removed, broken, unsent, or already uploaded. The checks stand in this
// order because a removed or broken file may still be marked unsent and must not be uploaded.
void TamberDisk::releaseFileAtPath(const std::string& path, const usfs::FileHandle& userData) {
  auto key = unicode::nfd(path);
  Turn turn(*accessCol_, key);
  auto* handle = handleOf(userData);
  if (!handle) return;
  Node node;
  std::int32_t opentype;
  bool lockcounting;
  {
    std::lock_guard lock(handle->guard);
    node = handle->webDavResouceCache;
    opentype = handle->opentype;
    lockcounting = handle->lockcounting;
  }
  if (!node) node = metaDataCache_->get(key);
  if (!node) return;
  std::lock_guard content(node->syncObj());
  // While the lock controller still reports a lock on the path, the node keeps its lock
  // information. Once it is gone, the token is cleared so a later open does not offer it.
  auto clearLockIfGone = [&] {
    if (lockCtr_->isLock(path)) return;
    if (auto resource = node->webDavResource(); resource && resource->lockDiscovery) {
      resource->lockDiscovery.reset();
      node->setWebDavResource(std::move(resource));
    }
  };
  if (!(opentype & kOpenWrite)) {
    if (lockcounting) {
      std::optional<DavError> error;
      lockCtr_->unlock(path, &error);
      clearLockIfGone();
    }
    // An active copy is closed by a reader only when no lock is left on the path. With a lock
    // still held, it stays open.
    if (node->streamActive() && !lockCtr_->isLock(path)) {
      if (node->fileNode() >= 0) ::close(node->fileNode());
      node->setFileNode(-1);
      node->setStreamActive(false);
    }
    {
      std::lock_guard lock(handle->guard);
      handle->opentype = kOpenNone;
    }
    metaDataCache_->insertMetaData(key, node);
    return;
  }
  // Remembered before the state changes below, because it later decides whether there is a local
  // copy to delete.
  bool wasActive = node->streamActive();
  if (wasActive && node->fileNode() >= 0) {
    ::close(node->fileNode());
    node->setFileNode(-1);
  }
  if (node->removed()) {
    // Removed while open: nothing to upload and nothing to tell.
    std::optional<DavError> error;
    if (lockCtr_->unlock(path, &error)) clearLockIfGone();
    {
      std::lock_guard lock(handle->guard);
      handle->opentype = kOpenNone;
    }
    node->setStreamActive(false);
    node->setUnsent(false);
    node->setBroken(false);
    return;
  }
  if (node->broken()) {
    abandonBrokenCopy(path, *handle, node);
    return;
  }
  bool uploaded = false;
  if (node->unsent()) {
    // On failure the lock has been given up, the copy moved or reported, and the node taken out of
    // the cache. Going on would put the node back.
    if (!upload(path, *handle, node)) return;
    uploaded = true;
  }
  std::optional<DavError> error;
  // The unlock follows the upload, since the upload carries the lock's token.
  if (lockCtr_->unlock(path, &error)) clearLockIfGone();
  {
    std::lock_guard lock(handle->guard);
    handle->opentype = kOpenNone;
  }
  if (uploaded) {
    auto parentPath = TDCommonUtils::getParentName(path);
    if (auto parent = cachedNode(parentPath)) {
      if (auto resource = parent->webDavResource()) {
        if (auto local = localPath(parentPath)) WebDavResource::updateFromLocalFile(*local, &*resource, false);
        parent->setWebDavResource(std::move(resource));
      }
    }
  }
  // The server holds every byte: the store's copy goes (a later write
  // copies the server's file again).
  if (wasActive && !node->unsent()) dropLocalCopy(path);
  // Reads now go through the read cache again, using the properties fetched after the upload.
  node->setStreamActive(false);
  node->setServerForbidden(false);
  metaDataCache_->insertMetaData(key, node);
}

// Sends the local copy by path and then asks the server for the item's new properties. The sync
// and the release share it, both with syncObj held. True means the bytes were accepted, even if
// the second request failed.
bool TamberDisk::sendUpload(const std::string& path, const Node& node, std::optional<DavError>* error) {
  auto resource = node->webDavResource().value_or(WebDavResource::createNewFileIsDirectory(false));
  // The lock controller's current lock takes precedence over the one recorded in the node, which
  // may be older.
  if (auto held = lockCtr_->getDiscovery(path)) resource.lockDiscovery = held;
  auto local = localPath(path);
  if (!local) {
    *error = connectError(kErrorUnknown);
    return false;
  }
  auto token = resource.lockDiscovery ? std::optional<std::string>(resource.lockDiscovery->locktoken) : std::nullopt;
  // Linux keeps no creation date: the server's, kept with the node, goes
  // with the upload.
  std::optional<Date> creation = knownOnServer(node->place()) ? resource.fileCreationDate : std::nullopt;
  auto spelled = serverPath(path);
  lockCtr_->uploadStart(path);
  bool sent = DAVConnection_->fileUpload(*local, spelled, token, creation, error);
  // Called before the result is looked at, so a failed upload is ended as well.
  lockCtr_->uploadEnd(path);
  if (!sent) return false;
  // Cleared before the properties are fetched, so an error there does not cause a second upload of
  // the same bytes.
  node->setUnsent(false);
  // The server may set its own date and MD5. Later reads build their identifier from these, so
  // values from the local copy would describe another version.
  auto fetched = DAVConnection_->createWebDAVItem(spelled);
  if (!fetched.error) {
    if (!fetched.lockDiscovery) fetched.lockDiscovery = resource.lockDiscovery;
    node->setWebDavResource(std::move(fetched));
    node->setCheckedAt(environment_.clock->now());
  } else {
    // Without fresh properties, the old ones are kept and the size is taken from the file just
    // sent. checkedAt is left as it was, so the validity time does not start anew.
    TDCommonUtils::outputLog(fetched.error);
    struct stat info {};
    if (::stat(local->c_str(), &info) == 0) resource.fileSize = info.st_size;
    node->setWebDavResource(std::move(resource));
  }
  // From now on the file counts as known on the server: creating it again gives EEXIST, and
  // deletePlaceholder leaves it alone.
  node->setPlace(Place::uploaded);
  return true;
}

// Used by the release. A false result means uploadFailed has already done the cleanup and told the
// user, so the caller must simply stop.
bool TamberDisk::upload(const std::string& path, UserData& handle, const Node& node) {
  bool room = true;
  if (auto volume = attributesOfFileSystemForPath("/")) {
    auto total = volume->find(usfs::kFileSystemSize);
    if (total != volume->end()) {
      // Only a reported total size of exactly 0 counts as no room. If the query fails or the
      // figure is missing, the upload is tried and the server decides.
      if (auto value = std::get_if<std::int64_t>(&total->second); value && *value == 0) room = false;
    }
  }
  if (!room) {
    uploadFailed(path, handle, node, std::nullopt, true);
    return false;
  }
  std::optional<DavError> error;
  if (!sendUpload(path, node, &error)) {
    uploadFailed(path, handle, node, error.value_or(connectError(kErrorUnknown)), false);
    return false;
  }
  return true;
}

void TamberDisk::dropLocalCopy(const std::string& path) {
  if (auto local = localPath(path)) ::unlink(local->c_str());
}

void TamberDisk::deletePlaceholder(const std::string& path, const UserData& handle, const Node& node) {
  // Only what this open made: a new file whose bytes never reached the
  // server leaves no empty item that its lock may have made there. A file
  // that was on the server before is never deleted.
  if (handle.opentype != kOpenCreated || node->place() != Place::createdLocally) return;
  // The lock must still be held here, so callers run this before they unlock. If a sync had
  // uploaded the file before a later upload failed, its place would be uploaded and the check
  // above would already have returned.
  auto lock = lockCtr_->getDiscovery(path);
  if (!lock) return;
  std::optional<DavError> ignored;
  DAVConnection_->fileDelete(serverPath(path), lock, &ignored);
}

// The order matters: deletePlaceholder needs both the lock and the handle's open type, so the
// unlock and the reset to kOpenNone come after it.
void TamberDisk::abandonBrokenCopy(const std::string& path, UserData& handle, const Node& node) {
  // The program was told by its write; the copy is short of what it wrote.
  deletePlaceholder(path, handle, node);
  std::optional<DavError> unlockError;
  if (!lockCtr_->unlock(path, &unlockError)) TDCommonUtils::outputLog(unlockError);
  {
    std::lock_guard lock(handle.guard);
    handle.opentype = kOpenNone;
  }
  dropLocalCopy(path);
  node->setStreamActive(false);
  node->setUnsent(false);
  node->setBroken(false);
  // The node still describes the abandoned bytes. Without the entry, the next open asks the server
  // for the real file.
  metaDataCache_->removeMetaData(unicode::nfd(path));
}

std::optional<std::string> TamberDisk::rescue(const std::string& local, const std::string& fileName) {
  return rescueIntoHome(homeFolder(), local, fileName);
}

// Cleans up after an upload that did not happen. Unlike abandonBrokenCopy it keeps the local file,
// which is complete here: it is moved to the rescue folder, or left in place if the move fails.
void TamberDisk::uploadFailed(const std::string& path, UserData& handle, const Node& node,
                              const std::optional<DavError>& error, bool noRoom) {
  auto name = mountPath() + path;
  auto fileName = TDCommonUtils::lastPathComponent(path);
  // Names such as "/docs/.DS_Store" and "/docs/._a.txt" suppress only the message about missing
  // space. Other errors and the rescue are still reported for them.
  bool quietName = path.ends_with("/.DS_Store") || fileName.rfind("._", 0) == 0;
  std::optional<prompts::ModelessMessageRequest> message;
  // Stores one message instead of showing it, so the user is told after the lock has been
  // released.
  auto with = [&](std::string key, std::vector<std::string> arguments) {
    message = prompts::ModelessMessageRequest{"Common_Error_Title", std::move(key), std::move(arguments)};
  };
  if (noRoom) {
    if (!quietName) with("TamberDisk_6", {name});
  } else if (error) {
    TDCommonUtils::outputLog(error);
    switch (error->code) {
      case kErrorUnknown: with("TamberDisk_5", {name, connectionName_}); break;
      case kErrorTimeout: with("TamberDisk_11", {name, connectionName_}); break;
      case kErrorUnauthorized:
        unmountOnAuthError();
        with("TamberDisk_0", {name});
        break;
      case kErrorLocked:
      case kErrorLockedByOther: with("TamberDisk_4", {name, connectionName_}); break;
      case kErrorInsufficientStorage:
        if (!quietName) with("TamberDisk_6", {name});
        break;
      case kErrorServerError:
      case kErrorServiceUnavailable: with("TamberDisk_2", {name, connectionName_}); break;
      case kErrorRefusedExtension:
        // The refused extension is named when the error carries it; otherwise a message without
        // arguments is used.
        if (auto extension = infoOf(*error, "X-OV-REFUSAL-EXTENSION")) {
          with("TamberDisk_1", {*extension});
        } else {
          with("TamberDisk_9", {});
        }
        break;
      case kErrorUnsupportedMediaType: with("TamberDisk_3", {name}); break;
      case kErrorEntityTooLarge: with("TamberDisk_10", {name}); break;
      default: with("TamberDisk_7", {name, connectionName_}); break;
    }
  }
  // The empty item a new file's lock may have made goes while the lock
  // still holds it, so the DELETE carries the lock's token before the UNLOCK.
  deletePlaceholder(path, handle, node);
  lockCtr_->uploadEnd(path);
  std::optional<DavError> unlockError;
  if (!lockCtr_->unlock(path, &unlockError)) TDCommonUtils::outputLog(unlockError);
  if (message) tell(*message);
  // The only copy of the written bytes, whatever its size, goes to the
  // rescue folder under a name of its own, and the user is told where.
  if (auto local = localPath(path)) {
    struct stat info {};
    // Just a regular file is moved. lstat looks at the entry itself, so a symbolic link is not
    // followed to some other file.
    if (::lstat(local->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (auto rescued = rescue(*local, fileName)) {
        tell({"Tamber Disk", "TamberDisk_8", {name, *rescued}});
      } else {
        std::fprintf(stderr, "tamberdisk: the unsent copy of %s stays at %s: it could not be moved to %s\n",
                     name.c_str(), local->c_str(), (homeFolder() / kRescueFolder).c_str());
      }
    }
  }
  // With these cleared, another release of the same node does not try the upload again, and the
  // next open starts from the server's state.
  node->setStreamActive(false);
  node->setUnsent(false);
  metaDataCache_->removeMetaData(unicode::nfd(path));
}

// ----- extended attributes

usfs::CallbackResult<std::string> TamberDisk::valueOfExtendedAttribute(const std::string& name, const std::string&,
                                                                       std::uint64_t) {
  // The quarantine attribute is answered with a failure that carries no error, while other names
  // get ENOTSUP. No attribute value is returned for either.
  if (name == "com.apple.quarantine") return tl::unexpected(usfs::CallbackFailure::withoutError());
  return usfs::posixFailure(ENOTSUP);
}

}  // namespace quarn::disk
