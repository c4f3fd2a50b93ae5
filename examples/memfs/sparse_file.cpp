#include "examples/memfs/sparse_file.h"

#include <algorithm>
#include <cstring>

namespace quarn::examples {

std::uint64_t SparseFile::pagesMissing(std::uint64_t offset, std::size_t length) const {
  if (length == 0) return 0;
  const std::uint64_t first = offset / kPageSize;
  const std::uint64_t last = (offset + length - 1) / kPageSize;
  std::uint64_t held = 0;
  for (auto it = pages_.lower_bound(first); it != pages_.end() && it->first <= last; ++it) ++held;
  return last - first + 1 - held;
}

void SparseFile::read(std::uint64_t offset, std::size_t length, char* target) const {
  auto page = pages_.lower_bound(offset / kPageSize);
  while (length > 0) {
    const std::uint64_t number = offset / kPageSize;
    const std::size_t within = static_cast<std::size_t>(offset % kPageSize);
    const std::size_t piece = std::min(length, kPageSize - within);
    if (page != pages_.end() && page->first == number) {
      std::memcpy(target, page->second.get() + within, piece);
      ++page;
    } else {
      std::memset(target, 0, piece);
    }
    target += piece;
    offset += piece;
    length -= piece;
  }
}

void SparseFile::write(std::uint64_t offset, const char* bytes, std::size_t length) {
  if (length == 0) return;
  size_ = std::max(size_, offset + length);
  auto page = pages_.lower_bound(offset / kPageSize);
  while (length > 0) {
    const std::uint64_t number = offset / kPageSize;
    const std::size_t within = static_cast<std::size_t>(offset % kPageSize);
    const std::size_t piece = std::min(length, kPageSize - within);
    if (page == pages_.end() || page->first != number) {
      page = pages_.emplace_hint(page, number, std::make_unique<char[]>(kPageSize));  // zeroed
    }
    std::memcpy(page->second.get() + within, bytes, piece);
    ++page;
    bytes += piece;
    offset += piece;
    length -= piece;
  }
}

void SparseFile::resize(std::uint64_t size) {
  if (size < size_) {
    const std::uint64_t keptPages = (size + kPageSize - 1) / kPageSize;
    pages_.erase(pages_.lower_bound(keptPages), pages_.end());
    if (size % kPageSize != 0) {
      auto last = pages_.find(size / kPageSize);
      if (last != pages_.end()) {
        const std::size_t within = static_cast<std::size_t>(size % kPageSize);
        std::memset(last->second.get() + within, 0, kPageSize - within);
      }
    }
  }
  size_ = size;
}

}  // namespace quarn::examples
