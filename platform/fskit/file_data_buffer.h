#pragma once
// The memory a read fills. It is shareable (memfd-backed), so a module can
// lend it to another process as the region a reply is written into, without
// a copy. The memory is taken when the buffer is first used, from the pool
// its user names: memory lent to a peer is reused only for that peer, so a
// module that lends the buffer names the pool that serves that peer, and
// read after read reuses the same few regions, mapped and populated on both
// sides, instead of making a new one each time.

#include <cstddef>
#include <optional>
#include <span>

#include "platform/memory/shared_memory.h"

namespace quarn::fskit {

class FSMutableFileDataBuffer {
public:
  // A zero-filled buffer of `length` bytes.
  explicit FSMutableFileDataBuffer(std::size_t length) : length_(length) {}

  std::size_t length() const { return length_; }
  // The buffer's memory, taken from `pool` when it has none yet. Throws
  // FSError (POSIX ENOMEM) when the shareable memory cannot be had.
  std::span<std::byte> span(memory::SharedMemoryPool& pool);
  // The same from the process-wide pool.
  std::span<std::byte> span() { return span(memory::SharedMemoryPool::shared()); }
  std::byte* mutableBytes() { return span().data(); }
  // What was written into the buffer; none while nothing was (nor for an
  // empty buffer).
  const std::byte* bytes() const { return storage_ ? storage_->data() : nullptr; }

private:
  std::size_t length_;
  std::optional<memory::SharedBuffer> storage_;
};

}  // namespace quarn::fskit
