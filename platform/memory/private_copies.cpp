#include "platform/memory/private_copies.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/memory/shared_memory.h"

namespace quarn::memory {
namespace {

constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;
constexpr std::uint64_t kSwapped = std::uint64_t{1} << 62;
constexpr std::uint64_t kFilePage = std::uint64_t{1} << 61;

bool isPrivateCopy(std::uint64_t entry) {
  return (entry & kSwapped) != 0 || ((entry & kPresent) != 0 && (entry & kFilePage) == 0);
}

// The pagemap descriptor of this process. A descriptor opened before a fork
// still reads the parent's pages, so a child opens its own.
class Pagemap {
public:
  static Pagemap& shared() {
    static auto* pagemap = new Pagemap;  // pool threads use it while the process exits
    return *pagemap;
  }

  // Reads the entries of `count` pages from page number `first` on.
  bool read(std::uintptr_t first, std::uint64_t* entries, std::size_t count) {
    const int fd = descriptor();
    if (fd < 0) return false;
    const auto bytes = count * sizeof(std::uint64_t);
    const auto at = static_cast<off_t>(first * sizeof(std::uint64_t));
    return ::pread(fd, entries, bytes, at) == static_cast<ssize_t>(bytes);
  }

private:
  int descriptor() {
    const pid_t self = ::getpid();
    std::lock_guard lock(mutex_);
    if (pid_ != self) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
      pid_ = self;
    }
    return fd_;
  }

  std::mutex mutex_;
  pid_t pid_ = 0;
  int fd_ = -1;
};

}  // namespace

bool dropPrivateCopies(void* start, std::size_t length) {
  if (length == 0) return true;
  const std::uintptr_t page = pageSize();
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  std::uintptr_t next = address / page;
  const std::uintptr_t end = (address + length + page - 1) / page;
  constexpr std::size_t kBatch = 512;
  std::uint64_t entries[kBatch];
  while (next < end) {
    const std::size_t count = std::min<std::uintptr_t>(kBatch, end - next);
    if (!Pagemap::shared().read(next, entries, count)) return false;
    for (std::size_t i = 0; i < count;) {
      if (!isPrivateCopy(entries[i])) {
        ++i;
        continue;
      }
      std::size_t last = i + 1;
      while (last < count && isPrivateCopy(entries[last])) ++last;
      // In a private file mapping the next touch maps the file's page again.
      if (::madvise(reinterpret_cast<void*>((next + i) * page), (last - i) * page, MADV_DONTNEED) != 0) return false;
      i = last;
    }
    next += count;
  }
  return true;
}

}  // namespace quarn::memory
