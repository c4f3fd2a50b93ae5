// One result handed over and awaited: AsyncFuture (make, resolve, await in a
// task) against std::promise/std::future (make, set, get). Compare as a ratio.

#include <benchmark/benchmark.h>

#include <future>

#include "foundation/async_future.h"
#include "platform/runtime/main.h"

namespace {

using quarn::runtime::Async;

void BM_StdPromiseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<int> promise;
    auto future = promise.get_future();
    promise.set_value(1);
    benchmark::DoNotOptimize(future.get());
  }
}

void BM_AsyncFutureRoundTrip(benchmark::State& state) {
  quarn::runtime::blockingWait([&]() -> Async<void> {
    for (auto _ : state) {
      auto made = quarn::foundation::AsyncFuture<int>::makeFuture();
      made.second.resolveReturning(1);
      benchmark::DoNotOptimize(co_await made.first->value());
    }
  });
}

BENCHMARK(BM_StdPromiseBaseline)->UseRealTime();
BENCHMARK(BM_AsyncFutureRoundTrip)->UseRealTime();

}  // namespace
