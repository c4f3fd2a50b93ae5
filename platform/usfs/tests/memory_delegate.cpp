/*
 * Answers the file system callbacks from one sorted map whose keys are full paths, so a folder's
 * contents are the keys that extend its own path and no tree is kept. File data is found by path
 * as well; a handle is just a number that ties an open or create to later entries in the event
 * list. The callbacks that touch the items hold mutex_ while they do so. That mutex is not
 * recursive: code already holding it appends to events_ directly, while record and newHandle lock
 * it themselves and must be called without it. isEmptyDirectory and moveTree expect the caller to
 * hold it.
 */
#include "platform/usfs/tests/memory_delegate.h"

#include <cerrno>
#include <cstring>

namespace quarn::usfs::testing {

namespace {
// True for items strictly below the folder, at any depth. The character after the prefix must be a
// slash, so /docs/a.txt is below /docs but /docs2 is not; the root already ends in its slash and
// needs no such test. The size comparison comes first and keeps the index in range.
bool isBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder == "/" || path[folder.size()] == '/');
}
}  // namespace

// The root must exist from the start: creating /x looks up its parent "/" and would otherwise fail
// with ENOENT.
MemoryDelegate::MemoryDelegate() { items_["/"] = Item{true, {}, 0755, std::chrono::system_clock::now()}; }

// Replaces whatever is stored at the path and does not check the parent, so a test adds the folder
// itself before the files in it.
void MemoryDelegate::addFile(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  items_[path] = Item{false, std::move(content), 0644, std::chrono::system_clock::now()};
}

void MemoryDelegate::addDirectory(const std::string& path) {
  std::lock_guard lock(mutex_);
  items_[path] = Item{true, {}, 0755, std::chrono::system_clock::now()};
}

// Nothing for a missing path or a folder, while an empty file gives an empty string. The result is
// a copy, so it stays valid when callbacks change the item after the lock is released.
std::optional<std::string> MemoryDelegate::contentOf(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(path);
  if (found == items_.end() || found->second.directory) return std::nullopt;
  return found->second.content;
}

bool MemoryDelegate::exists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return items_.count(path) != 0;
}

std::vector<std::string> MemoryDelegate::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Takes the lock itself; calling it with mutex_ held would deadlock.
void MemoryDelegate::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// Reads the handle as a pointer to int, so it accepts just null, written as "none", or a handle
// made by newHandle.
std::string MemoryDelegate::handleName(const FileHandle& handle) {
  return handle ? "#" + std::to_string(*static_cast<const int*>(handle.get())) : "none";
}

// Incrementing first makes the first handle 1. Opens and creates share the counter, and a release
// does not give a number back.
FileHandle MemoryDelegate::newHandle() {
  std::lock_guard lock(mutex_);
  return std::make_shared<int>(++handles_);
}

// Expects an absolute path. /docs/a.txt gives /docs; /hello.txt has its last slash at 0, where the
// substring would be empty, so "/" is returned instead.
std::string MemoryDelegate::parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool MemoryDelegate::isEmptyDirectory(const std::string& path) const {
  const auto next = items_.upper_bound(path);
  return next == items_.end() || !isBelow(next->first, path);
}

// Moves an item and all below it to new keys. The destination must be free beforehand, because
// merge leaves existing keys as they are and does not overwrite them. Renamed items are gathered
// in a second map, so the walk cannot meet them again under their new names.
void MemoryDelegate::moveTree(const std::string& from, const std::string& to) {
  std::map<std::string, Item> moved;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->first == from || isBelow(it->first, from)) {
      // Keeps the part after the old prefix: from /docs to /papers, /docs/a.txt contributes
      // "/a.txt" and becomes /papers/a.txt. For the moved item itself that part is empty.
      moved.emplace(to + it->first.substr(from.size()), std::move(it->second));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  items_.merge(moved);
}

void MemoryDelegate::willMount() { record("willMount"); }
void MemoryDelegate::willUnmount() { record("willUnmount"); }

CallbackResult<std::vector<std::string>> MemoryDelegate::contentsOfDirectoryAtPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(path);
  if (found == items_.end()) return posixFailure(ENOENT);
  if (!found->second.directory) return posixFailure(ENOTDIR);
  std::vector<std::string> names;
  for (auto it = items_.upper_bound(path); it != items_.end() && isBelow(it->first, path); ++it) {
    // Cuts off the folder and its slash: for /docs that is six characters, leaving "a.txt" of
    // /docs/a.txt. The root is its own slash, so one character goes.
    const std::string rest = it->first.substr(path == "/" ? 1 : path.size() + 1);
    // A remaining slash marks an item deeper down, such as "sub/x"; the subfolder has an entry of
    // its own.
    if (rest.find('/') == std::string::npos) names.push_back(rest);
  }
  return names;
}

CallbackResult<AttributeDictionary> MemoryDelegate::attributesOfItemAtPath(const std::string& path,
                                                                           const FileHandle&) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(path);
  if (found == items_.end()) return posixFailure(ENOENT);
  const Item& item = found->second;
  AttributeDictionary attributes{
      {std::string(kFileType), std::string(item.directory ? kFileTypeDirectory : kFileTypeRegular)},
      {std::string(kFilePosixPermissions), item.permissions},
      {std::string(kFileModificationDate), item.modified},
  };
  // The size as decimal text, as the disk volume gives it.
  if (!item.directory) attributes.emplace(kFileSize, std::to_string(item.content.size()));
  return attributes;
}

// Applies size, permissions and modification date when present and ignores other keys. The size
// must arrive here as a 64-bit integer, although attributesOfItemAtPath reports it as text;
// std::get throws for another type.
CallbackResult<void> MemoryDelegate::setAttributes(const AttributeDictionary& attributes, const std::string& path,
                                                   const FileHandle& userData) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(path);
  if (found == items_.end()) return posixFailure(ENOENT);
  Item& item = found->second;
  if (const auto size = attributes.find(kFileSize); size != attributes.end()) {
    const auto bytes = std::get<std::int64_t>(size->second);
    // Logged before the folder check, so a refused truncation is visible too. It goes straight
    // into events_ because the lock is already held.
    events_.push_back("truncate " + path + " " + std::to_string(bytes) + " handle " + handleName(userData));
    if (item.directory) return posixFailure(EISDIR);
    // Cuts the content or extends it with zero bytes: "bravo" resized to 2 leaves "br". The
    // modification date changes just when the attributes carry one.
    item.content.resize(static_cast<std::size_t>(bytes));
  }
  if (const auto mode = attributes.find(kFilePosixPermissions); mode != attributes.end()) {
    item.permissions = std::get<std::int64_t>(mode->second);
  }
  if (const auto date = attributes.find(kFileModificationDate); date != attributes.end()) {
    item.modified = std::get<Date>(date->second);
  }
  return {};
}

// Reports a fixed volume of 1 GiB, whatever the path, and subtracts the bytes of all contents.
// With one 14-byte file, 1,073,741,810 bytes are free.
CallbackResult<AttributeDictionary> MemoryDelegate::attributesOfFileSystemForPath(const std::string&) {
  std::lock_guard lock(mutex_);
  std::int64_t used = 0;
  for (const auto& [path, item] : items_) used += static_cast<std::int64_t>(item.content.size());
  constexpr std::int64_t total = std::int64_t(1) << 30;
  return AttributeDictionary{{std::string(kFileSystemSize), total},
                             {std::string(kFileSystemFreeSize), total - used},
                             {std::string(kVolumeMaxFilenameLengthKey), std::int64_t(247)}};
}

// Checks and insertion happen under one lock, so of two threads creating the same path one gets
// EEXIST. The parent must already exist as a folder; missing parents are not made.
CallbackResult<void> MemoryDelegate::createDirectoryAtPath(const std::string& path,
                                                           const AttributeDictionary& attributes) {
  std::lock_guard lock(mutex_);
  if (items_.count(path)) return posixFailure(EEXIST);
  const auto parent = items_.find(parentOf(path));
  if (parent == items_.end()) return posixFailure(ENOENT);
  if (!parent->second.directory) return posixFailure(ENOTDIR);
  Item item{true, {}, 0755, std::chrono::system_clock::now()};
  if (const auto mode = attributes.find(kFilePosixPermissions); mode != attributes.end()) {
    item.permissions = std::get<std::int64_t>(mode->second);
  }
  items_[path] = item;
  return {};
}

CallbackResult<FileHandle> MemoryDelegate::openFileAtPath(const std::string& path, std::int32_t) {
  {
    // This lock covers the check alone and ends with the block, because newHandle and record below
    // lock the same mutex.
    std::lock_guard lock(mutex_);
    const auto found = items_.find(path);
    if (found == items_.end()) return posixFailure(ENOENT);
    if (found->second.directory) return posixFailure(EISDIR);
  }
  auto handle = newHandle();
  record("open " + path + " handle " + handleName(handle));
  return handle;
}

// Follows openFileAtPath in its locking: the item is checked and stored inside the block, and the
// handle and the event come after it. An existing path is refused with EEXIST whatever the flags
// say, since they are not looked at.
CallbackResult<FileHandle> MemoryDelegate::createFileAtPath(const std::string& path,
                                                            const AttributeDictionary& attributes, std::int32_t) {
  {
    std::lock_guard lock(mutex_);
    if (items_.count(path)) return posixFailure(EEXIST);
    const auto parent = items_.find(parentOf(path));
    if (parent == items_.end()) return posixFailure(ENOENT);
    if (!parent->second.directory) return posixFailure(ENOTDIR);
    Item item{false, {}, 0644, std::chrono::system_clock::now()};
    if (const auto mode = attributes.find(kFilePosixPermissions); mode != attributes.end()) {
      item.permissions = std::get<std::int64_t>(mode->second);
    }
    items_[path] = item;
  }
  auto handle = newHandle();
  record("create " + path + " handle " + handleName(handle));
  return handle;
}

CallbackResult<std::int32_t> MemoryDelegate::readFileAtPath(const std::string& path, const FileHandle&,
                                                            std::span<char> buffer, std::int64_t offset) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(path);
  if (found == items_.end()) return posixFailure(ENOENT);
  const std::string& content = found->second.content;
  // Has to come before the cast below, where a negative offset would turn into a huge value and
  // pass for the end of the file.
  if (offset < 0) return posixFailure(EINVAL);
  // Zero bytes, not an error, tells the reader that the file has ended.
  if (static_cast<std::size_t>(offset) >= content.size()) return 0;
  // Shortens a read that crosses the end: 14 bytes of content read from offset 10 into a 4096-byte
  // buffer give 4.
  const std::size_t count = std::min(buffer.size(), content.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer.data(), content.data() + offset, count);
  return static_cast<std::int32_t>(count);
}

CallbackResult<std::int32_t> MemoryDelegate::writeFileAtPath(const std::string& path, const FileHandle&,
                                                             std::span<const char> buffer, std::int64_t offset) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(path);
  if (found == items_.end()) return posixFailure(ENOENT);
  if (offset < 0) return posixFailure(EINVAL);
  std::string& content = found->second.content;
  const std::size_t end = static_cast<std::size_t>(offset) + buffer.size();
  // Grows the content before the copy and never shortens it. Writing 2 bytes at offset 10 of a
  // 5-byte file makes it 12 bytes long, with zeros in positions 5 to 9.
  if (content.size() < end) content.resize(end);
  std::memcpy(content.data() + offset, buffer.data(), buffer.size());
  found->second.modified = std::chrono::system_clock::now();
  return static_cast<std::int32_t>(buffer.size());
}

// Just logs the release; the number behind the handle is freed when its last shared owner lets go.
void MemoryDelegate::releaseFileAtPath(const std::string& path, const FileHandle& userData) {
  record("release " + path + " handle " + handleName(userData));
}

CallbackResult<void> MemoryDelegate::moveItemAtPath(const std::string& source, const std::string& destination,
                                                    std::uint64_t options) {
  std::lock_guard lock(mutex_);
  // Logged ahead of the checks, so refused moves appear in the events as well.
  events_.push_back("move " + source + " " + destination + " options " + std::to_string(options));
  const auto from = items_.find(source);
  if (from == items_.end()) return posixFailure(ENOENT);
  // A folder cannot move into itself: /docs to /docs/sub would leave the item without a parent
  // outside its own tree.
  if (isBelow(destination, source)) return posixFailure(EINVAL);
  const auto parent = items_.find(parentOf(destination));
  if (parent == items_.end()) return posixFailure(ENOENT);
  const auto to = items_.find(destination);
  if (options & kMoveOptionExchange) {
    if (to == items_.end()) return posixFailure(ENOENT);
    // An exchange moves the destination too, so the opposite nesting has to be refused as well.
    if (isBelow(source, destination)) return posixFailure(EINVAL);
    // A swap needs a third place, since moveTree requires a free destination. This key does not
    // start with a slash, so it can neither equal nor lie below an absolute path, and the lock
    // keeps callbacks from seeing it.
    const std::string parked = "\x01parked";
    moveTree(source, parked);
    moveTree(destination, source);
    moveTree(parked, destination);
    return {};
  }
  if (to != items_.end()) {
    // Tested before the equal-path case, so a no-replace move of an item onto itself gives EEXIST.
    if (options & kMoveOptionNoReplace) return posixFailure(EEXIST);
    // Without this return, the erase below would delete the very item that is to be moved.
    if (source == destination) return {};
    if (from->second.directory && !to->second.directory) return posixFailure(ENOTDIR);
    if (!from->second.directory && to->second.directory) return posixFailure(EISDIR);
    if (to->second.directory && !isEmptyDirectory(destination)) return posixFailure(ENOTEMPTY);
    // The old entry must go first, or merge in moveTree would keep it and drop the moved one.
    // Erasing from a map leaves iterators to other entries valid.
    items_.erase(to);
  }
  moveTree(source, destination);
  return {};
}

// Swaps the contents alone; paths, permissions and dates stay with their items. Both must exist
// before anything changes.
CallbackResult<void> MemoryDelegate::exchangeDataOfItemAtPath(const std::string& path, const std::string& otherPath) {
  std::lock_guard lock(mutex_);
  const auto one = items_.find(path);
  const auto other = items_.find(otherPath);
  if (one == items_.end() || other == items_.end()) return posixFailure(ENOENT);
  std::swap(one->second.content, other->second.content);
  return {};
}

CallbackResult<void> MemoryDelegate::removeDirectoryAtPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(path);
  if (found == items_.end()) return posixFailure(ENOENT);
  if (!found->second.directory) return posixFailure(ENOTDIR);
  if (!isEmptyDirectory(path)) return posixFailure(ENOTEMPTY);
  items_.erase(found);
  return {};
}

// The counterpart of removeDirectoryAtPath for files: a folder gets EISDIR here, as a file gets
// ENOTDIR there.
CallbackResult<void> MemoryDelegate::removeItemAtPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(path);
  if (found == items_.end()) return posixFailure(ENOENT);
  if (found->second.directory) return posixFailure(EISDIR);
  items_.erase(found);
  return {};
}

// Fails for any name and path without looking at the items, so it needs no lock.
CallbackResult<std::string> MemoryDelegate::valueOfExtendedAttribute(const std::string&, const std::string&,
                                                                     std::uint64_t) {
  return tl::unexpected(CallbackFailure::withoutError());
}

}  // namespace quarn::usfs::testing
