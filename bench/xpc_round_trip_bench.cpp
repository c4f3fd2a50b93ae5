// Request/reply round trips of the IPC stand-in against a raw socketpair
// ping-pong and memcpy, measured in the same run. Each message benchmark
// reports "vs_raw" (its time over the raw round trip of the same payload),
// the shared-memory one also "vs_memcpy" (its time over copying 1 MiB);
// both are medians of batches that alternate with the baseline's.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"

using namespace quarn;
using namespace quarn::xpc;

namespace {

constexpr std::size_t mebibyte = 1 << 20;
using bench::RawEcho;
using bench::WallTimer;

// An in-process server: replies {"output": 1}; maps a shared-memory "region"
// and writes its first byte, as a FUSE server answering a read would. With
// `onReadingThread` its peers handle messages where they are read, as the
// FUSE servers' transport does.
class Server {
public:
  explicit Server(bool onReadingThread = false) {
    listener_ = Connection::createAnonymousListener();
    listener_.setEventHandler([onReadingThread](const Object& event) {
      auto peer = Connection::from(event);
      if (!peer) return;
      if (onReadingThread) peer.handleMessagesOnReadingThread();
      peer.setEventHandler([peer](const Object& message) mutable {
        if (!message.is(Type::dictionary)) {
          if (message == errorConnectionInvalid()) peer = Connection();
          return;
        }
        if (auto region = message.get("region")) {
          auto mapped = MappedRegion::map(region, MappedRegion::Access::readWrite);
          if (mapped) static_cast<char*>(mapped->address())[0] = 'w';
        }
        auto reply = createReply(message);
        reply.set("output", Object::int64(1));
        remoteConnection(reply).send(reply);
      });
      peer.activate();
    });
    listener_.activate();
    client_ = Connection::createFromEndpoint(listener_.endpoint());
    client_.setEventHandler([](const Object&) {});
    client_.activate();
  }
  ~Server() {
    client_.cancel();
    listener_.cancel();
  }
  Connection& client() { return client_; }

private:
  Connection listener_;
  Connection client_;
};

void BM_RawSocketpair_Small(benchmark::State& state) {
  RawEcho echo(64, 1, RawEcho::Peer::thread);
  WallTimer timer;
  for (auto _ : state) echo.roundTrip();
  timer.perIteration(state);
}

void BM_RawSocketpair_1MiB(benchmark::State& state) {
  RawEcho echo(mebibyte, 1, RawEcho::Peer::thread);
  for (auto _ : state) echo.roundTrip();
}

void BM_Memcpy_1MiB(benchmark::State& state) { bench::copyLoop(state, mebibyte); }

// The IPC stand-in's peers here are threads of this process, so its raw
// baselines answer from a thread too; their reply is one byte. Argument: 1
// when the server handles messages on the reading thread.
void BM_Xpc_SmallDictionary(benchmark::State& state) {
  RawEcho echo(64, 1, RawEcho::Peer::thread);
  Server server(state.range(0) == 1);
  bench::measureAgainst(state, "vs_raw", 200, [&] { echo.roundTrip(); },
                 [&] {
                   auto message = Object::dictionary();
                   message.set("method", Object::string("version"));
                   auto input = Object::dictionary();
                   input.set("components", Object::int64(3));
                   input.set("force", Object::boolean(false));
                   message.set("input", input);
                   benchmark::DoNotOptimize(server.client().sendWithReplySync(message));
                 });
}

void BM_Xpc_InlineData_1MiB(benchmark::State& state) {
  RawEcho echo(mebibyte, 1, RawEcho::Peer::thread);
  Server server;
  auto payload = std::make_shared<std::vector<char>>(mebibyte, 'd');
  bench::measureAgainst(state, "vs_raw", 10, [&] { echo.roundTrip(); },
                 [&] {
                   auto message = Object::dictionary();
                   auto body = Object::array();
                   body.append(Object::dataNoCopy(payload->data(), payload->size(), payload));
                   message.set("body", body);
                   benchmark::DoNotOptimize(server.client().sendWithReplySync(message));
                 });
}

void BM_Xpc_SharedMemory_1MiB_Pooled(benchmark::State& state) {
  RawEcho echo(64, 1, RawEcho::Peer::thread);
  bench::Copy copy(mebibyte);
  Server server;
  // A small pool of regions reused across messages, as the memfd pools do.
  std::vector<SharedRegion> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(SharedRegion::create(mebibyte));
  std::size_t next = 0;
  auto once = [&] {
    auto& region = pool[next++ % pool.size()];
    auto message = Object::dictionary();
    message.set("region", sharedMemory(region.address(), mebibyte));
    benchmark::DoNotOptimize(server.client().sendWithReplySync(message));
  };
  bench::measureAgainst(state, "vs_raw_small", 100, [&] { echo.roundTrip(); }, once);
  state.counters["vs_memcpy"] = bench::pairedRatio(
      15, 100,
      [&](int n) {
        for (int i = 0; i < n; ++i) copy.once();
      },
      [&](int n) {
        for (int i = 0; i < n; ++i) once();
      });
}

}  // namespace

BENCHMARK(BM_RawSocketpair_Small)->UseRealTime();
BENCHMARK(BM_RawSocketpair_1MiB)->UseRealTime();
BENCHMARK(BM_Memcpy_1MiB);
BENCHMARK(BM_Xpc_SmallDictionary)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Xpc_InlineData_1MiB)->UseRealTime();
BENCHMARK(BM_Xpc_SharedMemory_1MiB_Pooled)->UseRealTime();

BENCHMARK_MAIN();
