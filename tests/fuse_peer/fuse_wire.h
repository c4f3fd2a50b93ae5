#pragma once
// The FUSE file system's side of the module's XPC wire, for test peers: a
// received request taken apart (inline data, shared-memory regions mapped,
// the lent reply region), and answers put together.
//
// Module to file system: {"body": [data | [shared memory, count] ...],
// "reply": [shared memory, count]}. File system to module: {"body": [data
// ...]} forming one message that starts with fuse_out_header.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fsmodule/channel/fuse_records.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"

namespace quarn::testing::fuse_wire {

struct Element {
  const std::byte* bytes = nullptr;
  std::size_t length = 0;
  bool shared = false;
};

struct ReceivedRequest {
  xpc::Object message;                    // keeps the inline data alive
  std::vector<Element> elements;          // in order; the first starts with fuse_in_header
  std::vector<xpc::Object> regions;       // the shared-memory objects received (body and reply)
  std::vector<xpc::MappedRegion> mappings;
  std::byte* reply = nullptr;             // the lent reply region, mapped writable
  std::size_t replyLength = 0;

  fuse::fuse_in_header header() const;
  // Every byte of the message after the header, inline and shared alike.
  std::vector<std::byte> payload() const;
  // The record that follows the header in the first element (zero when short).
  template <class T>
  T recordAfterHeader() const {
    T value{};
    const auto& first = elements[0];
    if (first.length >= sizeof(fuse::fuse_in_header) + sizeof(T))
      std::memcpy(&value, first.bytes + sizeof(fuse::fuse_in_header), sizeof(T));
    return value;
  }
};

// Nothing when the message is not a request of that shape (no body, an
// element of another type, a region that cannot be mapped, a first element
// shorter than the header).
std::optional<ReceivedRequest> parseRequest(const xpc::Object& message);

// {"body": [...]} with a fuse_out_header {16 + length, error, unique} in
// front of `length` bytes; `split` sends the header and the rest as two
// data objects.
xpc::Object replyMessage(std::uint64_t unique, std::int32_t error, const void* body, std::size_t length,
                         bool split = false);
void sendReply(xpc::Connection& connection, std::uint64_t unique, std::int32_t error, const void* body,
               std::size_t length, bool split = false);

}  // namespace quarn::testing::fuse_wire
