// `tamberdisk` as real processes: the running instance mounts a profile from
// Apache mod_dav through the volume delegate and the kernel's FUSE device
// when a second process hands it a link; a file written there reaches the
// server; SIGTERM unmounts and ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "disk/app/connection_info.h"
#include "platform/defaults/user_defaults.h"
#include "platform/process/process.h"
#include "tests/support/apache_server.h"
#include "tests/support/kernel_mounts.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

namespace fs = std::filesystem;
using quarn::testing::isMountPoint;
using quarn::testing::MountGuard;
using namespace std::chrono_literals;

fs::path besideThisTest(const char* name) {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path() / name;
}

// Waits (bounded) for `done`, polling; no assertion on how long it took.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(TamberdiskProcess, ASecondProcessHandsItsLinkToTheRunningOneWhichMounts) {
  if (auto missing = quarn::testing::missingFuseFacility()) GTEST_SKIP() << *missing;
  if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
  const fs::path tamberdisk = besideThisTest("tamberdisk");
  ASSERT_TRUE(fs::exists(tamberdisk)) << tamberdisk;

  quarn::testing::ApacheServer apache;
  // Made as the server's own items are: the server keeps its lock records
  // beside them, so a folder it cannot write refuses every new file.
  for (const auto& [name, folder] : {std::pair{"Documents", true}, std::pair{"hello.txt", false}}) {
    const fs::path path = apache.davRoot() / name;
    if (folder)
      fs::create_directories(path);
    else
      std::ofstream(path) << "hello from the server\n";
    struct stat owner {};
    ::stat(apache.davRoot().c_str(), &owner);
    [[maybe_unused]] int ignored = ::chown(path.c_str(), owner.st_uid, owner.st_gid);
  }

  quarn::testing::TemporaryDirectory folder("quarn-tamberdisk");
  const fs::path config = folder.path() / "config";
  const fs::path run = folder.path() / "run";
  fs::create_directories(folder.path() / "home");
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  defaults::setConfigurationFolderForTesting(config / "quarn");
  TDConnectionInfo office;
  office.connectionName = "Office";
  office.RemoteURL = apache.baseURL() + "/dav/";
  office.saveConnectInfo();
  auto store = standardDefaults();
  store.set("connect_names", defaults::StringArray{"Office"});
  store.synchronize();
  defaults::setConfigurationFolderForTesting(std::nullopt);

  const fs::path volume = folder.path() / "volumes" / "Office";
  MountGuard guard(volume);
  std::vector<std::string> environment = {"HOME=" + (folder.path() / "home").string(),
                                          "XDG_CONFIG_HOME=" + config.string(), "XDG_RUNTIME_DIR=" + run.string(),
                                          "QUARN_DISK_MOUNT_ROOT=" + (folder.path() / "volumes").string(),
                                          "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto start = [&](std::vector<std::string> arguments) {
    process::LaunchOptions options;
    options.executable = tamberdisk.string();
    options.arguments = std::move(arguments);
    options.environment = environment;
    options.standardInput = process::Stdio::null();
    options.standardOutput = process::Stdio::null();
    options.standardError = process::Stdio::capture();
    return process::Process::launch(std::move(options));
  };
  auto first = start({"--headless"});
  struct Stop {
    std::shared_ptr<process::Process> process;
    ~Stop() {
      if (!process->termination()) {
        process->sendSignal(SIGKILL);
        process->waitBlocking();
      }
    }
  } stop{first};
  ASSERT_TRUE(waitFor([&] { return fs::exists(run / "tamberdisk" / "link.sock"); }, 30s));
  EXPECT_FALSE(isMountPoint(volume));

  auto second = start({"tamberdiskmount:///Office"});
  auto secondEnd = second->waitBlocking();
  EXPECT_TRUE(secondEnd.succeeded()) << "status " << secondEnd.status;

  ASSERT_TRUE(waitFor([&] { return isMountPoint(volume); }, 60s)) << "the running instance did not mount the volume";
  {
    std::ifstream hello(volume / "hello.txt");
    std::string line;
    std::getline(hello, line);
    EXPECT_EQ(line, "hello from the server");
  }
  EXPECT_TRUE(fs::is_directory(volume / "Documents"));

  // Written through the volume: the release uploads it.
  const std::string photo(300000, 'p');
  {
    std::ofstream written(volume / "Documents" / "photo.bin", std::ios::binary);
    written << photo;
    written.close();
    ASSERT_TRUE(written.good()) << "writing through the volume failed";
  }
  auto onServer = [&] {
    std::ifstream file(apache.davRoot() / "Documents" / "photo.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {}) == photo;
  };
  EXPECT_TRUE(waitFor(onServer, 30s)) << "the written file did not reach the server";

  // SIGTERM runs the quit sequence: every volume unmounted, then the end.
  first->sendSignal(SIGTERM);
  EXPECT_TRUE(waitFor([&] { return first->termination().has_value(); }, 60s)) << "tamberdisk did not end on SIGTERM";
  EXPECT_FALSE(isMountPoint(volume)) << "tamberdisk ended with its volume mounted";
  if (auto end = first->termination()) {
    EXPECT_TRUE(end->succeeded()) << "status " << end->status;
  }
}

}  // namespace
}  // namespace quarn::disk
