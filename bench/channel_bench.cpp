// The FUSE channel across processes, each against its baseline in the same
// run: a GETATTR-sized request/reply round trip through Channel and
// XPCTransport against the same sizes over a raw socketpair, and a 1 MiB
// READ that the peer writes into the shared reply region against a plain
// 1 MiB memcpy. Ratios: channel time / baseline time.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "fsmodule/channel/channel.h"
#include "fsmodule/channel/tests/peer_process.h"
#include "fsmodule/channel/tests/test_pattern.h"
#include "fsmodule/channel/xpc_transport.h"
#include "platform/runtime/main.h"
#include "platform/memory/shared_memory.h"
#include "platform/system/fd_io.h"
#include "platform/system/system_paths.h"

using namespace quarn;
using namespace quarn::channel;
using namespace quarn::fuse;

namespace {

constexpr std::size_t kGetattrRequest = sizeof(fuse_in_header) + sizeof(fuse_getattr_in);  // 56
constexpr std::size_t kGetattrReply = sizeof(fuse_out_header) + sizeof(fuse_attr_out);     // 136
constexpr std::size_t kMiB = 1 << 20;


void BM_SocketpairRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return state.SkipWithError("socketpair");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    char request[kGetattrRequest], reply[kGetattrReply] = {};
    while (system::readExactly(fds[1], request, sizeof(request))) {
      if (::write(fds[1], reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply))) break;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char request[kGetattrRequest] = {}, reply[kGetattrReply];
  for (auto _ : state) {
    if (::write(fds[0], request, sizeof(request)) != static_cast<ssize_t>(sizeof(request)) ||
        !system::readExactly(fds[0], reply, sizeof(reply)))
      return state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(reply);
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_SocketpairRoundTrip)->UseRealTime();

void BM_ChannelGetattrRoundTrip(benchmark::State& state) {
  channel::testing::PeerProcess peer(QN_CHANNEL_TEST_PEER);
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  for (auto _ : state) {
    Request getattr(2, fuse_opcode::FUSE_GETATTR, 0, 0, 0, nullptr, {BodySegment::managed<fuse_getattr_in>()});
    auto reply = channel.processAndWait(getattr);
    benchmark::DoNotOptimize(std::move(reply).consumeAs<fuse_attr_out>([](const fuse_attr_out& out) { return out.attr.ino; }));
  }
  runtime::blockingWait(channel.close());
}
BENCHMARK(BM_ChannelGetattrRoundTrip)->UseRealTime();

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<std::byte> source(kMiB, std::byte{1}), target(kMiB);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kMiB);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy1MiB)->UseRealTime();

void BM_ChannelRead1MiBIntoReplyRegion(benchmark::State& state) {
  channel::testing::PeerProcess peer(QN_CHANNEL_TEST_PEER);
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  auto buffer = memory::SharedMemoryPool::shared().allocate(kMiB);
  auto region = RawData::shareableBuffer(MutableByteView{buffer->data(), kMiB}, RawData::Deallocator::none());
  for (auto _ : state) {
    Request read(2, fuse_opcode::FUSE_READ, 0, 0, 0, region,
                 {BodySegment::managed<fuse_read_in>([](fuse_read_in& in) { in.size = kMiB; })});
    auto size = channel.processAndWait(read).consumeAs<fuse_reply_buf_out>([](const fuse_reply_buf_out& out) { return out.size; });
    if (size != kMiB) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
  runtime::blockingWait(channel.close());
}
BENCHMARK(BM_ChannelRead1MiBIntoReplyRegion)->UseRealTime();

// A WRITE whose 256 KiB payload is built into the request as one managed
// run: with the threshold at its default the run travels as shared memory,
// with the threshold above the run's size it travels inline (copied into
// the message). The run comes from the channel's pool, as every request
// built for a channel does, so regions are reused for its peer. Argument:
// the threshold in bytes.
void BM_ChannelWriteRun256KiB(benchmark::State& state) {
  constexpr std::size_t kPayload = 256 * 1024;
  channel::testing::PeerProcess peer(QN_CHANNEL_TEST_PEER);
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  memory::setSharedMemoryThreshold(static_cast<std::size_t>(state.range(0)));
  std::vector<std::byte> payload(kPayload);
  channel::testing::fillPattern(payload.data(), kPayload, 0);
  for (auto _ : state) {
    Request write(2, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr,
                  {BodySegment::managed<fuse_write_in>([](fuse_write_in& in) { in.size = kPayload; }),
                   BodySegment::managed(kPayload, [&](MutableByteView out) { std::memcpy(out.data(), payload.data(), kPayload); })},
                  channel.sharedMemoryPool());
    auto size = channel.processAndWait(write).consumeAs<fuse_write_out>([](const fuse_write_out& out) { return out.size; });
    if (size != kPayload) return state.SkipWithError("short write");
  }
  memory::setSharedMemoryThreshold(memory::kDefaultSharedMemoryThreshold);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  runtime::blockingWait(channel.close());
}
BENCHMARK(BM_ChannelWriteRun256KiB)->Arg(65536)->Arg(1 << 30)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Services bind under a private system root, as in the tests.
  char root[] = "/tmp/quarn-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("QUARN_SYSTEM_ROOT", root, 1);
  system::setSystemRootForTesting(std::filesystem::path(root));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
