// `tamberdisk` as real processes: the running instance mounts a profile from
// Apache mod_dav through the volume delegate and the kernel's FUSE device
// when a second process hands it a link.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "disk/app/connection_info.h"
#include "platform/defaults/user_defaults.h"
#include "platform/process/process.h"
#include "tests/support/apache_server.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path besideThisTest(const char* name) {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path() / name;
}

bool mounted(const fs::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == path.string()) return true;
  }
  return false;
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

// Unmounts whatever is left, even when the test failed.
struct UnmountGuard {
  fs::path path;
  ~UnmountGuard() {
    if (mounted(path)) ::umount2(path.c_str(), MNT_DETACH);
  }
};

TEST(TamberdiskProcess, ASecondProcessHandsItsLinkToTheRunningOneWhichMounts) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing or not usable";
  if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
  const fs::path tamberdisk = besideThisTest("tamberdisk");
  ASSERT_TRUE(fs::exists(tamberdisk)) << tamberdisk;

  quarn::testing::ApacheServer apache;
  fs::create_directories(apache.davRoot() / "Documents");
  std::ofstream(apache.davRoot() / "hello.txt") << "hello from the server\n";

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
  UnmountGuard guard{volume};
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
  EXPECT_FALSE(mounted(volume));

  auto second = start({"tamberdiskmount:///Office"});
  auto secondEnd = second->waitBlocking();
  EXPECT_TRUE(secondEnd.succeeded()) << "status " << secondEnd.status;

  ASSERT_TRUE(waitFor([&] { return mounted(volume); }, 60s)) << "the running instance did not mount the volume";
  std::ifstream hello(volume / "hello.txt");
  std::string line;
  std::getline(hello, line);
  EXPECT_EQ(line, "hello from the server");
  EXPECT_TRUE(fs::is_directory(volume / "Documents"));
  // The running instance ends by SIGKILL (Stop) and the volume is detached
  // by the guard: the quit sequence's own unmount is not checked here.
}

}  // namespace
}  // namespace quarn::disk
