#pragma once
// What the example FUSE file systems share: a received request read through
// QNMount's C interface (its header and arguments, wherever the buffers
// split them, and its payload in place), a reply sent as one gathered
// message, and the loop that serves a channel on several threads.
// Everything here uses QNMount's C interface only.

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "fsmodule/channel/fuse_records.h"

namespace quarn::examples {

class Request {
public:
  // Reads the message handle's buffers; the handle must outlive the request.
  explicit Request(void* message);
  // A request over buffers the caller keeps (tests and fuzzing).
  Request(const struct iovec* buffers, ssize_t count, void* replyBuffer, std::size_t replyBufferSize);

  bool isValid() const { return valid_; }
  const fuse::fuse_in_header& header() const { return header_; }
  fuse::fuse_opcode opcode() const { return static_cast<fuse::fuse_opcode>(header_.opcode); }
  std::size_t size() const { return size_; }

  // Copies [offset, offset + length) of the message; false when it is shorter.
  bool copy(std::size_t offset, void* out, std::size_t length) const;
  // The record of type T right after the header.
  template <class T>
  std::optional<T> arguments() const {
    T value;
    if (!copy(sizeof(fuse::fuse_in_header), &value, sizeof value)) return std::nullopt;
    return value;
  }
  // The NUL-terminated text at `*offset`; moves `*offset` past its NUL.
  std::optional<std::string> string(std::size_t* offset) const;
  // Visits [offset, offset + length) piece by piece, in place.
  template <class Visit>
  void forEachPiece(std::size_t offset, std::size_t length, Visit&& visit) const {
    for (ssize_t i = 0; i < count_ && length > 0; ++i) {
      const auto* bytes = static_cast<const char*>(buffers_[i].iov_base);
      const std::size_t available = buffers_[i].iov_len;
      if (offset >= available) {
        offset -= available;
        continue;
      }
      const std::size_t take = std::min(available - offset, length);
      visit(bytes + offset, take);
      length -= take;
      offset = 0;
    }
  }
  // For a FORGET or BATCH_FORGET: calls forget(node, lookups) for each node
  // the kernel gives lookups back for, up to the message's end.
  template <class Forget>
  void forEachForgotten(Forget&& forget) const {
    if (opcode() == fuse::fuse_opcode::FUSE_FORGET) {
      if (auto in = arguments<fuse::fuse_forget_in>()) forget(header_.nodeid, in->nlookup);
      return;
    }
    auto in = arguments<fuse::fuse_batch_forget_in>();
    if (opcode() != fuse::fuse_opcode::FUSE_BATCH_FORGET || !in) return;
    std::size_t offset = sizeof(fuse::fuse_in_header) + sizeof(fuse::fuse_batch_forget_in);
    for (std::uint32_t i = 0; i < in->count; ++i, offset += sizeof(fuse::fuse_forget_one)) {
      fuse::fuse_forget_one one{};
      if (!copy(offset, &one, sizeof one)) break;
      forget(one.nodeid, one.nlookup);
    }
  }
  // The region the peer lent for the reply's payload (start, length); empty
  // without one.
  void* replyBuffer() const { return replyBuffer_; }
  std::size_t replyBufferSize() const { return replyBufferSize_; }

private:
  const struct iovec* buffers_ = nullptr;
  ssize_t count_ = 0;
  std::size_t size_ = 0;
  fuse::fuse_in_header header_{};
  void* replyBuffer_ = nullptr;
  std::size_t replyBufferSize_ = 0;
  bool valid_ = false;
};

// Sends replies on a channel; without one (a request that gets no reply, or
// a test) it sends nothing.
class Replier {
public:
  Replier(void* channel, std::uint64_t unique) : channel_(channel), unique_(unique) {}

  // A positive errno value.
  void error(int error);
  void empty() { send({}); }
  template <class T>
  void record(const T& value) {
    send({{const_cast<T*>(&value), sizeof value}});
  }
  // The header, then the given pieces, as one message.
  void send(std::initializer_list<iovec> payload);

private:
  void* channel_;
  std::uint64_t unique_;
};

// Serves `channel` with `threads` threads until its receives fail with
// anything but EINTR (an interrupted receive asks `stopOnInterrupt` whether
// to stop, and a stop closes the channel). Returns the errno that ended it. FORGET and BATCH_FORGET get no reply, as the protocol
// says; `handle` is never asked to answer them through the replier.
using Handler = std::function<void(const Request& request, Replier& reply)>;
int serve(void* channel, const Handler& handle, int threads, const std::function<bool()>& stopOnInterrupt = {});

}  // namespace quarn::examples
