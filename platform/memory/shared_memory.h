#pragma once
// Memory that may travel to another process. Linux can only hand memory to a
// peer through a file descriptor, so shareable buffers come from memfd-backed
// regions, and a process-wide registry tells, for any address range inside
// such a region, which memfd and offset hold it. Regions are pooled and
// reused: making a fresh memfd and mapping for every message costs more than
// the copy that sharing saves.
//
// A peer that gets a region's memfd keeps its pages for as long as it
// likes, so a region is only ever reused for the peer that has seen it:
// lending a region to a peer (SharedMemoryPool::lend) ties it to that peer's
// pool, and it is reused only once every loan of it has ended. Regions are
// sealed against shrinking and growing, so that no peer can make the owner's
// mapping fault.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/system/unique_fd.h"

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
// The fd belongs to the region; whoever sends it duplicates it first, or,
// when `memfd` is set, holds that instead: the region's own descriptor,
// shared, open for as long as anyone holds it, in a file sealed against
// shrinking that covers the range, so that sending the region costs neither
// a duplicate nor a check of the file's size (each a system call per
// message). `serial` names the registered region for as long as it is
// registered (never reused in the process; 0 for memory outside the
// registry), so that whoever sends it can tell a region it has sent before.
struct SharedMemoryReference {
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::uint64_t serial = 0;
  std::shared_ptr<const system::UniqueFd> memfd;
};

// Process-wide map from mapped memfd regions to their file descriptors.
class SharedMemoryRegistry {
public:
  // Records that [base, base + length) maps `fd` from `fdOffset` on.
  static void add(const void* base, std::size_t length, int fd, std::uint64_t fdOffset = 0);
  // The same for a memfd whose ownership the registry and the references it
  // gives share (SharedMemoryReference::memfd), once the file is seen to be
  // sealed against shrinking and to cover the range; otherwise as add().
  static void addShared(const void* base, std::size_t length, std::shared_ptr<const system::UniqueFd> memfd,
                        std::uint64_t fdOffset = 0);
  // Forgets the region that starts at `base`.
  static void remove(const void* base);
  // The memfd range under [address, address + length), when the whole range
  // lies inside one registered region.
  static std::optional<SharedMemoryReference> find(const void* address, std::size_t length);
  // Called, without the registry's lock held, with the serial of every
  // region the registry forgets (a freed region); one observer per process,
  // set once, which must not free regions itself.
  static void setRemovalObserver(void (*observer)(std::uint64_t serial));
};

class SharedMemoryPool;
struct PoolState;
struct RegionLease;

// A zero-filled buffer of `size()` bytes inside a pooled region. Move-only;
// destroying it gives the region back to its pool, or to the pool of the
// peer it was lent to, once no loan of it remains (or to the system once
// that pool has enough cached or is gone).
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
  SharedBuffer(std::shared_ptr<RegionLease> lease, std::size_t size);

  std::shared_ptr<RegionLease> lease_;
  std::size_t size_ = 0;
};

// Memory lent to a peer: what to send (the memfd range) and, while the loan
// lives, a hold that keeps the region from being reused. The lender ends the
// loan (destroys it) once the peer answered the message that carried it, or
// once the conversation with the peer is over. Move-only.
class SharedMemoryLoan {
public:
  SharedMemoryLoan(SharedMemoryLoan&&) noexcept = default;
  SharedMemoryLoan& operator=(SharedMemoryLoan&&) noexcept = default;
  SharedMemoryLoan(const SharedMemoryLoan&) = delete;
  SharedMemoryLoan& operator=(const SharedMemoryLoan&) = delete;
  ~SharedMemoryLoan();

  const SharedMemoryReference& reference() const { return reference_; }

private:
  friend class SharedMemoryPool;
  SharedMemoryLoan(std::shared_ptr<RegionLease> lease, SharedMemoryReference reference)
      : lease_(std::move(lease)), reference_(reference) {}

  std::shared_ptr<RegionLease> lease_;  // none for memory outside the pools
  SharedMemoryReference reference_;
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

  // The process-wide pool. Its regions go to whoever allocates; once one is
  // lent to a peer it belongs to that peer's pool.
  static SharedMemoryPool& shared();

  // What a reused region holds when it is handed out again.
  enum class Contents {
    zeroed,  // zeros throughout, as a new region
    // Whatever it held, for a caller that writes every byte of the buffer
    // before it is sent, in a pool that serves one peer: its regions have
    // been lent to that peer alone, which keeps them mapped and so sees
    // what they hold anyway, and clearing them would cost a pass over the
    // memory per message. The process-wide pool clears regardless.
    overwritten,
  };

  // A shareable buffer of `byteCount` bytes, zero-filled unless `contents`
  // allows otherwise; nothing when `byteCount` is 0 or the system refuses
  // the memfd or its mapping.
  std::optional<SharedBuffer> allocate(std::size_t byteCount, Contents contents = Contents::zeroed);

  // The same from the pool of the peer that `lent`'s region is lent to
  // (lend), so that the new buffer can be lent to that peer again and its
  // region, mapped there already, comes back to that pool: memory that must
  // be had before it is known where it goes (a buffer a request is read
  // into) follows the last one. Nothing when `lent` was never lent or that
  // pool is gone.
  static std::optional<SharedBuffer> allocateForBorrower(const SharedBuffer& lent, std::size_t byteCount,
                                                         Contents contents = Contents::zeroed);

  // Lends [address, address + length) to the peer this pool serves (one
  // pool per peer): the memfd range to send, and a loan that keeps the region
  // from reuse until it ends. From now on the region comes back to this pool
  // only, whichever pool it was allocated from, and every later use of it
  // can be lent to this peer alone. Fails when the range lies in no
  // registered region, in a pooled region that nobody holds, or in one lent
  // to another peer, now or before. Memory registered outside the pools
  // (SharedMemoryRegistry::add) is lent as it is: its owner decides on reuse.
  // The process-wide pool serves no one peer and lends nothing.
  tl::expected<SharedMemoryLoan, std::string> lend(const void* address, std::size_t length);

  Statistics statistics() const;
  // Gives every cached region back to the system.
  void trim();

private:
  // `clearsAlways`: the pool serves no one peer, so a reused region is
  // cleared whatever `contents` allows.
  static std::optional<SharedBuffer> allocateFrom(const std::shared_ptr<PoolState>& state, bool clearsAlways,
                                                  std::size_t byteCount, Contents contents);

  std::shared_ptr<PoolState> state_;
};

}  // namespace quarn::memory
