/*
 * Builds, cuts and copies out a byte sequence held as shared regions. Appends of every kind end in
 * append(RegionRef), which drops empty regions and keeps the running total count_. The subscript
 * operator checks a range against count_, walks to its first region and shares what it covers,
 * using RegionSlice for partial regions. copyBytes and contiguousCopy are where bytes really move,
 * for values and views that may span regions.
 */
#include "fsmodule/channel/discontiguous_data.h"

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "fsmodule/channel/byte_count.h"
#include "platform/system/fatal.h"

namespace quarn::channel {

namespace {

constexpr auto kTag = "QNChannel/DiscontiguousData";

// A view of part of another region. Slices never nest: a slice of a slice
// refers to the underlying region directly.
class RegionSlice final : public Region {
public:
  // Stores the bounds unchecked; make tests them before it constructs a slice.
  RegionSlice(RegionRef region, std::int64_t lower, std::int64_t upper)
      : region_(std::move(region)), lower_(lower), upper_(upper) {}

  std::int64_t count() const override { return upper_ - lower_; }
  // The view points into the underlying region, which region_ keeps alive while this slice exists.
  ByteView bytes() const override {
    return region_->bytes().subspan(static_cast<std::size_t>(lower_), static_cast<std::size_t>(upper_ - lower_));
  }

  // A slice of all of a region is that region: a message whose header came
  // as an object of its own gives its body without a new region.
  static RegionRef make(const RegionRef& region, std::int64_t lower, std::int64_t upper) {
    // An empty region fails the last test here and then stops the process below, since lower >=
    // upper.
    if (lower == 0 && upper == region->count() && upper > 0) return region;
    // A type comparison rather than a cast: slices are made per reply. The
    // slice type is local to this file, so comparing from its side is a
    // pointer comparison.
    const Region& target = *region;
    if (typeid(RegionSlice) == typeid(target)) {
      const auto* slice = static_cast<const RegionSlice*>(region.get());
      // The bounds count from the slice's own start, so they are tested against its length before
      // its offset is added.
      if (lower < 0 || upper > slice->count() || lower >= upper) system::fatalError(kTag, 87);
      // Cutting [4, 20) from a slice that covers [16, 100) gives [20, 36) of the underlying
      // region.
      return std::make_shared<RegionSlice>(slice->region_, slice->lower_ + lower, slice->lower_ + upper);
    }
    if (lower < 0 || upper > region->count() || lower >= upper) system::fatalError(kTag, 87);
    return std::make_shared<RegionSlice>(region, lower, upper);
  }

private:
  RegionRef region_;
  std::int64_t lower_;
  std::int64_t upper_;
};

}  // namespace

void DiscontiguousData::append(RegionRef region) {
  // Null is ignored like an empty region. Each stored region thus has at least one byte, and the
  // walks below meet no empty ones.
  if (!region || region->count() < 1) return;
  count_ = checkedByteSum(count_, region->count(), kTag, 30, "Byte count overflows");
  if (size_ < kInline) {
    inline_[size_++] = std::move(region);
    return;
  }
  // The third region moves both inline ones across first, because regions() reads spilled_ alone
  // once size_ exceeds kInline.
  if (size_ == kInline) {
    spilled_.reserve(2 * kInline);
    for (auto& kept : inline_) spilled_.push_back(std::move(kept));
  }
  spilled_.push_back(std::move(region));
  ++size_;
}

void DiscontiguousData::append(const std::vector<RegionRef>& regions) {
  for (const auto& region : regions) append(region);
}

void DiscontiguousData::appendBuffer(ByteView buffer, std::function<void()> release) {
  // Tested whatever the length: a zero-length buffer also needs an address.
  if (buffer.data() == nullptr) system::fatalError(kTag, 160, "Buffer without start address");
  append(std::make_shared<ByteRegion>(buffer, std::move(release)));
}

void DiscontiguousData::appendBytes(std::size_t count, bool zero,
                                    const std::function<void(MutableByteView)>& initializer) {
  std::vector<std::byte> bytes(count);  // value-initialised, so zeroed either way
  (void)zero;
  // Runs before the append, so a throw leaves this data unchanged. With a count of 0 it still
  // runs, on an empty view.
  if (initializer) initializer(bytes);
  append(std::make_shared<ByteRegion>(std::move(bytes)));
}

// With regions of 10, 20 and 30 bytes, [15, 40) starts at byte 5 of the second. The result is its
// last 15 bytes and the first 10 of the third.
DiscontiguousData DiscontiguousData::operator[](foundation::ByteRange range) const {
  auto lower = range.lowerBound;
  const auto upper = range.upperBound;
  if (lower < 0 || lower > upper || upper > count_) system::fatalError(kTag, 120);
  DiscontiguousData result;
  // Must come before the walk: a lower bound equal to count_ would run past the last region.
  if (lower == upper) return result;
  const auto all = regions();

  std::size_t index = 0;
  // With >=, a bound on a region's edge starts in the next region instead of cutting an empty
  // slice.
  while (lower >= all[index]->count()) {
    lower -= all[index]->count();
    ++index;
  }
  const auto& start = all[index];
  auto end = lower + (upper - range.lowerBound);
  if (end <= start->count()) {
    result.append(RegionSlice::make(start, lower, end));
  } else {
    result.append(RegionSlice::make(start, lower, start->count()));
    end -= start->count();
    ++index;
    // With >, a region that ends exactly at the range's end is left to the final make, which
    // returns it whole.
    while (end > all[index]->count()) {
      result.append(all[index]);
      end -= all[index]->count();
      ++index;
    }
    result.append(RegionSlice::make(all[index], 0, end));
  }
  if (result.count() != upper - range.lowerBound) system::fatalError(kTag, 140, "Slice has the wrong size");
  return result;
}

void DiscontiguousData::copyBytes(std::int64_t offset, std::int64_t count, std::byte* target) const {
  // Subtracting instead of adding offset and count cannot overflow, and a count above count_ makes
  // the right side negative, which also fails.
  if (offset < 0 || count < 0 || offset > count_ - count) system::fatalError(kTag, 120);
  for (const auto& region : regions()) {
    if (count == 0) return;
    const auto bytes = region->bytes();
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (offset >= size) {
      offset -= size;
      continue;
    }
    // Eight bytes at offset 12 over regions of 16 and 40 bytes are taken as 4 and 4; offset is 0
    // from the second region on.
    const auto taken = std::min(count, size - offset);
    std::memcpy(target, bytes.data() + offset, static_cast<std::size_t>(taken));
    target += taken;
    count -= taken;
    offset = 0;
  }
}

DiscontiguousData DiscontiguousData::from(std::int64_t lower) const {
  return (*this)[foundation::ByteRange{lower, count_}];
}

std::unique_ptr<std::byte[]> DiscontiguousData::contiguousCopy() const {
  std::int64_t total = 0;
  for (const auto& region : regions())
    total = checkedByteSum(total, region->count(), kTag, 30, "Byte count overflows");
  // Left uninitialised because the loop below overwrites it.
  auto copy = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(total));
  std::int64_t copied = 0;
  for (const auto& region : regions()) {
    auto bytes = region->bytes();
    std::memcpy(copy.get() + copied, bytes.data(), bytes.size());
    copied += static_cast<std::int64_t>(bytes.size());
  }
  // Catches a region whose bytes() and count() disagree.
  if (copied != total) system::fatalError(kTag, 205, "Copied byte count differs");
  return copy;
}

}  // namespace quarn::channel
