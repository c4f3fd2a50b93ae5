#include "platform/memory/shared_memory.h"

#include <sys/mman.h>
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
};

struct Registry {
  std::shared_mutex mutex;
  std::map<std::uintptr_t, RegistryEntry> regions;  // by start address
};

Registry& registry() {
  static auto* instance = new Registry;  // outlives every static that frees regions
  return *instance;
}

}  // namespace

void SharedMemoryRegistry::add(const void* base, std::size_t length, int fd, std::uint64_t fdOffset) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.regions[reinterpret_cast<std::uintptr_t>(base)] = RegistryEntry{length, fd, fdOffset};
}

void SharedMemoryRegistry::remove(const void* base) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.regions.erase(reinterpret_cast<std::uintptr_t>(base));
}

std::optional<SharedMemoryReference> SharedMemoryRegistry::find(const void* address, std::size_t length) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  if (address == nullptr || start + length < start) return std::nullopt;
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto next = r.regions.upper_bound(start);
  if (next == r.regions.begin()) return std::nullopt;
  const auto& [base, entry] = *std::prev(next);
  const auto offset = start - base;
  if (offset > entry.length || length > entry.length - offset) return std::nullopt;
  return SharedMemoryReference{entry.fd, entry.fdOffset + offset, length};
}

// ---- regions and the pool ----------------------------------------------------

struct SharedRegion {
  system::UniqueFd fd;
  std::byte* base = nullptr;
  std::size_t capacity = 0;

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
  region->fd = system::UniqueFd(::memfd_create("quarn-shared", MFD_CLOEXEC));
  if (!region->fd) return nullptr;
  if (::ftruncate(region->fd.get(), static_cast<off_t>(capacity)) != 0) return nullptr;
  void* base = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, region->fd.get(), 0);
  if (base == MAP_FAILED) return nullptr;
  region->base = static_cast<std::byte*>(base);
  region->capacity = capacity;
  SharedMemoryRegistry::add(region->base, capacity, region->fd.get(), 0);
  return region;
}

}  // namespace

struct SharedBuffer::PoolState {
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

SharedBuffer::SharedBuffer(std::shared_ptr<PoolState> pool, std::unique_ptr<SharedRegion> region, std::size_t size)
    : pool_(std::move(pool)), region_(std::move(region)), size_(size) {}

SharedBuffer::SharedBuffer(SharedBuffer&& other) noexcept
    : pool_(std::move(other.pool_)), region_(std::move(other.region_)), size_(std::exchange(other.size_, 0)) {}

SharedBuffer& SharedBuffer::operator=(SharedBuffer&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    region_ = std::move(other.region_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedBuffer::~SharedBuffer() { release(); }

void SharedBuffer::release() {
  if (region_ && pool_) pool_->give(std::move(region_));
  region_.reset();
  pool_.reset();
  size_ = 0;
}

std::byte* SharedBuffer::data() const { return region_ ? region_->base : nullptr; }

std::size_t SharedBuffer::capacity() const { return region_ ? region_->capacity : 0; }

SharedMemoryReference SharedBuffer::reference() const {
  return region_ ? SharedMemoryReference{region_->fd.get(), 0, size_} : SharedMemoryReference{};
}

SharedMemoryPool::SharedMemoryPool() : SharedMemoryPool(Settings{}) {}

SharedMemoryPool::SharedMemoryPool(Settings settings) : state_(std::make_shared<SharedBuffer::PoolState>()) {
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

std::optional<SharedBuffer> SharedMemoryPool::allocate(std::size_t byteCount) {
  if (byteCount == 0 || byteCount > (std::size_t{1} << (kClassCount - 1))) return std::nullopt;
  const auto capacity = classCapacity(byteCount);
  auto region = state_->take(capacity);
  if (region) {
    // A reused region may hold a former message, also beyond byteCount, and
    // a peer that gets the memfd can read the whole file: clear all of it.
    std::memset(region->base, 0, region->capacity);
  } else {
    region = createRegion(capacity);
    if (!region) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    ++state_->created;
  }
  return SharedBuffer(state_, std::move(region), byteCount);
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
