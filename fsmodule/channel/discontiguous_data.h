#pragma once
// An ordered list of regions read as one byte sequence: every FUSE message,
// sent or received, is one. Slicing shares the regions and copies no byte;
// only a contiguous view of bytes that span regions is copied.

#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/module_helpers/byte_range.h"
#include "fsmodule/channel/region.h"

namespace quarn::channel {

class DiscontiguousData {
public:
  DiscontiguousData() = default;
  explicit DiscontiguousData(const std::vector<RegionRef>& regions) { append(regions); }
  DiscontiguousData(std::initializer_list<RegionRef> regions) {
    for (const auto& region : regions) append(region);
  }
  DiscontiguousData(const DiscontiguousData&) = default;
  DiscontiguousData& operator=(const DiscontiguousData&) = default;
  // Leaves `other` empty. Inline: a reply is moved a dozen times on its way
  // to its caller, and a compiler that sees the moved-from object empty
  // drops its destruction.
  DiscontiguousData(DiscontiguousData&& other) noexcept
      : inline_{std::move(other.inline_[0]), std::move(other.inline_[1])},
        spilled_(std::move(other.spilled_)),
        size_(std::exchange(other.size_, 0)),
        count_(std::exchange(other.count_, 0)) {}
  DiscontiguousData& operator=(DiscontiguousData&& other) noexcept {
    if (this == &other) return *this;
    inline_[0] = std::move(other.inline_[0]);
    inline_[1] = std::move(other.inline_[1]);
    spilled_ = std::move(other.spilled_);
    size_ = std::exchange(other.size_, 0);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }

  std::span<const RegionRef> regions() const { return {size_ <= kInline ? inline_ : spilled_.data(), size_}; }
  std::int64_t count() const { return count_; }

  // Regions without bytes are left out.
  void append(RegionRef region);
  void append(const std::vector<RegionRef>& regions);

  // Wraps memory without copying; `release` runs when the last holder lets
  // go. A buffer without a start address stops the process.
  void appendBuffer(ByteView buffer, std::function<void()> release);
  // `count` heap bytes, zero-filled when asked, written by `initializer`.
  // When the initializer throws nothing is appended.
  void appendBytes(std::size_t count, bool zero, const std::function<void(MutableByteView)>& initializer);
  template <class T>
  void appendValue(bool zero, const std::function<void(MutableByteView)>& initializer) {
    appendBytes(sizeof(T), zero, initializer);
  }

  // The bytes in [lower, upper) sharing this data's regions. A range outside
  // the data stops the process.
  DiscontiguousData operator[](foundation::ByteRange range) const;
  DiscontiguousData from(std::int64_t lower) const;

  // Calls `function` once with all bytes as one view (copied only when they
  // span two regions or more) and returns its result.
  template <class F>
  decltype(auto) withUnsafeBytes(F&& function) const {
    if (size_ == 0) return std::forward<F>(function)(ByteView{});
    if (size_ == 1) return inline_[0]->withUnsafeBytes(std::forward<F>(function));
    auto copy = contiguousCopy();
    return std::forward<F>(function)(ByteView{copy.get(), static_cast<std::size_t>(count_)});
  }

  // Reads a plain value at `offset` (unaligned bytes are fine) and passes a
  // copy to `function`. Reading beyond the data stops the process.
  template <class T, class F>
  decltype(auto) withUnsafeValue(std::int64_t offset, F&& function) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    copyBytes(offset, static_cast<std::int64_t>(sizeof(T)), reinterpret_cast<std::byte*>(&value));
    return std::forward<F>(function)(value);
  }

  template <class T>
  T value(std::int64_t offset) const {
    return withUnsafeValue<T>(offset, [](const T& v) { return v; });
  }

private:
  std::unique_ptr<std::byte[]> contiguousCopy() const;
  // Copies the `count` bytes at `offset` to `target` straight from the
  // regions: a header read per message needs no slice of its own. A range
  // outside the data stops the process.
  void copyBytes(std::int64_t offset, std::int64_t count, std::byte* target) const;

  // Nearly every message has one or two regions (a header run and a
  // payload, or the objects of one received message): those stay inline, so
  // making, copying and slicing a message allocates no list. Past that, all
  // regions move to `spilled_`.
  static constexpr std::size_t kInline = 2;
  RegionRef inline_[kInline];
  std::vector<RegionRef> spilled_;
  std::size_t size_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace quarn::channel
