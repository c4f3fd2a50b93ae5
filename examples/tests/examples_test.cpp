// The example file systems, each started as its own program, serve a
// scripted module session: the peer plays the daemon's mount service and the
// file-system module (with the module's own FUSE channel), runs its session
// while QNMount waits, answers the mount and unmounts. The program must end
// by itself with status 0 once the module closed its channel.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/system/system_paths.h"
#include "tests/mount_peers/test_pattern.h"
#include "tests/support/file_contents.h"
#include "tests/support/ready_process.h"
#include "tests/support/temporary_directory.h"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path besideThisTest(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

class ExampleTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The host application's install run succeeds.
    auto app = system::systemPath(system::SystemPath::fileSystemBundle) / "Contents/Resources/quarn.app/Contents/MacOS/quarn";
    fs::create_directories(app.parent_path());
    std::ofstream(app) << "#!/bin/sh\nexit 0\n";
    fs::permissions(app, fs::perms::owner_all);
    report_ = system::systemRoot() / "session-report";
  }

  // Runs the example against the scripted module; its exit status.
  int run(std::vector<std::string> module, const char* example, std::vector<std::string> arguments) {
    module.insert(module.begin(), {besideThisTest("qnmount_scripted_module").string(), report_.string()});
    ReadyProcess peer(ReadyProcess::Options{module, std::nullopt, -1});
    EXPECT_TRUE(peer.ready()) << peer.launchError();
    process::LaunchOptions launch;
    launch.executable = (besideThisTest("..") / example).string();
    launch.arguments = {"--no-alerts", (folder_.path() / "mount point").string()};
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    auto child = process::Process::launch(launch);
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !child->termination() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    if (!child->termination()) {
      ADD_FAILURE() << example << " did not end after the unmount";
      child->sendSignal(SIGKILL);
    }
    auto termination = child->waitBlocking();
    // The module writes its report after it closed the channel, which is
    // what ends the example.
    EXPECT_TRUE(peer.endsWithin(60s)) << "the scripted module did not end after the session";
    return termination.reason == process::Termination::Reason::exit ? termination.status : 128 + termination.status;
  }

  TemporaryDirectory folder_{"quarn-example"};
  fs::path report_;
};

TEST_F(ExampleTest, MemfsServesAWholeSession) {
  EXPECT_EQ(run({"memfs"}, "memfs", {}), 0);
  EXPECT_EQ(quarn::testing::fileContents(report_), "session ok\n");
}

TEST_F(ExampleTest, PassthroughServesAFolderReadOnly) {
  auto served = folder_.path() / "served";
  fs::create_directories(served);
  constexpr std::size_t size = 300000;
  std::string bytes(size, '\0');
  fillPattern(reinterpret_cast<std::byte*>(bytes.data()), size, 0);
  std::ofstream(served / "data", std::ios::binary) << bytes;
  fs::create_symlink("/etc", served / "up");
  EXPECT_EQ(run({"passthrough", "data", std::to_string(size)}, "passthrough", {served.string()}), 0);
  EXPECT_EQ(quarn::testing::fileContents(report_), "session ok\n");
}

}  // namespace
}  // namespace quarn::testing
