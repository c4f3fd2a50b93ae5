#pragma once
// The memory a read fills. It comes from the shareable (memfd-backed) pool,
// so a module can lend it to another process as the region a reply is
// written into, without a copy.

#include <cstddef>
#include <optional>
#include <span>

#include "platform/memory/shared_memory.h"

namespace quarn::fskit {

class FSMutableFileDataBuffer {
public:
  // A zero-filled buffer of `length` bytes. Throws FSError (POSIX ENOMEM)
  // when the shareable memory cannot be had.
  explicit FSMutableFileDataBuffer(std::size_t length);

  std::size_t length() const { return length_; }
  std::byte* mutableBytes() { return storage_ ? storage_->data() : nullptr; }
  const std::byte* bytes() const { return storage_ ? storage_->data() : nullptr; }
  std::span<std::byte> span() { return {mutableBytes(), length_}; }

private:
  std::size_t length_;
  std::optional<memory::SharedBuffer> storage_;  // none for an empty buffer
};

}  // namespace quarn::fskit
