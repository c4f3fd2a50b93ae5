#pragma once
// Memory that may travel to another process. Linux can only hand memory to a
// peer through a file descriptor, so shareable buffers come from memfd-backed
// regions, and a process-wide registry tells, for any address range inside
// such a region, which memfd and offset hold it. Regions are pooled and
// reused: making a fresh memfd and mapping for every message costs more than
// the copy that sharing saves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace quarn::memory {

// Messages (or runs of a message) of at least this many bytes travel as
// shared memory, smaller ones inline. Default 65,536; the environment value
// QUARN_SHARED_MEMORY_THRESHOLD (bytes) overrides it at first use, and
// setSharedMemoryThreshold at any time (benchmarks compare settings).
std::size_t sharedMemoryThreshold();
void setSharedMemoryThreshold(std::size_t byteCount);
inline constexpr std::size_t kDefaultSharedMemoryThreshold = 65536;

// The system's page size: mappings start and are rounded on it.
std::size_t pageSize();

// Where an address range lives: `length` bytes at `offset` of the memfd `fd`.
// The fd belongs to the region; whoever sends it duplicates it first.
struct SharedMemoryReference {
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t length = 0;
};

// Process-wide map from mapped memfd regions to their file descriptors.
class SharedMemoryRegistry {
public:
  // Records that [base, base + length) maps `fd` from `fdOffset` on.
  static void add(const void* base, std::size_t length, int fd, std::uint64_t fdOffset = 0);
  // Forgets the region that starts at `base`.
  static void remove(const void* base);
  // The memfd range under [address, address + length), when the whole range
  // lies inside one registered region.
  static std::optional<SharedMemoryReference> find(const void* address, std::size_t length);
};

class SharedMemoryPool;
struct SharedRegion;

// A zero-filled buffer of `size()` bytes inside a pooled region. Move-only;
// destroying it gives the region back to its pool (or to the system once the
// pool has enough cached or is gone).
class SharedBuffer {
public:
  SharedBuffer(SharedBuffer&& other) noexcept;
  SharedBuffer& operator=(SharedBuffer&& other) noexcept;
  SharedBuffer(const SharedBuffer&) = delete;
  SharedBuffer& operator=(const SharedBuffer&) = delete;
  ~SharedBuffer();

  std::byte* data() const;
  std::size_t size() const { return size_; }
  std::size_t capacity() const;
  SharedMemoryReference reference() const;

private:
  friend class SharedMemoryPool;
  struct PoolState;
  SharedBuffer(std::shared_ptr<PoolState> pool, std::unique_ptr<SharedRegion> region, std::size_t size);
  void release();

  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<SharedRegion> region_;
  std::size_t size_ = 0;
};

class SharedMemoryPool {
public:
  struct Settings {
    // Free regions kept for reuse, in bytes over all size classes.
    std::size_t maxCachedBytes = std::size_t{256} << 20;
    // Free regions kept for reuse per size class.
    std::size_t maxCachedPerClass = 16;
  };
  struct Statistics {
    std::uint64_t regionsCreated = 0;
    std::uint64_t regionsReused = 0;
    std::size_t cachedBytes = 0;
  };

  SharedMemoryPool();
  explicit SharedMemoryPool(Settings settings);
  ~SharedMemoryPool();
  SharedMemoryPool(const SharedMemoryPool&) = delete;
  SharedMemoryPool& operator=(const SharedMemoryPool&) = delete;

  // The process-wide pool.
  static SharedMemoryPool& shared();

  // A zero-filled shareable buffer of `byteCount` bytes; nothing when
  // `byteCount` is 0 or the system refuses the memfd or its mapping.
  std::optional<SharedBuffer> allocate(std::size_t byteCount);

  Statistics statistics() const;
  // Gives every cached region back to the system.
  void trim();

private:
  std::shared_ptr<SharedBuffer::PoolState> state_;
};

}  // namespace quarn::memory
