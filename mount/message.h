#pragma once
// A received FUSE request as both transports hand it out: its body as an
// ordered list of buffers that together begin with a 40-byte fuse_in_header,
// and an optional buffer the peer shares for the reply's payload. The message
// owns the memory its buffers point into, for as long as it lives.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quarn::mount {

struct MutableBuffer {
  void* start = nullptr;
  std::size_t length = 0;
};

class Message {
public:
  virtual ~Message() = default;
  virtual ssize_t bodyByteCount() const = 0;
  virtual std::span<const MutableBuffer> bodyBuffers() const = 0;
  virtual std::optional<MutableBuffer> replyBuffer() const = 0;
};

// The size of the FUSE request header that the first body buffer must hold.
inline constexpr std::size_t kFuseInHeaderSize = 40;

}  // namespace quarn::mount
