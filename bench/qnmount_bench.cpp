// QNMount's XPC transport, each against its baseline in the same run: a
// GETATTR-sized request/reply round trip from a module connection through
// libQNMount.so to a file system serving the channel through the C
// interface, against the same sizes over a raw socketpair; and a 1 MiB READ
// that the file system copies into the module's shared reply region,
// against the raw round trip plus a plain 1 MiB memcpy.
// Ratios: QNMount time / baseline time.
//
// The benchmark plays the daemon's mount service itself (it must run as
// root, since QNMount only talks to a root service), so QNMount binds its
// transport exactly as in a mount.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "platform/xpc/mount_record.h"
#include "examples/fuse_server/fuse_server.h"
#include "mount/QNMount.h"
#include "platform/system/system_paths.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/shared_memory.h"

using namespace quarn;
using namespace quarn::fuse;

namespace {

constexpr std::size_t kGetattrRequest = sizeof(fuse_in_header) + sizeof(fuse_getattr_in);  // 56
constexpr std::size_t kGetattrReply = sizeof(fuse_out_header) + sizeof(fuse_attr_out);     // 136
constexpr std::size_t kMiB = 1 << 20;

void roundTripOverSocketpair(benchmark::State& state, std::size_t extraCopy) {
  bench::RawEcho echo(kGetattrRequest, kGetattrReply, bench::RawEcho::Peer::thread);
  std::vector<char> from(extraCopy, 'x'), to(extraCopy);
  for (auto _ : state) {
    if (!echo.roundTrip()) return state.SkipWithError("round trip failed");
    if (extraCopy) std::memcpy(to.data(), from.data(), extraCopy);
    benchmark::DoNotOptimize(to.data());
  }
}

void BM_SocketpairRoundTrip(benchmark::State& state) { roundTripOverSocketpair(state, 0); }
BENCHMARK(BM_SocketpairRoundTrip)->UseRealTime();

void BM_SocketpairRoundTripAndMemcpy1MiB(benchmark::State& state) {
  roundTripOverSocketpair(state, kMiB);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_SocketpairRoundTripAndMemcpy1MiB)->UseRealTime();

// A mounted channel: QNMount against the benchmark's own mount service, a
// file system serving it on two threads, and the module's connection.
class MountedChannel {
public:
  static MountedChannel* shared() {
    static MountedChannel* mounted = [] {
      auto* made = new MountedChannel;
      if (!made->mount()) {
        delete made;
        return static_cast<MountedChannel*>(nullptr);
      }
      return made;
    }();
    return mounted;
  }

  // Sends one request and waits for its reply.
  xpc::Object roundTrip(const xpc::Object& request) {
    module_.send(request);
    std::unique_lock lock(mutex_);
    replied_.wait(lock, [this] { return reply_.has_value(); });
    auto reply = std::move(*reply_);
    reply_.reset();
    return reply;
  }

private:
  bool mount() {
    file_.assign(kMiB, 'f');
    service_ = xpc::Connection::createMachService(xpc::MountRecord::serviceName, xpc::MachServiceRole::listener);
    service_.setEventHandler([this](const xpc::Object& event) {
      if (!event.is(xpc::Type::connection)) return;
      auto peer = xpc::Connection::from(event);
      peer.setEventHandler([this, peer](const xpc::Object& message) mutable {
        if (!message.is(xpc::Type::dictionary)) return;
        auto input = message.get(xpc::MountRecord::input);
        {
          std::lock_guard lock(mutex_);
          endpoint_ = input.get(xpc::MountRecord::endpoint);
        }
        auto reply = xpc::createReply(message);
        auto output = xpc::Object::dictionary();
        output.set(xpc::MountRecord::error, xpc::Object::int64(0));
        output.set(xpc::MountRecord::mountCommandStatus, xpc::Object::int64(0));
        reply.set(xpc::MountRecord::output, output);
        peer.send(reply);
      });
      peer.activate();
    });
    service_.activate();

    channel_ = QNChannelCreate();
    server_ = std::thread([this] {
      examples::serve(channel_, [this](const examples::Request& request, examples::Replier& reply) { answer(request, reply); },
                      2);
    });
    if (QNMount(channel_, "/tmp/qnmount-bench", "", true) != QNMountResultSuccess) return false;
    {
      std::lock_guard lock(mutex_);
      module_ = xpc::Connection::createFromEndpoint(endpoint_);
    }
    module_.setEventHandler([this](const xpc::Object& event) {
      if (!event.is(xpc::Type::dictionary)) return;
      std::lock_guard lock(mutex_);
      reply_ = event;
      replied_.notify_one();
    });
    module_.activate();
    return true;
  }

  void answer(const examples::Request& request, examples::Replier& reply) {
    if (request.opcode() == fuse_opcode::FUSE_READ && request.replyBuffer()) {
      const std::size_t length = std::min(request.replyBufferSize(), file_.size());
      std::memcpy(request.replyBuffer(), file_.data(), length);
      return reply.record(fuse_reply_buf_out{static_cast<std::uint32_t>(length), 0});
    }
    reply.record(fuse_attr_out{});
  }

  std::vector<char> file_;
  xpc::Connection service_;
  xpc::Connection module_;
  void* channel_ = nullptr;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable replied_;
  xpc::Object endpoint_;
  std::optional<xpc::Object> reply_;
};

xpc::Object request(fuse_opcode opcode, std::size_t argumentSize, const xpc::Object& replyRegion = {}) {
  std::vector<char> bytes(sizeof(fuse_in_header) + argumentSize);
  fuse_in_header header{static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(opcode), 1, 1, 0, 0, 0, 0};
  std::memcpy(bytes.data(), &header, sizeof header);
  auto body = xpc::Object::array();
  body.append(xpc::Object::data(bytes.data(), bytes.size()));
  auto message = xpc::Object::dictionary();
  message.set("body", body);
  if (replyRegion) message.set("reply", replyRegion);
  return message;
}

void BM_QNMountGetattrRoundTrip(benchmark::State& state) {
  auto* mounted = MountedChannel::shared();
  if (!mounted) return state.SkipWithError("QNMount did not mount (the benchmark must run as root)");
  const auto getattr = request(fuse_opcode::FUSE_GETATTR, sizeof(fuse_getattr_in));
  for (auto _ : state) {
    auto reply = mounted->roundTrip(getattr);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_QNMountGetattrRoundTrip)->UseRealTime();

void BM_QNMountRead1MiBIntoReplyRegion(benchmark::State& state) {
  auto* mounted = MountedChannel::shared();
  if (!mounted) return state.SkipWithError("QNMount did not mount (the benchmark must run as root)");
  auto region = xpc::SharedRegion::create(kMiB);
  auto pair = xpc::Object::array();
  pair.append(region.object());
  pair.append(xpc::Object::int64(kMiB));
  const auto read = request(fuse_opcode::FUSE_READ, sizeof(fuse_read_in), pair);
  for (auto _ : state) {
    auto reply = mounted->roundTrip(read);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_QNMountRead1MiBIntoReplyRegion)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The mount service and the host application live under the private root;
  // the host application's install always succeeds here.
  const int status = bench::runUnderPrivateSystemRoot(argc, argv, [](const std::filesystem::path&) {
    const auto app =
        system::systemPath(system::SystemPath::fileSystemBundle) / "Contents/Resources/quarn.app/Contents/MacOS/quarn";
    std::filesystem::create_directories(app.parent_path());
    std::ofstream(app) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  });
  // The mounted channel and its threads end with the process.
  std::_Exit(status);
}
