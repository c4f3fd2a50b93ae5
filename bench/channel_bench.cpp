// The FUSE channel across processes, each against its baseline in the same
// run: a GETATTR-sized request/reply round trip through Channel and
// XPCTransport against the same sizes over a raw socketpair, and a 1 MiB
// READ that the peer writes into the shared reply region against a plain
// 1 MiB memcpy. Counters: "vs_raw" (channel time / raw round trip) and
// "of_memcpy" (the fraction of memcpy's bandwidth reached), both from
// batches that alternate with the baseline's in the same run.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "fsmodule/channel/channel.h"
#include "fsmodule/channel/tests/peer_process.h"
#include "fsmodule/channel/tests/test_pattern.h"
#include "fsmodule/channel/xpc_transport.h"
#include "platform/runtime/main.h"
#include "platform/runtime/task_group.h"
#include "platform/memory/shared_memory.h"
#include "tests/support/build_tree.h"

using namespace quarn;
using namespace quarn::channel;
using namespace quarn::fuse;

namespace {

constexpr std::size_t kGetattrRequest = sizeof(fuse_in_header) + sizeof(fuse_getattr_in);  // 56
constexpr std::size_t kGetattrReply = sizeof(fuse_out_header) + sizeof(fuse_attr_out);     // 136
constexpr std::size_t kMiB = 1 << 20;

using bench::RawEcho;
using bench::WallTimer;

// The channel's peer is another process, so the raw baseline's is too.
RawEcho::Peer constexpr kRawPeer = RawEcho::Peer::process;

void BM_SocketpairRoundTrip(benchmark::State& state) {
  RawEcho echo(kGetattrRequest, kGetattrReply, kRawPeer);
  WallTimer timer;
  for (auto _ : state) {
    if (!echo.roundTrip()) return state.SkipWithError("round trip failed");
  }
  timer.perIteration(state);
}
BENCHMARK(BM_SocketpairRoundTrip)->UseRealTime();

// From a thread outside the runtime, each round trip a blocking wait.
void BM_ChannelGetattrRoundTrip(benchmark::State& state) {
  RawEcho echo(kGetattrRequest, kGetattrReply, kRawPeer);
  channel::testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  bench::measureAgainst(state, "vs_raw", 200, [&] { echo.roundTrip(); },
                        [&] {
                          Request getattr(2, fuse_opcode::FUSE_GETATTR, 0, 0, 0, nullptr, {BodySegment::managed<fuse_getattr_in>()});
                          auto reply = channel.processAndWait(getattr);
                          benchmark::DoNotOptimize(
                              std::move(reply).consumeAs<fuse_attr_out>([](const fuse_attr_out& out) { return out.attr.ino; }));
                        });
  runtime::blockingWait(channel.close());
}
BENCHMARK(BM_ChannelGetattrRoundTrip)->UseRealTime();

// From a task, as the file system's operations call it: each batch of round
// trips runs in one task.
void BM_ChannelGetattrFromTask(benchmark::State& state) {
  RawEcho echo(kGetattrRequest, kGetattrReply, kRawPeer);
  channel::testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  auto getattr = [&]() -> runtime::Async<void> {
    Request request(2, fuse_opcode::FUSE_GETATTR, 0, 0, 0, nullptr, {BodySegment::managed<fuse_getattr_in>()});
    runtime::Async<Reply> processing = channel.process(request);
    Reply reply = co_await std::move(processing);
    benchmark::DoNotOptimize(std::move(reply).consumeAs<fuse_attr_out>([](const fuse_attr_out& out) { return out.attr.ino; }));
  };
  WallTimer timer;
  auto loop = [&]() -> runtime::Async<void> {
    for (auto _ : state) co_await getattr();
  };
  runtime::blockingWait(loop);
  timer.perIteration(state);
  state.counters["vs_raw"] = bench::pairedRatio(
      15, 200,
      [&](int n) {
        for (int i = 0; i < n; ++i) echo.roundTrip();
      },
      [&](int n) {
        runtime::blockingWait([&]() -> runtime::Async<void> {
          for (int i = 0; i < n; ++i) co_await getattr();
        });
      });
  runtime::blockingWait(channel.close());
}
BENCHMARK(BM_ChannelGetattrFromTask)->UseRealTime();

void BM_Memcpy1MiB(benchmark::State& state) { bench::copyLoop(state, kMiB); }
BENCHMARK(BM_Memcpy1MiB)->UseRealTime();

// The fraction of memcpy's bandwidth that one request at a time reaches.
template <class Once>
void measureAgainstMemcpy(benchmark::State& state, Once&& once) {
  bench::Copy copy(kMiB);
  bench::measureAgainst(state, "of_memcpy", 20, [&] { copy.once(); }, once);
  state.counters["of_memcpy"] = 1 / state.counters["of_memcpy"];
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}

void BM_ChannelRead1MiBIntoReplyRegion(benchmark::State& state) {
  channel::testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  auto buffer = memory::SharedMemoryPool::shared().allocate(kMiB);
  auto region = RawData::shareableBuffer(MutableByteView{buffer->data(), kMiB}, RawData::Deallocator::none());
  bool shortRead = false;
  measureAgainstMemcpy(state, [&] {
    Request read(2, fuse_opcode::FUSE_READ, 0, 0, 0, region,
                 {BodySegment::managed<fuse_read_in>([](fuse_read_in& in) { in.size = kMiB; })});
    auto size = channel.processAndWait(read).consumeAs<fuse_reply_buf_out>([](const fuse_reply_buf_out& out) { return out.size; });
    if (size != kMiB) shortRead = true;
  });
  if (shortRead) state.SkipWithError("short read");
  runtime::blockingWait(channel.close());
}
BENCHMARK(BM_ChannelRead1MiBIntoReplyRegion)->UseRealTime();

// A 1 MiB WRITE whose payload already lies in shared memory of the channel's
// pool (as a buffer the kernel filled would), which the peer maps and reads.
void BM_ChannelWrite1MiBAsSharedMemory(benchmark::State& state) {
  channel::testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  auto buffer = channel.sharedMemoryPool().allocate(kMiB);
  channel::testing::fillPattern(buffer->data(), kMiB, 0);
  const char* fault = nullptr;
  measureAgainstMemcpy(state, [&] {
    Request write(2, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr,
                  {BodySegment::managed<fuse_write_in>([](fuse_write_in& in) { in.size = kMiB; }),
                   BodySegment::unmanagedSharable(ByteView{buffer->data(), kMiB})});
    auto out = channel.processAndWait(write).consumeAs<fuse_write_out>([](const fuse_write_out& out) { return out; });
    if (out.size != kMiB) fault = "short write";
    else if (out.padding != 1) fault = "the payload did not travel as shared memory";
  });
  if (fault) state.SkipWithError(fault);
  runtime::blockingWait(channel.close());
}
BENCHMARK(BM_ChannelWrite1MiBAsSharedMemory)->UseRealTime();

// Bandwidth with `depth` requests in flight, one per task, as the kernel
// sends them (readahead, and several readers and writers at once): one round
// trip costs about as much as copying a mebibyte, so only requests in flight
// together can keep the copy's pace. Each round issues kPerRound requests of
// 1 MiB and waits for all of them; right before it the same number of
// mebibytes is copied, so the ratio compares moments of the same load
// (the machine is shared). `request(slot)` builds the request of one task;
// `check` tells whether its answer is complete. Counters: "of_memcpy", and
// "faults" (this process's minor page faults per request: after warm-up a
// request maps nothing and touches no new page).
constexpr int kPerRound = 32;

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

template <class MakeRequest, class Check>
void pipelined(benchmark::State& state, Channel& channel, MakeRequest request, Check check) {
  const auto depth = static_cast<int>(state.range(0));
  std::vector<std::byte> from(kMiB, std::byte{1}), to(kMiB);
  double copying = 0, requesting = 0;
  long faults = 0;
  bool failed = false;
  for (auto _ : state) {
    auto copyStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      std::memcpy(to.data(), from.data(), kMiB);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
    copying += std::chrono::duration<double>(std::chrono::steady_clock::now() - copyStart).count();
    std::atomic<int> next{0};
    auto round = [&](runtime::DiscardingTaskGroup& group) -> runtime::Async<void> {
      for (int slot = 0; slot < depth; ++slot) {
        group.addTask([&, slot]() -> runtime::Async<void> {
          while (next.fetch_add(1) < kPerRound) {
            Request one = request(slot);
            runtime::Async<Reply> processing = channel.process(one);
            Reply reply = co_await std::move(processing);
            if (!check(std::move(reply))) failed = true;
          }
        });
      }
      co_return;
    };
    const long faultsBefore = minorFaults();
    auto start = std::chrono::steady_clock::now();
    runtime::blockingWait(runtime::withDiscardingTaskGroup(round));
    requesting += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    faults += minorFaults() - faultsBefore;
    if (failed) return state.SkipWithError("an incomplete answer");
  }
  state.counters["of_memcpy"] = copying / requesting;
  state.counters["faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations() * kPerRound);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerRound * kMiB));
}

void BM_ChannelRead1MiBPipelined(benchmark::State& state) {
  channel::testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  std::vector<memory::SharedBuffer> buffers;
  std::vector<RawDataRef> regions;
  for (int slot = 0; slot < state.range(0); ++slot) {
    buffers.push_back(*memory::SharedMemoryPool::shared().allocate(kMiB));
    regions.push_back(RawData::shareableBuffer(MutableByteView{buffers.back().data(), kMiB}, RawData::Deallocator::none()));
  }
  pipelined(
      state, channel,
      [&](int slot) {
        return Request(2, fuse_opcode::FUSE_READ, 0, 0, 0, regions[static_cast<std::size_t>(slot)],
                       {BodySegment::managed<fuse_read_in>([](fuse_read_in& in) { in.size = kMiB; })});
      },
      [](Reply reply) {
        return std::move(reply).consumeAs<fuse_reply_buf_out>([](const fuse_reply_buf_out& out) { return out.size; }) == kMiB;
      });
  runtime::blockingWait(channel.close());
}
BENCHMARK(BM_ChannelRead1MiBPipelined)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

void BM_ChannelWrite1MiBPipelined(benchmark::State& state) {
  channel::testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
  Channel channel(std::make_unique<XPCTransport>(peer.endpoint()));
  runtime::blockingWait(channel.open());
  std::vector<memory::SharedBuffer> buffers;
  for (int slot = 0; slot < state.range(0); ++slot) {
    buffers.push_back(*channel.sharedMemoryPool().allocate(kMiB));
    channel::testing::fillPattern(buffers.back().data(), kMiB, 0);
  }
  pipelined(
      state, channel,
      [&](int slot) {
        return Request(2, fuse_opcode::FUSE_WRITE, 0, 0, 0, nullptr,
                       {BodySegment::managed<fuse_write_in>([](fuse_write_in& in) { in.size = kMiB; }),
                        BodySegment::unmanagedSharable(ByteView{buffers[static_cast<std::size_t>(slot)].data(), kMiB})});
      },
      [](Reply reply) {
        auto out = std::move(reply).consumeAs<fuse_write_out>([](const fuse_write_out& out) { return out; });
        return out.size == kMiB && out.padding == 1;
      });
  runtime::blockingWait(channel.close());
}
BENCHMARK(BM_ChannelWrite1MiBPipelined)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

// A WRITE whose 256 KiB payload is built into the request as one managed
// run: with the threshold at its default the run travels as shared memory,
// with the threshold above the run's size it travels inline (copied into
// the message). The run comes from the channel's pool, as every request
// built for a channel does, so regions are reused for its peer. Argument:
// the threshold in bytes.
void BM_ChannelWriteRun256KiB(benchmark::State& state) {
  constexpr std::size_t kPayload = 256 * 1024;
  channel::testing::PeerProcess peer(quarn::testing::builtFile(QN_CHANNEL_TEST_PEER));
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

int main(int argc, char** argv) { return bench::runUnderPrivateSystemRoot(argc, argv); }
