/*
 * Makes and frees reference-counted handles: make() hands out the first reference, and the
 * release() that drops the last one calls destroy().
 */
#include "mount/handles.h"

#include <new>

namespace quarn::mount {

void Handle::release() const {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
}

MessageHandle* MessageHandle::make(std::shared_ptr<Message> message) {
  const auto buffers = message->bodyBuffers();
  // One block holds the handle and its iovec array, hence the raw operator delete in destroy().
  void* memory = ::operator new(sizeof(MessageHandle) + buffers.size() * sizeof(iovec));
  auto* handle = new (memory) MessageHandle(std::move(message), buffers.size());
  auto* iov = reinterpret_cast<iovec*>(handle + 1);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    iov[i].iov_base = buffers[i].start;
    // A null start gets length 0, so no entry promises bytes that are not there.
    iov[i].iov_len = buffers[i].start ? buffers[i].length : 0;
  }
  return handle;
}

void MessageHandle::destroy() const {
  this->~MessageHandle();
  ::operator delete(const_cast<MessageHandle*>(this));
}

const Handle* handleOfKind(const void* pointer, Handle::Kind kind) {
  if (pointer == nullptr) return nullptr;
  const auto* handle = static_cast<const Handle*>(pointer);
  return handle->kind() == kind ? handle : nullptr;
}

}  // namespace quarn::mount
