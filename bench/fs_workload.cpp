// Runs the same file-system workloads on two folders, one after the other in
// the same run, and prints each workload's time on both and their ratio:
//   bench_fs_workload <measured folder> <baseline folder> [<scale>]
// The workloads: stat of 10,000 files (right after they were made, and again
// once the kernel's entry and attribute timeouts ran out), create+unlink of 10,000 files,
// sequential write and read of 1 GiB in 1 MiB requests, and 4 KiB reads at
// random offsets. <scale> (default 1) divides the counts and sizes, for a
// quick run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using namespace quarn::bench;
using Clock = std::chrono::steady_clock;

double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Workloads {
  int files = 10000;
  std::size_t bigBytes = std::size_t{1} << 30;
  int randomReads = 20000;
};

double writeSequential(const std::string& path, std::size_t bytes) {
  std::vector<char> chunk(std::size_t{1} << 20, 'w');
  return timed([&] {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    checkOrExit(fd >= 0, "open", path);
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
      checkOrExit(::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()), "write", path);
    }
    checkOrExit(::close(fd) == 0, "close", path);
  });
}

double readSequential(const std::string& path, std::size_t bytes) {
  std::vector<char> chunk(std::size_t{1} << 20);
  return timed([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    checkOrExit(fd >= 0, "open", path);
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
      checkOrExit(::read(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()), "read", path);
    }
    ::close(fd);
  });
}

double readRandom(const std::string& path, std::size_t bytes, int count) {
  std::mt19937_64 random(42);
  std::vector<char> block(4096);
  return timed([&] {
    // Opened anew, so the kernel's cache of the file is dropped first.
    const int fd = ::open(path.c_str(), O_RDONLY);
    checkOrExit(fd >= 0, "open", path);
    for (int i = 0; i < count; ++i) {
      const auto offset = static_cast<off_t>((random() % (bytes / 4096)) * 4096);
      checkOrExit(::pread(fd, block.data(), block.size(), offset) == 4096, "pread", path);
    }
    ::close(fd);
  });
}

struct Figures {
  double stat = 0, statExpired = 0, createUnlink = 0, write = 0, read = 0, random = 0;
};

Figures run(const std::string& folder, const Workloads& w) {
  Figures f;
  makeFiles(folder, 0, w.files);
  // Right after the files were made the kernel may answer from its cache
  // whatever the file system made in time: that favours the faster maker.
  // Once the timeouts ran out every stat asks the file system.
  f.stat = timed([&] { statFiles(folder, 0, w.files); });
  std::this_thread::sleep_for(pastTheMountTimeouts);
  f.statExpired = timed([&] { statFiles(folder, 0, w.files); });
  f.createUnlink = timed([&] { createUnlink(folder, 0, w.files); });
  const std::string big = folder + "/big";
  f.write = writeSequential(big, w.bigBytes);
  f.read = readSequential(big, w.bigBytes);
  f.random = readRandom(big, w.bigBytes, w.randomReads);
  ::unlink(big.c_str());
  for (int i = 0; i < w.files; ++i) ::unlink((folder + "/s" + std::to_string(i)).c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = workloadArguments(argc, argv);
  Workloads w;
  w.files /= arguments.scale;
  w.bigBytes /= static_cast<std::size_t>(arguments.scale);
  w.randomReads /= arguments.scale;
  const Figures baseline = run(arguments.baseline, w);
  const Figures measured = run(arguments.measured, w);
  auto line = [](const char* name, double m, double b, const char* aim) {
    std::printf("%-34s %10.3f s %10.3f s %8.2fx   (aim %s)\n", name, m, b, m / b, aim);
  };
  std::printf("%-34s %12s %12s %9s\n", "workload", "measured", "baseline", "ratio");
  line("stat of files", measured.stat, baseline.stat, "<= 2x");
  line("stat of files, timeouts run out", measured.statExpired, baseline.statExpired, "<= 2.5x");
  line("create+unlink of files", measured.createUnlink, baseline.createUnlink, "<= 3.5x");
  line("sequential write, 1 MiB requests", measured.write, baseline.write, "<= 1.1x");
  line("sequential read, 1 MiB requests", measured.read, baseline.read, "<= 1.1x");
  line("random 4 KiB reads", measured.random, baseline.random, "<= 2x");
  return 0;
}
