// The host application as installed: a copy of the staged system root with
// quarn-launchd serving it, the installer blessing the real daemon through
// launchd's root side and registering the module builds with the pluginkit
// stand-in, and the logger service running the log stand-in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bundle/property_list.h"
#include "platform/codesign/signing_key.h"
#include "platform/codesign/static_code.h"
#include "platform/log/log_store.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "platform/system/unique_fd.h"
#include "platform/tools/pluginkit/plugin_registry.h"
#include "tests/support/build_tree.h"
#include "tests/support/staged_root.h"

namespace quarn::app {
namespace {

using namespace std::chrono_literals;

// The label doubles as the daemon's file name in the helper tools folder and, with ".plist"
// appended, as the name of its property list among the launch daemons.
constexpr const char* daemonLabel = "kx.quarn.app.launchservice.daemon";

// Each test gets its own copy of the root and its own quarn-launchd, so an install in one test
// leaves nothing behind for the next. Commands run as child processes, while the test inspects the
// resulting files, registry and log store directly.
class InstalledRoot : public ::testing::Test {
protected:
  // The skip returns from here with launchd_ still null, and gtest calls TearDown even then. A
  // failed ASSERT below likewise keeps the test body from running, but not TearDown.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: quarn-launchd runs the daemon as its own user";
    // This points the path lookups of the test process itself into the copy; child processes learn
    // the same root from environment().
    system::setSystemRootForTesting(root_.path());
    app_ = root_.path() / "Library/Filesystems/quarn.fs/Contents/Resources/quarn.app";
    // The module builds, as far as their registration needs them.
    for (auto [name, identifier] : {std::pair{"quarn.appex", "kx.quarn.app.fsmodule.quarn"},
                                    std::pair{"quarn-local.appex", "kx.quarn.app.fsmodule.quarn-local"}}) {
      auto extension = app_ / "Contents/Extensions" / name / "Contents";
      // A module that the staged root already holds keeps its own Info.plist; only an absent one
      // gets this minimal substitute.
      if (std::filesystem::exists(extension / "Info.plist")) continue;
      std::filesystem::create_directories(extension);
      bundle::writePropertyList(extension / "Info.plist",
                                bundle::PropertyList(bundle::PropertyList::Dictionary{
                                    {"CFBundleIdentifier", identifier}, {"CFBundleVersion", "11"}}));
    }
    process::LaunchOptions options;
    options.executable = (root_.path() / "sbin/quarn-launchd").string();
    options.arguments = {"--notify-ready"};
    options.environment = environment();
    options.standardOutput = process::Stdio::pipe();
    options.standardError = process::Stdio::null();
    launchd_ = process::Process::launch(std::move(options));
    // The read blocks until quarn-launchd reports that it is ready, so no test sends a command
    // before that. If it exits early, the pipe ends, read returns 0 and the assertion fails
    // instead of hanging.
    system::UniqueFd ready(launchd_->takePipe(process::StandardStream::output));
    char line[6] = {};
    ASSERT_EQ(::read(ready.get(), line, sizeof line), 6);
    // The six bytes "ready\n" fill the array with no room for a terminator, hence the explicit
    // length.
    ASSERT_EQ(std::string(line, 6), "ready\n");
  }
  void TearDown() override {
    // Null when SetUp skipped. Waiting for the exit matters, because root_ is destroyed after this
    // and the process must no longer be using it.
    if (launchd_) {
      launchd_->sendSignal(SIGTERM);  // it stops the daemon it started
      launchd_->waitBlocking();
    }
    // Without the reset, later tests in this process would go on resolving paths inside a copy
    // that is gone.
    system::setSystemRootForTesting(std::nullopt);
  }

  std::vector<std::string> environment() const {
    return {"QUARN_SYSTEM_ROOT=" + root_.path().string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  }
  // Only builds the options and starts nothing, so a test can swap an output stream first, as the
  // log tests do.
  process::LaunchOptions quarn(std::vector<std::string> arguments) const {
    process::LaunchOptions options;
    options.executable = (app_ / "Contents/MacOS/quarn").string();
    options.arguments = std::move(arguments);
    options.environment = environment();
    options.standardOutput = process::Stdio::capture();
    options.standardError = process::Stdio::capture();
    return options;
  }
  // Blocks until the command has ended. A command that must be watched while it runs is launched
  // from quarn() instead.
  process::Outcome run(std::vector<std::string> arguments) const {
    return runtime::blockingWait(process::run(quarn(std::move(arguments))));
  }
  std::filesystem::path helper() const {
    return system::systemPath(system::SystemPath::privilegedHelperTools) / daemonLabel;
  }
  // Tells whether an install put a new file in place: the number stays the same while the helper
  // is left alone and changes when another file takes its path. 0 means that stat failed.
  ino_t helperInode() const {
    struct stat status {};
    return ::stat(helper().c_str(), &status) == 0 ? status.st_ino : 0;
  }
  // Reads the store afresh on each call, so records written by the services since the last call
  // are included.
  std::vector<std::string> loggedMessages(const std::string& category) const {
    std::vector<std::string> messages;
    for (const auto& record : log::readStore(system::systemPath(system::SystemPath::logStore))) {
      if (record.category == category) messages.push_back(record.message);
    }
    return messages;
  }
  bool logged(const std::string& category, const std::string& message) const {
    auto messages = loggedMessages(category);
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // Members are destroyed in reverse order, so the root copy, declared first, outlives the process
  // handle that depends on it.
  testing::StagedRootCopy root_;
  std::filesystem::path app_;
  std::shared_ptr<process::Process> launchd_;
};

// Installs three times and follows the helper's inode: the first run creates the file, a plain
// second run must keep it, and a forced run must replace it.
TEST_F(InstalledRoot, InstallBlessesTheDaemonOnceAndRegistersTheBuilds) {
  auto first = run({"install", "--components", "all"});
  ASSERT_EQ(first.termination.status, 0) << first.error;
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(codesign::StaticCode::create(helper())->checkValidity(), codesign::CodeStatus::valid);
  EXPECT_TRUE(std::filesystem::exists(system::systemPath(system::SystemPath::launchDaemons) /
                                      (std::string(daemonLabel) + ".plist")));
  std::vector<std::string> registered;
  for (const auto& registration : pluginkit::readRegistry()) registered.push_back(registration.path.string());
  // The vectors are compared element by element, so a duplicate, an extra entry or a different
  // order fails as well as a missing build.
  EXPECT_EQ(registered, (std::vector<std::string>{(app_ / "Contents/Extensions/quarn.appex").string(),
                                                  (app_ / "Contents/Extensions/quarn-local.appex").string()}));
  const auto installed = helperInode();

  // The daemon now runs on demand and answers the shipped version: left
  // alone. It is started first, so a slow start on a loaded machine does not
  // run into the installer's 10-second question.
  auto started = run({"kernel-extension", "check"});  // asks the daemon without a time limit
  ASSERT_EQ(started.termination.status, 0) << started.error;
  auto second = run({"install", "--components", "all"});
  EXPECT_EQ(second.termination.status, 0) << second.error;
  EXPECT_EQ(helperInode(), installed);
  EXPECT_TRUE(logged("installer", "Privileged helper kx.quarn.app.launchservice.daemon is up to date"))
      << ::testing::PrintToString(loggedMessages("installer"));

  // The version is still the shipped one, so only --force can cause a replacement here; -c limits
  // the run to the helper.
  auto forced = run({"install", "--force", "-c", "privileged-helpers"});
  EXPECT_EQ(forced.termination.status, 0) << forced.error;
  EXPECT_NE(helperInode(), installed);
}

// Checks that launchd's root side judges the caller by its signed identity: everything else about
// the impostor bundle is made to look right, so the identifier is what remains to refuse.
TEST_F(InstalledRoot, ACallerSignedAsSomethingElseCannotInstallTheDaemon) {
  // A genuine install comes first, so that there is a helper in place which the refused attempt
  // must leave untouched.
  ASSERT_EQ(run({"install", "-c", "privileged-helpers"}).termination.status, 0);
  const auto installed = helperInode();
  // A bundle that carries the daemon and declares it, signed by the root's own
  // anchor for the maker's team, but not as the installer service.
  auto contents = root_.path() / "../impostor.app/Contents";
  std::filesystem::create_directories(contents / "MacOS");
  std::filesystem::create_directories(contents / "Library/LaunchServices");
  std::filesystem::copy_file(quarn::testing::builtFile(BLESSING_CALLER), contents / "MacOS/caller");
  // The real daemon is copied in, so the refusal cannot come from a missing or different helper
  // binary.
  std::filesystem::copy_file(
      app_ / "Contents/XPCServices/kx.quarn.app.xpcservice.installer.xpc/Contents/Library/LaunchServices" / daemonLabel,
      contents / "Library/LaunchServices" / daemonLabel);
  auto installerInfo = bundle::readPropertyList(
      app_ / "Contents/XPCServices/kx.quarn.app.xpcservice.installer.xpc/Contents/Info.plist");
  // This copies the dictionary out of installerInfo. The two entries below change only the copy,
  // and the installer's other keys carry over to the impostor.
  auto info = *installerInfo.as<bundle::PropertyList::Dictionary>();
  info["CFBundleExecutable"] = "caller";
  info["CFBundleIdentifier"] = "kx.quarn.app.xpcservice.impostor";
  bundle::writePropertyList(contents / "Info.plist", bundle::PropertyList(info));
  const auto impostor = contents.parent_path();
  // Signing comes last because a bundle's signature covers its contents: changing the executable,
  // the daemon or Info.plist afterwards would invalidate it, and the caller would be refused for
  // the wrong reason.
  codesign::StaticCode::create(impostor)->sign(codesign::SigningKey::readPEM(testing::developmentAnchorKey()),
                                               "kx.quarn.app.xpcservice.impostor", "Q8V2LZ7HKN");

  process::LaunchOptions options;
  options.executable = (contents / "MacOS/caller").string();
  options.arguments = {daemonLabel};
  options.environment = environment();
  options.standardOutput = process::Stdio::capture();
  auto outcome = runtime::blockingWait(process::run(std::move(options)));
  // Status 1 alone could stem from some other failure, so the message is checked too; it arrives
  // on standard output, the stream captured above.
  EXPECT_EQ(outcome.termination.status, 1);
  EXPECT_NE(outcome.output.find("is not an authorized client of kx.quarn.app.launchservice.daemon"), std::string::npos)
      << outcome.output;
  EXPECT_EQ(helperInode(), installed);
  // The bundle lies beside the root copy, not in it, so it is removed by hand. The EXPECTs above
  // don't end the test, so this runs even when one fails.
  std::filesystem::remove_all(impostor);
}

// Follows a running command through a pipe: first its opening line, then a record written while it
// streams, and finally its end after SIGINT.
TEST_F(InstalledRoot, LogStreamShowsNewRecordsAndStopsOnInterrupt) {
  auto options = quarn({"log", "stream"});
  options.standardOutput = process::Stdio::pipe();
  options.standardError = process::Stdio::null();
  auto command = process::Process::launch(std::move(options));
  system::UniqueFd output(command->takePipe(process::StandardStream::output));
  // Collects the output of both readUntil calls, so text split across two reads is still found and
  // the later check for foreign records covers everything shown.
  std::string seen;
  // Makes up to 400 rounds of at most 25 ms polling, so about 10 seconds of silence before it
  // gives up. `meanwhile` runs once in each round, which repeats the log writes: a record written
  // before the tool follows the store is lost without harm, as a later round writes it again.
  auto readUntil = [&](const std::string& text, const std::function<void()>& meanwhile) {
    for (int i = 0; i < 400 && seen.find(text) == std::string::npos; ++i) {
      if (meanwhile) meanwhile();
      pollfd ready{output.get(), POLLIN, 0};
      if (::poll(&ready, 1, 25) <= 0) continue;
      char buffer[4096];
      auto n = ::read(output.get(), buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen.find(text) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("--color none\n", nullptr)) << seen;
  const log::Logger framework("kx.quarn", "tests");
  const log::Logger elsewhere("kx.other", "tests");
  // Once the tool follows the store, a new record shows at once.
  EXPECT_TRUE(readUntil("a record written now", [&] {
    // The foreign record goes first in each round. By the time ours shows, a foreign one has
    // already been written ahead of it, so its absence below points to the filter and not to bad
    // timing.
    elsewhere.error("not ours");
    framework.error("a record written now");
  })) << seen;
  EXPECT_EQ(seen.find("not ours"), std::string::npos);

  ::kill(command->pid(), SIGINT);
  auto end = command->waitBlocking();
  // The command must handle SIGINT and exit normally with 0; death by the signal would give
  // another termination reason.
  EXPECT_EQ(end, (process::Termination{process::Termination::Reason::exit, 0}));
  EXPECT_TRUE(logged("logger", "/usr/bin/log exited with code 15")) << ::testing::PrintToString(loggedMessages("logger"));
  EXPECT_FALSE(logged("logger", "Logger was cancelled"));  // stopped by the one "log/stop"
}

// Runs the command with a regular file as standard output, where escape sequences would end up as
// stray bytes in the text.
TEST_F(InstalledRoot, LogShowIntoAFileHasNoColour) {
  const log::Logger framework("kx.quarn", "tests");
  // Written before the command starts, so `log show` has to find it in the store.
  framework.error("stored before the show");
  auto file = root_.path() / "../shown.txt";
  system::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto options = quarn({"log", "show"});
  // Only standard output goes to the file. Standard error stays captured and is printed if the
  // check below fails.
  options.standardOutput = process::Stdio::from(out.get());
  auto outcome = runtime::blockingWait(process::run(std::move(options)));
  EXPECT_EQ(outcome.termination.status, 0);
  out.reset();
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The text is in memory by now, so the file can go before the checks and is not left behind when
  // one fails.
  std::filesystem::remove(file);
  EXPECT_TRUE(text.starts_with("Executing /usr/bin/log show --debug --info --predicate \"subsystem in { "
                               "'com.apple.FSKit', 'com.apple.LiveFS', 'kx.quarn' }\" --color none\n"))
      << text << outcome.error << ::testing::PrintToString(loggedMessages("xpc"))
      << ::testing::PrintToString(loggedMessages("logger"));
  EXPECT_NE(text.find("stored before the show"), std::string::npos);
  // ESC followed by "[" opens the terminal's colour sequences.
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace quarn::app
