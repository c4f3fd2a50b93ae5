// The volume core's data and attribute paths across processes, each against
// its baseline in the same run: a 1 MiB READ (the server writes into the
// host's buffer) and a 1 MiB WRITE (the server reads the lent contents)
// through Volume::read and Volume::write against a plain 1 MiB memcpy, and
// an attribute query that costs a GETATTR through Volume::attributes
// against the same GETATTR sent bare on the volume's channel. Ratios: volume
// time / baseline time. The server is the scripted FUSE peer, recording
// nothing.
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "fsmodule/volume/volume.h"
#include "fsmodule/volume/tests/volume_test_support.h"
#include "platform/runtime/main.h"
#include "tests/fake_daemon/fake_daemon_client.h"
#include "tests/fuse_peer/fuse_peer.h"

using namespace quarn;
using namespace quarn::fsmodule;
using fuse::fuse_opcode;
using quarn::testing::FuseAnswer;
using quarn::testing::FusePeer;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::uint32_t kSharedMemoryBuffers = (1u << 21) | (1u << 22);

template <class Payload>
ResultBuilder<Payload, Payload> passThrough(fskit::FSItemAttribute wanted = {}) {
  return ResultBuilder<Payload, Payload>(wanted, [](Payload payload) { return std::optional<Payload>(std::move(payload)); });
}

// A served volume with one file, node 5, open for reading and writing; its
// attributes are valid for no time at all, so every query fetches them.
struct ServedFile {
  quarn::testing::TemporaryDirectory folder{"volume-bench"};
  quarn::testing::FakeDaemon daemon;
  FusePeer peer;
  std::shared_ptr<Volume> volume;
  ItemRef file;

  ServedFile() {
    peer.serveStandardVolume(kSharedMemoryBuffers);
    auto entry = FusePeer::entry(5);
    peer.on(fuse_opcode::FUSE_LOOKUP, FuseAnswer::record(entry));
    fuse::fuse_open_out open{};
    open.fh = 9;
    peer.on(fuse_opcode::FUSE_OPEN, FuseAnswer::record(open));
    fuse::fuse_attr_out attributes{};
    attributes.attr = entry.attr;
    peer.on(fuse_opcode::FUSE_GETATTR, FuseAnswer::record(attributes));
    peer.on(fuse_opcode::FUSE_READ, FuseAnswer::serveRead(4 * kMiB));
    peer.on(fuse_opcode::FUSE_WRITE, FuseAnswer::acceptWrite());
    peer.setRecording(false);
    const UUID uuid = UUID::random();
    daemon.advertise(uuid, quarn::testing::FakeDaemon::Discovery::serve, peer.endpoint(), 1);
    volume = Volume::make(fsmodule::testing::deviceHolding(folder, fsmodule::testing::deviceBytes(uuid)), kQuarnLocalBuild);
    runtime::blockingWait(volume->initialize());
    auto root = runtime::blockingWait(volume->activate<fskit::FSItemRef>({}, passThrough<fskit::FSItemRef>()));
    file = runtime::blockingWait(
               volume->lookupItem(fskit::FSFileName::withString("data"), root, passThrough<Volume::LookupPayload>()))
               .found;
    runtime::blockingWait(volume->open(file, fskit::FSVolumeOpenModes::read | fskit::FSVolumeOpenModes::write));
  }
};

void BM_Memcpy1MiB(benchmark::State& state) { bench::copyLoop(state, kMiB); }
BENCHMARK(BM_Memcpy1MiB)->UseRealTime();

void BM_VolumeRead1MiB(benchmark::State& state) {
  ServedFile served;
  fskit::FSMutableFileDataBuffer buffer(kMiB);
  for (auto _ : state) {
    auto read = runtime::blockingWait(served.volume->read(served.file, 0, kMiB, buffer, passThrough<Volume::ReadPayload>()));
    if (read.bytesRead != static_cast<std::int64_t>(kMiB)) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_VolumeRead1MiB)->UseRealTime();

void BM_VolumeWrite1MiB(benchmark::State& state) {
  ServedFile served;
  auto buffer = memory::SharedMemoryPool::shared().allocate(kMiB);
  const fskit::FSData contents(std::move(*buffer), kMiB);
  for (auto _ : state) {
    auto written = runtime::blockingWait(served.volume->write(contents, served.file, 0, passThrough<Volume::WritePayload>()));
    if (written.bytesWritten != static_cast<std::int64_t>(kMiB)) return state.SkipWithError("short write");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_VolumeWrite1MiB)->UseRealTime();

void BM_ChannelGetattrRoundTrip(benchmark::State& state) {
  ServedFile served;
  auto channel = served.volume->channel();
  for (auto _ : state) {
    channel::Request getattr(5, fuse_opcode::FUSE_GETATTR, 0, 0, 0, nullptr,
                             {channel::BodySegment::managed<fuse::fuse_getattr_in>()}, channel->sharedMemoryPool());
    auto reply = channel->processAndWait(getattr);
    benchmark::DoNotOptimize(std::move(reply).consumeAs<fuse::fuse_attr_out>([](const fuse::fuse_attr_out& out) { return out.attr.ino; }));
  }
}
BENCHMARK(BM_ChannelGetattrRoundTrip)->UseRealTime();

void BM_VolumeGetattr(benchmark::State& state) {
  ServedFile served;
  for (auto _ : state) {
    auto attributes = runtime::blockingWait(
        served.volume->attributes(fskit::FSItemAttribute::all, served.file, passThrough<fskit::FSItemAttributes>()));
    benchmark::DoNotOptimize(attributes.size());
  }
}
BENCHMARK(BM_VolumeGetattr)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runUnderPrivateSystemRoot(argc, argv); }
