#include "fsmodule/channel/raw_data.h"

#include <cstdlib>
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

}  // namespace

std::shared_ptr<RawData> RawData::make(std::size_t byteCount, Sharing sharing, const Initializer& initializer,
                                       memory::SharedMemoryPool& pool, memory::SharedMemoryPool::Contents contents) {
  auto allocation = allocate(byteCount, sharing, pool, contents);
  if (!allocation) return nullptr;
  // From here on the RawData owns the bytes, so a throwing initializer
  // gives them back through the object's own deallocator.
  auto data = std::make_shared<RawData>(allocation->buffer, std::move(allocation->deallocator), sharing);
  if (initializer) initializer(data->buffer());
  return data;
}

}  // namespace quarn::channel
