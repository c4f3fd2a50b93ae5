#pragma once
// Small helpers to build and read message bytes in the channel tests.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fsmodule/channel/discontiguous_data.h"
#include "fsmodule/channel/raw_data.h"

namespace quarn::channel::testing {

// A private region of `count` bytes whose byte i is (seed + i) mod 256.
inline RegionRef patternRegion(std::size_t count, unsigned seed = 0) {
  std::vector<std::byte> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = std::byte((seed + i) & 0xff);
  return std::make_shared<ByteRegion>(std::move(bytes));
}

template <class T>
std::vector<std::byte> bytesOf(const T& value) {
  std::vector<std::byte> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

inline std::vector<std::byte> bytesOf(const DiscontiguousData& data) {
  return data.withUnsafeBytes([](ByteView view) { return std::vector<std::byte>(view.begin(), view.end()); });
}

inline RegionRef regionOf(std::vector<std::byte> bytes) { return std::make_shared<ByteRegion>(std::move(bytes)); }

}  // namespace quarn::channel::testing
