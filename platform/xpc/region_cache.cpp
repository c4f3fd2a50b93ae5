/*
 * Keeps both ends of a socket agreed on which numbers stand for which shared-memory regions.
 * SentRegions gives out numbers frame by frame, evicts the least recently sent region when full
 * and collects the numbers the peer has to drop; these travel through encodeForgotten() and
 * decodeForgotten() to ReceivedRegions, which turns any disagreement into an error. The regions it
 * holds are NamedRegion objects, shared by pointer, which check the memfd before mapping it and
 * lend out page ranges of one copy-on-write mapping.
 */
#include "platform/xpc/region_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/memory/private_copies.h"
#include "platform/memory/shared_memory.h"

namespace quarn::xpc::detail {

// ---- sender ------------------------------------------------------------------

void SentRegions::beginFrame() {
  // Entries stamped with the new value belong to the frame being encoded; name() will not evict
  // those.
  ++frame_;
  newInFrame_.clear();
}

std::optional<SentRegions::Name> SentRegions::name(std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  if (auto known = bySerial_.find(serial); known != bySerial_.end()) {
    // Splicing moves the node without invalidating the iterator that bySerial_ holds for it.
    order_.splice(order_.begin(), order_, known->second);
    known->second->frame = frame_;
    return Name{known->second->number, false};
  }
  // Numbers do not wrap round: once they run out, regions already known keep theirs and new ones
  // go without.
  if (lastNumber_ == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (bySerial_.size() >= maxNamedRegions) {
    // Room is made from the least recently sent region, unless this very
    // frame refers to it: the peer must still hold it when the frame arrives.
    auto& oldest = order_.back();
    // The list is ordered by last use, so if even its tail belongs to this frame, all 32 entries
    // do.
    if (oldest.frame == frame_) return std::nullopt;
    forgotten_.push_back(oldest.number);
    anyForgotten_.store(true, std::memory_order_relaxed);
    // The map entry goes first, because `oldest` refers into the list node that pop_back()
    // destroys.
    bySerial_.erase(oldest.serial);
    order_.pop_back();
  }
  order_.push_front(Entry{serial, ++lastNumber_, frame_});
  bySerial_[serial] = order_.begin();
  newInFrame_.push_back(serial);
  return Name{lastNumber_, true};
}

// Takes back the entries but not the counter: if the abandoned frame gave a region number 7, its
// next attempt gets 8 or higher. Regions evicted to make room stay in forgotten_, since the peer
// did hold them.
void SentRegions::abandonFrame() {
  std::lock_guard lock(mutex_);
  // The peer never learnt these numbers; it must not be told to forget them.
  for (auto serial : newInFrame_) {
    if (auto entry = bySerial_.find(serial); entry != bySerial_.end()) {
      order_.erase(entry->second);
      bySerial_.erase(entry);
    }
  }
  newInFrame_.clear();
}

// May run on any thread that frees a region, hence the mutex. A region already evicted by name()
// is no longer found, so its number is not queued a second time.
bool SentRegions::forget(std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto entry = bySerial_.find(serial);
  if (entry == bySerial_.end()) return false;
  forgotten_.push_back(entry->second->number);
  anyForgotten_.store(true, std::memory_order_relaxed);
  order_.erase(entry->second);
  bySerial_.erase(entry);
  return true;
}

std::vector<std::uint32_t> SentRegions::takeForgotten() {
  // A region freed elsewhere that this misses is told by the freeing side's
  // own forget frame. One freed before this frame named a region (which took
  // the mutex after the flag was set) is seen here: the peer must forget it
  // before this frame's new number counts against its bound.
  if (!anyForgotten_.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(mutex_);
  // Cleared under the same mutex as the list is emptied, so a number added afterwards sets the
  // flag again.
  anyForgotten_.store(false, std::memory_order_relaxed);
  return std::exchange(forgotten_, {});
}

std::size_t SentRegions::namedCount() const {
  std::lock_guard lock(mutex_);
  return bySerial_.size();
}

// ---- receiver ----------------------------------------------------------------

NamedRegion::~NamedRegion() {
  // Addresses taken from mapping() end here, so their users must hold the region's shared_ptr for
  // as long as they use them.
  for (auto& mapping : mappings_)
    if (mapping) ::munmap(mapping->base, mapping->size);
}

tl::expected<std::optional<NamedRegion::Mapping>, std::string> NamedRegion::mapping(bool writable) {
  std::lock_guard lock(mutex_);
  auto& slot = mappings_[writable ? 1 : 0];
  if (slot) return slot;
  auto made = mapWhole(writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, writable);
  // Only a success is kept. After a failure or an unsuitable size the slot stays empty, and the
  // next call checks the file again.
  if (made && *made) slot = **made;
  return made;
}

tl::expected<std::optional<NamedRegion::Mapping>, std::string> NamedRegion::mapWhole(int protection, int sharing,
                                                                                     bool writable) {
  const int fd = memfd_.get();
  // As for a mapping per use: only a file that cannot shrink under us, and
  // write access only where the peer allows it. Seals are never taken away,
  // so what holds now holds for the mapping's life.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return tl::unexpected(fmt::format("fcntl(F_GET_SEALS) of a shared-memory region: {}", std::strerror(errno)));
  if ((seals & F_SEAL_SHRINK) == 0) return tl::unexpected(std::string("a shared-memory region not sealed against shrinking"));
  if (writable) {
    // Either seal rules out a new writable shared mapping. The private mapping passes `writable`
    // as false and skips this test, as its writes never reach the file.
    if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0)
      return tl::unexpected(std::string("write access to a write-sealed shared-memory region"));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR)
      return tl::unexpected(std::string("write access to a shared-memory region lent read-only"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(fmt::format("fstat of a shared-memory region: {}", std::strerror(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // mmap rejects a length of zero. A file of exactly 64 MiB is still mapped whole, one byte more
  // is not.
  if (size == 0 || size > maxMappedRegionBytes) return std::optional<Mapping>();
  void* base = ::mmap(nullptr, size, protection, sharing, fd, 0);
  if (base == MAP_FAILED) return tl::unexpected(fmt::format("mmap of a shared-memory region: {}", std::strerror(errno)));
  return Mapping{static_cast<std::byte*>(base), size};
}

// Reserves the pages under the region's mutex, drops their old private copies outside it, then
// ties the reservation to a lease. An empty optional means that the caller has to map for itself;
// an error means that the memfd failed its checks.
tl::expected<std::optional<NamedRegion::PrivateView>, std::string> NamedRegion::privateView(
    const std::shared_ptr<NamedRegion>& region, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t page = memory::pageSize();
  const std::uint64_t begin = offset - offset % page;
  std::uint64_t end = 0;
  std::byte* base = nullptr;
  {
    std::lock_guard lock(region->mutex_);
    auto& slot = region->mappings_[2];
    if (!slot) {
      // Private: writes need no write access to the region.
      auto made = region->mapWhole(PROT_READ | PROT_WRITE, MAP_PRIVATE, false);
      if (!made) return tl::unexpected(made.error());
      if (!*made) return std::optional<PrivateView>();
      slot = **made;
    }
    // Comparing with the space left after `offset` avoids the sum offset + length, which could
    // overflow for numbers sent by a peer.
    if (offset > slot->size || length > slot->size - offset) return std::optional<PrivateView>();
    // Rounds out to whole pages: with 4096-byte pages, offset 5000 and length 100 reserve 4096 to
    // 8192. In a file of 6000 bytes the end is cut to 6000.
    end = std::min(slot->size, (offset + length + page - 1) / page * page);
    // Ranges are half-open, so 4096 to 8192 and 8192 to 12288 can be lent out together.
    for (const auto& [from, to] : region->privateInUse_)
      if (from < end && begin < to) return std::optional<PrivateView>();
    region->privateInUse_.emplace_back(begin, end);
    base = slot->base;
  }
  // The range is this caller's now: no other view writes its pages meanwhile.
  if (!memory::dropPrivateCopies(base + begin, static_cast<std::size_t>(end - begin))) {
    // The reservation was made before the drop, so it has to be returned or these pages would stay
    // blocked.
    region->endPrivateUse(begin, end);
    return std::optional<PrivateView>();
  }
  // Holds the region as well as the range, so the mapping cannot be unmapped under a view. It is
  // not copyable, so each reservation is given back once.
  class Lease {
  public:
    Lease(std::shared_ptr<NamedRegion> region, std::uint64_t begin, std::uint64_t end)
        : region_(std::move(region)), begin_(begin), end_(end) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { region_->endPrivateUse(begin_, end_); }

  private:
    const std::shared_ptr<NamedRegion> region_;
    const std::uint64_t begin_, end_;
  };
  return PrivateView{base + offset, std::make_shared<const Lease>(region, begin, end)};
}

void NamedRegion::endPrivateUse(std::uint64_t begin, std::uint64_t end) {
  std::lock_guard lock(mutex_);
  auto used = std::find(privateInUse_.begin(), privateInUse_.end(), std::make_pair(begin, end));
  if (used != privateInUse_.end()) privateInUse_.erase(used);
}

tl::expected<std::shared_ptr<NamedRegion>, std::string> ReceivedRegions::add(std::uint32_t number,
                                                                             system::UniqueFd memfd) {
  // Tested before the insertion, so a 33rd name is refused until a forget frame has made room.
  if (byNumber_.size() >= maxNamedRegions)
    return tl::unexpected(fmt::format("the peer named more than {} shared-memory regions", maxNamedRegions));
  auto [entry, added] = byNumber_.try_emplace(number);
  if (!added) return tl::unexpected(fmt::format("the peer named shared-memory region {} twice", number));
  entry->second = std::make_shared<NamedRegion>(std::move(memfd));
  return entry->second;
}

tl::expected<std::shared_ptr<NamedRegion>, std::string> ReceivedRegions::find(std::uint32_t number) const {
  auto entry = byNumber_.find(number);
  if (entry == byNumber_.end())
    return tl::unexpected(fmt::format("the peer referred to shared-memory region {}, which it never named", number));
  return entry->second;
}

tl::expected<void, std::string> ReceivedRegions::forget(std::uint32_t number) {
  // Drops only the table's reference; objects that still share the region keep it and its mappings
  // alive.
  if (byNumber_.erase(number) == 0)
    return tl::unexpected(fmt::format("the peer forgot shared-memory region {}, which it never named", number));
  return {};
}

// ---- forget frames -----------------------------------------------------------

std::vector<std::uint8_t> encodeForgotten(const std::vector<std::uint32_t>& numbers) {
  // The numbers are copied in host byte order, which suffices because descriptors pass only
  // between processes of one machine.
  std::vector<std::uint8_t> body(numbers.size() * sizeof(std::uint32_t));
  if (!numbers.empty()) std::memcpy(body.data(), numbers.data(), body.size());
  return body;
}

tl::expected<std::vector<std::uint32_t>, std::string> decodeForgotten(const std::uint8_t* body, std::size_t length) {
  // A body of 12 bytes holds three numbers; one of 10 is refused. An empty body is refused too, so
  // encodeForgotten() should not be sent the result of an empty list.
  if (length == 0 || length % sizeof(std::uint32_t) != 0)
    return tl::unexpected(fmt::format("a forget frame of {} bytes", length));
  std::vector<std::uint32_t> numbers(length / sizeof(std::uint32_t));
  std::memcpy(numbers.data(), body, length);
  return numbers;
}

}  // namespace quarn::xpc::detail
