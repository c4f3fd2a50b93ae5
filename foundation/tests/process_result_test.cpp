/*
 * Runs the result_child program in its different modes and checks what runDecode and runProcess
 * make of its output and termination status. runDecode returns the child's declared success or
 * failure as a value and throws RunDecodeError when launching, termination or decoding goes wrong.
 * runProcess ignores the result line and gives back the bare status, or throws the launch error
 * itself.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/process_result.h"
#include "foundation/tests/result_child_types.h"
#include "platform/log/logger.h"
#include "platform/runtime/runtime.h"
#include "tests/support/build_tree.h"
#include "tests/support/temporary_directory.h"

namespace quarn::foundation {
namespace {

using test::ChildFailure;
using test::Mounted;

// The mode becomes the child's argv[1]. A test replaces executable to start the child through
// another path or to make the launch fail.
process::LaunchOptions child(std::string mode, std::string executable = quarn::testing::builtFile(QN_RESULT_CHILD)) {
  process::LaunchOptions options;
  options.executable = std::move(executable);
  options.arguments = {std::move(mode)};
  return options;
}

TEST(RunDecode, ChildOutcomesComeBackAsValues) {
  auto success = runtime::blockingWait(runDecode<Mounted, ChildFailure>(child("success")));
  ASSERT_TRUE(success);
  EXPECT_EQ(success->path, "/Volumes/a");

  auto failure = runtime::blockingWait(runDecode<void, ChildFailure>(child("failure")));
  ASSERT_FALSE(failure);  // a declared failure is a result, not an error
  EXPECT_EQ(failure.error(), ChildFailure(test::commandFailed{2}));

  // More output than a pipe holds: read while the child runs.
  auto large = runtime::blockingWait(runDecode<Mounted, Never>(child("large")));
  // The large mode sends a path of 1 << 20 = 1,048,576 characters; a parent that waited for exit
  // before reading would leave the child blocked on a full pipe.
  EXPECT_EQ(large->path.size(), std::size_t(1) << 20);
}

TEST(RunDecode, LaunchStatusAndDecodingFailuresAreErrorsWithTheirLogLines) {
  using Kind = RunDecodeError::Kind;
  struct Case {
    const char* mode;
    std::string executable;
    Kind kind;
    std::int32_t status;
    std::string logPrefix;
  };
  // The status is judged before the output: status3 writes a valid success line and still counts
  // as an unexpected status. silent and noise both exit with 0, so they get as far as decoding,
  // where no output and a leading extra line each fail.
  const Case cases[] = {
      {"status3", quarn::testing::builtFile(QN_RESULT_CHILD), Kind::unexpectedTerminationStatus, 3, "Process terminated with unexpected status: 3"},
      {"abort", quarn::testing::builtFile(QN_RESULT_CHILD), Kind::unexpectedTerminationStatus, SIGABRT, "Process terminated with unexpected status: 6"},
      {"silent", quarn::testing::builtFile(QN_RESULT_CHILD), Kind::decodingResultFailed, 0, "Failed to decode process result: "},
      {"noise", quarn::testing::builtFile(QN_RESULT_CHILD), Kind::decodingResultFailed, 0, "Failed to decode process result: "},
      {"success", "/nonexistent/child", Kind::runningProcessFailed, 0, "Failed to run process: "},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row makes the count of one message below apply to that child alone.
    log::ScopedCapture capture;
    try {
      runtime::blockingWait(runDecode<void, ChildFailure>(child(c.mode, c.executable)));
      // Reached only when nothing was thrown; without it a row that wrongly succeeded would go
      // unnoticed until the log check.
      ADD_FAILURE() << c.mode << " succeeded";
    } catch (const RunDecodeError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.mode;
      EXPECT_EQ(error.status(), c.status) << c.mode;
    }
    auto messages = capture->messages();
    ASSERT_EQ(messages.size(), 1u) << c.mode;
    EXPECT_TRUE(messages[0].starts_with(c.logPrefix)) << messages[0];
    EXPECT_EQ(capture->records()[0].category, "foundation");
  }
}

TEST(RunProcess, ReturnsTheStatusOrThrowsTheLaunchError) {
  EXPECT_EQ(runtime::blockingWait(runProcess(child("silent"))), 0);
  EXPECT_EQ(runtime::blockingWait(runProcess(child("status3"))), 3);
  // A child ended by a signal is reported by the signal's number, here the same value that
  // runDecode puts in its error.
  EXPECT_EQ(runtime::blockingWait(runProcess(child("abort"))), SIGABRT);
  EXPECT_THROW(runtime::blockingWait(runProcess(child("silent", "/nonexistent/child"))), process::LaunchError);
}

TEST(RunDecode, ExecutableStartedThroughALinkReportsItsTarget) {
  quarn::testing::TemporaryDirectory dir("child-link");
  auto link = dir.path() / "link-to-child";
  std::filesystem::create_symlink(quarn::testing::builtFile(QN_RESULT_CHILD), link);
  // The child sends back its own executable path, which must be the link's target and not
  // link-to-child.
  auto reported = runtime::blockingWait(runDecode<Mounted, Never>(child("executable", link.string())));
  EXPECT_EQ(reported->path, std::filesystem::canonical(quarn::testing::builtFile(QN_RESULT_CHILD)).string());
}

}  // namespace
}  // namespace quarn::foundation
