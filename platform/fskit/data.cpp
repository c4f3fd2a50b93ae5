/*
 * Builds immutable byte runs by moving the source into a shared owner and pointing into it, so
 * copies of the object share one block.
 */
#include "platform/fskit/data.h"

#include <algorithm>
#include <cstring>

namespace quarn::fskit {

FSData::FSData(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  // Taken after the move into the owner, because moving a short string can change the address of
  // its bytes.
  data_ = reinterpret_cast<const std::byte*>(owned->data());
  length_ = owned->size();
  owner_ = std::move(owned);
}

FSData::FSData(memory::SharedBuffer buffer, std::size_t length) {
  auto owned = std::make_shared<const memory::SharedBuffer>(std::move(buffer));
  data_ = owned->data();
  length_ = std::min(length, owned->size());
  owner_ = std::move(owned);
}

FSData FSData::copying(std::span<const std::byte> bytes) {
  // Empty input does not ask the pool; when the pool gives nothing, the ordinary copy below
  // serves.
  if (!bytes.empty() && bytes.size() >= memory::sharedMemoryThreshold()) {
    if (auto buffer = memory::SharedMemoryPool::shared().allocate(bytes.size())) {
      std::memcpy(buffer->data(), bytes.data(), bytes.size());
      return FSData(std::move(*buffer), bytes.size());
    }
  }
  return FSData(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

FSData FSData::copying(std::string_view bytes) { return copying(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

}  // namespace quarn::fskit
