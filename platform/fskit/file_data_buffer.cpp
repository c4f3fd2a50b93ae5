/*
 * Takes the buffer's memory on first use and keeps it, so a different pool named by a later call
 * has no effect.
 */
#include "platform/fskit/file_data_buffer.h"

#include <cerrno>

#include "platform/fskit/errors.h"

namespace quarn::fskit {

std::span<std::byte> FSMutableFileDataBuffer::span(memory::SharedMemoryPool& pool) {
  if (length_ == 0) return {};
  if (!storage_) {
    storage_ = pool.allocate(length_);
    if (!storage_) throw fs_errorForPOSIXError(ENOMEM);
  }
  return {storage_->data(), length_};
}

}  // namespace quarn::fskit
