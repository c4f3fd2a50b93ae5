// The logger service's state machine in this process with a scripted tool,
// and the service program as the application starts it, with the log tool
// stand-in: signals, and that nobody else can reach it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalogue/client_factories.h"
#include "platform/codesign/static_code.h"
#include "platform/log/log_store.h"
#include "platform/runtime/main.h"
#include "platform/runtime/spawn.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "platform/xpc/code_signing_evaluator.h"
#include "platform/xpc/service_launcher.h"
#include "services/logger/log_command.h"
#include "services/logger/logger_service.h"
#include "tests/support/build_tree.h"
#include "tests/support/temporary_directory.h"

namespace quarn::logger {
namespace {

using namespace std::chrono_literals;
using namespace qnxpc::XPCMethod;

// The form for stream mode without colour, which is what input() requests. Only the predicate
// holds white space, so it alone is quoted.
const std::string streamLine =
    "Executing /usr/bin/log stream --debug --info --predicate \"subsystem in { 'com.apple.FSKit', "
    "'com.apple.LiveFS', 'kx.quarn' }\" --color none\n";

TEST(LogCommand, ArgumentsAndTheirDescription) {
  EXPECT_EQ(logToolArguments(StartLog::Mode::show, true),
            (std::vector<std::string>{"show", "--debug", "--info", "--predicate",
                                      "subsystem in { 'com.apple.FSKit', 'com.apple.LiveFS', 'kx.quarn' }", "--color",
                                      "always"}));
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // In order: nothing to quote, a blank, both escapes inside quotes, the same characters left
  // alone without white space, a line break kept raw within the quotes, and a no-break space,
  // which is found by its UTF-8 bytes.
  const std::vector<Case> cases = {
      {{"plain"}, "/t plain"},
      {{"two words"}, "/t \"two words\""},
      {{"back\\slash and \"quote\""}, "/t \"back\\\\slash and \\\"quote\\\"\""},
      {{"no\\blank\"at-all"}, "/t no\\blank\"at-all"},
      {{"line\nbreak"}, "/t \"line\nbreak\""},
      {{"no\u00a0break"}, "/t \"no\u00a0break\""},
  };
  for (const auto& c : cases) EXPECT_EQ(commandDescription("/t", c.arguments), c.line);
}

// Puts one pipe in the place of the client's descriptor. The service's output and the descriptor
// in each request are duplicates of its write end, so the "Executing" line and the tool's own
// output arrive in order at a single reader.
class Logger : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    // Close-on-exec keeps a launched tool from inheriting these two original ends.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    reader_.reset(fds[0]);
    writer_.reset(fds[1]);
    // The service's standard output, in place of descriptor 1.
    output_ = system::UniqueFd::duplicate(writer_.get());
  }
  std::shared_ptr<LoggerService> service(const std::string& script) {
    auto tool = folder_.path() / "log";
    // An empty script writes no file, so the launch fails unless an earlier call left a tool at
    // the same path.
    if (!script.empty()) {
      std::ofstream(tool) << "#!/bin/sh\n" << script;
      std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    // The signal list is empty, so these tests end a tool through stop(). The options carry only
    // the number of the output descriptor; output_ has to stay open while the service uses it.
    return LoggerService::make({tool, output_.get(), {}});
  }
  StartLog::Input input(StartLog::Mode mode) {
    // A bare duplicate without an owner, because start() closes the descriptor it receives.
    // Wrapping it here would close the same number twice.
    int fd = ::dup(writer_.get());
    return StartLog::Input{mode, false, {qnxpc::FileDescriptor{fd}}};
  }
  // What the service and its tool wrote, until it contains `until`.
  std::string readUntil(const std::string& until) {
    // Gives up after 1000 rounds of at most 10 ms waiting, about ten seconds of silence, and
    // returns what has arrived, so a missing text fails an expectation and does not hang the test.
    for (int i = 0; i < 1000 && seen_.find(until) == std::string::npos; ++i) {
      pollfd ready{reader_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      char buffer[4096];
      auto n = ::read(reader_.get(), buffer, sizeof buffer);
      if (n > 0) seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return seen_;
  }

  testing::TemporaryDirectory folder_{"logger"};
  system::UniqueFd reader_, writer_, output_;
  // Grows over the whole test: a text that was read earlier satisfies a later readUntil at once.
  std::string seen_;
};

TEST_F(Logger, StartThenStopAnswersTheToolsStatusAndLogsNothingForTheStop) {
  // The script prints each argument on a line of its own, then exec replaces the shell with sleep,
  // so SIGTERM hits the process that was launched and leaves no child behind.
  auto logger = service("printf '%s\\n' \"$@\"\nexec sleep 60\n");
  log::ScopedCapture capture;
  // Spawned, since start() completes only when the tool ends and the test must call stop() in the
  // meantime.
  auto start = runtime::spawn(logger->start(input(StartLog::Mode::stream)));
  // Matches the last argument printed by the script. In the "Executing" line a blank, not a line
  // break, stands before "none", so that line cannot end the wait early.
  auto written = readUntil("\nnone\n");
  EXPECT_EQ(written, streamLine + "stream\n--debug\n--info\n--predicate\n"
                                 "subsystem in { 'com.apple.FSKit', 'com.apple.LiveFS', 'kx.quarn' }\n--color\nnone\n");
  logger->stop();
  auto status = runtime::blockingWait(start.value());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, SIGTERM);
  // The single record comes from launchAndWait; stop() itself writes none, unlike a cancellation.
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"/usr/bin/log exited with code 15"});
}

TEST_F(Logger, StateMachine) {
  {  // stopped before any start: nothing runs, the refusal is logged
    auto logger = service("echo ran\n");
    logger->stop();
    log::ScopedCapture capture;
    auto answer = runtime::blockingWait(logger->start(input(StartLog::Mode::show)));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), StartLog::Failure(StartLog::preemtivelyTerminated{}));
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"Failed to execute /usr/bin/log: preemtivelyTerminated"});
    EXPECT_EQ(readUntil("\n"), "Executing /usr/bin/log show --debug --info --predicate \"subsystem in { "
                               "'com.apple.FSKit', 'com.apple.LiveFS', 'kx.quarn' }\" --color none\n");
  }
  {  // a tool that ended by itself: the next start is refused
    auto logger = service("exit 3\n");
    EXPECT_EQ(runtime::blockingWait(logger->start(input(StartLog::Mode::show))).value(), 3);
    // The state stays running after the tool's exit, so this start is refused although no process
    // is left.
    auto again = runtime::blockingWait(logger->start(input(StartLog::Mode::show)));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), StartLog::Failure(StartLog::alreadyRunning{}));
  }
  {  // a tool that cannot be launched: unknown, unlogged, and the state stays absent
    // Removes the script of the block above, which used the same path; service("") then leaves the
    // path empty.
    std::filesystem::remove(folder_.path() / "log");
    auto logger = service("");
    log::ScopedCapture capture;
    auto answer = runtime::blockingWait(logger->start(input(StartLog::Mode::show)));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), StartLog::Failure(StartLog::unknown{}));
    EXPECT_TRUE(capture->messages().empty());
    // The same service object gets a working tool now. Had the failed launch changed the state,
    // this second start would be refused and not answer 0.
    std::ofstream(folder_.path() / "log") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(folder_.path() / "log", std::filesystem::perms::owner_all);
    EXPECT_EQ(runtime::blockingWait(logger->start(input(StartLog::Mode::show))).value(), 0);
  }
}

TEST_F(Logger, TheReceivedDescriptorIsNotKeptOpen) {
  auto pipeDescriptors = [this] {
    // Both ends of a pipe and all their duplicates link to the same name in /proc, so comparing
    // with the reader's link counts every descriptor of this pipe.
    auto pipe = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", reader_.get()));
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      // A descriptor that vanished during the walk gives an empty path and is not counted.
      if (std::filesystem::read_symlink(entry.path(), error) == pipe) ++count;
    }
    return count;
  };
  auto logger = service("exit 0\n");
  const int before = pipeDescriptors();  // the reader, the writer and the service's output
  auto request = input(StartLog::Mode::show);
  EXPECT_EQ(pipeDescriptors(), before + 1);  // the descriptor the request carries
  EXPECT_TRUE(runtime::blockingWait(logger->start(std::move(request))).has_value());
  // With 3 descriptors before, the request makes 4. dup2 then replaces the service's output, which
  // leaves the count at 4, and closing the received one brings it back to 3.
  EXPECT_EQ(pipeDescriptors(), before);
}

TEST_F(Logger, ConcurrentStartsLaunchOneTool) {
  auto logger = service("echo launched\nexec sleep 60\n");
  std::vector<runtime::TaskHandle<qnxpc::Outcome<std::int32_t, StartLog::Failure>>> starts;
  // Each start carries its own duplicate of the write end and competes for the same state; one
  // finds it absent and the other seven find it running.
  for (int i = 0; i < 8; ++i) starts.push_back(runtime::spawn(logger->start(input(StartLog::Mode::stream))));
  readUntil("launched\n");
  int refused = 0;
  for (int i = 0; i < 1000 && refused < 7; ++i) {
    // Counted afresh each round, since a start that is done stays done and would otherwise be
    // added again. The launching start waits on its sleeping tool, so the count settles at 7, with
    // about five seconds allowed.
    refused = 0;
    for (auto& start : starts) refused += start.isDone() ? 1 : 0;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(refused, 7);
  // Stopping has to wait for the seven refusals: a start reaching the state after stop() would
  // answer preemtivelyTerminated and not alreadyRunning.
  logger->stop();
  int statuses = 0;
  for (auto& start : starts) {
    auto answer = runtime::blockingWait(start.value());
    if (answer) {
      EXPECT_EQ(*answer, SIGTERM);
      ++statuses;
    } else {
      EXPECT_EQ(answer.error(), StartLog::Failure(StartLog::alreadyRunning{}));
    }
  }
  EXPECT_EQ(statuses, 1);
  EXPECT_EQ(seen_.find("launched\n"), seen_.rfind("launched\n"));  // one tool
}

// The service program, started by this process as its application.
class LoggerProgram : public Logger {
protected:
  // Builds what a real launch needs: the signing anchor and the log tool at their system paths,
  // then a signed service bundle inside an application folder that is made this process's main
  // bundle. The base SetUp runs first for the pipe.
  void SetUp() override {
    Logger::SetUp();
    xpc::installCodeSigningEvaluator();
    const auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
    std::filesystem::create_directories(anchorPath.parent_path());
    anchor_.verifyingKey().writePEM(anchorPath);
    const auto tool = system::systemPath(system::SystemPath::logTool);
    std::filesystem::create_directories(tool.parent_path());
    // Overwrites, because the system path is not inside this test's temporary folder and may hold
    // a tool already.
    std::filesystem::copy_file(quarn::testing::builtFile(LOG_TOOL), tool, std::filesystem::copy_options::overwrite_existing);

    auto bundle = folder_.path() / "quarn.app/Contents/XPCServices/kx.quarn.app.xpcservice.logger.xpc";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    // The file name has to equal CFBundleExecutable in the property list written next.
    std::filesystem::copy_file(quarn::testing::builtFile(LOGGER_SERVICE), bundle / "Contents/MacOS/logger");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>kx.quarn.app.xpcservice.logger</string>"
        << "<key>CFBundleExecutable</key><string>logger</string></dict></plist>\n";
    // Signed after the executable and the property list are in place, as a signature covers the
    // content present when it is made.
    codesign::StaticCode::create(bundle)->sign(anchor_, "kx.quarn.app.xpcservice.logger", "Q8V2LZ7HKN");
    xpc::setMainBundlePathForTesting(folder_.path() / "quarn.app");
  }
  // The path is a setting of the process, so it is reset before another test can pick it up.
  void TearDown() override { xpc::setMainBundlePathForTesting(std::nullopt); }

  codesign::SigningKey anchor_ = codesign::SigningKey::generate();
};

TEST_F(LoggerProgram, SigtermToTheServiceStopsTheToolAndAnswersItsStatus) {
  auto session = qnxpc::XPCClients::logger();
  auto start = runtime::spawn(session->perform(StartLog::descriptor(), input(StartLog::Mode::stream)));
  // Once this line arrives, the service process is running and has taken over the descriptor, so
  // its process ID can be examined.
  readUntil(streamLine);
  ASSERT_NE(seen_.find(streamLine), std::string::npos);
  const pid_t service = session->processID();
  ASSERT_GT(service, 0);

  // Nobody but this process reaches the service: it listens on no socket.
  std::ifstream unix("/proc/net/unix");
  std::set<std::string> listening;  // socket inodes in the listening state
  for (std::string line; std::getline(unix, line);) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode;
    // The table's heading row is read like the others, but its fourth field is a word and does not
    // match.
    if (flags == "00010000") listening.insert(inode);
  }
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", service))) {
    // The service opens and closes descriptors meanwhile: one may be gone.
    std::error_code gone;
    auto target = std::filesystem::read_symlink(entry.path(), gone).string();
    if (target.starts_with("socket:[")) {
      // Cuts the inode out of the link: "socket:[12345]" has 14 characters, 8 before the number
      // and 1 after it, so 14 - 9 = 5 digits remain.
      EXPECT_FALSE(listening.count(target.substr(8, target.size() - 9))) << target;
    }
  }

  // Let the tool settle into following the store, then interrupt the service.
  std::this_thread::sleep_for(100ms);
  // The signal goes to the service alone; the tool ends because the cancellation handler passes
  // SIGTERM on.
  ASSERT_EQ(::kill(service, SIGTERM), 0);
  auto answer = runtime::blockingWait(start.value());
  // The service outlives the signal long enough to wait for the tool and send its status back.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, SIGTERM);
  std::vector<std::string> messages;
  // The records were written by another process, so they are read from the store and not from a
  // capture in this one. The category keeps other components' records out of the comparison.
  for (const auto& record : log::readStore(system::systemPath(system::SystemPath::logStore))) {
    if (record.category == "logger") messages.push_back(record.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Logger was cancelled", "Terminate /usr/bin/log",
                                                "/usr/bin/log exited with code 15"}));
}

}  // namespace
}  // namespace quarn::logger
