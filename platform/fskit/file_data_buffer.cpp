#include "platform/fskit/file_data_buffer.h"

#include <cerrno>

#include "platform/fskit/errors.h"

namespace quarn::fskit {

FSMutableFileDataBuffer::FSMutableFileDataBuffer(std::size_t length) : length_(length) {
  if (length == 0) return;
  storage_ = memory::SharedMemoryPool::shared().allocate(length);
  if (!storage_) throw fs_errorForPOSIXError(ENOMEM);
}

}  // namespace quarn::fskit
