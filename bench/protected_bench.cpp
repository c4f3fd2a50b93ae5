// Protected (unfair lock) against a plain std::mutex guarding the same value,
// uncontended and with 4 threads. Compare the pairs as ratios.

#include <benchmark/benchmark.h>

#include <mutex>

#include "foundation/protected.h"

namespace {

void BM_ProtectedWithLock(benchmark::State& state) {
  static quarn::foundation::Protected<long>* box = nullptr;
  if (state.thread_index() == 0) box = new quarn::foundation::Protected<long>(0);
  for (auto _ : state) {
    box->withLock([](long& v) { ++v; });
  }
  if (state.thread_index() == 0) {
    benchmark::DoNotOptimize(box->take());
    delete box;
  }
}

void BM_StdMutexBaseline(benchmark::State& state) {
  static std::mutex* mutex = nullptr;
  static long value = 0;
  if (state.thread_index() == 0) mutex = new std::mutex;
  for (auto _ : state) {
    std::lock_guard guard(*mutex);
    ++value;
  }
  if (state.thread_index() == 0) {
    benchmark::DoNotOptimize(value);
    delete mutex;
  }
}

BENCHMARK(BM_StdMutexBaseline)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ProtectedWithLock)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace


