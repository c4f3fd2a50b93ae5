// The disk volume mounted through the kernel against Apache mod_dav, each
// measure beside its baseline in the same run:
// - sequential read of a 100 MiB file through the mount against a direct
//   libcurl GET of the same file (ratio: mount / direct);
// - sequential write of 100 MiB into the mount, until the server holds it,
//   against a direct libcurl PUT of the same bytes;
// - `ls -l` of a folder of 1,000 files through the mount against one direct
//   Depth-1 PROPFIND of it; the counter "requests" is what the listing cost
//   the server.
// Skips when /dev/fuse or apache2 is missing.

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "disk/volume/tests/apache_volume.h"
#include "platform/usfs/tests/kernel_fixture.h"

using namespace quarn;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFileSize = 100 * 1048576;
constexpr int kEntries = 1000;

std::string bytes() {
  std::string data(kFileSize, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  return data;
}

void ownLikeTheServer(disk::testing::ApacheVolume& volume, const std::filesystem::path& path) {
  struct stat owner {};
  ::stat(volume.serverPath("").c_str(), &owner);
  [[maybe_unused]] int ignored = ::chown(path.c_str(), owner.st_uid, owner.st_gid);
}

// One volume for the whole run, unmounted before the program ends.
std::unique_ptr<disk::testing::ApacheVolume> shared;
std::string failure;

disk::testing::ApacheVolume* volume(benchmark::State& state) {
  if (!shared && failure.empty()) {
    if (auto missing = usfs::testing::missingFuseFacility()) {
      failure = *missing;
    } else if (!testing::ApacheServer::available()) {
      failure = "apache2 is not installed";
    } else {
      shared = std::make_unique<disk::testing::ApacheVolume>();
      if (auto refused = shared->mount()) {
        failure = *refused;
        shared.reset();
      } else {
        auto data = bytes();
        for (const char* name : {"read-direct", "read-mount"}) {
          std::ofstream(shared->serverPath(name), std::ios::binary) << data;
          ownLikeTheServer(*shared, shared->serverPath(name));
        }
        std::filesystem::create_directories(shared->serverPath("many"));
        ownLikeTheServer(*shared, shared->serverPath("many"));
        for (int i = 0; i < kEntries; ++i) {
          auto path = shared->serverPath("many/entry-" + std::to_string(i));
          std::ofstream(path) << i;
          ownLikeTheServer(*shared, path);
        }
      }
    }
  }
  if (!shared) state.SkipWithError(failure.c_str());
  return shared.get();
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct Upload {
  const std::string* data;
  std::size_t at = 0;
};
std::size_t supply(char* into, std::size_t size, std::size_t count, void* source) {
  auto* upload = static_cast<Upload*>(source);
  auto take = std::min(size * count, upload->data->size() - upload->at);
  std::memcpy(into, upload->data->data() + upload->at, take);
  upload->at += take;
  return take;
}

long direct(const std::string& url, const char* method, const std::string* body,
            const char* depth = nullptr) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_slist* headers = nullptr;
  Upload upload{body};
  if (body) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, supply);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (depth) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    headers = curl_slist_append(headers, depth);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

std::string url(disk::testing::ApacheVolume& volume, const std::string& name) {
  return volume.server().baseURL() + "/dav/" + name;
}

void BM_ReadDirect(benchmark::State& state) {
  auto* v = volume(state);
  if (!v) return;
  for (auto _ : state) direct(url(*v, "read-direct"), "GET", nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ReadMount(benchmark::State& state) {
  auto* v = volume(state);
  if (!v) return;
  std::string buffer(131072, '\0');
  int round = 0;
  for (auto _ : state) {
    // A fresh copy each round, so that every read crosses the network.
    state.PauseTiming();
    auto name = "read-mount-" + std::to_string(round++);
    std::filesystem::copy_file(v->serverPath("read-mount"), v->serverPath(name));
    ownLikeTheServer(*v, v->serverPath(name));
    state.ResumeTiming();
    int fd = ::open(v->path(name).c_str(), O_RDONLY);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_WriteDirect(benchmark::State& state) {
  auto* v = volume(state);
  if (!v) return;
  auto data = bytes();
  for (auto _ : state) direct(url(*v, "write-direct"), "PUT", &data);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_WriteMount(benchmark::State& state) {
  auto* v = volume(state);
  if (!v) return;
  auto data = bytes();
  int round = 0;
  for (auto _ : state) {
    auto name = "write-mount-" + std::to_string(round++);
    int fd = ::open(v->path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t at = 0; at < data.size(); at += 131072) {
      [[maybe_unused]] auto written = ::write(fd, data.data() + at, std::min<std::size_t>(131072, data.size() - at));
    }
    ::close(fd);
    // Written once the server holds it: the upload follows the close.
    std::error_code missing;
    while (std::filesystem::file_size(v->serverPath(name), missing) != kFileSize) std::this_thread::sleep_for(1ms);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ListDirect(benchmark::State& state) {
  auto* v = volume(state);
  if (!v) return;
  for (auto _ : state) direct(url(*v, "many/"), "PROPFIND", nullptr, "Depth: 1");
  state.counters["requests"] = 1;
}

void BM_ListMount(benchmark::State& state) {
  auto* v = volume(state);
  if (!v) return;
  std::size_t requests = 0;
  for (auto _ : state) {
    // Past the volume's 3 s node cache and the kernel's 1 s entries, as a
    // user listing the folder again later.
    state.PauseTiming();
    std::this_thread::sleep_for(3100ms);
    auto before = v->server().accessLog().size();
    state.ResumeTiming();
    auto listed = usfs::testing::runTool({"/bin/ls", "-l", v->path("many")}, 120s);
    benchmark::DoNotOptimize(listed.output.size());
    state.PauseTiming();
    // The server writes its log behind the answers.
    std::this_thread::sleep_for(200ms);
    requests += v->server().accessLog().size() - before;
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests) / state.iterations());
}

}  // namespace

BENCHMARK(BM_ReadDirect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadMount)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteDirect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteMount)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListDirect)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListMount)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  const int status = bench::runBenchmarks(argc, argv);
  shared.reset();
  return status;
}
