#pragma once
// Shared-memory regions that one connected socket has already carried,
// named afterwards by a small number instead of a descriptor: a stream of
// messages over the same pooled regions then passes no descriptor, and the
// receiver maps each region once instead of once per message. Internal to
// the library; one cache per socket on each side.
//
// The sending side decides, the receiving side checks:
// - the sender names a registered region the first time it sends it (the
//   memfd rides along as before, with the number), then sends the number
//   alone; numbers are never reused on a socket;
// - at most maxNamedRegions are named at a time, counted in stream order:
//   the sender tells the peer to forget a number (a forget frame, queued
//   before any frame that names another) when the region is freed or to
//   make room;
// - a receiver told a number it already holds, a number it does not hold,
//   or more numbers than the bound drops the connection: a peer can neither
//   grow the cache nor make a number stand for another region than the one
//   it was given for.
// A region larger than maxMappedRegionBytes is named (its descriptor still
// travels once) but mapped per use, so the cache holds no more address
// space than the bound times that size.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/system/unique_fd.h"

namespace quarn::xpc::detail {

inline constexpr std::size_t maxNamedRegions = 32;
inline constexpr std::uint64_t maxMappedRegionBytes = std::uint64_t{64} << 20;

// The sender's half: registry serials of the regions the peer holds, with
// their numbers, least recently sent last.
class SentRegions {
public:
  struct Name {
    std::uint32_t number;
    bool isNew;  // the descriptor goes along this time
  };

  // Frames are encoded one at a time per socket (under its send lock):
  // begin, name the frame's regions, then finish or abandon it. Only the
  // sender (under that lock) calls these three and takeForgotten().
  void beginFrame();
  // The number for region `serial`; nothing when the region goes without
  // one (every number is taken by this frame, or numbers ran out).
  std::optional<Name> name(std::uint64_t serial);
  // The frame was not sent: the numbers it gave out are taken back.
  void abandonFrame();

  // The region `serial` was freed; true when the peer holds it and must be
  // told to forget it.
  bool forget(std::uint64_t serial);
  // Numbers the peer must forget before the next frame, oldest first.
  std::vector<std::uint32_t> takeForgotten();
  std::size_t namedCount() const;

private:
  struct Entry {
    std::uint64_t serial;
    std::uint32_t number;
    std::uint64_t frame;  // the last frame that carried it
  };
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently sent first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> bySerial_;
  std::vector<std::uint32_t> forgotten_;
  // Set (under the mutex) with every number added to forgotten_, so that a
  // frame with nothing to forget takes no lock for it.
  std::atomic<bool> anyForgotten_{false};
  // The sender's alone, as the send lock keeps them: no lock of their own.
  std::vector<std::uint64_t> newInFrame_;
  std::uint64_t frame_ = 0;
  std::uint32_t lastNumber_ = 0;
};

// One region the peer named: its memfd and, from the first use on, one
// mapping of the whole file shared by every object that refers to it.
class NamedRegion {
public:
  explicit NamedRegion(system::UniqueFd memfd) : memfd_(std::move(memfd)) {}
  ~NamedRegion();
  NamedRegion(const NamedRegion&) = delete;
  NamedRegion& operator=(const NamedRegion&) = delete;

  int fd() const { return memfd_.get(); }

  struct Mapping {
    std::byte* base = nullptr;
    std::uint64_t size = 0;
  };
  // The whole-file mapping with the access asked for (one per access, each
  // made on its first use); nothing when the region is too large to keep
  // mapped. Fails as a mapping per use would (not sealed against shrinking,
  // write access the peer does not allow, ...).
  tl::expected<std::optional<Mapping>, std::string> mapping(bool writable);

  // A copy-on-write view of `length` bytes at `offset`, in the region's one
  // private mapping: it shows what the region holds now, the pages an
  // earlier view's holder wrote having been dropped first, and what its
  // holder writes stays private. The view is the holder's alone until the
  // returned lease goes: a range that shares a page with a view in use gets
  // nothing, as does a region too large to keep mapped or a process that
  // cannot tell which pages it wrote; the caller then maps a copy of its own.
  struct PrivateView {
    std::byte* address = nullptr;
    std::shared_ptr<const void> lease;
  };
  static tl::expected<std::optional<PrivateView>, std::string> privateView(const std::shared_ptr<NamedRegion>& region,
                                                                          std::uint64_t offset, std::uint64_t length);

private:
  // Checks the memfd as a mapping per use would and maps the whole file;
  // nothing when it is too large to keep mapped. Under mutex_.
  tl::expected<std::optional<Mapping>, std::string> mapWhole(int protection, int sharing, bool writable);
  void endPrivateUse(std::uint64_t begin, std::uint64_t end);

  const system::UniqueFd memfd_;
  std::mutex mutex_;
  std::optional<Mapping> mappings_[3];  // read-only, read-write, copy-on-write
  // Page-rounded ranges of the copy-on-write mapping lent out now.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> privateInUse_;
};

// The receiver's half: the regions the peer named, by number. Used by the
// thread that reads the socket only.
class ReceivedRegions {
public:
  tl::expected<std::shared_ptr<NamedRegion>, std::string> add(std::uint32_t number, system::UniqueFd memfd);
  tl::expected<std::shared_ptr<NamedRegion>, std::string> find(std::uint32_t number) const;
  tl::expected<void, std::string> forget(std::uint32_t number);
  std::size_t size() const { return byNumber_.size(); }

private:
  std::unordered_map<std::uint32_t, std::shared_ptr<NamedRegion>> byNumber_;
};

// The body of a forget frame: the numbers, 4 bytes each.
std::vector<std::uint8_t> encodeForgotten(const std::vector<std::uint32_t>& numbers);
tl::expected<std::vector<std::uint32_t>, std::string> decodeForgotten(const std::uint8_t* body, std::size_t length);

}  // namespace quarn::xpc::detail
