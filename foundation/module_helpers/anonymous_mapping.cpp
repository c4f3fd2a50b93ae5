/*
 * Wraps mmap and munmap for memory with no file behind it, reporting failure as null or an empty
 * span. A buffer must be unmapped with its original start and size, since no record of them is
 * kept here.
 */
#include "foundation/module_helpers/anonymous_mapping.h"

#include <sys/mman.h>

#include <cstring>

namespace quarn::foundation {

// The header spells the flags as plain numbers, so this stops the build where the system's values
// differ.
static_assert(MapOptions::sharable.rawValue == MAP_SHARED && MapOptions::privateMapping.rawValue == MAP_PRIVATE);

std::byte* mapAddress(std::size_t byteCount, MapOptions options) {
  void* address = ::mmap(nullptr, byteCount, PROT_READ | PROT_WRITE, options.rawValue | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, which is not null.
  return address == MAP_FAILED ? nullptr : static_cast<std::byte*>(address);
}

std::span<std::byte> mapBuffer(std::size_t byteCount, MapOptions options) {
  auto* start = mapAddress(byteCount, options);
  return start == nullptr ? std::span<std::byte>{} : std::span<std::byte>{start, byteCount};
}

void unmapAddress(void* address, std::size_t byteCount) {
  if (address != nullptr) ::munmap(address, byteCount);
}

void unmapBuffer(std::span<std::byte> buffer) { unmapAddress(buffer.data(), buffer.size()); }

std::vector<std::byte> copyBytes(const void* start, std::size_t count) {
  // Returning early keeps a null pointer from reaching memcpy.
  if (start == nullptr || count == 0) return {};
  std::vector<std::byte> copy(count);
  std::memcpy(copy.data(), start, count);
  return copy;
}

}  // namespace quarn::foundation
