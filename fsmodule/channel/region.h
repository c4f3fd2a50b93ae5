#pragma once
// A region is anything with a byte count that can show its bytes: owned
// buffers, received message data, or a slice of another region. A FUSE
// message is an ordered list of regions (DiscontiguousData).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quarn::channel {

using ByteView = std::span<const std::byte>;
using MutableByteView = std::span<std::byte>;

class RawData;

class Region {
public:
  virtual ~Region() = default;
  virtual std::int64_t count() const = 0;
  // The region's bytes; a null start with count 0 when it has none. Valid as
  // long as the region lives.
  virtual ByteView bytes() const = 0;
  // The region as a RawData, the only kind a request is made of; null for
  // the others. A virtual call instead of a cast per region sent.
  virtual const RawData* asRawData() const { return nullptr; }

  template <class F>
  decltype(auto) withUnsafeBytes(F&& function) const {
    return std::forward<F>(function)(bytes());
  }
};

using RegionRef = std::shared_ptr<const Region>;

// Memory wrapped together with the function that gives it back: the stand-in
// of a platform data object over foreign memory (and over a byte vector).
class ByteRegion final : public Region {
public:
  ByteRegion(ByteView bytes, std::function<void()> release) : bytes_(bytes), release_(std::move(release)) {}
  explicit ByteRegion(std::vector<std::byte> bytes);
  ~ByteRegion() override;
  ByteRegion(const ByteRegion&) = delete;
  ByteRegion& operator=(const ByteRegion&) = delete;

  std::int64_t count() const override { return static_cast<std::int64_t>(bytes_.size()); }
  ByteView bytes() const override { return bytes_; }

private:
  std::vector<std::byte> owned_;
  ByteView bytes_;
  std::function<void()> release_;
};

}  // namespace quarn::channel
