// Cost of the task runtime's hand-offs, each against the plain
// mutex + condition-variable hand-off between threads that it replaces:
// - resume latency: a ping-pong between two tasks through continuations,
//   against a ping-pong between two threads through a mutex and condition
//   variables;
// - spawn cost: spawning a task and awaiting its value from another task,
//   against handing a job to a worker thread and waiting for its result;
// - a reply through the reactor: a task sends a byte to an echo thread and
//   waits until the reactor's callback for its socket resumes it, as every
//   reply reaches its waiting task, against the same echo read and written
//   in a blocking loop (counter "vs_raw", from alternating batches).
// The ratios (runtime / baseline, lower is better) are printed at the end.
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "platform/runtime/reactor.h"
#include "platform/runtime/runtime.h"

using namespace quarn::runtime;

namespace {

constexpr int kRoundTrips = 1000;

// --- baseline: two threads hand a baton back and forth.
void BM_PingPong_MutexCondvar(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 0: ping's turn, 1: pong's turn, 2: stop
  std::thread pong([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    for (int i = 0; i < kRoundTrips; ++i) {
      turn = 1;
      changed.notify_all();
      changed.wait(lock, [&] { return turn == 0; });
    }
  }
  {
    std::lock_guard lock(mutex);
    turn = 2;
  }
  changed.notify_all();
  pong.join();
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// A one-waiter signal built on a continuation: the runtime's way to wake a
// task from another.
class Baton {
public:
  Async<void> wait() {
    co_await withContinuation<void>([this](Continuation<void> c) {
      std::unique_lock lock(mutex_);
      if (raised_) {
        raised_ = false;
        lock.unlock();
        c.resume();
        return;
      }
      waiter_.emplace(std::move(c));
    });
  }
  void raise() {
    std::unique_lock lock(mutex_);
    if (waiter_) {
      auto waiter = std::move(*waiter_);
      waiter_.reset();
      waiter.resume();  // posts; the woken task runs later on its executor
      return;
    }
    raised_ = true;
  }

private:
  std::mutex mutex_;
  bool raised_ = false;
  std::optional<Continuation<void>> waiter_;
};

void BM_PingPong_Continuation(benchmark::State& state) {
  Baton ping;
  Baton pong;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ponger = spawn([&]() -> Async<void> {
    for (;;) {
      co_await ping.wait();
      if (stop->load()) co_return;
      pong.raise();
    }
  });
  for (auto _ : state) {
    blockingWait([&]() -> Async<void> {
      for (int i = 0; i < kRoundTrips; ++i) {
        ping.raise();
        co_await pong.wait();
      }
    });
  }
  stop->store(true);
  ping.raise();
  ponger.blockUntilEnded();
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// --- baseline: one worker thread takes jobs from a mutex + condvar queue;
// the submitter waits for each job's result on a condition variable.
void BM_Spawn_MutexCondvarWorker(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<int()>> jobs;
  std::optional<int> result;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || !jobs.empty(); });
      if (stop) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      int value = job();
      lock.lock();
      result = value;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      std::unique_lock lock(mutex);
      jobs.push_back([i] { return i; });
      changed.notify_all();
      changed.wait(lock, [&] { return result.has_value(); });
      benchmark::DoNotOptimize(*result);
      result.reset();
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  worker.join();
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

Async<int> job(int i) { co_return i; }

void BM_Spawn_TaskAndAwait(benchmark::State& state) {
  for (auto _ : state) {
    blockingWait([]() -> Async<void> {
      for (int i = 0; i < kRoundTrips; ++i) {
        int value = co_await spawn(job(i));
        benchmark::DoNotOptimize(value);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// A socket whose replies a reactor watch hands to the one task waiting for
// them, as a connection's reading callback resumes the caller of a request.
class ReactorEcho {
public:
  ReactorEcho() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    fd_ = fds[0];
    peer_ = fds[1];
    int blocking = 0;
    ioctl(peer_, FIONBIO, &blocking);
    echo_ = std::thread([this] {
      char byte;
      while (read(peer_, &byte, 1) == 1) {
        if (write(peer_, &byte, 1) != 1) return;
      }
    });
    watch_ = Reactor::shared().watchArrivals(fd_, EPOLLIN, [this](std::uint32_t) { onReadable(); });
  }
  ~ReactorEcho() {
    Reactor::shared().unwatch(watch_);
    shutdown(peer_, SHUT_RDWR);
    echo_.join();
    close(fd_);
    close(peer_);
  }

  Async<void> roundTrip() {
    char byte = 'p';
    if (write(fd_, &byte, 1) != 1) std::abort();
    co_await withContinuation<void>([this](Continuation<void> c) {
      std::unique_lock lock(mutex_);
      if (replies_ > 0) {
        --replies_;
        lock.unlock();
        c.resume();
        return;
      }
      waiter_.emplace(std::move(c));
    });
  }

private:
  void onReadable() {
    char bytes[16];
    ssize_t got;
    while ((got = read(fd_, bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < got; ++i) {
        std::unique_lock lock(mutex_);
        if (!waiter_) {
          ++replies_;
          continue;
        }
        auto waiter = std::move(*waiter_);
        waiter_.reset();
        lock.unlock();
        waiter.resume();
      }
    }
    Reactor::shared().rearmDrained(watch_);
  }

  int fd_ = -1;
  int peer_ = -1;
  std::thread echo_;
  Reactor::Token watch_ = 0;
  std::mutex mutex_;
  int replies_ = 0;
  std::optional<Continuation<void>> waiter_;
};

void BM_ReactorResume(benchmark::State& state) {
  quarn::bench::RawEcho raw(1, 1, quarn::bench::RawEcho::Peer::thread);
  ReactorEcho echo;
  quarn::bench::WallTimer timer;
  blockingWait([&]() -> Async<void> {
    for (auto _ : state) co_await echo.roundTrip();
  });
  timer.perIteration(state);
  state.counters["vs_raw"] = quarn::bench::pairedRatio(
      15, 200,
      [&](int n) {
        for (int i = 0; i < n; ++i) raw.roundTrip();
      },
      [&](int n) {
        blockingWait([&]() -> Async<void> {
          for (int i = 0; i < n; ++i) co_await echo.roundTrip();
        });
      });
}

BENCHMARK(BM_PingPong_MutexCondvar)->UseRealTime();
BENCHMARK(BM_PingPong_Continuation)->UseRealTime();
BENCHMARK(BM_Spawn_MutexCondvarWorker)->UseRealTime();
BENCHMARK(BM_Spawn_TaskAndAwait)->UseRealTime();
BENCHMARK(BM_ReactorResume)->UseRealTime();

// Remembers the time per iteration of each benchmark to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the mean stands for the benchmark; otherwise its run.
    for (const auto& run : runs) {
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (mean || (run.run_type == Run::RT_Iteration && !means_.count(run.run_name.str()))) {
        nanosPerIteration_[run.run_name.str()] = run.GetAdjustedRealTime();
        if (mean) means_.insert(run.run_name.str());
      }
    }
  }
  void printRatio(const char* what, const std::string& measured, const std::string& baseline) {
    auto m = nanosPerIteration_.find(measured);
    auto b = nanosPerIteration_.find(baseline);
    if (m == nanosPerIteration_.end() || b == nanosPerIteration_.end()) return;
    std::printf("ratio %-40s %s / %s = %.2f\n", what, measured.c_str(), baseline.c_str(), m->second / b->second);
  }

private:
  std::map<std::string, double> nanosPerIteration_;
  std::set<std::string> means_;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (const int status = quarn::bench::runBenchmarks(argc, argv, &reporter); status != 0) return status;
  reporter.printRatio("continuation resume round trip", "BM_PingPong_Continuation/real_time",
                      "BM_PingPong_MutexCondvar/real_time");
  reporter.printRatio("spawn and await", "BM_Spawn_TaskAndAwait/real_time", "BM_Spawn_MutexCondvarWorker/real_time");
  return 0;
}
