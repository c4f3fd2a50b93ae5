// A scripted FUSE file system process for the channel's two-process tests
// and benchmarks. It binds the Mach service named by its argument, hands the
// endpoint of its anonymous listener to whoever asks ({"endpoint?": true}),
// and answers FUSE requests that arrive over that listener:
//   INIT     7.19 with reply and payload buffers granted
//   STATFS   fixed statistics, the reply split over two data objects
//   GETATTR  a fuse_attr_out for the node
//   WRITE    checks the payload against the test pattern (EBADMSG when it
//            differs); fuse_write_out.padding is 1 when it came as shared memory
//   READ     writes the test pattern into the shared "reply" region and
//            answers with fuse_reply_buf_out
//   FSYNC    never answered (requests that wait while the peer dies)
//   ACCESS   first sends fuse_access_in.mask notifications of 64 KiB (type
//            1), unasked, then answers
// and, as a hostile file system would treat the memory lent to it, it keeps
// the regions of the latest messages, unmapped, and
//   SETXATTR tries to shrink and to grow every region it got (body and
//            reply); fuse_write_out.size is the number it could resize
//   GETXATTR answers at once, with nothing
//   LISTXATTR maps the kept regions now and counts those that hold the
//            bytes after fuse_getxattr_in; the count is fuse_write_out.size
//   other    ENOSYS
// It handles each request on the thread that read it, as the mount
// library's transport does, so the channel's figures carry no hand-off of
// the peer's own. It prints "ready" once the service is bound and exits
// with its parent.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "fsmodule/channel/fuse_records.h"
#include "fsmodule/channel/tests/test_pattern.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"
#include "tests/fuse_peer/fuse_wire.h"
#include "tests/support/peer_main.h"

using namespace quarn;
using namespace quarn::fuse;

namespace {

using testing::fuse_wire::ReceivedRequest;
using testing::fuse_wire::parseRequest;

void sendReply(xpc::Connection connection, std::uint64_t unique, std::int32_t error, const void* body,
               std::size_t length, bool split) {
  testing::fuse_wire::sendReply(connection, unique, error, body, length, split);
}

constexpr std::ptrdiff_t kKeptLimit = 64;
std::mutex keptMutex;
std::vector<xpc::Object> kept;

std::uint32_t resize(const std::vector<xpc::Object>& regions) {
  std::uint32_t resized = 0;
  for (const auto& region : regions) {
    const int fd = region.duplicateFd();
    if (fd < 0) continue;
    if (::ftruncate(fd, 0) == 0 || ::ftruncate(fd, off_t{1} << 30) == 0) ++resized;
    ::close(fd);
  }
  return resized;
}

std::uint32_t countKeptHolding(const std::byte* needle, std::size_t length) {
  std::lock_guard lock(keptMutex);
  std::uint32_t count = 0;
  for (const auto& region : kept) {
    auto mapping = xpc::MappedRegion::map(region);
    if (!mapping || length == 0) continue;
    const auto* start = static_cast<const std::byte*>(mapping->address());
    if (std::search(start, start + mapping->length(), needle, needle + length) != start + mapping->length()) ++count;
  }
  return count;
}

void serve(xpc::Connection connection, const xpc::Object& message) {
  auto received = parseRequest(message);
  if (!received) return;
  {
    // The latest ones only: each holds a descriptor, and benchmarks send
    // many thousands of messages.
    std::lock_guard lock(keptMutex);
    kept.insert(kept.end(), received->regions.begin(), received->regions.end());
    if (static_cast<std::ptrdiff_t>(kept.size()) > kKeptLimit) kept.erase(kept.begin(), kept.end() - kKeptLimit);
  }
  const fuse_in_header in = received->header();
  switch (static_cast<fuse_opcode>(in.opcode)) {
    case fuse_opcode::FUSE_INIT: {
      auto request = received->recordAfterHeader<fuse_init_in>();
      fuse_init_out out{};
      out.major = 7;
      out.minor = 19;
      out.flags = request.flags & (FUSEInitFlags::replyBuffers | FUSEInitFlags::payloadBuffers);
      out.flags |= FUSEInitFlags::payloadBuffers;
      out.max_write = 1 << 20;
      return sendReply(connection, in.unique, 0, &out, sizeof(out), false);
    }
    case fuse_opcode::FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.blocks = 1000;
      out.st.bfree = 600;
      out.st.bsize = 4096;
      out.st.namelen = 255;
      return sendReply(connection, in.unique, 0, &out, sizeof(out), true);
    }
    case fuse_opcode::FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr.ino = in.nodeid;
      out.attr.mode = 0100644;
      out.attr.nlink = 1;
      return sendReply(connection, in.unique, 0, &out, sizeof(out), false);
    }
    case fuse_opcode::FUSE_WRITE: {
      // The payload follows fuse_write_in, inline or in elements of its own;
      // the answer's padding tells whether all of it came as shared memory.
      // Checked where it lies, in one pass, as a server would take it in.
      auto request = received->recordAfterHeader<fuse_write_in>();
      std::size_t payloadSize = 0;
      bool allShared = true;
      bool matches = true;
      std::size_t skip = sizeof(fuse_in_header) + sizeof(fuse_write_in);
      for (const auto& element : received->elements) {
        const auto drop = std::min(skip, element.length);
        skip -= drop;
        if (drop == element.length) continue;
        allShared = allShared && element.shared;
        const auto piece = element.length - drop;
        matches = matches && channel::testing::matchesPattern(element.bytes + drop, piece, request.offset + payloadSize);
        payloadSize += piece;
      }
      if (payloadSize != request.size || !matches)
        return sendReply(connection, in.unique, -EBADMSG, nullptr, 0, false);
      fuse_write_out out{request.size, allShared ? 1u : 0u};
      return sendReply(connection, in.unique, 0, &out, sizeof(out), false);
    }
    case fuse_opcode::FUSE_READ: {
      auto request = received->recordAfterHeader<fuse_read_in>();
      if (received->reply == nullptr || request.size > received->replyLength)
        return sendReply(connection, in.unique, -EBADMSG, nullptr, 0, false);
      channel::testing::fillPattern(received->reply, request.size, request.offset);
      fuse_reply_buf_out out{request.size, 0};
      return sendReply(connection, in.unique, 0, &out, sizeof(out), false);
    }
    case fuse_opcode::FUSE_FSYNC:
      return;
    case fuse_opcode::FUSE_ACCESS: {
      static const std::vector<std::byte> flood(64 * 1024, std::byte{0x6e});
      const auto count = received->recordAfterHeader<fuse_access_in>().mask;
      for (std::uint32_t i = 0; i < count; ++i) sendReply(connection, 0, 1, flood.data(), flood.size(), false);
      return sendReply(connection, in.unique, 0, nullptr, 0, false);
    }
    case fuse_opcode::FUSE_SETXATTR: {
      fuse_write_out out{resize(received->regions), 0};
      return sendReply(connection, in.unique, 0, &out, sizeof(out), false);
    }
    case fuse_opcode::FUSE_GETXATTR: {
      fuse_getxattr_out out{};
      return sendReply(connection, in.unique, 0, &out, sizeof(out), false);
    }
    case fuse_opcode::FUSE_LISTXATTR: {
      const auto& first = received->elements[0];
      const auto skip = sizeof(fuse_in_header) + sizeof(fuse_getxattr_in);
      if (first.length < skip) return sendReply(connection, in.unique, -EBADMSG, nullptr, 0, false);
      fuse_write_out out{countKeptHolding(first.bytes + skip, first.length - skip), 0};
      return sendReply(connection, in.unique, 0, &out, sizeof(out), false);
    }
    default:
      return sendReply(connection, in.unique, -ENOSYS, nullptr, 0, false);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* serviceName = quarn::testing::peerArgument(argc, argv, "service name");
  if (!serviceName) return quarn::testing::peerUsageStatus;

  auto listener = xpc::Connection::createAnonymousListener();
  listener.setEventHandler([](const xpc::Object& event) {
    auto peer = xpc::Connection::from(event);
    if (!peer) return;
    peer.handleMessagesOnReadingThread();
    peer.setEventHandler([peer](const xpc::Object& message) {
      if (message.is(xpc::Type::dictionary)) serve(peer, message);
    });
    peer.activate();
  });
  listener.activate();

  auto service = quarn::testing::listenForClients(serviceName, [listener](xpc::Connection& client,
                                                                           const xpc::Object& message) {
    auto reply = xpc::createReply(message);
    if (!reply) return;
    reply.set("endpoint", listener.endpoint());
    client.send(reply);
  });

  quarn::testing::sayReadyAndServe();
}
