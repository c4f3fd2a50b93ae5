#pragma once
// One contiguous buffer, the rule by which it is given back when the last
// holder lets go, and whether the transport sends it inline (private) or as
// shared memory (shareable). Shareable buffers that this type allocates come
// from the memfd pool so that a peer process can map them.

#include <functional>
#include <memory>

#include "fsmodule/channel/region.h"
#include "platform/memory/shared_memory.h"

namespace quarn::channel {

class RawData final : public Region {
public:
  enum class Sharing { privateMemory, shareable };

  struct Deallocator {
    enum class Kind { custom, unmap, free, none };
    Kind kind = Kind::none;
    std::shared_ptr<std::function<void(MutableByteView)>> function;  // custom only

    static Deallocator custom(std::function<void(MutableByteView)> function);
    static Deallocator unmap() { return {Kind::unmap, nullptr}; }
    static Deallocator free() { return {Kind::free, nullptr}; }
    static Deallocator none() { return {Kind::none, nullptr}; }
  };

  using Initializer = std::function<void(MutableByteView)>;

  // Wraps `buffer`; from now on the object owns it as `deallocator` says.
  RawData(MutableByteView buffer, Deallocator deallocator, Sharing sharing);
  ~RawData() override;
  RawData(const RawData&) = delete;
  RawData& operator=(const RawData&) = delete;

  // Allocates `byteCount` bytes (heap for private, a memfd region of `pool`
  // for shareable, zero-filled unless `contents` allows otherwise), runs
  // `initializer` once over them and wraps them. Nothing when shareable
  // memory cannot be had. When the initializer throws, the bytes are given
  // back and the exception passes on.
  static std::shared_ptr<RawData> make(std::size_t byteCount, Sharing sharing, const Initializer& initializer = {},
                                       memory::SharedMemoryPool& pool = memory::SharedMemoryPool::shared(),
                                       memory::SharedMemoryPool::Contents contents = memory::SharedMemoryPool::Contents::zeroed);
  static std::shared_ptr<RawData> makePrivate(std::size_t byteCount, const Initializer& initializer = {}) {
    return make(byteCount, Sharing::privateMemory, initializer);
  }
  static std::shared_ptr<RawData> makeShareable(std::size_t byteCount, const Initializer& initializer = {},
                                                memory::SharedMemoryPool& pool = memory::SharedMemoryPool::shared(),
                                                memory::SharedMemoryPool::Contents contents = memory::SharedMemoryPool::Contents::zeroed) {
    return make(byteCount, Sharing::shareable, initializer, pool, contents);
  }
  static std::shared_ptr<RawData> privateBuffer(MutableByteView buffer, Deallocator deallocator) {
    return std::make_shared<RawData>(buffer, std::move(deallocator), Sharing::privateMemory);
  }
  static std::shared_ptr<RawData> shareableBuffer(MutableByteView buffer, Deallocator deallocator) {
    return std::make_shared<RawData>(buffer, std::move(deallocator), Sharing::shareable);
  }

  std::int64_t count() const override { return static_cast<std::int64_t>(buffer_.size()); }
  ByteView bytes() const override { return buffer_; }
  const RawData* asRawData() const override { return this; }
  MutableByteView buffer() const { return buffer_; }
  Sharing sharing() const { return sharing_; }

private:
  MutableByteView buffer_;
  Deallocator deallocator_;
  Sharing sharing_;
};

using RawDataRef = std::shared_ptr<RawData>;

}  // namespace quarn::channel
