#pragma once
// An immutable run of bytes that the host hands a module (the contents of a
// write, the value of an extended attribute). Copies share the bytes. Bytes
// from the shareable pool stay there, so a module can pass them on to
// another process without a copy.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/memory/shared_memory.h"

namespace quarn::fskit {

class FSData {
public:
  FSData() = default;
  // Owns `bytes`.
  explicit FSData(std::string bytes);
  // Owns `buffer`'s first `length` bytes (at most its size).
  FSData(memory::SharedBuffer buffer, std::size_t length);
  // Bytes that `owner` keeps alive, without a copy (a run inside a larger
  // buffer the host received them in).
  FSData(std::shared_ptr<const void> owner, std::span<const std::byte> bytes)
      : owner_(std::move(owner)), data_(bytes.data()), length_(bytes.size()) {}
  // A copy of `bytes`: into shareable memory from the shared-memory threshold
  // on, when the pool can give it; else into ordinary memory.
  static FSData copying(std::span<const std::byte> bytes);
  static FSData copying(std::string_view bytes);

  std::size_t length() const { return length_; }
  bool isEmpty() const { return length_ == 0; }
  std::span<const std::byte> bytes() const { return {data_, length_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), length_}; }

  friend bool operator==(const FSData& a, const FSData& b) { return a.view() == b.view(); }

private:
  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace quarn::fskit
