#pragma once
// Which block of one cached file lies in which slot of the cache file, and
// how many bytes of it are valid; and the record of what a slot holds.

#include <cstdint>
#include <string>
#include <vector>

#include "disk/volume/file_identifier.h"

namespace quarn::disk {

class ContentMap {
public:
  static constexpr std::int64_t kBlockSize = 65536;

  ContentMap(std::string filename, std::int64_t filesize, FileIdentifier identifier);

  static std::int64_t blockCountOf(std::int64_t filesize);
  std::int64_t blockCount() const { return static_cast<std::int64_t>(map_.size()); }
  // Bytes of block `block` in the file itself (the last one may be shorter).
  std::int64_t blockLength(std::int64_t block) const;

  void set(std::int64_t block, std::int32_t slot, std::int32_t size);
  std::int32_t get(std::int64_t block) const;   // -1: none
  std::int32_t size(std::int64_t block) const;  // -1: none
  bool exist(std::int64_t block) const { return block >= 0 && block < blockCount(); }
  // Forgets the block's slot; true when no cached block is left.
  bool erase(std::int64_t block);

  std::int32_t count() const { return count_; }
  const std::string& filename() const { return filename_; }
  std::int64_t filesize() const { return filesize_; }
  const FileIdentifier& identifier() const { return identifier_; }
  void setMD5(std::optional<std::string> md5) { identifier_.setMD5(std::move(md5)); }

private:
  std::vector<std::int32_t> map_;
  std::vector<std::int32_t> size_;
  std::int32_t count_ = 0;
  std::string filename_;
  std::int64_t filesize_;
  FileIdentifier identifier_;
};

struct ContentCacheInfo {
  std::string path;           // NFD path of the file
  std::int64_t position = 0;  // block number
};

}  // namespace quarn::disk
