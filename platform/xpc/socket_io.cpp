/*
 * Moves frames and descriptors through Unix sockets with sendmsg and recvmsg. Outgoing frames
 * become a list of iovec pieces with a cursor, which one shared loop advances until everything has
 * left or the socket refuses more; whoever keeps the cursor can resume later. Incoming bytes go
 * straight into the FrameReader's buffer, and the descriptors that came with them are handed over
 * before those bytes are counted as received. Descriptors must leave exactly once, with the first
 * bytes of their frame.
 */
#include "platform/xpc/socket_io.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::xpc::io {
namespace {

// Room for a full set of descriptors and the credentials together; with less, the kernel would
// drop what does not fit.
constexpr std::size_t controlSpace =
    CMSG_SPACE(sizeof(int) * wire::maxFrameDescriptors) + CMSG_SPACE(sizeof(struct ucred));

// Every descriptor that arrived with `msg`, in order.
template <class F>
void forEachReceivedDescriptor(msghdr& msg, F&& take) {
  // `take` becomes the owner of each descriptor, which is already open in this process and leaks
  // if ignored.
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header as well. With a 16-byte header, a length of 24 leaves 8 bytes,
    // which is two descriptors.
    std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      take(received);
    }
  }
}

}  // namespace

namespace {

// Moves the cursor `first` (and the piece it stops in) past `n` sent bytes.
void advance(iovec* iov, std::size_t count, std::size_t& first, std::size_t n) {
  // For pieces of 10, 20 and 5 bytes, n = 15 skips the first and leaves the second with 15 bytes
  // from its offset 5; n = 30 stops at the start of the third. n must not exceed the bytes left.
  while (first < count && n >= iov[first].iov_len) {
    n -= iov[first].iov_len;
    ++first;
  }
  if (n > 0) {
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
    iov[first].iov_len -= n;
  }
  while (first < count && iov[first].iov_len == 0) ++first;
}

// Sends from `iov[first]` on until the socket would block (with MSG_DONTWAIT)
// or all has left, advancing the cursor; descriptors ride on the first bytes.
// Returns 0 or the errno of the failure (EAGAIN included).
int sendPieces(int fd, iovec* iov, std::size_t count, std::size_t& first, bool& controlSent,
               const std::vector<int>& fds, int flags) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::maxFrameDescriptors)];
  const std::size_t controlLength = CMSG_SPACE(sizeof(int) * fds.size());
  if (!controlSent) std::memset(control, 0, controlLength);
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    // sendmsg refuses more than IOV_MAX pieces, so a longer list leaves over several rounds.
    msg.msg_iovlen = std::min<std::size_t>(count - first, IOV_MAX);
    if (!controlSent) {
      msg.msg_control = control;
      msg.msg_controllen = controlLength;
      cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      // An interrupted call sent nothing, so the same pieces go again, along with the descriptors
      // if they were still due.
      if (errno == EINTR) continue;
      return errno;
    }
    // Even a partial send delivers the descriptors; attaching them again would give the peer
    // duplicates.
    controlSent = true;
    advance(iov, count, first, static_cast<std::size_t>(n));
  }
  return 0;
}

std::size_t bytesLeft(const iovec* iov, std::size_t count, std::size_t first) {
  std::size_t left = 0;
  for (std::size_t i = first; i < count; ++i) left += iov[i].iov_len;
  return left;
}

}  // namespace

// Passes no MSG_DONTWAIT, so a blocking socket waits for room. On a non-blocking one this can
// return EAGAIN with part of the frame already sent.
int writeFrame(int fd, const wire::EncodedFrame& frame) {
  std::vector<iovec> iov = frame.iovecs();
  std::size_t first = 0;
  bool controlSent = frame.descriptors().empty();
  return sendPieces(fd, iov.data(), iov.size(), first, controlSent, frame.descriptors(), 0);
}

// Any bytes already written took the descriptors along, so they count as sent when `written` is
// above 0. The pieces are filled in from frame_, after the move, since they point into it.
FrameWrite::FrameWrite(wire::EncodedFrame frame, std::size_t written)
    : frame_(std::move(frame)), iovCount_(frame_.pieceCount()),
      controlSent_(frame_.descriptors().empty() || written > 0) {
  if (iovCount_ > inlineIov_.size()) spilledIov_.resize(iovCount_);
  frame_.fillIovecs(iov());
  advance(iov(), iovCount_, first_, written);
}

FrameWrite::Outcome FrameWrite::writeNow(int fd, const wire::EncodedFrame& frame, std::size_t& written, int& error) {
  std::array<iovec, 4> inlineIov;
  std::vector<iovec> spilledIov;
  const std::size_t count = frame.pieceCount();
  iovec* iov = inlineIov.data();
  if (count > inlineIov.size()) {
    spilledIov.resize(count);
    iov = spilledIov.data();
  }
  frame.fillIovecs(iov);
  std::size_t first = 0;
  bool controlSent = frame.descriptors().empty();
  error = sendPieces(fd, iov, count, first, controlSent, frame.descriptors(), MSG_DONTWAIT);
  // Set on a failure or a full socket too. If the socket takes 600 bytes of a 1000-byte frame, 400
  // are left, `written` is 600 and the outcome is wouldBlock.
  written = frame.totalLength() - bytesLeft(iov, count, first);
  if (error == 0) return Outcome::done;
  if (error == EAGAIN || error == EWOULDBLOCK) return Outcome::wouldBlock;
  return Outcome::failed;
}

// The cursor and controlSent_ are members, so each call goes on where the last one stopped.
FrameWrite::Outcome FrameWrite::writeSome(int fd, int& error) {
  error = sendPieces(fd, iov(), iovCount_, first_, controlSent_, frame_.descriptors(), MSG_DONTWAIT);
  if (error == 0) return Outcome::done;
  if (error == EAGAIN || error == EWOULDBLOCK) return Outcome::wouldBlock;
  return Outcome::failed;
}

ReadOutcome readSome(int fd, wire::FrameReader& reader, std::optional<PeerCredentials>& credentials,
                     std::string& problem, bool* drained, bool block) {
  int available = 0;
  // The number of waiting bytes is only a hint for the buffer size, so a failed query counts as 0.
  if (reader.wantsRoom() && ::ioctl(fd, FIONREAD, &available) != 0) available = 0;
  auto buffer = reader.buffer(static_cast<std::size_t>(available));
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[controlSpace];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, (block ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    // An interrupted receive took nothing from the socket, so the caller can simply try again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadOutcome::wouldBlock;
    // A peer that closed with data unread resets the stream: it is gone, nothing more.
    if (errno == ECONNRESET || errno == EPIPE) return ReadOutcome::endOfStream;
    problem = std::strerror(errno);
    return ReadOutcome::failed;
  }
  bool tooMany = false;
  bool carried = false;
  // Runs before any of the returns below, so that every descriptor received has an owner even when
  // the read is then rejected. The loop goes on after a refusal for the same reason.
  forEachReceivedDescriptor(msg, [&](int received) {
    carried = true;
    if (!reader.addDescriptor(system::UniqueFd::adopt(received))) tooMany = true;
  });
  if (tooMany) {
    problem = "more descriptors than frames to carry them";
    return ReadOutcome::malformed;
  }
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_CREDENTIALS) {
      struct ucred cred {};
      std::memcpy(&cred, CMSG_DATA(cmsg), sizeof cred);
      credentials = PeerCredentials{cred.pid, cred.uid, cred.gid};
    }
  }
  // With descriptors missing, those that did arrive could no longer be matched to their frames.
  if (msg.msg_flags & MSG_CTRUNC) {
    problem = "descriptors were lost in transit";
    return ReadOutcome::malformed;
  }
  if (n == 0) return ReadOutcome::endOfStream;
  // Comes after the descriptors were added, so a frame completed by these bytes finds its own
  // already there.
  if (auto r = reader.received(static_cast<std::size_t>(n)); !r) {
    problem = r.error();
    return ReadOutcome::malformed;
  }
  // The kernel ends a receive after the message that carried descriptors.
  if (drained) *drained = static_cast<std::size_t>(n) < buffer.size() && !carried;
  return ReadOutcome::progressed;
}

// The byte is only a carrier for the control message. The peer gets a descriptor of its own, and
// the caller still owns `fd`.
int sendDescriptor(int socket, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  while (::sendmsg(socket, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

system::UniqueFd receiveDescriptor(int socket) {
  char byte = 0;
  iovec iov{&byte, 1};
  // Room for four, so that a few surplus descriptors arrive and are closed below instead of
  // truncating the message.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n <= 0) {
    // A receive of 0 bytes leaves errno unset; EPIPE lets the caller tell it from EAGAIN.
    if (n == 0) errno = EPIPE;
    return {};
  }
  system::UniqueFd result;
  forEachReceivedDescriptor(msg, [&](int received) {
    if (!result)
      result = system::UniqueFd::adopt(received);
    else
      ::close(received);  // a well-behaved peer sends one
  });
  if (!result) errno = EPROTO;
  return result;
}

// The kernel records these when the connection is made, so they describe the process that made it,
// even if the socket has since been passed on. A failed query gives default credentials.
PeerCredentials socketPeerCredentials(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return {};
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace quarn::xpc::io
