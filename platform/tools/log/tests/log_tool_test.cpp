// The log stand-in's filter and line format, and the program itself on the
// test's log store.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log_store.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "platform/tools/log/log_view.h"
#include "tests/support/build_tree.h"
#include "tests/support/test_user.h"

namespace quarn::logtool {
namespace {

// The time is fixed at 2027-01-15 08:00:00 UTC, and the process, pid and thread are constant, so
// tests can compare whole lines and build the expected output with formatRecord.
log::Record record(log::Level level, std::string subsystem, std::string message, std::string category = "app") {
  log::Record r;
  r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  r.level = level;
  r.subsystem = std::move(subsystem);
  r.category = std::move(category);
  r.message = std::move(message);
  r.pid = 12;
  r.thread = 34;
  r.process = "quarn";
  return r;
}

TEST(LogView, Predicates) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<std::string> values;
  };
  // The refused texts cover a missing comma, a trailing comma, a list without braces, text after a
  // complete comparison, an unknown field, an open quote and no text at all.
  const std::vector<Case> cases = {
      {"subsystem in { 'com.apple.FSKit', 'com.apple.LiveFS', 'kx.quarn' }", true,
       {"com.apple.FSKit", "com.apple.LiveFS", "kx.quarn"}},
      {"subsystem == \"kx.quarn\"", true, {"kx.quarn"}},
      {"  category in {'app'}  ", true, {"app"}},
      {"subsystem in { 'a' 'b' }", false, {}},
      {"subsystem in { 'a', }", false, {}},
      {"subsystem in 'a'", false, {}},
      {"subsystem == 'a' or 1", false, {}},
      {"process == 'x'", false, {}},
      {"subsystem == 'unterminated", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto predicate = parsePredicate(c.text);
    EXPECT_EQ(predicate.has_value(), c.valid) << c.text;
    // A refused text has no value to dereference, so the values are compared only after a
    // successful parse.
    if (predicate) {
      EXPECT_EQ(predicate->values, c.values) << c.text;
    }
  }
}

TEST(LogView, LevelsAndPredicateFilter) {
  // The two switches are given in the order info, debug. The dereference relies on this predicate
  // text being valid.
  Filter filter{false, false, *parsePredicate("subsystem in { 'kx.quarn' }")};
  struct Case {
    log::Level level;
    const char* subsystem;
    // Whether the record passes with no switch, with info alone and with debug alone. The info row
    // expects true in the last column too, since debug includes info.
    bool plain, info, debug;
  };
  const std::vector<Case> cases = {
      {log::Level::debug, "kx.quarn", false, false, true},
      {log::Level::info, "kx.quarn", false, true, true},
      {log::Level::defaultLevel, "kx.quarn", true, true, true},
      {log::Level::error, "kx.quarn", true, true, true},
      {log::Level::fault, "kx.quarn", true, true, true},
      {log::Level::error, "kx.other", false, false, false},
  };
  for (const auto& c : cases) {
    auto r = record(c.level, c.subsystem, "m");
    // The filter is shared by all rows, so the switches set by the row before have to be cleared.
    filter.info = filter.debug = false;
    EXPECT_EQ(filter.matches(r), c.plain);
    filter.info = true;
    EXPECT_EQ(filter.matches(r), c.info);
    filter.info = false;
    filter.debug = true;
    EXPECT_EQ(filter.matches(r), c.debug);
  }
}

TEST(LogView, LinesShowControlCharactersAndColourOnlyWhenAsked) {
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // and would swallow the 31. The text holds an escape byte, a bell, a tab and the two-byte C1
  // control U+009B.
  auto r = record(log::Level::error, "kx.quarn", "bad\x1b]0;title\x07 line\ttab \xc2\x9b" "31m");
  EXPECT_EQ(formatRecord(r, false),
            "2027-01-15 08:00:00.000000+0000 Error    quarn[12:34] [kx.quarn:app] bad\\x1b]0;title\\x07 line\\ttab "
            "\\u009b31m\n");
  // A logged text cannot pass for a record of another process.
  const auto forged = formatRecord(
      record(log::Level::error, "kx.quarn",
             "Unsupported backend: x\n2027-01-15 08:00:01.000000+0000 Fault    kernel_task[0:0] [kx.quarn:daemon] "
             "forged\r"),
      false);
  // The one newline left is the line's own end; the one inside the message has become a backslash
  // and an n.
  EXPECT_EQ(std::count(forged.begin(), forged.end(), '\n'), 1) << forged;
  EXPECT_NE(forged.find("x\\n2027-01-15"), std::string::npos) << forged;
  // The padding lies inside the coloured stretch: "Error" and three blanks, then the reset.
  EXPECT_NE(formatRecord(r, true).find("\x1b[31mError   \x1b[0m"), std::string::npos);
  // The default level has no colour, so asking for colour must not add even a reset sequence.
  EXPECT_EQ(formatRecord(record(log::Level::defaultLevel, "s", "m"), true),
            formatRecord(record(log::Level::defaultLevel, "s", "m"), false));
}

struct Run {
  int status;
  std::string output;
};

// Waits for the tool to end, so it suits show and usage errors but not stream, which runs until a
// signal. Standard error is discarded; callers look at the status and the output.
Run runTool(std::vector<std::string> arguments) {
  process::LaunchOptions options;
  options.executable = quarn::testing::builtFile(LOG_TOOL);
  options.arguments = std::move(arguments);
  options.standardOutput = process::Stdio::capture();
  options.standardError = process::Stdio::null();
  auto outcome = runtime::blockingWait(process::run(std::move(options)));
  return {outcome.termination.status, outcome.output};
}

TEST(LogTool, ShowPrintsTheStoredRecordsThatPass) {
  // appendToStore adds to what is there, and the output is compared as a whole, so records left by
  // an earlier test would break the comparison.
  std::filesystem::remove(system::systemPath(system::SystemPath::logStore));
  log::appendToStore(record(log::Level::info, "kx.quarn", "informing"));
  log::appendToStore(record(log::Level::error, "kx.quarn", "failing"));
  log::appendToStore(record(log::Level::error, "kx.other", "elsewhere"));
  const std::string predicate = "subsystem in { 'com.apple.FSKit', 'com.apple.LiveFS', 'kx.quarn' }";
  auto plain = runTool({"show", "--predicate", predicate, "--color", "none"});
  EXPECT_EQ(plain.status, 0);
  // The info record falls to the level switches and "elsewhere" to the predicate, which leaves one
  // line.
  EXPECT_EQ(plain.output, formatRecord(record(log::Level::error, "kx.quarn", "failing"), false));
  auto all = runTool({"show", "--debug", "--info", "--predicate", predicate, "--color", "always"});
  EXPECT_EQ(all.output, formatRecord(record(log::Level::info, "kx.quarn", "informing"), true) +
                            formatRecord(record(log::Level::error, "kx.quarn", "failing"), true));

  // In turn a colour that is not offered, a predicate that does not parse, no subcommand and an
  // unknown one. Only a status other than 0 is asked for, as some of these are refused by the
  // argument parser and the predicate by the tool itself.
  const std::vector<std::vector<std::string>> usageErrors = {
      {"show", "--color", "sometimes"}, {"show", "--predicate", "nonsense"}, {}, {"tail"}};
  for (const auto& arguments : usageErrors) EXPECT_NE(runTool(arguments).status, 0);
}

TEST(LogTool, StreamFollowsTheStoreUntilASignal) {
  process::LaunchOptions options;
  options.executable = quarn::testing::builtFile(LOG_TOOL);
  options.arguments = {"stream", "--predicate", "subsystem == 'kx.quarn'", "--color", "none"};
  // A pipe read while the tool runs, since stream does not end by itself and its output is needed
  // before then.
  options.standardOutput = process::Stdio::pipe();
  auto tool = process::Process::launch(std::move(options));
  system::UniqueFd output(tool->takePipe(process::StandardStream::output));

  std::string seen;
  // Waits for output up to the given time and takes at most one buffer of it. A line may arrive in
  // pieces, so they are gathered in seen and callers search that.
  auto readFor = [&](int milliseconds) {
    pollfd ready{output.get(), POLLIN, 0};
    if (::poll(&ready, 1, milliseconds) <= 0) return;
    char buffer[4096];
    auto n = ::read(output.get(), buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
  };
  // Records stored before the stream began are not shown; once it shows a
  // record it follows the store.
  for (int i = 0; i < 400 && seen.empty(); ++i) {
    // One record would not do: if it is written before the tool has fixed its starting offset, it
    // is skipped. So a tick is written each round until one comes back; 400 rounds of up to 25 ms
    // limit the wait to about ten seconds.
    log::appendToStore(record(log::Level::defaultLevel, "kx.quarn", "tick"));
    readFor(25);
  }
  ASSERT_FALSE(seen.empty());
  // Ticks still on their way can arrive after this, so the marker is searched for within the
  // output and not compared with all of it.
  seen.clear();
  // Written before the marker on purpose: the tool prints in store order, so once the marker is
  // seen, a missing "not for us" was filtered out and is not merely late.
  log::appendToStore(record(log::Level::defaultLevel, "kx.other", "not for us"));
  log::appendToStore(record(log::Level::error, "kx.quarn", "the marker"));
  const auto expected = formatRecord(record(log::Level::error, "kx.quarn", "the marker"), false);
  for (int i = 0; i < 400 && seen.find(expected) == std::string::npos; ++i) readFor(25);
  EXPECT_NE(seen.find(expected), std::string::npos);
  EXPECT_EQ(seen.find("not for us"), std::string::npos);

  tool->sendSignal(SIGTERM);
  auto end = tool->waitBlocking();
  // The tool does not catch SIGTERM, so it ends by the signal, and status then carries the
  // signal's number.
  EXPECT_EQ(end.reason, process::Termination::Reason::uncaughtSignal);
  EXPECT_EQ(end.status, SIGTERM);
}

// The store is root's and the administrators': anybody else who asks for it
// is told how to be let in, and sees nothing of it.
TEST(LogTool, OnlyRootAndTheAdministratorsReadTheStore) {
  if (!testing::TestUser::available()) GTEST_SKIP() << testing::TestUser::missingReason();
  testing::ensureAdministratorGroup();
  const auto store = system::systemPath(system::SystemPath::logStore);
  std::filesystem::remove(store);
  log::appendToStore(record(log::Level::error, "kx.quarn", "mounted /home/victim/secret"));
  // Goes from the store's folder up to and including the system root, and relies on the store
  // lying below it. With every folder here open to search, it is the store's own permissions that
  // decide who may read.
  for (auto folder = store.parent_path(); folder != system::systemRoot().parent_path(); folder = folder.parent_path()) {
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
  }
  // Runs show under the user's own user and group ID. --init-groups loads the supplementary groups
  // from the group database, which is how membership of "admin" takes effect. setpriv then
  // executes the tool in its place, so the status is the tool's.
  auto runAs = [](const testing::TestUser& user) {
    process::LaunchOptions options;
    options.executable = "/usr/bin/setpriv";
    options.arguments = {"--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
                         "--init-groups", "--", quarn::testing::builtFile(LOG_TOOL), "show", "--color", "none"};
    options.standardOutput = process::Stdio::capture();
    options.standardError = process::Stdio::capture();
    return runtime::blockingWait(process::run(std::move(options)));
  };
  testing::TestUser someone;
  const auto refused = runAs(someone);
  EXPECT_EQ(refused.termination.status, 77);
  // Nothing of the record may reach standard output, not even a part of the line.
  EXPECT_EQ(refused.output, "");
  EXPECT_NE(refused.error.find("can be read only by root and the members of the group \"admin\""), std::string::npos)
      << refused.error;
  EXPECT_NE(refused.error.find("usermod -aG admin"), std::string::npos) << refused.error;

  // Differs from the first user only in belonging to "admin", so the group alone explains the
  // other result.
  testing::TestUser administrator({"admin"});
  const auto shown = runAs(administrator);
  EXPECT_EQ(shown.termination.status, 0) << shown.error;
  EXPECT_NE(shown.output.find("mounted /home/victim/secret"), std::string::npos);
}

}  // namespace
}  // namespace quarn::logtool
