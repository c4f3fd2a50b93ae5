// A read served by the volume's block cache (every block already cached)
// against pread of a plain file holding the same bytes, for the same read
// sizes and offsets. The ratio is cached / plain per read size.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "disk/volume/cache_controller.h"
#include "disk/volume/tests/fake_downloader.h"

using namespace quarn::disk;

namespace {

// 8388608 bytes, a multiple of both read sizes: one pass takes 2048 reads of 4096 bytes or 64 of
// 131072.
constexpr std::int64_t kFileSize = 8 * 1048576;  // fetched whole by its first read

// Declared first in each benchmark, so it is destroyed last, and the folder outlives the cache
// that works in it.
struct Folder {
  Folder() {
    char name[] = "/tmp/quarn-bench-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// Walks the file front to back and wraps before a read would cross the end. With 131072-byte
// reads, offset 8257536 is the last one returned; the next would start at 8388608, so it goes back
// to 0.
std::int64_t nextOffset(std::int64_t& offset, std::int64_t size) {
  auto at = offset;
  offset += size;
  if (offset + size > kFileSize) offset = 0;
  return at;
}

void BM_PlainPread(benchmark::State& state) {
  Folder folder;
  auto path = folder.path + "/plain";
  {
    // The block releases these 8 MiB before the timed loop begins.
    auto bytes = testing::formulaBytes(0, kFileSize);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("cannot write the plain file");
      return;
    }
    ::close(fd);
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  auto size = state.range(0);
  std::string buffer(static_cast<std::size_t>(size), '\0');
  std::int64_t offset = 0;
  for (auto _ : state) {
    auto got = ::pread(fd, buffer.data(), buffer.size(), nextOffset(offset, size));
    benchmark::DoNotOptimize(got);
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_CachedRead(benchmark::State& state) {
  Folder folder;
  testing::FakeDownloader downloader;
  downloader.files["/Documents/report.bin"] = {kFileSize, 0, std::nullopt};
  CacheController cache(downloader, folder.path + "/cache");
  FileIdentifier identifier("md5", -1, Date{});
  auto size = state.range(0);
  std::string buffer(static_cast<std::size_t>(size), '\0');
  // Asks for a single byte, yet this fills the cache with the whole file, outside the timed loop.
  cache.read("/Documents/report.bin", buffer.data(), buffer.size(), 0, 1, kFileSize, identifier);
  // If any block were missing, the loop would time downloads as well as cached reads, so the run
  // is given up instead.
  if (cache.mapFor("/Documents/report.bin")->count() != kFileSize / CacheController::kBlockSize) {
    state.SkipWithError("the file was not cached whole");
    return;
  }
  std::int64_t offset = 0;
  for (auto _ : state) {
    auto got = cache.read("/Documents/report.bin", buffer.data(), buffer.size(), nextOffset(offset, size),
                          static_cast<std::uint64_t>(size), kFileSize, identifier);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

// Both benchmarks take the same sizes, so their results can be compared pair by pair.
BENCHMARK(BM_PlainPread)->Arg(4096)->Arg(131072);
BENCHMARK(BM_CachedRead)->Arg(4096)->Arg(131072);
BENCHMARK_MAIN();
