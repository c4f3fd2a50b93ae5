#pragma once
// What the benchmark programs share: the main that runs their benchmarks
// (also under a private system root), the raw socketpair round trip every transport is compared
// with, a plain memcpy baseline, the ratio of a benchmark to its baseline,
// a wall-clock timer that also counts voluntary context switches, and the
// arguments and file loops of the file-system workload programs.
//
// Ratios are taken against baselines measured in the same run, in batches
// that alternate with the benchmark's, so both see the same machine load.
// Round trips pinned to one core (taskset -c N) measure what the software
// itself costs. Across cores, each depends on where the scheduler puts the two
// peers: on a virtual machine a wake-up on another core can cost more than
// the whole round trip on one, and the raw ping-pong and a transport are not
// always placed alike.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace quarn::bench {

// Initialises Google Benchmark, refuses arguments it does not know (status 1),
// runs the selected benchmarks through `reporter` (the console's without one)
// and shuts the library down. Returns main's exit status.
int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr);

// Runs the selected benchmarks as runBenchmarks does, with
// QUARN_SYSTEM_ROOT pointing at a fresh temporary folder (services bind
// under it, as in the tests), and removes the folder. `prepare` may stage
// files into the root before anything runs. Returns main's exit status.
int runUnderPrivateSystemRoot(int argc, char** argv,
                              const std::function<void(const std::filesystem::path& root)>& prepare = {});

// The median, over `pairs` pairs of batches, of the seconds `subject` takes
// for a batch of `rounds` calls over the seconds `baseline` takes for the
// batch run right next to it. Each is called with the batch size. On a shared
// or virtual machine a round trip's cost drifts by tens of percent within a
// second; batches that alternate (and swap their order each pair) see the
// same drift, so their ratio stays steady where two separate timings do not.
template <class Baseline, class Subject>
double pairedRatio(int pairs, int rounds, Baseline&& baseline, Subject&& subject) {
  const auto timed = [rounds](auto& batch) {
    const auto start = std::chrono::steady_clock::now();
    batch(rounds);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    double base = 0, measured = 0;
    if (pair % 2 == 0) {
      base = timed(baseline);
      measured = timed(subject);
    } else {
      measured = timed(subject);
      base = timed(baseline);
    }
    ratios.push_back(measured / base);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Runs `once` in the benchmark loop (its time and "switches" are the ones
// reported), then sets `counter` to the paired ratio of `once` over
// `baseline`, from batches of `rounds` calls.
template <class Baseline, class Once>
void measureAgainst(benchmark::State& state, const char* counter, int rounds, Baseline&& baseline, Once&& once);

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

// A plain memcpy between two buffers of `bytes`, the baseline of bandwidth.
class Copy {
public:
  explicit Copy(std::size_t bytes);
  void once();

private:
  std::vector<char> from_;
  std::vector<char> to_;
};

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

template <class Baseline, class Once>
void measureAgainst(benchmark::State& state, const char* counter, int rounds, Baseline&& baseline, Once&& once) {
  WallTimer timer;
  for (auto _ : state) once();
  timer.perIteration(state);
  state.counters[counter] = pairedRatio(
      15, rounds,
      [&](int n) {
        for (int i = 0; i < n; ++i) baseline();
      },
      [&](int n) {
        for (int i = 0; i < n; ++i) once();
      });
}

// ---- The file-system workload programs -----------------------------------------

// Their arguments: <program> <measured folder> <baseline folder> [<scale>].
struct WorkloadArguments {
  std::string measured;
  std::string baseline;
  int scale = 1;  // divides the counts and sizes, for a quick run
};
// Prints the usage and exits with status 64 when the arguments are off.
WorkloadArguments workloadArguments(int argc, char** argv);

// Unless `ok`, prints "<what> <path>: <errno text>" and ends the program with
// status 1 at once (it may be a forked child, which must not run exit handlers).
void checkOrExit(bool ok, const char* what, const std::string& path);

// Longer than both mounts' entry and attribute timeouts (1 s): a stat after
// this asks the file system.
inline constexpr auto pastTheMountTimeouts = std::chrono::milliseconds(1500);

// The empty files <folder>/s<first> .. s<first + count - 1>: made (each
// counted in `made` where given, which forked programs may share), or stat'ed.
void makeFiles(const std::string& folder, int first, int count, std::atomic<long>* made = nullptr);
void statFiles(const std::string& folder, int first, int count);
// Makes and unlinks <folder>/c<i> for each of those numbers, one after another.
void createUnlink(const std::string& folder, int first, int count);

}  // namespace quarn::bench
