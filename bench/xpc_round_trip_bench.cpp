// Request/reply round trips of the IPC stand-in against a raw socketpair
// ping-pong and memcpy, measured in the same run. Each message benchmark
// reports "vs_raw" (its time over the raw round trip of the same payload),
// the shared-memory one also "vs_memcpy" (its time over copying 1 MiB).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/system/fd_io.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"

using namespace quarn::xpc;

namespace {

constexpr std::size_t mebibyte = 1 << 20;


bool writeFully(int fd, const char* buffer, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, buffer, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    buffer += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// A thread that answers every `requestSize` bytes with one byte.
class RawEcho {
public:
  explicit RawEcho(std::size_t requestSize) : requestSize_(requestSize) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    client_ = pair[0];
    server_ = pair[1];
    thread_ = std::thread([this] {
      std::vector<char> buffer(requestSize_);
      char ack = 1;
      while (quarn::system::readExactly(server_, buffer.data(), requestSize_) && writeFully(server_, &ack, 1)) {
      }
    });
  }
  ~RawEcho() {
    ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(client_);
    ::close(server_);
  }
  void roundTrip(const char* request) {
    char ack = 0;
    writeFully(client_, request, requestSize_);
    quarn::system::readExactly(client_, &ack, 1);
  }

private:
  std::size_t requestSize_;
  int client_ = -1;
  int server_ = -1;
  std::thread thread_;
};

// The median of five timed batches: the machine is shared, so one batch can
// land on a busy moment.
template <class F>
double medianSeconds(int rounds, F&& once) {
  std::vector<double> samples;
  for (int batch = 0; batch < 5; ++batch) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) once();
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds);
  }
  std::sort(samples.begin(), samples.end());
  return samples[2];
}

// Seconds of one raw round trip of `size` bytes, measured right before the
// benchmark it is compared with, so that both see the same machine load.
double rawRoundTripSeconds(std::size_t size) {
  RawEcho echo(size);
  std::vector<char> request(size, 'r');
  return medianSeconds(size > 4096 ? 200 : 1000, [&] { echo.roundTrip(request.data()); });
}

double memcpySeconds() {
  std::vector<char> from(mebibyte, 'a'), to(mebibyte);
  return medianSeconds(1000, [&] {
    std::memcpy(to.data(), from.data(), mebibyte);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  });
}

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

long voluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Wall time of the benchmark loop; Google Benchmark's rate counters use CPU
// time, which a thread waiting for its reply barely spends. Also the
// process's voluntary context switches meanwhile: a thread that waits for
// another one to hand it work gives up its core, so these count the
// hand-offs, whatever the machine's load.
class WallTimer {
public:
  WallTimer() : start_(std::chrono::steady_clock::now()), switches_(voluntarySwitches()) {}
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  long switches() const { return voluntarySwitches() - switches_; }

private:
  std::chrono::steady_clock::time_point start_;
  long switches_;
};

void report(benchmark::State& state, const WallTimer& timer, double baselineSeconds, const char* name) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters[name] = timer.seconds() / iterations / baselineSeconds;
  state.counters["switches"] = static_cast<double>(timer.switches()) / iterations;
}

void BM_RawSocketpair_Small(benchmark::State& state) {
  RawEcho echo(64);
  char request[64] = {};
  WallTimer timer;
  for (auto _ : state) echo.roundTrip(request);
  state.counters["switches"] = static_cast<double>(timer.switches()) / static_cast<double>(state.iterations());
}

void BM_RawSocketpair_1MiB(benchmark::State& state) {
  RawEcho echo(mebibyte);
  std::vector<char> request(mebibyte, 'r');
  for (auto _ : state) echo.roundTrip(request.data());
}

void BM_Memcpy_1MiB(benchmark::State& state) {
  std::vector<char> from(mebibyte, 'a'), to(mebibyte);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), mebibyte);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

// Argument: 1 when the server handles messages on the reading thread.
void BM_Xpc_SmallDictionary(benchmark::State& state) {
  const double baseline = rawRoundTripSeconds(64);
  Server server(state.range(0) == 1);
  WallTimer timer;
  for (auto _ : state) {
    auto message = Object::dictionary();
    message.set("method", Object::string("version"));
    auto input = Object::dictionary();
    input.set("components", Object::int64(3));
    input.set("force", Object::boolean(false));
    message.set("input", input);
    benchmark::DoNotOptimize(server.client().sendWithReplySync(message));
  }
  report(state, timer, baseline, "vs_raw");
}

void BM_Xpc_InlineData_1MiB(benchmark::State& state) {
  const double baseline = rawRoundTripSeconds(mebibyte);
  Server server;
  auto payload = std::make_shared<std::vector<char>>(mebibyte, 'd');
  WallTimer timer;
  for (auto _ : state) {
    auto message = Object::dictionary();
    auto body = Object::array();
    body.append(Object::dataNoCopy(payload->data(), payload->size(), payload));
    message.set("body", body);
    benchmark::DoNotOptimize(server.client().sendWithReplySync(message));
  }
  report(state, timer, baseline, "vs_raw");
}

void BM_Xpc_SharedMemory_1MiB_Pooled(benchmark::State& state) {
  const double baseline = rawRoundTripSeconds(64);
  const double copy = memcpySeconds();
  Server server;
  // A small pool of regions reused across messages, as the memfd pools do.
  std::vector<SharedRegion> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(SharedRegion::create(mebibyte));
  std::size_t next = 0;
  WallTimer timer;
  for (auto _ : state) {
    auto& region = pool[next++ % pool.size()];
    auto message = Object::dictionary();
    message.set("region", sharedMemory(region.address(), mebibyte));
    benchmark::DoNotOptimize(server.client().sendWithReplySync(message));
  }
  report(state, timer, baseline, "vs_raw_small");
  report(state, timer, copy, "vs_memcpy");
}

}  // namespace

BENCHMARK(BM_RawSocketpair_Small)->UseRealTime();
BENCHMARK(BM_RawSocketpair_1MiB)->UseRealTime();
BENCHMARK(BM_Memcpy_1MiB);
BENCHMARK(BM_Xpc_SmallDictionary)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Xpc_InlineData_1MiB)->UseRealTime();
BENCHMARK(BM_Xpc_SharedMemory_1MiB_Pooled)->UseRealTime();

BENCHMARK_MAIN();
