// A steady stream of large requests through a channel to a FUSE process, as
// a busy volume sends them: several in flight, reads whose reply region is
// lent to the peer, writes whose payload travels as shared memory, built
// into the request or lent from memory the caller received it in. After
// warm-up neither process may gain a mapping or a descriptor: regions are
// mapped once per peer, reused from the channel's pool, and forgotten by the
// peer when they are freed.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fsmodule/channel/tests/peer_process.h"
#include "fsmodule/channel/tests/test_pattern.h"
#include "fsmodule/channel/xpc_transport.h"
#include "platform/memory/shared_memory.h"
#include "platform/runtime/main.h"
#include "platform/runtime/task_group.h"
#include "tests/support/build_tree.h"

namespace quarn::channel {
namespace {

using namespace quarn::fuse;

struct Footprint {
  std::size_t memfdMappings = 0;
  std::size_t memfdDescriptors = 0;
  std::size_t descriptors = 0;

  friend bool operator==(const Footprint&, const Footprint&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Footprint& f) {
    return out << f.memfdMappings << " memfd mappings, " << f.memfdDescriptors << " memfd descriptors, "
               << f.descriptors << " descriptors";
  }
};

// What process `pid` maps and holds now, read from /proc.
Footprint footprintOf(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  Footprint footprint;
  std::ifstream maps(proc / "maps");
  std::string line;
  while (std::getline(maps, line)) footprint.memfdMappings += line.find("/memfd:") != std::string::npos;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
    std::error_code ignored;
    ++footprint.descriptors;
    footprint.memfdDescriptors += std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("/memfd:");
  }
  return footprint;
}

// The sanitizers make each request tens of times dearer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QN_LARGE_REQUESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QN_LARGE_REQUESTS_SANITIZED 1
#endif
#endif
#if defined(QN_LARGE_REQUESTS_SANITIZED)
constexpr int kRequests = 1'500;
constexpr int kWarmUp = 500;
#else
constexpr int kRequests = 100'000;
constexpr int kWarmUp = 2'000;
#endif
constexpr int kInFlight = 32;
constexpr std::size_t kLarge = 64 * 1024;  // shared memory, and cheap for the peer to fill and check
constexpr std::size_t kMiB = 1 << 20;

// The kinds of request, in turn; each answer is checked.
enum class Kind { readIntoFreshBuffer, readIntoLongLivedBuffer, writeBuiltIn, writeLent, writeReceivedAfresh };

TEST(LargeRequests, AHundredThousandLeaveMappingsAndDescriptorsFlatInBothProcesses) {
  testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  auto& pool = channel.sharedMemoryPool();
  // Buffers that live across many requests, as a volume's cached contents
  // do: the first five lent by writes, the others lent to reads.
  constexpr std::size_t kWriteBuffers = 5;
  std::vector<memory::SharedBuffer> longLived;
  for (int i = 0; i < 8; ++i) {
    longLived.push_back(*pool.allocate(kLarge));
    testing::fillPattern(longLived.back().data(), kLarge, 0);
  }

  std::atomic<int> failures{0};
  auto one = [&](int i) -> runtime::Async<void> {
    const auto kind = static_cast<Kind>(i % 5);
    // Now and then a whole MiB, as sequential reads and writes send.
    const std::size_t size = i % 50 < 3 ? kMiB : kLarge;
    RawDataRef reply;
    RequestBody body;
    std::optional<memory::SharedBuffer> received;
    fuse_opcode opcode = fuse_opcode::FUSE_WRITE;
    switch (kind) {
      case Kind::readIntoFreshBuffer:
        reply = RawData::makeShareable(size, {}, pool, memory::SharedMemoryPool::Contents::overwritten);
        break;
      case Kind::readIntoLongLivedBuffer: {
        auto& buffer = longLived[kWriteBuffers + static_cast<std::size_t>(i / 5) % (longLived.size() - kWriteBuffers)];
        reply = RawData::shareableBuffer(MutableByteView{buffer.data(), kLarge}, RawData::Deallocator::none());
        break;
      }
      case Kind::writeBuiltIn:
        body.push_back(BodySegment::managed(static_cast<std::int64_t>(size),
                                            [](MutableByteView out) { testing::fillPattern(out.data(), out.size(), 0); }));
        break;
      case Kind::writeLent:
        body.push_back(BodySegment::unmanagedSharable(ByteView{longLived[static_cast<std::size_t>(i) % 4].data(), kLarge}));
        break;
      case Kind::writeReceivedAfresh:
        // Memory of the process-wide pool, once lent, belongs to this peer:
        // a fresh region each time, freed or kept by the channel's pool.
        if (i % 25 != 4) {
          body.push_back(BodySegment::unmanagedSharable(ByteView{longLived[4].data(), kLarge}));
          break;
        }
        received = memory::SharedMemoryPool::shared().allocate(kLarge);
        if (!received) {
          ++failures;
          co_return;
        }
        testing::fillPattern(received->data(), kLarge, 0);
        body.push_back(BodySegment::unmanagedSharable(ByteView{received->data(), kLarge}));
        break;
    }
    const bool reading = reply != nullptr;
    if (reading) {
      opcode = fuse_opcode::FUSE_READ;
      const auto length = static_cast<std::uint32_t>(reply->count());
      body.insert(body.begin(), BodySegment::managed<fuse_read_in>([length](fuse_read_in& in) { in.size = length; }));
    } else {
      const auto length = static_cast<std::uint32_t>(body.front().count());
      body.insert(body.begin(), BodySegment::managed<fuse_write_in>([length](fuse_write_in& in) { in.size = length; }));
    }
    Request request(2, opcode, 0, 0, 0, reply, body, pool);
    runtime::Async<Reply> processing = channel.process(request);
    try {
      Reply answer = co_await std::move(processing);
      if (reading) {
        const auto length = std::move(answer).consumeAs<fuse_reply_buf_out>([](const fuse_reply_buf_out& out) { return out.size; });
        const auto bytes = reply->bytes();
        if (length != bytes.size() || !testing::matchesPattern(bytes.data(), bytes.size(), 0)) ++failures;
      } else {
        const auto out = std::move(answer).consumeAs<fuse_write_out>([](const fuse_write_out& out) { return out; });
        const auto payload = request.body().count() - static_cast<std::int64_t>(sizeof(fuse_in_header) + sizeof(fuse_write_in));
        if (out.size != payload || out.padding != 1) ++failures;  // short, or not all of it came as shared memory
      }
    } catch (const std::exception&) {
      ++failures;
    }
  };
  auto run = [&](int from, int to) {
    std::atomic<int> next{from};
    runtime::blockingWait(runtime::withDiscardingTaskGroup([&](runtime::DiscardingTaskGroup& group) -> runtime::Async<void> {
      for (int slot = 0; slot < kInFlight; ++slot) {
        group.addTask([&]() -> runtime::Async<void> {
          for (int i = next.fetch_add(1); i < to; i = next.fetch_add(1)) co_await one(i);
        });
      }
      co_return;
    }));
  };

  // Both processes brought to the same state, whatever the requests before
  // left cached: the pools give back what they keep for reuse (and the peer
  // is told to forget it), then each long-lived buffer is lent once more, in
  // order, so the peer holds exactly those, each mapped the one way it is
  // used, and the last one often enough to push out whatever it still kept
  // from earlier messages.
  auto settle = [&] {
    pool.trim();
    memory::SharedMemoryPool::shared().trim();
    for (std::size_t k = 0; k < longLived.size() + 70; ++k) {
      const auto& buffer = longLived[std::min(k, longLived.size() - 1)];
      const bool lentByWrites = k < kWriteBuffers;
      RawDataRef reply = lentByWrites ? nullptr : RawData::shareableBuffer(MutableByteView{buffer.data(), kLarge},
                                                                           RawData::Deallocator::none());
      RequestBody body;
      if (lentByWrites) {
        body.push_back(BodySegment::managed<fuse_write_in>([](fuse_write_in& in) { in.size = kLarge; }));
        body.push_back(BodySegment::unmanagedSharable(ByteView{buffer.data(), kLarge}));
      } else {
        body.push_back(BodySegment::managed<fuse_read_in>([](fuse_read_in& in) { in.size = kLarge; }));
      }
      Request request(2, lentByWrites ? fuse_opcode::FUSE_WRITE : fuse_opcode::FUSE_READ, 0, 0, 0, reply, body, pool);
      channel.processAndWait(request);
    }
    return std::pair{footprintOf(::getpid()), footprintOf(peer.pid())};
  };

  run(0, kWarmUp);
  const auto [ours, theirs] = settle();
  run(kWarmUp, kRequests);
  const auto [oursAfter, theirsAfter] = settle();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(oursAfter, ours) << "this process";
  EXPECT_EQ(theirsAfter, theirs) << "the FUSE process";
  runtime::blockingWait(channel.close());
}

}  // namespace
}  // namespace quarn::channel
