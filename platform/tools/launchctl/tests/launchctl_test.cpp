// launchctl asuser as staged: argument vectors handed on as they are, the
// refusals with their statuses, and whose credentials the command runs with.
#include <pwd.h>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "tests/support/staged_root.h"
#include "tests/support/test_user.h"

namespace quarn {
namespace {

struct Result {
  int status = -1;
  std::string output, error;
};

// Launches the executable and blocks until it has ended, with both streams captured. The reason is
// checked because status holds an exit status only after a normal exit; for an uncaught signal it
// is the signal's number.
Result run(const std::string& executable, std::vector<std::string> arguments) {
  process::LaunchOptions launch;
  launch.executable = executable;
  launch.arguments = std::move(arguments);
  launch.standardOutput = process::Stdio::capture();
  launch.standardError = process::Stdio::capture();
  auto outcome = runtime::blockingWait(process::run(std::move(launch)));
  EXPECT_EQ(outcome.termination.reason, process::Termination::Reason::exit);
  return {outcome.termination.status, outcome.output, outcome.error};
}

std::string launchctl() { return (testing::stagedRoot() / "bin/launchctl").string(); }

// Counts down from 3999999 until getpwuid finds no entry. The result is a well-formed ID, so the
// tool gets past its number check and answers 67, not 64.
std::string unusedUserID() {
  for (unsigned uid = 3999999; uid > 3000000; --uid)
    if (!::getpwuid(uid)) return std::to_string(uid);
  return "3999999";
}

// Statuses 64, 67, 126 and 127 are the tool's refusals, while the 5 from "exit 5" is the command's
// own status handed through. 4294967296 is 2^32, one more than a 32-bit ID can hold.
TEST(Launchctl, AsuserRunsTheArgumentVectorOrRefusesWithItsStatus) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string output;
    // Looked for as a part of standard error, whereas output has to match in full.
    std::string error;
  } cases[] = {
      // No shell: every argument arrives as it was given.
      {{"asuser", "0", "/bin/echo", "a b", "$HOME;x", "*"}, 0, "a b $HOME;x *\n", ""},
      {{"asuser", "+0", "/bin/sh", "-c", "exit 5"}, 5, "", ""},
      {{"asuser"}, 64, "", "usage: launchctl asuser"},
      {{"asuser", "0"}, 64, "", "usage: launchctl asuser"},
      {{"bootstrap", "0", "/bin/true"}, 64, "", "usage: launchctl asuser"},
      {{"asuser", "12x", "/bin/true"}, 64, "", "is not a user ID"},
      {{"asuser", "-1", "/bin/true"}, 64, "", "is not a user ID"},
      {{"asuser", "4294967296", "/bin/true"}, 64, "", "is not a user ID"},
      {{"asuser", unusedUserID(), "/bin/true"}, 67, "", "no user has the ID"},
      {{"asuser", "0", "true"}, 64, "", "is not an absolute path"},
      {{"asuser", "0", "/nonexistent/tool"}, 127, "", "No such file or directory"},
      {{"asuser", "0", "/etc/passwd"}, 126, "", "Permission denied"},
  };
  for (const auto& c : cases) {
    // Puts the argument vector into a failure's message, as all rows share the same expectations.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto result = run(launchctl(), c.arguments);
    EXPECT_EQ(result.status, c.status) << result.error;
    EXPECT_EQ(result.output, c.output);
    EXPECT_THAT(result.error, ::testing::HasSubstr(c.error));
  }
}

// The command keeps the caller's credentials, so that it can give them up
// itself (sudo -u, a program that drops privileges); a user acts only for
// itself.
TEST(Launchctl, TheCommandKeepsTheCallersCredentialsAndOnlyRootActsForOthers) {
  if (!testing::TestUser::available()) GTEST_SKIP() << testing::TestUser::missingReason();
  if (!std::filesystem::exists("/usr/bin/sudo")) GTEST_SKIP() << "needs sudo";
  testing::TestUser user;
  testing::StagedRootCopy root;
  // The last two runs start this copy as the test user, who has to be able to reach and execute
  // it.
  root.openToAllUsers();
  auto copy = (root.path() / "bin/launchctl").string();
  auto uid = std::to_string(user.uid());

  auto asRoot = run(copy, {"asuser", uid, "/usr/bin/id", "-u"});
  EXPECT_EQ(asRoot.status, 0) << asRoot.error;
  // The ID printed is that of the caller, not the one given to asuser: naming a user does not
  // switch to it.
  EXPECT_EQ(asRoot.output, std::to_string(::geteuid()) + "\n");

  // sudo reads "#" before a number as a numeric user ID. It can switch users here only because the
  // tool left it the caller's rights.
  auto throughSudo = run(copy, {"asuser", uid, "/usr/bin/sudo", "-u", "#" + uid, "--", "/usr/bin/id", "-u"});
  EXPECT_EQ(throughSudo.status, 0) << throughSudo.error;
  EXPECT_EQ(throughSudo.output, uid + "\n");

  // Here the tool itself runs as the test user, and the ID it is given is its own, so it goes
  // ahead.
  auto forItself = run("/usr/bin/sudo", {"-u", "#" + uid, "--", copy, "asuser", uid, "/usr/bin/id", "-u"});
  EXPECT_EQ(forItself.status, 0) << forItself.error;
  EXPECT_EQ(forItself.output, uid + "\n");

  auto forRoot = run("/usr/bin/sudo", {"-u", "#" + uid, "--", copy, "asuser", "0", "/usr/bin/id", "-u"});
  EXPECT_EQ(forRoot.status, 77);
  // Empty output shows that id was not started before the refusal.
  EXPECT_EQ(forRoot.output, "");
  EXPECT_THAT(forRoot.error, ::testing::HasSubstr("only root may act for user 0"));
}

}  // namespace
}  // namespace quarn
