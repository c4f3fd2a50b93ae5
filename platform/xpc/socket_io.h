#pragma once
// System-call level of the wire: gathered frame writes with SCM_RIGHTS, and
// non-blocking reads that feed a FrameReader.

#include <array>
#include <optional>
#include <vector>
#include <sys/types.h>

#include "platform/xpc/peer_requirement.h"
#include "platform/system/unique_fd.h"
#include "platform/xpc/wire_format.h"

namespace quarn::xpc::io {

// Writes the whole frame (descriptors with its first bytes), retrying partial
// writes; never raises SIGPIPE. Returns 0 or the errno of the failure.
int writeFrame(int fd, const wire::EncodedFrame& frame);

// One frame on its way out through a socket that may not take it at once:
// written in as many calls as the peer's reading allows.
class FrameWrite {
public:
  // `written`: bytes of the frame that already left (see writeNow).
  explicit FrameWrite(wire::EncodedFrame frame, std::size_t written = 0);
  FrameWrite(FrameWrite&&) = default;
  enum class Outcome { done, wouldBlock, failed };
  // Writes what the socket takes of `frame` now, without blocking and
  // without taking the frame over: a frame that leaves whole (the usual
  // case) stays with its owner for reuse. Otherwise `written` tells where a
  // FrameWrite of it is to go on.
  static Outcome writeNow(int fd, const wire::EncodedFrame& frame, std::size_t& written, int& error);
  // Writes what the socket takes now, without blocking; `error` is the errno
  // of a failure.
  Outcome writeSome(int fd, int& error);
  std::size_t length() const { return frame_.totalLength(); }

private:
  iovec* iov() { return spilledIov_.empty() ? inlineIov_.data() : spilledIov_.data(); }

  wire::EncodedFrame frame_;
  // What is left, pointing into frame_: a frame of few pieces (any without
  // large data) needs no allocation for them.
  std::array<iovec, 4> inlineIov_;
  std::vector<iovec> spilledIov_;
  std::size_t iovCount_;
  std::size_t first_ = 0;
  bool controlSent_;
};

enum class ReadOutcome { wouldBlock, endOfStream, failed, malformed, progressed };

// One non-blocking receive into `reader`. Received descriptors are moved above
// the standard streams; credentials that came along land in `credentials`.
// `drained` (when given) tells, on progress, whether fewer bytes came than
// there was room for and no descriptors (the kernel ends a receive after
// the message that carries some): the socket then held no more, so the
// reader need not receive again only to hear that it would block. (The
// kernel also ends a receive where the writing process changes, which only
// a peer that hands its socket to another process brings about; that peer
// then waits for its next write to be read.) With `block`, a blocking
// socket's receive waits for bytes (wouldBlock then means a signal came, or
// the socket does not block).
ReadOutcome readSome(int fd, wire::FrameReader& reader, std::optional<PeerCredentials>& credentials,
                     std::string& problem, bool* drained = nullptr, bool block = false);

// Sends one descriptor as a one-byte datagram (the rendezvous hand-over).
int sendDescriptor(int socket, int fd);
// Receives one descriptor from a rendezvous socket, without blocking.
// Empty on EAGAIN (errno set) or a datagram without a descriptor.
system::UniqueFd receiveDescriptor(int socket);

// SO_PEERCRED of a connected socket.
PeerCredentials socketPeerCredentials(int fd);

}  // namespace quarn::xpc::io
