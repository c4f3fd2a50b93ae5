// Child processes through posix_spawn and pidfds, against a real child.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <atomic>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "tests/support/build_tree.h"
#include "tests/support/temporary_directory.h"

using namespace quarn;
using process::LaunchOptions;
using process::Stdio;
using process::StandardStream;
using process::Termination;

namespace {

// Options for the small test child with its stdout captured, so that `outcome.output` can be
// compared; a test sets further fields before it launches.
LaunchOptions child(std::vector<std::string> arguments) {
  LaunchOptions options;
  options.executable = quarn::testing::builtFile(QUARN_TEST_CHILD);
  options.arguments = std::move(arguments);
  options.standardOutput = Stdio::capture();
  return options;
}

process::Outcome runChild(LaunchOptions options) { return runtime::blockingWait(process::run(std::move(options))); }

}  // namespace

// The pipes are read while the child runs: output far beyond a pipe buffer,
// on two streams at once, cannot block the child.
TEST(Process, ChildWritingMegabytesToTwoPipesDoesNotHang) {
  // 3145745 bytes are 48 full blocks of 65536 and a last one of 17, so a lost or repeated tail
  // shows in the count.
  auto options = child({"write", std::to_string(3 * 1024 * 1024 + 17)});
  options.standardError = Stdio::capture();
  auto outcome = runChild(std::move(options));
  EXPECT_TRUE(outcome.termination.succeeded());
  EXPECT_EQ(outcome.output.size(), 3u * 1024 * 1024 + 17);
  EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), 'x'), 3 * 1024 * 1024 + 17);
  // The child writes 6553 bytes to stderr at blocks 0, 10, 20, 30 and 40.
  EXPECT_GT(outcome.error.size(), 0u);
}

TEST(Process, ReportsTheExitStatusOrTheSignalThatEndedTheChild) {
  struct Case {
    std::vector<std::string> arguments;
    Termination expected;
  };
  // A child that outlives its own raise returns 99 and so matches no case. The signal cases also
  // need the default dispositions in the child: with an inherited ignore it would carry on.
  const Case cases[] = {
      {{"exit", "0"}, {Termination::Reason::exit, 0}},
      {{"exit", "3"}, {Termination::Reason::exit, 3}},
      {{"raise", std::to_string(SIGTERM)}, {Termination::Reason::uncaughtSignal, SIGTERM}},
      {{"raise", std::to_string(SIGUSR2)}, {Termination::Reason::uncaughtSignal, SIGUSR2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    EXPECT_EQ(runChild(child(c.arguments)).termination, c.expected);
  }
}

TEST(Process, SignalsThroughThePidfdAndRunsTheTerminationHandlerOnItsQueue) {
  auto options = child({"cat"});
  options.standardInput = Stdio::pipe();  // kept open: cat waits for ever
  auto proc = process::Process::launch(std::move(options));
  // The test now owns this end and closes it last: closed earlier, it would let cat read end of
  // input and exit 0 before the kill.
  int input = proc->takePipe(StandardStream::input);
  ASSERT_GE(input, 0);
  auto queue = dispatch::Queue::serial("quarn.test.termination");
  std::promise<std::pair<Termination, bool>> handled;
  // The handler runs on another thread, so the promise carries both results over; a second call
  // would throw from set_value.
  proc->setTerminationHandler([&](Termination t) { handled.set_value({t, queue.isCurrent()}); }, queue);
  EXPECT_TRUE(proc->sendSignal(SIGKILL));
  auto [termination, onQueue] = handled.get_future().get();
  EXPECT_EQ(termination, (Termination{Termination::Reason::uncaughtSignal, SIGKILL}));
  EXPECT_TRUE(onQueue);
  // The status can still be read after the handler had it, and a signal to the ended child is
  // answered with false.
  EXPECT_EQ(proc->waitBlocking(), termination);
  EXPECT_FALSE(proc->sendSignal(SIGKILL));
  ::close(input);
}

// A child past its deadline goes with everything it started (a grandchild
// that would wait for ever too); one that ended in time is left alone.
TEST(Process, AChildPastItsDeadlineIsKilledWithItsWholeGroup) {
  // Only advance() moves this clock, so the 30 seconds cost no real time.
  time::ManualClock clock;
  LaunchOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", "sleep 100000 & echo $!; wait"};
  // A pipe and not a capture: the grandchild's pid has to be read while the shell is still
  // waiting.
  options.standardOutput = Stdio::pipe();
  options.deadline = LaunchOptions::Deadline{&clock, clock.now() + std::chrono::seconds(30)};
  auto proc = process::Process::launch(std::move(options));
  FILE* output = ::fdopen(proc->takePipe(StandardStream::output), "r");
  ASSERT_NE(output, nullptr);
  pid_t grandchild = 0;
  ASSERT_EQ(std::fscanf(output, "%d", &grandchild), 1);
  std::fclose(output);
  // The grandchild is not ours to wait for. A pidfd opened while it surely lives keeps naming it,
  // even if its pid is used again after its end.
  const int grandchildFd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(grandchildFd, 0);

  // At 29 of 30 seconds the child must still run; one more second lands exactly on the deadline,
  // which has to be enough.
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(proc->termination());
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(proc->waitBlocking(), (Termination{Termination::Reason::uncaughtSignal, SIGKILL}));
  // A pidfd becomes readable when its process ends. The limit of 60 seconds is real time, as the
  // kill takes effect outside the manual clock.
  pollfd ended{grandchildFd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 60'000), 1) << "the grandchild outlived the deadline";
  ::close(grandchildFd);

  auto quick = child({"exit", "0"});
  // The clock stands at 30 seconds after the start, so this deadline is at 60; the last advance
  // goes to 90, when the child has long ended.
  quick.deadline = LaunchOptions::Deadline{&clock, clock.now() + std::chrono::seconds(30)};
  EXPECT_TRUE(runChild(std::move(quick)).termination.succeeded());
  clock.advance(std::chrono::seconds(60));
}

TEST(Process, FeedsStandardInputThroughAPipe) {
  auto options = child({"cat"});
  options.standardInput = Stdio::pipe();
  auto proc = process::Process::launch(std::move(options));
  int input = proc->takePipe(StandardStream::input);
  const std::string text = "through the pipe\n";
  // These 17 bytes fit an empty pipe whole, so one write is enough and cannot block.
  ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(input);
  // cat ends only at end of input. Without the close before this line, waitBlocking below would
  // never return.
  auto output = runtime::blockingWait(proc->captured(StandardStream::output));
  EXPECT_EQ(output, text);
  EXPECT_TRUE(proc->waitBlocking().succeeded());
}

TEST(Process, MapsInheritedDescriptorsToChosenNumbersAndNothingElseLeaks) {
  int pair[2];
  // Close-on-exec on both ends: the child can get them only through `inheritedFds`.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // A descriptor of ours without close-on-exec must not reach the child.
  int stray = ::dup(pair[0]);
  auto options = child({"write-fd", "7", "hello"});
  options.inheritedFds = {{pair[1], 7}};
  EXPECT_TRUE(runChild(std::move(options)).termination.succeeded());
  char buffer[16] = {};
  // The child has ended, but its bytes wait in the socket. It sends 5 without a terminator; the
  // zeroed buffer supplies it for the string comparison.
  ASSERT_EQ(::read(pair[0], buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");

  auto listing = child({"fds"});
  listing.standardInput = Stdio::null();
  listing.inheritedFds = {{pair[1], 4}, {pair[0], 3}};  // each source is the other's target
  std::istringstream fds(runChild(std::move(listing)).output);
  std::set<int> open;
  for (int fd; fds >> fd;) open.insert(fd);
  // 0 is the null device, 1 the capture, 3 and 4 the mapped sockets; 2 is open without the test
  // setting it. The child leaves out the descriptor it lists the directory with.
  EXPECT_EQ(open, (std::set<int>{0, 1, 2, 3, 4}));
  ::close(stray);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(Process, PassesEnvironmentAndWorkingDirectory) {
  quarn::testing::TemporaryDirectory directory;
  auto env = child({"env", "QUARN_PROBE"});
  env.environment = std::vector<std::string>{"QUARN_PROBE=42"};
  // The child prints "(unset)" for a variable it does not have, so 42 shows that the value
  // arrived.
  EXPECT_EQ(runChild(std::move(env)).output, "42");
  auto pwd = child({"pwd"});
  pwd.workingDirectory = directory.path().string();
  // getcwd answers a path without symbolic links, so the expected path has to be resolved too.
  EXPECT_EQ(runChild(std::move(pwd)).output, std::filesystem::canonical(directory.path()).string());
}

TEST(Process, LaunchFailuresThrowWithTheCause) {
  auto options = child({});
  options.executable = "/nonexistent/quarn-child";
  try {
    // The launch itself must throw: a failed exec is reported here, not as the exit status of a
    // child that never ran the program.
    process::Process::launch(options);
    FAIL() << "launched a missing executable";
  } catch (const process::LaunchError& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_NE(std::string(error.what()).find("/nonexistent/quarn-child"), std::string::npos);
  }
}

// With SIGCHLD ignored the kernel reaps ordinary children by itself, before
// anybody could open a pidfd or wait: the launch must hold the child from
// its first instant, so its end is still reported and no stranger's process
// is signalled in its place.
TEST(Process, ReportsHowTheChildEndedWhileSIGCHLDIsIgnored) {
  // The disposition belongs to the whole process. The destructor puts the old one back even when
  // an exception leaves the test, so later tests are not affected.
  struct IgnoredChildSignal {
    struct sigaction saved {};
    IgnoredChildSignal() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGCHLD, &ignore, &saved);
    }
    ~IgnoredChildSignal() { ::sigaction(SIGCHLD, &saved, nullptr); }
  } ignored;
  // The child exits at once, so each round races its end against the parent; twenty rounds give a
  // narrow gap more chances to show.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(runChild(child({"exit", "3"})).termination, (Termination{Termination::Reason::exit, 3}));
  }
  auto options = child({"cat"});
  // This child, unlike the ones above, lives until it is signalled, because its input stays open.
  options.standardInput = Stdio::pipe();
  auto proc = process::Process::launch(std::move(options));
  int input = proc->takePipe(StandardStream::input);
  EXPECT_TRUE(proc->sendSignal(SIGTERM));
  EXPECT_EQ(proc->waitBlocking(), (Termination{Termination::Reason::uncaughtSignal, SIGTERM}));
  ::close(input);
}
