#pragma once
// Which version of a server file a cached copy holds: its MD5 when the
// server gives one, otherwise its size and modification time.

#include <cstdint>
#include <optional>
#include <string>

#include "disk/webdav/common_utils.h"

namespace quarn::disk {

class FileIdentifier {
public:
  FileIdentifier(std::optional<std::string> md5, std::int64_t size, Date lastWriteTime)
      : md5_(std::move(md5)), size_(size), modifiedTime_(lastWriteTime) {}
  // No MD5, size -1, time 0 of the Unix epoch.
  static FileIdentifier Enpty() { return FileIdentifier(std::nullopt, -1, Date{}); }
  bool isEmpty() const { return !md5_ && size_ == -1 && modifiedTime_ == Date{}; }

  // MD5s decide when both have one; one MD5 alone never matches; otherwise
  // size and time must both be equal.
  bool match(const FileIdentifier* other) const;
  std::string printstring() const;

  const std::optional<std::string>& md5() const { return md5_; }
  void setMD5(std::optional<std::string> md5) { md5_ = std::move(md5); }
  std::int64_t size() const { return size_; }
  Date modifiedTime() const { return modifiedTime_; }

private:
  std::optional<std::string> md5_;
  std::int64_t size_;
  Date modifiedTime_;
};

}  // namespace quarn::disk
