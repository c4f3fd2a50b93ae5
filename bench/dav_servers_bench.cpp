// The disk volume against each WebDAV server of the server suite (Apache
// plain and over TLS, nginx, lighttpd, rclone, the npm registry's
// webdav-server), mounted through the kernel, beside curl in the same run:
// - requests per written file: what one `cp` of a 1 KiB file into the
//   mount cost the server, by the server's own request log;
// - the time to copy one tree (300 files of 1 to 8 KiB in 10 folders and a
//   10 MiB file) through the mount with `cp -r`, until the server's folder
//   holds all of it, against one curl per item (MKCOL for a folder, PUT for
//   a file) into a fresh folder of the same server; ratio: volume / curl.
// A server that is not installed is left out; the npm server ends at the
// client's first write under a lock (see the README), so only curl is timed
// there. Needs root and /dev/fuse. bench/dav_servers.sh builds and runs it.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "disk/volume/tests/apache_volume.h"
#include "platform/usfs/tests/kernel_fixture.h"
#include "tests/support/file_contents.h"

using namespace quarn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quarn::testing::DavServer;
using quarn::testing::DavServerKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 300;
constexpr int kFolders = 10;
constexpr std::size_t kBigFile = 10u << 20;

std::string randomBytes(std::size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// The tree, made once: folders d0..d9 with the small files, and big.bin.
void makeTree(const fs::path& root) {
  std::mt19937 random(7);
  for (int i = 0; i < kFiles; ++i) {
    auto folder = root / fmt::format("d{}", i % kFolders);
    fs::create_directories(folder);
    std::ofstream(folder / fmt::format("f{}", i), std::ios::binary) << randomBytes(1024 * (1 + i % 8), random);
  }
  std::ofstream(root / "big.bin", std::ios::binary) << randomBytes(kBigFile, random);
}

// Relative path -> size, folders as -1; the server's lock stores left out.
std::map<std::string, std::intmax_t> shape(const fs::path& root) {
  std::map<std::string, std::intmax_t> out;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename() == ".DAV") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code sizeError;
    out[fs::relative(it->path(), root).string()] =
        it->is_directory() ? -1 : static_cast<std::intmax_t>(fs::file_size(it->path(), sizeError));
  }
  return out;
}

bool sameContents(const fs::path& a, const fs::path& b) {
  for (const auto& [path, size] : shape(a))
    if (size >= 0 && quarn::testing::fileContents(a / path) != quarn::testing::fileContents(b / path)) return false;
  return shape(a) == shape(b);
}

// Waits (ten minutes at most) until `held` has the shape of `source`.
bool awaitHeld(const fs::path& source, const fs::path& held) {
  auto wanted = shape(source);
  auto deadline = Clock::now() + 600s;
  while (shape(held) != wanted) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return sameContents(source, held);
}

// Waits until the server's request count stays still for half a second
// (the UNLOCK after an upload comes after the server holds the file).
std::size_t settledRequests(const DavServer& server) {
  auto count = server.requestsServed();
  auto stillSince = Clock::now();
  auto deadline = Clock::now() + 20s;
  while (Clock::now() - stillSince < 500ms && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    auto now = server.requestsServed();
    if (now != count) {
      count = now;
      stillSince = Clock::now();
    }
  }
  return count;
}

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// One curl per item: MKCOL for each folder (parents first), PUT for each file.
std::optional<double> copyWithCurl(DavServer& server, const fs::path& tree, const std::string& into) {
  std::vector<std::string> common = {"/usr/bin/curl", "-sS", "-f", "-o", "/dev/null"};
  if (server.kind() == DavServerKind::apache && server.apache().certificate()) common.push_back("-k");
  if (const auto& account = server.credentials()) {
    common.push_back("-u");
    common.push_back(account->user + ":" + account->password);
  }
  const std::string base = server.mountURL() + into + "/";
  std::vector<std::vector<std::string>> commands;
  auto with = [&](std::vector<std::string> tail) {
    auto command = common;
    command.insert(command.end(), tail.begin(), tail.end());
    commands.push_back(std::move(command));
  };
  with({"-X", "MKCOL", base});
  std::vector<std::string> files;
  for (const auto& [path, size] : shape(tree)) {
    if (size < 0)
      with({"-X", "MKCOL", base + path + "/"});
    else
      files.push_back(path);
  }
  for (const auto& path : files) with({"-T", (tree / path).string(), base + path});
  auto start = Clock::now();
  for (const auto& command : commands) {
    auto done = usfs::testing::runTool(command, 120s);
    if (done.status != 0) {
      std::fprintf(stderr, "curl failed: %s %s\n", command.back().c_str(), done.error.c_str());
      return std::nullopt;
    }
  }
  auto elapsed = seconds(Clock::now() - start);
  if (!awaitHeld(tree, server.folder() / into)) return std::nullopt;
  return elapsed;
}

struct Row {
  std::string server;
  std::string requestsPerFile = "n/a";
  std::string volumeSeconds = "n/a";
  std::string curlSeconds = "n/a";
  std::string ratio = "n/a";
};

Row measure(const std::string& label, std::unique_ptr<disk::testing::ApacheVolume> volume, const fs::path& local) {
  Row row{label};
  if (const auto failure = volume->mount()) {
    std::fprintf(stderr, "%s: not mounted: %s\n", label.c_str(), failure->c_str());
    return row;
  }
  auto& server = volume->davServer();
  std::optional<double> volumeSeconds;
  if (server.kind() != DavServerKind::npm) {
    auto before = settledRequests(server);
    const auto one = local / "tree" / "d0" / "f0";
    auto copied = usfs::testing::runTool({"/bin/cp", one.string(), volume->path("one")}, 60s);
    if (copied.status == 0 && awaitHeld(one, server.folder() / "one"))
      row.requestsPerFile = std::to_string(settledRequests(server) - before);

    auto start = Clock::now();
    copied = usfs::testing::runTool({"/bin/cp", "-r", (local / "tree").string(), volume->path("volume")}, 600s);
    if (copied.status == 0 && awaitHeld(local / "tree", server.folder() / "volume")) {
      volumeSeconds = seconds(Clock::now() - start);
      row.volumeSeconds = fmt::format("{:.2f}", *volumeSeconds);
    } else {
      std::fprintf(stderr, "%s: the copy through the volume failed: %s\n", label.c_str(), copied.error.c_str());
    }
  }
  if (auto curl = copyWithCurl(server, local / "tree", "curl")) {
    row.curlSeconds = fmt::format("{:.2f}", *curl);
    if (volumeSeconds) row.ratio = fmt::format("{:.2f}", *volumeSeconds / *curl);
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  // Servers named on the command line (as in the table) alone; all when none.
  std::vector<std::string> only(argv + 1, argv + argc);
  auto chosen = [&](const std::string& name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
  if (const auto missing = usfs::testing::missingFuseFacility()) {
    std::fprintf(stderr, "dav servers bench: %s\n", missing->c_str());
    return 1;
  }
  quarn::testing::TemporaryDirectory local("dav-servers-bench");
  ::chmod(local.path().c_str(), 0755);
  makeTree(local.path() / "tree");

  std::vector<Row> rows;
  for (auto kind : {DavServerKind::apache, DavServerKind::nginx, DavServerKind::lighttpd, DavServerKind::rclone,
                    DavServerKind::npm}) {
    if (!chosen(DavServer::name(kind)) && !(kind == DavServerKind::apache && chosen("apache_tls"))) continue;
    if (!DavServer::available(kind)) {
      std::fprintf(stderr, "%s\n", DavServer::installHint(kind).c_str());
      continue;
    }
    if (chosen(DavServer::name(kind)))
      rows.push_back(measure(DavServer::name(kind), std::make_unique<disk::testing::ApacheVolume>(kind), local.path()));
    if (kind == DavServerKind::apache && chosen("apache_tls")) {
      quarn::testing::ApacheOptions tls;
      tls.https = true;
      rows.push_back(measure("apache_tls", std::make_unique<disk::testing::ApacheVolume>(tls), local.path()));
    }
  }
  std::printf("%-18s %14s %12s %10s %14s\n", "server", "requests/file", "volume (s)", "curl (s)", "volume/curl");
  for (const auto& row : rows)
    std::printf("%-18s %14s %12s %10s %14s\n", row.server.c_str(), row.requestsPerFile.c_str(),
                row.volumeSeconds.c_str(), row.curlSeconds.c_str(), row.ratio.c_str());
  std::printf("tree: %d files of 1 to 8 KiB in %d folders and one file of %zu MiB\n", kFiles, kFolders,
              kBigFile >> 20);
  return 0;
}
