#pragma once
// Shared memory over memfd regions. A shared-memory object names (memfd,
// offset, length); the receiver maps the same pages, so its writes are seen
// by the creator without any copy. Memory can be named by its address when
// it lies in a memfd-backed range of the process-wide shared-memory registry
// (memory::SharedMemoryRegistry, where pools and SharedRegion record their
// ranges), or by its memfd directly. Pooled memory that goes to a peer is
// lent through the peer's pool first (memory::SharedMemoryPool::lend), so
// that it is never reused for anyone else.
//
// A region is a peer's memfd: it is mapped only when it is sealed against
// shrinking (a peer that shrank it under our mapping would make our next
// access fault), and writable only when asked and allowed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/memory/shared_memory.h"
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

// The same for a range the registry (or a pool's loan) gave: a connection
// that sent the region before names it by number instead of sending the
// memfd again, and its peer maps it once. The object shares the region's
// own descriptor where the reference carries it (no duplicate made).
Object sharedMemory(const memory::SharedMemoryReference& reference);

// The length a shared-memory object names (0 for other objects).
std::size_t sharedMemoryLength(const Object& object);

// A mapping of a shared-memory object, shared with every other mapping of
// the same pages, unmapped on destruction. A region the peer named by number
// is mapped once for the connection (while it is small enough), and every
// MappedRegion of it is a view of that one mapping.
class MappedRegion {
public:
  // copyOnWrite: a private view, readable and writable, whose writes neither
  // the region nor any other mapping of it ever sees. For a named region it
  // is a range of one private mapping kept for the connection (the pages the
  // last holder wrote are dropped before it is lent again), otherwise a
  // mapping of its own.
  enum class Access { readOnly, readWrite, copyOnWrite };

  MappedRegion() = default;
  MappedRegion(MappedRegion&& other) noexcept;
  MappedRegion& operator=(MappedRegion&& other) noexcept;
  ~MappedRegion();

  void* address() const { return address_; }
  std::size_t length() const { return length_; }
  explicit operator bool() const { return address_ != nullptr; }

  // Maps the whole region of `object` with `access`. Fails, saying why, when
  // it is no shared-memory object, its memfd is not sealed against
  // shrinking, the file is shorter than the region, or readWrite access is
  // asked for a region that is write-sealed or lent read-only; a region is
  // never mapped with less access than asked. A copyOnWrite mapping is never
  // a view of a named region's shared mapping, nor of pages another
  // copyOnWrite view in use shows.
  static tl::expected<MappedRegion, std::string> map(const Object& object, Access access = Access::readOnly);

private:
  void* mapping_ = nullptr;  // own mapping; none for a view of a named region's
  std::size_t mappingLength_ = 0;
  std::shared_ptr<const void> view_;  // the named region whose mapping this views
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

  // Sealed against shrinking and growing. Throws std::system_error when the
  // memfd, its seals or the mapping cannot be made.
  static SharedRegion create(std::size_t length, const char* name = "quarn-xpc-region");

  void* address() const { return address_; }
  std::size_t length() const { return length_; }
  int memfd() const { return memfd_ ? memfd_->get() : -1; }
  Object object() const { return sharedMemory(memfd(), 0, length_); }

private:
  void release();
  std::shared_ptr<const system::UniqueFd> memfd_;  // shared with the registry's references
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace quarn::xpc
