#pragma once
// The block content cache of one volume. Contents of server files read
// through the volume are fetched in windows (the first MiB of a file over
// 8 MiB, then 8 MiB at a time, or everything left when at most 8 MiB
// remain), cut into blocks of 64 KiB and kept in the 3,200 slots of one
// cache file (at most 200 MiB); a map per file (NFD path) says which block
// lies in which slot. Slots are evicted in the order their blocks were
// stored. The last five blocks read are also kept in memory. A file whose
// identity (MD5, else size and time) changed is fetched afresh.
//
// Bodies stream from the downloader into the cache file block by block;
// only bytes the downloader vouches for as the requested range are used, a
// piece shorter than a block is kept only when it is the file's real last
// block, and pieces beyond the file's block count are ignored. A non-empty
// file whose first window yields no data, a block that cannot be fetched or
// read back, answers -1 (an I/O error), never an empty or wrong read.
//
// One lock (re-entrant) guards the controller and is held across downloads:
// a volume fetches one window at a time and its other reads wait.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "disk/volume/content_map.h"
#include "disk/volume/file_identifier.h"
#include "disk/volume/ranged_downloader.h"
#include "disk/volume/slot_queue.h"

namespace quarn::disk {

class CacheController {
public:
  static constexpr std::int64_t kBlockSize = ContentMap::kBlockSize;
  static constexpr std::int32_t kSlotCount = 3200;
  static constexpr std::size_t kMemoryCopies = 5;
  static constexpr std::int64_t kWholeRestLimit = 8388609;  // one byte over 8 MiB
  static constexpr std::int64_t kFirstWindowEnd = 1048575;
  static constexpr std::int64_t kWindowLength = 8388608;
  static constexpr std::int32_t kReadFailed = -1;

  // Creates the cache file afresh (and its folder); throws VolumeError when
  // it cannot.
  CacheController(RangedDownloader& con, std::string contentCacheFilePath);
  ~CacheController();
  CacheController(const CacheController&) = delete;
  CacheController& operator=(const CacheController&) = delete;

  // Up to min(requestSize, capacity) bytes at `offset` of the file into
  // `buffer`: the count, 0 at or beyond the end, kReadFailed on failure.
  std::int32_t read(const std::string& path, char* buffer, std::size_t capacity, std::int64_t offset,
                    std::uint64_t requestSize, std::uint64_t fileSize, const FileIdentifier& identifier);
  // Forgets the path and everything below it.
  void remove(const std::string& path);
  // Moves what is cached at and below `from` to the new name.
  void renameFrom(const std::string& from, const std::string& to);
  // Closes and deletes the cache file; later reads fail.
  void disposeCache();

  // Fetches the window that starts at `block`; answers the file's map.
  std::shared_ptr<ContentMap> registerToContentCache(const std::string& path, std::int64_t block,
                                                     std::int64_t fileSize, const FileIdentifier& identifier);

  // For tests: the map held for a path, and the slot allocator.
  std::shared_ptr<ContentMap> mapFor(const std::string& path);
  std::size_t memoryCopies();
  LRUQueue& slots() { return contentCacheDiskMap_; }
  const std::string& contentCacheFilePath() const { return contentCacheFilePath_; }

private:
  struct MemoryCopy {
    std::string key;
    std::shared_ptr<const std::string> bytes;
  };

  std::int32_t writeToContentCache(const std::string& key, std::int64_t block, const char* bytes, std::size_t size);
  void registerContentMap(const std::string& key, std::shared_ptr<ContentMap> map);
  void releaseContentCache(const std::string& key, ContentMap& map);
  void pushOut(const ContentCacheInfo& record);
  void removeKey(const std::string& key);
  std::shared_ptr<const std::string> blockBytes(const std::string& key, std::int64_t block, std::int32_t slot,
                                                std::int32_t size);
  void dropMemoryCopy(const std::string& key, std::int64_t block);

  RangedDownloader& con_;
  std::string contentCacheFilePath_;
  std::recursive_mutex contentCache_;  // the controller's lock
  int fd_ = -1;
  std::map<std::string, std::shared_ptr<ContentMap>> contentFileMapping_;
  std::deque<MemoryCopy> contentMemorycache_;
  LRUQueue contentCacheDiskMap_;
  // The map a fetch is filling: an eviction that empties it leaves it
  // registered until the fetch ends.
  ContentMap* filling_ = nullptr;
};

}  // namespace quarn::disk
