#pragma once
// What the benchmark programs share: a main that runs them under a private
// system root, the raw socketpair round trip every transport is compared
// with, a plain memcpy baseline, the median of a few timed batches, and a
// wall-clock timer that also counts voluntary context switches.
//
// Ratios are taken against baselines measured in the same run, right before
// the benchmark compared with them, so both see the same machine load.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace quarn::bench {

// Initialises Google Benchmark, runs the selected benchmarks with
// QUARN_SYSTEM_ROOT pointing at a fresh temporary folder (services bind
// under it, as in the tests), and removes the folder. `prepare` may stage
// files into the root before anything runs. Returns main's exit status.
int runUnderPrivateSystemRoot(int argc, char** argv,
                              const std::function<void(const std::filesystem::path& root)>& prepare = {});

// The median of five timed batches of `rounds` calls, in seconds per call:
// the machine is shared, so one batch can land on a busy moment.
template <class F>
double medianSeconds(int rounds, F&& once) {
  std::vector<double> samples;
  for (int batch = 0; batch < 5; ++batch) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) once();
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds);
  }
  std::sort(samples.begin(), samples.end());
  return samples[2];
}

// A blocking request/reply exchange over a socketpair: the peer reads
// `requestSize` bytes and answers `replySize` bytes at once. The peer is a
// thread of this process or a child process, matching the transport under
// comparison.
class RawEcho {
public:
  enum class Peer { thread, process };
  RawEcho(std::size_t requestSize, std::size_t replySize, Peer peer);
  ~RawEcho();
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;

  // False once the peer is gone or the socket failed.
  bool roundTrip();

private:
  std::size_t requestSize_;
  std::size_t replySize_;
  std::vector<char> request_;
  std::vector<char> reply_;
  int client_ = -1;
  int server_ = -1;
  pid_t child_ = -1;
  std::thread thread_;
};

// Seconds of one raw round trip, the median of five batches.
double rawRoundTripSeconds(std::size_t requestSize, std::size_t replySize, RawEcho::Peer peer);

// Seconds of one memcpy of `bytes`, the median of five batches.
double memcpySeconds(std::size_t bytes);

// The benchmark loop of a plain memcpy of `bytes`, reporting bandwidth.
void copyLoop(benchmark::State& state, std::size_t bytes);

// Wall time of the benchmark loop (Google Benchmark's rate counters use CPU
// time, which a thread waiting for its reply barely spends), and this
// process's voluntary context switches meanwhile: a thread that waits for
// another one to hand it work gives up its core, so these count the
// hand-offs on this side whatever the machine's load.
class WallTimer {
public:
  WallTimer();
  double seconds() const;
  long switches() const;
  // Sets the counter "switches" (per iteration) and returns the wall
  // seconds per iteration.
  double perIteration(benchmark::State& state) const;

private:
  std::chrono::steady_clock::time_point start_;
  long switches_;
};

}  // namespace quarn::bench
