// Whether the metadata workloads scale, on two folders in the same run, each
// figure a ratio against the baseline folder or against the same folder at
// the smaller size:
//   bench_fs_scaling <measured folder> <baseline folder> [<scale>]
// - Programs at once: 1, 4 and 16 processes share 10,000 files (each its
//   own folder and its share of them): making them, stat of them once the
//   kernel's timeouts ran out, and create+unlink. Ideally the time stays
//   level or falls as programs are added.
// - Items held: stat and create+unlink of 10,000 files in a volume that
//   holds nothing else, then again once the volume holds 1,000,000 more
//   entries (1,000 folders of 1,000 files, made by 16 programs at once). A
//   step that grows with the items held shows as a big/small ratio above 1.
// <scale> (default 1) divides the counts, for a quick run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace quarn::bench;
using Clock = std::chrono::steady_clock;

// Runs work(k) in `programs` child processes at once and returns the time
// until the last one ended; any child that fails fails the benchmark.
double inPrograms(int programs, const std::function<void(int)>& work) {
  std::fflush(nullptr);
  const auto start = Clock::now();
  std::vector<pid_t> children;
  for (int k = 0; k < programs; ++k) {
    const pid_t child = ::fork();
    checkOrExit(child >= 0, "fork", "");
    if (child == 0) {
      work(k);
      std::_Exit(0);
    }
    children.push_back(child);
  }
  bool failed = false;
  for (pid_t child : children) {
    int status = 0;
    failed |= ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  if (failed) {
    std::fprintf(stderr, "bench_fs_scaling: a workload program failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A count the programs of a workload share (in memory their fork keeps
// shared), which a thread of the benchmark prints every few seconds until
// the workload ends: filling a big volume takes minutes.
class SharedProgress {
public:
  SharedProgress(std::string what, long total) : what_(std::move(what)), total_(total) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    checkOrExit(shared != MAP_FAILED, "mmap", "");
    count_ = new (shared) std::atomic<long>(0);
    start_ = Clock::now();
    printer_ = std::thread([this] { print(); });
  }
  ~SharedProgress() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    printer_.join();
    ::munmap(count_, sizeof(std::atomic<long>));
  }
  std::atomic<long>* count() { return count_; }

private:
  void print() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
      const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
      std::fprintf(stderr, "bench_fs_scaling: %s: %ld of %ld entries, %.0f s\n", what_.c_str(),
                   count_->load(std::memory_order_relaxed), total_, seconds);
    }
  }

  const std::string what_;
  const long total_;
  std::atomic<long>* count_ = nullptr;
  Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread printer_;
};

void removeFiles(const std::string& folder, int count) {
  for (int i = 0; i < count; ++i) ::unlink((folder + "/s" + std::to_string(i)).c_str());
  ::rmdir(folder.c_str());
}

void makeFolder(const std::string& path) {
  checkOrExit(::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST, "mkdir", path);
}

struct Times {
  double make = 0, stat = 0, createUnlink = 0;
};

// `files` files shared by `programs` programs, each in a folder of its own.
Times parallel(const std::string& root, int programs, int files) {
  const int share = files / programs;
  const std::string base = root + "/parallel" + std::to_string(programs);
  makeFolder(base);
  auto folder = [&](int k) { return base + "/p" + std::to_string(k); };
  for (int k = 0; k < programs; ++k) makeFolder(folder(k));
  Times t;
  t.make = inPrograms(programs, [&](int k) { makeFiles(folder(k), 0, share); });
  std::this_thread::sleep_for(pastTheMountTimeouts);
  t.stat = inPrograms(programs, [&](int k) { statFiles(folder(k), 0, share); });
  t.createUnlink = inPrograms(programs, [&](int k) { createUnlink(folder(k), 0, share); });
  for (int k = 0; k < programs; ++k) removeFiles(folder(k), share);
  ::rmdir(base.c_str());
  return t;
}

// One program's stat (timeouts run out) and create+unlink of `files` files
// in a folder of their own.
Times single(const std::string& root, const std::string& name, int files) {
  const std::string folder = root + "/" + name;
  makeFolder(folder);
  Times t;
  t.make = inPrograms(1, [&](int) { makeFiles(folder, 0, files); });
  std::this_thread::sleep_for(pastTheMountTimeouts);
  t.stat = inPrograms(1, [&](int) { statFiles(folder, 0, files); });
  t.createUnlink = inPrograms(1, [&](int) { createUnlink(folder, 0, files); });
  removeFiles(folder, files);
  return t;
}

// Fills the volume with `entries` files, 1,000 to a folder, 16 programs at
// once, each filling every 16th folder; returns how long that took.
double populate(const std::string& root, const std::string& name, int entries) {
  constexpr int kPerFolder = 1000;
  constexpr int kPrograms = 16;
  const int folders = (entries + kPerFolder - 1) / kPerFolder;
  const std::string base = root + "/held";
  makeFolder(base);
  SharedProgress progress("filling the " + name + " volume", entries);
  return inPrograms(kPrograms, [&](int k) {
    for (int f = k; f < folders; f += kPrograms) {
      const std::string folder = base + "/d" + std::to_string(f);
      makeFolder(folder);
      makeFiles(folder, 0, std::min(kPerFolder, entries - f * kPerFolder), progress.count());
    }
  });
}

struct Figures {
  Times parallel[3];
  Times small, big;
  double populate = 0;
};

constexpr int kPrograms[3] = {1, 4, 16};

Figures run(const std::string& root, const std::string& name, int files, int entries) {
  Figures f;
  for (int i = 0; i < 3; ++i) f.parallel[i] = parallel(root, kPrograms[i], files);
  f.small = single(root, "small", files);
  f.populate = populate(root, name, entries);
  f.big = single(root, "big", files);
  return f;
}

void line(const std::string& name, double measured, double baseline) {
  std::printf("%-46s %10.3f s %10.3f s %8.2fx\n", name.c_str(), measured, baseline, measured / baseline);
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = workloadArguments(argc, argv);
  const int files = 10000 / arguments.scale;
  const int entries = 1000000 / arguments.scale;
  const Figures baseline = run(arguments.baseline, "baseline", files, entries);
  const Figures measured = run(arguments.measured, "measured", files, entries);

  std::printf("%d files shared by 1, 4 and 16 programs at once\n", files);
  std::printf("%-46s %12s %12s %9s\n", "workload", "measured", "baseline", "ratio");
  for (int i = 0; i < 3; ++i) {
    const std::string programs = std::to_string(kPrograms[i]) + (kPrograms[i] == 1 ? " program" : " programs");
    line("make files, " + programs, measured.parallel[i].make, baseline.parallel[i].make);
    line("stat, timeouts run out, " + programs, measured.parallel[i].stat, baseline.parallel[i].stat);
    line("create+unlink, " + programs, measured.parallel[i].createUnlink, baseline.parallel[i].createUnlink);
  }
  std::printf("\n%d files in a volume holding %d entries more, against the same in a volume holding none\n", files,
              entries);
  std::printf("%-46s %12s %12s\n", "workload (big / small volume)", "measured", "baseline");
  auto growth = [](const char* name, double measuredBig, double measuredSmall, double baselineBig,
                   double baselineSmall) {
    std::printf("%-46s %11.2fx %11.2fx\n", name, measuredBig / measuredSmall, baselineBig / baselineSmall);
  };
  growth("make files", measured.big.make, measured.small.make, baseline.big.make, baseline.small.make);
  growth("stat, timeouts run out", measured.big.stat, measured.small.stat, baseline.big.stat, baseline.small.stat);
  growth("create+unlink", measured.big.createUnlink, measured.small.createUnlink, baseline.big.createUnlink,
         baseline.small.createUnlink);
  std::printf("%-46s %12s %12s %9s\n", "", "measured", "baseline", "ratio");
  line("filling the volume, 16 programs", measured.populate, baseline.populate);
  line("stat, timeouts run out, big volume", measured.big.stat, baseline.big.stat);
  line("create+unlink, big volume", measured.big.createUnlink, baseline.big.createUnlink);
  return 0;
}
