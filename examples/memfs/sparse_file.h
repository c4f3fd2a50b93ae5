#pragma once
// The bytes of one memfs file, kept in pages of kPageSize bytes only where
// something was written: a hole (never written, or cut off by a truncation
// and grown again) costs no memory and reads as zeros. A file of any size up
// to kMaximumSize can exist; what it costs is pages() pages. Pages are
// found through runs of kPagesPerRun neighbours, so that a long read steps
// from run to run instead of from page to page through a tree, whose nodes
// lie scattered between the pages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace quarn::examples {

class SparseFile {
public:
  static constexpr std::size_t kPageSize = 4096;
  // The largest size a file may have: offsets are signed 64-bit numbers.
  static constexpr std::uint64_t kMaximumSize = std::uint64_t{1} << 62;

  std::uint64_t size() const { return size_; }
  // Pages held.
  std::uint64_t pages() const { return pages_; }
  // The pages a write of `length` bytes at `offset` would add.
  std::uint64_t pagesMissing(std::uint64_t offset, std::size_t length) const;

  // Copies `length` bytes from `offset` to `target`; the caller keeps within
  // the size.
  void read(std::uint64_t offset, std::size_t length, char* target) const;
  // Copies `length` bytes from `bytes` to `offset`, adding the pages it needs
  // and growing the size to the write's end.
  void write(std::uint64_t offset, const char* bytes, std::size_t length);
  // Sets the size: pages wholly past it go, and the rest of the last page is
  // zeroed so that growing the file again shows zeros there.
  void resize(std::uint64_t size);

private:
  static constexpr std::uint64_t kPagesPerRun = 64;
  // The pages of one run, null in holes.
  using Run = std::array<std::unique_ptr<char[]>, kPagesPerRun>;
  using Runs = std::map<std::uint64_t, std::unique_ptr<Run>>;  // by run number

  // The run at or after `run` holding the page with this number, and the
  // page; `run` moves forward and the page is null in a hole.
  char* pageAt(Runs::const_iterator& run, std::uint64_t number) const;

  Runs runs_;
  std::uint64_t pages_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace quarn::examples
