// The XPC record codec against the JSON codec of the same serialisation
// interface, on a catalogue record: the ratio shows what the strict XPC
// reading and the deferred container tree cost relative to a text format.
#include <benchmark/benchmark.h>

#include "catalogue/installer_logger_methods.h"
#include "catalogue/mount_methods.h"
#include "foundation/coding/json_coder.h"
#include "xpc/xpc_decoder.h"
#include "xpc/xpc_encoder.h"

namespace {

using namespace quarn::qnxpc;

const XPCMethod::Install::Failure failure{
    XPCMethod::Install::installingComponentsFailed{{"kx.quarn.app.launchservice.daemon", "kx.quarn.fs.a", "kx.quarn.fs.b"}}};
const MountOptions options{MountOptions::Flags::local(), "Volume"};

void BM_JSONRoundTrip(benchmark::State& state) {
  quarn::coding::JSONEncoder encoder;
  quarn::coding::JSONDecoder decoder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoder.decode<XPCMethod::Install::Failure>(encoder.encode(failure)));
    benchmark::DoNotOptimize(decoder.decode<MountOptions>(encoder.encode(options)));
  }
}
BENCHMARK(BM_JSONRoundTrip);

void BM_XPCRoundTrip(benchmark::State& state) {
  XPCEncoder encoder;
  XPCDecoder decoder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoder.decode<XPCMethod::Install::Failure>(encoder.encode(failure)));
    benchmark::DoNotOptimize(decoder.decode<MountOptions>(encoder.encode(options)));
  }
}
BENCHMARK(BM_XPCRoundTrip);

}  // namespace

BENCHMARK_MAIN();
