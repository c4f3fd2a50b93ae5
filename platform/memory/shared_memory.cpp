#include "platform/memory/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/system/environment.h"
#include "platform/system/unique_fd.h"

namespace quarn::memory {

// ---- threshold ---------------------------------------------------------------

namespace {

std::size_t thresholdFromEnvironment() {
  auto value = system::environmentValue("QUARN_SHARED_MEMORY_THRESHOLD");
  if (!value) return kDefaultSharedMemoryThreshold;
  std::size_t parsed = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
  if (error != std::errc{} || end != value->data() + value->size()) return kDefaultSharedMemoryThreshold;
  return parsed;
}

std::atomic<std::size_t>& thresholdValue() {
  static std::atomic<std::size_t> value{thresholdFromEnvironment()};
  return value;
}

}  // namespace

std::size_t sharedMemoryThreshold() { return thresholdValue().load(std::memory_order_relaxed); }

void setSharedMemoryThreshold(std::size_t byteCount) {
  thresholdValue().store(byteCount, std::memory_order_relaxed);
}

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// ---- registry ----------------------------------------------------------------

namespace {

struct RegistryEntry {
  std::size_t length;
  int fd;
  std::uint64_t fdOffset;
  std::uint64_t serial;
  std::shared_ptr<const system::UniqueFd> memfd;  // shared ownership of fd, when the file is known sealed
  // Pooled regions only: the use that holds the region now (expired while it
  // waits in a pool), through which it is lent.
  bool pooled = false;
  std::weak_ptr<RegionLease> lease;
};

struct Registry {
  std::shared_mutex mutex;
  std::map<std::uintptr_t, RegistryEntry> regions;  // by start address
};

std::atomic<std::uint64_t> lastSerial{0};
std::atomic<void (*)(std::uint64_t)> removalObserver{nullptr};

Registry& registry() {
  static auto* instance = new Registry;  // outlives every static that frees regions
  return *instance;
}

struct Found {
  SharedMemoryReference reference;
  bool pooled = false;
  std::shared_ptr<RegionLease> lease;
};

std::optional<Found> lookUp(const void* address, std::size_t length) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  if (address == nullptr || start + length < start) return std::nullopt;
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto next = r.regions.upper_bound(start);
  if (next == r.regions.begin()) return std::nullopt;
  const auto& [base, entry] = *std::prev(next);
  const auto offset = start - base;
  if (offset > entry.length || length > entry.length - offset) return std::nullopt;
  return Found{SharedMemoryReference{entry.fd, entry.fdOffset + offset, length, entry.serial, entry.memfd},
               entry.pooled, entry.lease.lock()};
}

void addPooled(const void* base, std::size_t length, std::shared_ptr<const system::UniqueFd> memfd) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  const int fd = memfd->get();
  r.regions[reinterpret_cast<std::uintptr_t>(base)] =
      RegistryEntry{length, fd, 0, ++lastSerial, std::move(memfd), true, {}};
}

// Seals are never taken away and a sealed file never shrinks: what holds now
// holds for as long as the descriptor is open.
bool sealedAndCovering(int fd, std::uint64_t offset, std::size_t length) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return offset <= size && length <= size - offset;
}

void setLease(const void* base, const std::shared_ptr<RegionLease>& lease) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (auto entry = r.regions.find(reinterpret_cast<std::uintptr_t>(base)); entry != r.regions.end())
    entry->second.lease = lease;
}

}  // namespace

void SharedMemoryRegistry::add(const void* base, std::size_t length, int fd, std::uint64_t fdOffset) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.regions[reinterpret_cast<std::uintptr_t>(base)] =
      RegistryEntry{length, fd, fdOffset, ++lastSerial, nullptr, false, {}};
}

void SharedMemoryRegistry::addShared(const void* base, std::size_t length,
                                     std::shared_ptr<const system::UniqueFd> memfd, std::uint64_t fdOffset) {
  const int fd = memfd ? memfd->get() : -1;
  if (fd < 0 || !sealedAndCovering(fd, fdOffset, length)) memfd.reset();
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.regions[reinterpret_cast<std::uintptr_t>(base)] =
      RegistryEntry{length, fd, fdOffset, ++lastSerial, std::move(memfd), false, {}};
}

void SharedMemoryRegistry::remove(const void* base) {
  std::uint64_t serial = 0;
  {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    auto entry = r.regions.find(reinterpret_cast<std::uintptr_t>(base));
    if (entry == r.regions.end()) return;
    serial = entry->second.serial;
    r.regions.erase(entry);
  }
  if (auto* observer = removalObserver.load(std::memory_order_acquire)) observer(serial);
}

void SharedMemoryRegistry::setRemovalObserver(void (*observer)(std::uint64_t serial)) {
  removalObserver.store(observer, std::memory_order_release);
}

std::optional<SharedMemoryReference> SharedMemoryRegistry::find(const void* address, std::size_t length) {
  auto found = lookUp(address, length);
  if (!found) return std::nullopt;
  return found->reference;
}

// ---- regions -----------------------------------------------------------------

struct SharedRegion {
  std::shared_ptr<const system::UniqueFd> fd;  // shared with the references that name it
  std::byte* base = nullptr;
  std::size_t capacity = 0;
  // The peer it was lent to, once it was: that peer keeps the memfd, so the
  // region is that peer's for good, whichever use of it comes next.
  bool lent = false;
  std::weak_ptr<PoolState> peer;

  ~SharedRegion() {
    if (base != nullptr) {
      SharedMemoryRegistry::remove(base);
      ::munmap(base, capacity);
    }
  }
};

namespace {

// Size classes are powers of two from one page on; requests above the
// largest class get a region of their own that is never cached.
constexpr unsigned kClassCount = 40;

std::size_t classCapacity(std::size_t byteCount) { return std::bit_ceil(std::max(byteCount, pageSize())); }

unsigned classIndex(std::size_t capacity) { return static_cast<unsigned>(std::countr_zero(capacity)); }

std::unique_ptr<SharedRegion> createRegion(std::size_t capacity) {
  auto region = std::make_unique<SharedRegion>();
  auto fd = system::UniqueFd::adopt(::memfd_create("quarn-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return nullptr;
  region->fd = std::make_shared<const system::UniqueFd>(std::move(fd));
  if (::ftruncate(region->fd->get(), static_cast<off_t>(capacity)) != 0) return nullptr;
  // A peer that shrank the file would make every access of ours beyond the
  // new end fault (SIGBUS); sealing the seals keeps a peer from adding a
  // write seal that would stop our next writes.
  if (::fcntl(region->fd->get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return nullptr;
  // Populated once: a pooled region is reused for many messages, and its
  // pages should not fault in again on each.
  void* base = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, region->fd->get(), 0);
  if (base == MAP_FAILED) return nullptr;
  region->base = static_cast<std::byte*>(base);
  region->capacity = capacity;
  addPooled(region->base, capacity, region->fd);
  return region;
}

}  // namespace

// ---- pools -------------------------------------------------------------------

struct PoolState {
  SharedMemoryPool::Settings settings;
  mutable std::mutex mutex;
  std::array<std::vector<std::unique_ptr<SharedRegion>>, kClassCount> cached;
  std::size_t cachedBytes = 0;
  std::uint64_t created = 0;
  std::uint64_t reused = 0;
  bool open = true;

  std::unique_ptr<SharedRegion> take(std::size_t capacity) {
    const auto index = classIndex(capacity);
    if (index >= kClassCount) return nullptr;
    std::lock_guard lock(mutex);
    auto& list = cached[index];
    if (list.empty()) return nullptr;
    auto region = std::move(list.back());
    list.pop_back();
    cachedBytes -= region->capacity;
    ++reused;
    return region;
  }

  // Keeps the region for reuse when there is room; otherwise it is freed.
  void give(std::unique_ptr<SharedRegion> region) {
    const auto index = classIndex(region->capacity);
    std::unique_lock lock(mutex);
    if (!open || index >= kClassCount || cached[index].size() >= settings.maxCachedPerClass ||
        cachedBytes + region->capacity > settings.maxCachedBytes) {
      lock.unlock();
      return;  // region destroyed here, outside the lock
    }
    cachedBytes += region->capacity;
    cached[index].push_back(std::move(region));
  }
};

// One use of a pooled region, from its allocation until the buffer and every
// loan of it have let go. Then the region goes to the pool of the peer it
// was lent to (freed when that pool is gone), or, never lent, back to the
// pool it came from.
struct RegionLease {
  RegionLease(std::shared_ptr<PoolState> home, std::unique_ptr<SharedRegion> region)
      : home(std::move(home)), region(std::move(region)), lent(this->region->lent), borrower(this->region->peer) {}
  RegionLease(const RegionLease&) = delete;
  RegionLease& operator=(const RegionLease&) = delete;

  ~RegionLease() {
    std::shared_ptr<PoolState> destination;
    {
      std::lock_guard lock(mutex);
      destination = lent ? borrower.lock() : home;
      region->lent = lent;
      region->peer = borrower;
    }
    if (destination) destination->give(std::move(region));
  }

  // Ties the region to `peer`; false when it is tied to another one.
  bool lendTo(const std::shared_ptr<PoolState>& peer) {
    std::lock_guard lock(mutex);
    if (lent) return borrower.lock() == peer;
    lent = true;
    borrower = peer;
    return true;
  }

  const std::shared_ptr<PoolState> home;
  std::unique_ptr<SharedRegion> region;
  std::mutex mutex;
  bool lent;
  std::weak_ptr<PoolState> borrower;
};

SharedBuffer::SharedBuffer(std::shared_ptr<RegionLease> lease, std::size_t size)
    : lease_(std::move(lease)), size_(size) {}

SharedBuffer::SharedBuffer(SharedBuffer&& other) noexcept
    : lease_(std::move(other.lease_)), size_(std::exchange(other.size_, 0)) {}

SharedBuffer& SharedBuffer::operator=(SharedBuffer&& other) noexcept {
  if (this != &other) {
    lease_ = std::move(other.lease_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedBuffer::~SharedBuffer() = default;

std::byte* SharedBuffer::data() const { return lease_ ? lease_->region->base : nullptr; }

std::size_t SharedBuffer::capacity() const { return lease_ ? lease_->region->capacity : 0; }

SharedMemoryReference SharedBuffer::reference() const {
  if (!lease_) return {};
  return SharedMemoryReference{lease_->region->fd->get(), 0, size_, 0, lease_->region->fd};
}

SharedMemoryLoan::~SharedMemoryLoan() = default;

SharedMemoryPool::SharedMemoryPool() : SharedMemoryPool(Settings{}) {}

SharedMemoryPool::SharedMemoryPool(Settings settings) : state_(std::make_shared<PoolState>()) {
  state_->settings = settings;
}

SharedMemoryPool::~SharedMemoryPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->open = false;  // buffers still out are freed when they come back
  }
  trim();
}

SharedMemoryPool& SharedMemoryPool::shared() {
  static auto* pool = new SharedMemoryPool;  // buffers may be released during exit
  return *pool;
}

std::optional<SharedBuffer> SharedMemoryPool::allocate(std::size_t byteCount, Contents contents) {
  return allocateFrom(state_, this == &shared(), byteCount, contents);
}

std::optional<SharedBuffer> SharedMemoryPool::allocateForBorrower(const SharedBuffer& lent, std::size_t byteCount,
                                                                  Contents contents) {
  if (!lent.lease_) return std::nullopt;
  std::shared_ptr<PoolState> borrower;
  {
    std::lock_guard lock(lent.lease_->mutex);
    if (lent.lease_->lent) borrower = lent.lease_->borrower.lock();
  }
  if (!borrower) return std::nullopt;
  {
    std::lock_guard lock(borrower->mutex);
    if (!borrower->open) return std::nullopt;  // its pool is gone; its state outlives it in its buffers
  }
  // The process-wide pool lends nothing, so a borrower is always one peer's.
  return allocateFrom(borrower, false, byteCount, contents);
}

std::optional<SharedBuffer> SharedMemoryPool::allocateFrom(const std::shared_ptr<PoolState>& state, bool clearsAlways,
                                                           std::size_t byteCount, Contents contents) {
  if (byteCount == 0 || byteCount > (std::size_t{1} << (kClassCount - 1))) return std::nullopt;
  const auto capacity = classCapacity(byteCount);
  auto region = state->take(capacity);
  if (region) {
    // A reused region may hold a former message, also beyond byteCount, and
    // a peer that gets the memfd can read the whole file: clear all of it,
    // unless only this pool's one peer can ever get it.
    if (contents == Contents::zeroed || clearsAlways) std::memset(region->base, 0, region->capacity);
  } else {
    region = createRegion(capacity);
    if (!region) return std::nullopt;
    std::lock_guard lock(state->mutex);
    ++state->created;
  }
  const auto* base = region->base;
  auto lease = std::make_shared<RegionLease>(state, std::move(region));
  setLease(base, lease);
  return SharedBuffer(std::move(lease), byteCount);
}

tl::expected<SharedMemoryLoan, std::string> SharedMemoryPool::lend(const void* address, std::size_t length) {
  // Regions lent through the process-wide pool would come back to everyone.
  if (this == &shared()) return tl::unexpected(std::string("the process-wide pool lends to no peer"));
  auto found = lookUp(address, length);
  if (!found) return tl::unexpected(std::string("the memory lies in no shared-memory region"));
  if (!found->pooled) return SharedMemoryLoan(nullptr, found->reference);
  if (!found->lease) return tl::unexpected(std::string("the memory lies in a free pooled region"));
  if (!found->lease->lendTo(state_)) return tl::unexpected(std::string("the region is lent to another peer"));
  return SharedMemoryLoan(std::move(found->lease), found->reference);
}

SharedMemoryPool::Statistics SharedMemoryPool::statistics() const {
  std::lock_guard lock(state_->mutex);
  return Statistics{state_->created, state_->reused, state_->cachedBytes};
}

void SharedMemoryPool::trim() {
  std::array<std::vector<std::unique_ptr<SharedRegion>>, kClassCount> released;
  {
    std::lock_guard lock(state_->mutex);
    released.swap(state_->cached);
    state_->cachedBytes = 0;
  }
}

}  // namespace quarn::memory
