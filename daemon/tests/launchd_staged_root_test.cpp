// The daemon as the system runs it: installed as a privileged helper in a
// copy of the staged root, started by quarn-launchd on the first connection
// to either of its services, with clients signed by the root's anchor.
#include <csignal>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/tests/daemon_fixture.h"
#include "platform/codesign/signing_key.h"
#include "platform/codesign/static_code.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "tests/support/staged_root.h"
#include "tests/support/supervisor_process.h"

namespace quarn::daemon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* label = "kx.quarn.app.launchservice.daemon";
constexpr const char* daemonService = "Q8V2LZ7HKN.kx.quarn.app.launchservice.daemon.xpc";
constexpr const char* mountService = "kx.quarn.mount";

class DaemonUnderLaunchd : public ::testing::Test {
protected:
  void SetUp() override {
    // What the job blessing installs: the helper from the host application.
    fs::copy_file(root_.path() / "Library/Filesystems/quarn.fs/Contents/Resources/quarn.app/Contents/Library"
                                 "/LaunchServices" / label,
                  root_.path() / "Library/PrivilegedHelperTools" / label);
  }

  // A copy of the test client signed by the root's anchor for the maker's team.
  fs::path client(const std::string& identifier) {
    auto copy = root_.path() / "usr/libexec" / identifier;
    fs::create_directories(copy.parent_path());
    fs::copy_file(daemonClientProgram(), copy);
    codesign::StaticCode::create(copy)->sign(codesign::SigningKey::readPEM(quarn::testing::developmentAnchorKey()),
                                             identifier, team);
    return copy;
  }

  // The client's one line for "version" on `service`.
  std::string version(const fs::path& client, const std::string& service) {
    process::LaunchOptions launch;
    launch.executable = client.string();
    launch.arguments = {service, "version"};
    launch.environment = std::vector<std::string>{"QUARN_SYSTEM_ROOT=" + root_.path().string()};
    launch.standardOutput = process::Stdio::capture();
    auto outcome = runtime::blockingWait(process::run(std::move(launch)));
    return outcome.output;
  }

  quarn::testing::StagedRootCopy root_;
};

TEST_F(DaemonUnderLaunchd, StartsOnTheFirstConnectionAnswersVersionAndChecksOnlyTheDaemonServicesPeers) {
  auto app = client("kx.quarn.app");
  auto other = client("kx.quarn.tests.other");
  quarn::testing::SupervisorProcess supervisor(root_.path());
  ASSERT_TRUE(supervisor.ready());
  ASSERT_TRUE(supervisor.logged(std::string("Loaded job ") + label));
  EXPECT_THAT(supervisor.log(), HasSubstr(std::string(daemonService) + ", " + mountService));
  EXPECT_THAT(supervisor.log(), ::testing::Not(HasSubstr("Started job"))) << "the daemon ran before anyone asked";

  auto answer = version(app, daemonService);
  EXPECT_THAT(answer, StartsWith("reply"));
  EXPECT_THAT(answer, HasSubstr("11"));
  EXPECT_TRUE(supervisor.logged(std::string("Started job ") + label));
  EXPECT_TRUE(supervisor.logged(std::string("for a connection on ") + daemonService));

  answer = version(app, mountService);
  EXPECT_THAT(answer, StartsWith("reply"));
  EXPECT_THAT(answer, HasSubstr("11"));

  // Another identity, signed by the same anchor for the same team.
  EXPECT_THAT(version(other, daemonService), StartsWith("refused"));
  answer = version(other, mountService);
  EXPECT_THAT(answer, StartsWith("reply"));
  EXPECT_THAT(answer, HasSubstr("11"));

  auto end = supervisor.stop(SIGTERM);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->succeeded());
  // One daemon served every connection.
  std::string log = supervisor.log();
  std::size_t starts = 0;
  for (auto at = log.find("Started job "); at != std::string::npos; at = log.find("Started job ", at + 1)) ++starts;
  EXPECT_EQ(starts, 1u);
}

}  // namespace
}  // namespace quarn::daemon::testing
