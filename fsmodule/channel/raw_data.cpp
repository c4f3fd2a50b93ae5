#include "fsmodule/channel/raw_data.h"

#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>

#include "foundation/module_helpers/anonymous_mapping.h"
#include "platform/memory/shared_memory.h"

namespace quarn::channel {

ByteRegion::ByteRegion(std::vector<std::byte> bytes) : owned_(std::move(bytes)), bytes_(owned_) {
  if (owned_.empty()) bytes_ = {};
}

ByteRegion::~ByteRegion() {
  if (release_) release_();
}

RawData::Deallocator RawData::Deallocator::custom(std::function<void(MutableByteView)> function) {
  return {Kind::custom, std::make_shared<std::function<void(MutableByteView)>>(std::move(function))};
}

RawData::RawData(MutableByteView buffer, Deallocator deallocator, Sharing sharing)
    : buffer_(buffer.data() == nullptr ? MutableByteView{} : buffer),
      deallocator_(std::move(deallocator)),
      sharing_(sharing) {}

RawData::~RawData() {
  switch (deallocator_.kind) {
    case Deallocator::Kind::custom:
      if (deallocator_.function && *deallocator_.function) (*deallocator_.function)(buffer_);
      break;
    case Deallocator::Kind::unmap:
      foundation::unmapBuffer(buffer_);
      break;
    case Deallocator::Kind::free:
      std::free(buffer_.data());
      break;
    case Deallocator::Kind::none:
      break;
  }
}

namespace {

struct Allocation {
  MutableByteView buffer;
  RawData::Deallocator deallocator;
};

std::optional<Allocation> allocate(std::size_t byteCount, RawData::Sharing sharing, memory::SharedMemoryPool& pool,
                                   memory::SharedMemoryPool::Contents contents) {
  if (sharing == RawData::Sharing::privateMemory) {
    if (byteCount == 0) return Allocation{{}, RawData::Deallocator::free()};
    auto* start = static_cast<std::byte*>(std::malloc(byteCount));
    if (start == nullptr) return std::nullopt;
    return Allocation{{start, byteCount}, RawData::Deallocator::free()};
  }
  auto shared = pool.allocate(byteCount, contents);
  if (!shared) return std::nullopt;
  MutableByteView view{shared->data(), byteCount};
  // The pooled region goes back to its pool when the RawData is destroyed.
  auto holder = std::make_shared<memory::SharedBuffer>(std::move(*shared));
  return Allocation{view, RawData::Deallocator::custom([holder](MutableByteView) mutable { holder.reset(); })};
}

// Allocates for the shared object and `extra` bytes behind it in one block,
// and says where those bytes start.
template <class T>
struct WithTrailingBytes {
  using value_type = T;

  std::size_t extra;
  std::byte** trailing;

  WithTrailingBytes(std::size_t extra, std::byte** trailing) : extra(extra), trailing(trailing) {}
  template <class U>
  WithTrailingBytes(const WithTrailingBytes<U>& other) : extra(other.extra), trailing(other.trailing) {}

  static constexpr std::size_t head() {
    constexpr std::size_t alignment = alignof(std::max_align_t);
    return (sizeof(T) + alignment - 1) / alignment * alignment;
  }
  T* allocate(std::size_t n) {
    if (n != 1) throw std::bad_alloc();
    auto* block = static_cast<std::byte*>(::operator new(head() + extra));
    *trailing = block + head();
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) { ::operator delete(static_cast<void*>(block)); }

  template <class U>
  bool operator==(const WithTrailingBytes<U>& other) const {
    return extra == other.extra && trailing == other.trailing;
  }
};

}  // namespace

std::shared_ptr<RawData> RawData::make(std::size_t byteCount, Sharing sharing, const Initializer& initializer,
                                       memory::SharedMemoryPool& pool, memory::SharedMemoryPool::Contents contents) {
  if (sharing == Sharing::privateMemory && byteCount > 0) {
    // The bytes live behind the object, in its allocation: a small request
    // costs one allocation instead of two. They go with the object, so the
    // object gives nothing back itself.
    std::byte* trailing = nullptr;
    std::shared_ptr<RawData> data;
    try {
      data = std::allocate_shared<RawData>(WithTrailingBytes<RawData>(byteCount, &trailing), MutableByteView{},
                                           Deallocator::none(), sharing);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    data->buffer_ = MutableByteView{trailing, byteCount};
    if (initializer) initializer(data->buffer());
    return data;
  }
  auto allocation = allocate(byteCount, sharing, pool, contents);
  if (!allocation) return nullptr;
  // From here on the RawData owns the bytes, so a throwing initializer
  // gives them back through the object's own deallocator.
  auto data = std::make_shared<RawData>(allocation->buffer, std::move(allocation->deallocator), sharing);
  if (initializer) initializer(data->buffer());
  return data;
}

}  // namespace quarn::channel
