/*
 * Splits byte ranges into pages, and finds each page through a map of runs. Reads, writes and size
 * changes all start from lower_bound and walk forward, so one map search serves a whole range. A
 * null slot and an absent run both mean a hole. pages_ must change with every page made or
 * dropped, since it is the count that pages() reports.
 */
#include "examples/memfs/sparse_file.h"

#include <algorithm>
#include <cstring>

namespace quarn::examples {

// The iterator never steps back, so callers ask for page numbers in rising order. Page 70 is slot
// 6 of run 1.
char* SparseFile::pageAt(Runs::const_iterator& run, std::uint64_t number) const {
  const std::uint64_t runNumber = number / kPagesPerRun;
  while (run != runs_.end() && run->first < runNumber) ++run;
  if (run == runs_.end() || run->first != runNumber) return nullptr;
  return (*run->second)[number % kPagesPerRun].get();
}

std::uint64_t SparseFile::pagesMissing(std::uint64_t offset, std::size_t length) const {
  // With offset 0 and length 0, the subtraction below would wrap to a huge last page.
  if (length == 0) return 0;
  const std::uint64_t first = offset / kPageSize;
  const std::uint64_t last = (offset + length - 1) / kPageSize;
  std::uint64_t missing = 0;
  auto run = runs_.lower_bound(first / kPagesPerRun);
  for (std::uint64_t number = first; number <= last; ++number) {
    if (!pageAt(run, number)) ++missing;
  }
  return missing;
}

void SparseFile::read(std::uint64_t offset, std::size_t length, char* target) const {
  auto run = runs_.lower_bound(offset / kPageSize / kPagesPerRun);
  while (length > 0) {
    const std::size_t within = static_cast<std::size_t>(offset % kPageSize);
    // A piece ends at the page border: 200 bytes at offset 4000 become 96 in page 0 and 104 in
    // page 1.
    const std::size_t piece = std::min(length, kPageSize - within);
    if (const char* page = pageAt(run, offset / kPageSize)) {
      std::memcpy(target, page + within, piece);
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
  auto run = runs_.lower_bound(offset / kPageSize / kPagesPerRun);
  while (length > 0) {
    const std::uint64_t number = offset / kPageSize;
    const std::uint64_t runNumber = number / kPagesPerRun;
    const std::size_t within = static_cast<std::size_t>(offset % kPageSize);
    const std::size_t piece = std::min(length, kPageSize - within);
    while (run != runs_.end() && run->first < runNumber) ++run;
    // The iterator stands just past the gap, which makes it the right hint, and it then moves to
    // the new run.
    if (run == runs_.end() || run->first != runNumber) run = runs_.emplace_hint(run, runNumber, std::make_unique<Run>());
    auto& page = (*run->second)[number % kPagesPerRun];
    if (!page) {
      page = std::make_unique<char[]>(kPageSize);  // zeroed
      ++pages_;
    }
    std::memcpy(page.get() + within, bytes, piece);
    bytes += piece;
    offset += piece;
    length -= piece;
  }
}

void SparseFile::resize(std::uint64_t size) {
  if (size < size_) {
    // Rounds up, so a partly used page stays: size 5000 keeps 2 pages in 1 run, and size 0 keeps
    // none.
    const std::uint64_t keptPages = (size + kPageSize - 1) / kPageSize;
    const std::uint64_t keptRuns = (keptPages + kPagesPerRun - 1) / kPagesPerRun;
    for (auto run = runs_.lower_bound(keptRuns); run != runs_.end(); run = runs_.erase(run)) {
      for (const auto& page : *run->second) pages_ -= page ? 1 : 0;
    }
    // The run the new end falls in keeps only the pages before it.
    if (keptPages % kPagesPerRun != 0) {
      auto last = runs_.find(keptPages / kPagesPerRun);
      if (last != runs_.end()) {
        for (std::uint64_t i = keptPages % kPagesPerRun; i < kPagesPerRun; ++i) {
          auto& page = (*last->second)[i];
          if (page) --pages_;
          page.reset();
        }
        if (std::none_of(last->second->begin(), last->second->end(), [](const auto& page) { return page != nullptr; })) {
          runs_.erase(last);
        }
      }
    }
    // Reads copy page bytes without looking at size_, so old bytes here would reappear after
    // growth. Size 5000 clears page 1 from byte 904.
    if (size % kPageSize != 0) {
      Runs::const_iterator run = runs_.lower_bound(size / kPageSize / kPagesPerRun);
      if (char* page = pageAt(run, size / kPageSize)) {
        const std::size_t within = static_cast<std::size_t>(size % kPageSize);
        std::memset(page + within, 0, kPageSize - within);
      }
    }
  }
  size_ = size;
}

}  // namespace quarn::examples
