#pragma once
// Anonymous memory mappings and a byte copy helper. These mappings stay in
// this process: memory that must reach another process comes from
// platform/memory's memfd pools instead.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/system/option_set.h"

namespace quarn::foundation {

// Mapping flags: `sharable` is MAP_SHARED, `privateMapping` MAP_PRIVATE.
struct MapOptions : system::OptionSet<MapOptions, std::int32_t> {
  using OptionSet::OptionSet;

  static const MapOptions sharable;
  static const MapOptions privateMapping;
};
inline constexpr MapOptions MapOptions::sharable{1};
inline constexpr MapOptions MapOptions::privateMapping{2};

// A read/write anonymous mapping of `byteCount` bytes (whole pages, zero
// filled); nothing when the system refuses, including for 0 bytes.
std::byte* mapAddress(std::size_t byteCount, MapOptions options);
std::span<std::byte> mapBuffer(std::size_t byteCount, MapOptions options);

// Gives a mapping back; the system's result is ignored. A null start does nothing.
void unmapAddress(void* address, std::size_t byteCount);
void unmapBuffer(std::span<std::byte> buffer);

// A copy of the bytes; a null start gives an empty copy.
std::vector<std::byte> copyBytes(const void* start, std::size_t count);

}  // namespace quarn::foundation
