#pragma once
// The volume's quota, kept 60 s per quota path.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/time/clock.h"

namespace quarn::disk {

struct FileSystemInfo {
  static constexpr auto kValidTime = std::chrono::seconds(60);
  bool getable = false;  // the quota is known
  std::int64_t usedSize = 0;
  std::int64_t allSize = 0;
  time::Instant limit;  // valid until then

  static FileSystemInfo make(const time::Clock& clock, bool getable, std::int64_t usedSize, std::int64_t allSize) {
    return FileSystemInfo{getable, usedSize, allSize, clock.now() + kValidTime};
  }
};

class FileSystemInfoCache {
public:
  explicit FileSystemInfoCache(const time::Clock& clock) : clock_(clock) {}

  void setInfo(const std::string& quotaPath, FileSystemInfo info);
  // Drops every entry whose time has passed, then answers the path's.
  std::optional<FileSystemInfo> getInfo(const std::string& quotaPath);

private:
  const time::Clock& clock_;
  std::mutex systemCacheSyncObj_;
  std::map<std::string, FileSystemInfo> sizeCache_;
};

}  // namespace quarn::disk
