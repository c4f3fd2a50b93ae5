/*
 * Serves file reads from 64 KiB blocks held in one local cache file, downloading what is missing.
 * read() finds the file's map, has registerToContentCache fill a window when a block has no slot,
 * and copies from blockBytes, which tries memory before the disk. The map, the slot record and the
 * memory copy of a block must agree, so eviction, removal and renaming update them together under
 * the lock. Those paths nest, which is why the lock must be re-entrant.
 */
#include "disk/volume/cache_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "disk/volume/metadata_cache.h"
#include "disk/volume/volume_error.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk {

namespace {

// Block 3 of "/a/b" becomes "/a/b/3".
std::string memoryKey(const std::string& key, std::int64_t block) { return fmt::format("{}/{}", key, block); }

// pwrite may store less than asked, so the loop advances by what was written. An interrupted call
// is repeated; a result of zero counts as failure, or the loop could spin forever.
bool writeAll(int fd, const char* bytes, std::size_t size, off_t at) {
  while (size > 0) {
    auto written = ::pwrite(fd, bytes, size, at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
    at += written;
  }
  return true;
}

// Succeeds only when the full size was read: reaching the end of the cache file early is a
// failure, not a short result.
bool readAll(int fd, char* bytes, std::size_t size, off_t at) {
  while (size > 0) {
    auto got = ::pread(fd, bytes, size, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

}  // namespace

CacheController::CacheController(RangedDownloader& con, std::string contentCacheFilePath)
    : con_(con), contentCacheFilePath_(std::move(contentCacheFilePath)), contentCacheDiskMap_(kSlotCount) {
  std::error_code error;
  auto parent = std::filesystem::path(contentCacheFilePath_).parent_path();
  // An error here is not examined; if the folder is missing, the open below fails and throws.
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  ::unlink(contentCacheFilePath_.c_str());  // a new file, never one that a link points to
  fd_ = ::open(contentCacheFilePath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    throw VolumeError("CacheController",
                      fmt::format("creating the cache file {} failed: {}", contentCacheFilePath_, std::strerror(errno)));
  }
  // An evicted slot is reported to pushOut, which clears the map entry that still points to it.
  contentCacheDiskMap_.setDelegatePushout([this](const ContentCacheInfo& record) { pushOut(record); });
}

CacheController::~CacheController() { disposeCache(); }

std::shared_ptr<ContentMap> CacheController::mapFor(const std::string& path) {
  std::lock_guard lock(contentCache_);
  auto found = contentFileMapping_.find(unicode::nfd(path));
  return found == contentFileMapping_.end() ? nullptr : found->second;
}

std::size_t CacheController::memoryCopies() {
  std::lock_guard lock(contentCache_);
  return contentMemorycache_.size();
}

void CacheController::registerContentMap(const std::string& key, std::shared_ptr<ContentMap> map) {
  std::lock_guard lock(contentCache_);
  contentFileMapping_[key] = std::move(map);
}

// The caller must hold the lock.
void CacheController::dropMemoryCopy(const std::string& key, std::int64_t block) {
  auto wanted = memoryKey(key, block);
  std::erase_if(contentMemorycache_, [&](const MemoryCopy& copy) { return copy.key == wanted; });
}

// Frees the slots and memory copies but leaves the map's own entries as they were, so the map must
// already be out of use, as removeKey ensures by unregistering it first.
void CacheController::releaseContentCache(const std::string& key, ContentMap& map) {
  std::lock_guard lock(contentCache_);
  for (std::int64_t block = 0; block < map.blockCount(); ++block) {
    auto slot = map.get(block);
    if (slot >= 0) contentCacheDiskMap_.removeQueue(slot);
    dropMemoryCopy(key, block);
  }
}

void CacheController::pushOut(const ContentCacheInfo& record) {
  std::lock_guard lock(contentCache_);
  // The memory copy goes with the slot: a later fetch must not meet bytes
  // of a version it no longer stores.
  dropMemoryCopy(record.path, record.position);
  auto found = contentFileMapping_.find(record.path);
  if (found == contentFileMapping_.end()) return;
  // erase answers true once the map has no cached block left, and an empty map need not stay
  // registered.
  if (found->second->erase(record.position) && found->second.get() != filling_) contentFileMapping_.erase(found);
}

std::int32_t CacheController::writeToContentCache(const std::string& key, std::int64_t block, const char* bytes,
                                                  std::size_t size) {
  std::lock_guard lock(contentCache_);
  if (fd_ < 0) return -1;
  // With the slots full this can evict another block, even one of the same file; pushOut then
  // updates that file's map before the slot is overwritten.
  auto slot = contentCacheDiskMap_.addQueue(ContentCacheInfo{key, block});
  // A slot's place is fixed by its number: slot 3 starts at byte 196608. A failed write gives the
  // slot back, so it does not stay taken by a block that no map knows.
  if (!writeAll(fd_, bytes, size, static_cast<off_t>(slot) * kBlockSize)) {
    contentCacheDiskMap_.removeQueue(slot);
    return -1;
  }
  return slot;
}

void CacheController::removeKey(const std::string& key) {
  auto found = contentFileMapping_.find(key);
  if (found == contentFileMapping_.end()) return;
  // This reference keeps the map alive after its entry is erased, for the release of its slots.
  auto map = found->second;
  contentFileMapping_.erase(found);
  releaseContentCache(key, *map);
}

void CacheController::remove(const std::string& path) {
  std::lock_guard lock(contentCache_);
  auto base = unicode::nfd(path);
  // The keys are gathered first because removeKey erases from the mapping being walked.
  std::vector<std::string> keys;
  for (const auto& [key, map] : contentFileMapping_) {
    if (isAtOrBelow(key, base)) keys.push_back(key);
  }
  for (const auto& key : keys) removeKey(key);
}

void CacheController::renameFrom(const std::string& from, const std::string& to) {
  std::lock_guard lock(contentCache_);
  auto oldBase = unicode::nfd(from);
  auto newBase = unicode::nfd(to);
  // Without this check, clearing the target below would delete the very entries to be moved.
  if (oldBase == newBase) return;
  std::vector<std::string> keys;
  for (const auto& [key, map] : contentFileMapping_) {
    if (isAtOrBelow(key, oldBase)) keys.push_back(key);
  }
  for (const auto& key : keys) {
    // Renaming "/a" to "/b" turns "/a/x" into "/b" plus "/x".
    auto newKey = newBase + key.substr(oldBase.size());
    remove(newKey);
    // Looked up again because clearing the target may have removed the source: moving "/a/b" to
    // "/a" clears everything below "/a".
    auto found = contentFileMapping_.find(key);
    if (found == contentFileMapping_.end()) continue;
    auto map = found->second;
    contentFileMapping_.erase(found);
    contentFileMapping_[newKey] = map;
    for (std::int64_t block = 0; block < map->blockCount(); ++block) {
      dropMemoryCopy(key, block);
      auto slot = map->get(block);
      if (slot < 0) continue;
      // pushOut finds the map by this path. With the old name, an eviction would leave the moved
      // map pointing to a slot that now holds other bytes.
      if (auto* record = contentCacheDiskMap_.hit(slot)) record->path = newKey;
    }
  }
}

// May run more than once, as the destructor calls it too: a negative fd_ marks the cache as
// closed. The file maps stay registered, but read() and writeToContentCache check fd_ before using
// a slot.
void CacheController::disposeCache() {
  std::lock_guard lock(contentCache_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(contentCacheFilePath_.c_str());
  contentMemorycache_.clear();
}

std::shared_ptr<ContentMap> CacheController::registerToContentCache(const std::string& path, std::int64_t block,
                                                                    std::int64_t fileSize,
                                                                    const FileIdentifier& identifier) {
  std::lock_guard lock(contentCache_);
  auto key = unicode::nfd(path);
  auto found = contentFileMapping_.find(key);
  // Size and identity must both agree, or blocks of two versions could be mixed in one map.
  if (found != contentFileMapping_.end() &&
      !(found->second->filesize() == fileSize && found->second->identifier().match(&identifier))) {
    remove(key);  // another version: its blocks go before new ones come
    found = contentFileMapping_.end();
  }
  std::shared_ptr<ContentMap> map;
  if (found != contentFileMapping_.end()) {
    map = found->second;
  } else {
    map = std::make_shared<ContentMap>(key, fileSize, identifier);
    registerContentMap(key, map);
  }
  // A block outside the file, which includes any block of an empty file, needs no download.
  if (!map->exist(block)) return map;

  const std::int64_t start = block * kBlockSize;
  const std::int64_t remaining = fileSize - start;
  std::int64_t end = -1;
  // For a file of 20 MiB, block 0 fetches bytes 0 to 1048575, block 16 fetches 1048576 to 9437183,
  // and block 144 fetches up to 17825791. At block 272 only 3 MiB remain, so end stays -1 for the
  // rest. The bounded windows end on block boundaries, so they leave no partial block.
  if (remaining >= kWholeRestLimit) end = block == 0 ? kFirstWindowEnd : start + kWindowLength - 1;

  // Bytes arrive in runs of any length; a block is stored once its length
  // in the file is complete.
  std::string pending;
  pending.reserve(static_cast<std::size_t>(kBlockSize));
  std::int64_t current = block;
  std::int64_t expected = start;
  bool intact = true;
  filling_ = map.get();
  auto sink = [&](std::int64_t position, const char* bytes, std::size_t length) {
    if (!intact) return;
    if (position != expected) {
      intact = false;  // a gap or an overlap: nothing after it can be placed
      return;
    }
    expected += static_cast<std::int64_t>(length);
    // From an empty pending, a run of 100000 bytes completes one block of 65536 and leaves 34464
    // waiting for the next run. What is still incomplete when the download ends is discarded.
    while (length > 0 && map->exist(current)) {
      auto need = static_cast<std::size_t>(map->blockLength(current)) - pending.size();
      auto take = std::min(need, length);
      pending.append(bytes, take);
      bytes += take;
      length -= take;
      if (pending.size() < static_cast<std::size_t>(map->blockLength(current))) break;
      auto old = map->get(current);
      // The old slot is freed first: its record names the same block, so evicting it later would
      // erase the entry of the new slot.
      if (old >= 0) {
        contentCacheDiskMap_.removeQueue(old);
        map->erase(current);
      }
      dropMemoryCopy(key, current);
      auto slot = writeToContentCache(key, current, pending.data(), pending.size());
      // After a failed write the block simply stays without a slot, and the blocks after it are
      // still stored.
      if (slot >= 0) map->set(current, slot, static_cast<std::int32_t>(pending.size()));
      pending.clear();
      ++current;
    }
  };
  std::optional<DavError> error;
  con_.download(path, start, end, sink, &error);
  filling_ = nullptr;
  // Success is judged by what the map holds, so a download that broke off keeps its finished
  // blocks. A map left empty is unregistered, but only if the entry is still this map.
  if (map->count() == 0) {
    auto registered = contentFileMapping_.find(key);
    if (registered != contentFileMapping_.end() && registered->second == map) contentFileMapping_.erase(registered);
  } else {
    registerContentMap(key, map);
  }
  return map;
}

std::shared_ptr<const std::string> CacheController::blockBytes(const std::string& key, std::int64_t block,
                                                               std::int32_t slot, std::int32_t size) {
  auto wanted = memoryKey(key, block);
  // A hit does not move the copy, so the one loaded from disk longest ago is dropped first.
  // Callers share ownership of the bytes, which stay valid after the copy is dropped.
  for (const auto& copy : contentMemorycache_) {
    if (copy.key == wanted) return copy.bytes;
  }
  auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
  if (fd_ < 0 || !readAll(fd_, bytes->data(), bytes->size(), static_cast<off_t>(slot) * kBlockSize)) return nullptr;
  if (contentMemorycache_.size() >= kMemoryCopies) contentMemorycache_.pop_front();
  contentMemorycache_.push_back(MemoryCopy{wanted, bytes});
  return bytes;
}

std::int32_t CacheController::read(const std::string& path, char* buffer, std::size_t capacity, std::int64_t offset,
                                   std::uint64_t requestSize, std::uint64_t fileSize,
                                   const FileIdentifier& identifier) {
  // The count is returned as a 32-bit integer, so a larger request is cut to that range.
  auto limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>({requestSize, capacity, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())}));
  if (offset < 0) return kReadFailed;
  auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(fileSize, std::numeric_limits<std::int64_t>::max()));
  // Tested before fd_, so a read at or beyond the end answers 0 even after disposeCache.
  if (offset >= size || limit == 0) return 0;
  std::lock_guard lock(contentCache_);
  if (fd_ < 0) return kReadFailed;
  auto key = unicode::nfd(path);
  std::shared_ptr<ContentMap> map;
  if (auto found = contentFileMapping_.find(key); found != contentFileMapping_.end()) {
    if (found->second->identifier().match(&identifier)) {
      map = found->second;
    } else {
      remove(key);
    }
  }
  if (!map || map->count() == 0) {
    // The first fetch starts at block 0 whatever the offset. A first read at 15 MiB of a 20 MiB
    // file thus loads the first MiB, then the loop fetches from block 240.
    map = registerToContentCache(path, 0, size, identifier);
    if (map->blockCount() == 0) return 0;  // an empty file
    // A file with contents whose first window gave nothing cannot be read.
    if (map->count() == 0) return kReadFailed;
  }

  // Offset 70000 is byte 4464 of block 1. A request for 100000 bytes there takes 61072 from block
  // 1 and, if the file is long enough, 38928 from block 2.
  std::int64_t block = offset / kBlockSize;
  std::int64_t within = offset % kBlockSize;
  std::int64_t gathered = 0;
  while (gathered < limit && map->exist(block)) {
    auto slot = map->get(block);
    if (slot < 0) {
      // The fetch may answer a different map, so the slot is read again from the one returned.
      map = registerToContentCache(path, block, size, identifier);
      slot = map->get(block);
      if (slot < 0) return kReadFailed;
    }
    auto length = map->size(block);
    if (length <= 0) return kReadFailed;
    auto bytes = blockBytes(key, block, slot, length);
    if (!bytes) return kReadFailed;
    auto take = std::min(limit - gathered, static_cast<std::int64_t>(bytes->size()) - within);
    // Negative when the offset lies past the valid bytes of the block.
    if (take < 0) return kReadFailed;
    std::memcpy(buffer + gathered, bytes->data() + within, static_cast<std::size_t>(take));
    gathered += take;
    if (length != kBlockSize) break;  // a short block is the file's last
    ++block;
    within = 0;
  }
  return static_cast<std::int32_t>(gathered);
}

}  // namespace quarn::disk
