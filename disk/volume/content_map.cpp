/*
 * Keeps two parallel arrays indexed by block number, one for slots and one for valid lengths, with
 * -1 in both for a block not cached. set and erase keep count_ equal to the number of blocks with
 * a slot. Blocks outside the file are ignored or answered with a neutral value.
 */
#include "disk/volume/content_map.h"

#include <algorithm>

namespace quarn::disk {

ContentMap::ContentMap(std::string filename, std::int64_t filesize, FileIdentifier identifier)
    : map_(static_cast<std::size_t>(blockCountOf(filesize)), -1),
      size_(map_.size(), -1),
      filename_(std::move(filename)),
      filesize_(filesize),
      identifier_(std::move(identifier)) {}

std::int64_t ContentMap::blockCountOf(std::int64_t filesize) {
  if (filesize <= 0) return 0;
  // A file of 65537 bytes has two blocks.
  return filesize / kBlockSize + (filesize % kBlockSize != 0 ? 1 : 0);
}

std::int64_t ContentMap::blockLength(std::int64_t block) const {
  if (!exist(block)) return 0;
  // In a file of 100000 bytes, block 1 has 34464.
  return std::min(kBlockSize, filesize_ - block * kBlockSize);
}

void ContentMap::set(std::int64_t block, std::int32_t slot, std::int32_t size) {
  if (!exist(block)) return;
  auto at = static_cast<std::size_t>(block);
  // Replacing a slot does not count the block twice.
  if (map_[at] < 0) ++count_;
  map_[at] = slot;
  size_[at] = size;
}

std::int32_t ContentMap::get(std::int64_t block) const { return exist(block) ? map_[static_cast<std::size_t>(block)] : -1; }

std::int32_t ContentMap::size(std::int64_t block) const {
  return exist(block) ? size_[static_cast<std::size_t>(block)] : -1;
}

bool ContentMap::erase(std::int64_t block) {
  if (exist(block)) {
    auto at = static_cast<std::size_t>(block);
    if (map_[at] >= 0) --count_;
    map_[at] = -1;
    size_[at] = -1;
  }
  return count_ == 0;
}

}  // namespace quarn::disk
