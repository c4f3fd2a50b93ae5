/*
 * Stores quota answers by path under one mutex and clears out expired ones on each read, so no
 * timer is needed.
 */
#include "disk/volume/file_system_info_cache.h"

namespace quarn::disk {

void FileSystemInfoCache::setInfo(const std::string& quotaPath, FileSystemInfo info) {
  std::lock_guard lock(systemCacheSyncObj_);
  sizeCache_[quotaPath] = info;
}

std::optional<FileSystemInfo> FileSystemInfoCache::getInfo(const std::string& quotaPath) {
  std::lock_guard lock(systemCacheSyncObj_);
  auto now = clock_.now();
  // An entry whose limit equals now is still valid.
  std::erase_if(sizeCache_, [now](const auto& entry) { return entry.second.limit < now; });
  auto found = sizeCache_.find(quotaPath);
  if (found == sizeCache_.end()) return std::nullopt;
  return found->second;
}

}  // namespace quarn::disk
