#pragma once
// Shared memory over memfd regions. A shared-memory object names (memfd,
// offset, length); the receiver maps the same pages, so its writes are seen
// by the creator without any copy. Memory can be named by its address when
// it lies in a memfd-backed range of the process-wide shared-memory registry
// (memory::SharedMemoryRegistry, where pools and SharedRegion record their
// ranges), or by its memfd directly.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/xpc/object.h"
#include "platform/system/unique_fd.h"

namespace quarn::xpc {

// A shared-memory object over `length` bytes of `memfd` from `offset` on;
// the object keeps its own duplicate of the memfd. Empty when the descriptor
// is invalid or the range lies outside the file.
Object sharedMemory(int memfd, std::uint64_t offset, std::size_t length);

// The same for memory given by address: [address, address + length) must lie
// inside one registered range, which the caller keeps alive meanwhile. Empty
// otherwise.
Object sharedMemory(const void* address, std::size_t length);

// The length a shared-memory object names (0 for other objects).
std::size_t sharedMemoryLength(const Object& object);

// A mapping of a shared-memory object: read-write, shared with every other
// mapping of the same pages, unmapped on destruction.
class MappedRegion {
public:
  MappedRegion() = default;
  MappedRegion(MappedRegion&& other) noexcept;
  MappedRegion& operator=(MappedRegion&& other) noexcept;
  ~MappedRegion();

  void* address() const { return address_; }
  std::size_t length() const { return length_; }
  explicit operator bool() const { return address_ != nullptr; }

  // Maps the whole region of `object`; nullopt when it is no shared-memory
  // object or the mapping fails (the file is shorter than the region).
  static std::optional<MappedRegion> map(const Object& object);

private:
  void* mapping_ = nullptr;
  std::size_t mappingLength_ = 0;
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

// A memfd-backed allocation, mapped and registered for its lifetime, so its
// memory can be sent by address.
class SharedRegion {
public:
  SharedRegion() = default;
  SharedRegion(SharedRegion&& other) noexcept;
  SharedRegion& operator=(SharedRegion&& other) noexcept;
  ~SharedRegion();

  // Throws std::system_error when the memfd or the mapping cannot be made.
  static SharedRegion create(std::size_t length, const char* name = "quarn-xpc-region");

  void* address() const { return address_; }
  std::size_t length() const { return length_; }
  int memfd() const { return memfd_.get(); }
  Object object() const { return sharedMemory(memfd_.get(), 0, length_); }

private:
  void release();
  system::UniqueFd memfd_;
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace quarn::xpc
