// The installer's steps in this process against real peers: a daemon double
// that answers "version" as asked (its own signed process), the pluginkit
// stand-in and its registry under the test's system root. The job blessing
// is recorded here; its root side has tests of its own and the application's
// tests run the whole road.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/client_factories.h"
#include "platform/codesign/static_code.h"
#include "platform/log/logger.h"
#include "platform/runtime/main.h"
#include "platform/runtime/spawn.h"
#include "platform/system/system_paths.h"
#include "platform/system/system_version.h"
#include "platform/tools/pluginkit/plugin_registry.h"
#include "platform/xpc/code_signing_evaluator.h"
#include "services/installer/file_system_extension.h"
#include "services/installer/installer_service.h"
#include "services/installer/plugin_kit.h"
#include "services/installer/privileged_helper.h"
#include "tests/support/build_tree.h"
#include "tests/support/ready_process.h"
#include "tests/support/temporary_directory.h"

namespace quarn::installer {
namespace {

using namespace std::chrono_literals;
using namespace qnxpc::XPCMethod;
using Failure = Install::installingComponentsFailed;

// These repeat the identifiers of the code under test as literals, so a changed identifier there
// fails here instead of passing unseen.
constexpr const char* daemonId = "kx.quarn.app.launchservice.daemon";
constexpr const char* urlId = "kx.quarn.app.fsmodule.quarn";
constexpr const char* localId = "kx.quarn.app.fsmodule.quarn-local";

// Keeps the installer's own category in its recorded order, so lines logged under other categories
// cannot shift the positions the tests compare.
std::vector<std::string> installerMessages(const log::CaptureSink& sink) {
  std::vector<std::string> messages;
  for (const auto& record : sink.records()) {
    if (record.category == "installer") messages.push_back(record.message);
  }
  return messages;
}

// Builds an application folder with two extension bundles and runs install() against it in this
// process. The registry file and the recorded blessings persist between runs within a test, so
// tests that loop over cases reset them as needed.
class Installer : public ::testing::Test {
protected:
  void SetUp() override {
    xpc::installCodeSigningEvaluator();
    const auto anchorPath = system::systemPath(system::SystemPath::signingAnchor);
    std::filesystem::create_directories(anchorPath.parent_path());
    // startDaemon() signs with the key of anchor_, so the matching public key has to be at the
    // system's anchor path before a daemon's signature is checked.
    anchor_.verifyingKey().writePEM(anchorPath);
    std::filesystem::remove(pluginkit::registryPath());
    installTool(quarn::testing::builtFile(PLUGINKIT_TOOL));

    app_ = folder_.path() / "quarn.app";
    // The two builds differ in identifier, which is what the lookup matches; the bundle's folder
    // name plays no part in it.
    for (auto [name, identifier] : {std::pair{"quarn.appex", urlId}, std::pair{"quarn-local.appex", localId}}) {
      writeInfo(app_ / "Contents/Extensions" / name, {{"CFBundleIdentifier", identifier}, {"CFBundleVersion", "11"}});
    }
    writeInfo(app_, {{"CFBundleIdentifier", "kx.quarn.app"}});
    environment_.clock = &clock_;
    // This folder is not created: the installer only uses the path, to climb three levels to app_.
    environment_.serviceBundle = app_ / "Contents/XPCServices/kx.quarn.app.xpcservice.installer.xpc";
    environment_.bless = [this](const PrivilegedHelper& helper) {
      // Recorded before the throw, so a refused attempt counts in blessed_ too.
      blessed_.push_back(helper.identifier());
      if (blessingFails_) throw std::runtime_error("refused by the test");
    };
  }
  // The override is not fixture state and would otherwise carry over into later tests.
  void TearDown() override { system::setSystemVersionForTesting(std::nullopt); }

  static void writeInfo(const std::filesystem::path& bundle, bundle::PropertyList::Dictionary info) {
    std::filesystem::create_directories(bundle / "Contents");
    bundle::writePropertyList(bundle / "Contents/Info.plist", bundle::PropertyList(std::move(info)));
  }
  std::string extension(const char* name) const { return (app_ / "Contents/Extensions" / name).string(); }

  // The registry tool of the root: the stand-in itself, or a script.
  void installTool(const std::filesystem::path& tool) {
    const auto path = system::systemPath(system::SystemPath::pluginKitTool);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(tool, path, std::filesystem::copy_options::overwrite_existing);
    // A script written through ofstream has no execute permission, so its copy has to be given one
    // before it can be launched.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  void installScript(const std::string& body) {
    auto script = folder_.path() / "pluginkit.sh";
    std::ofstream(script) << "#!/bin/sh\nREAL=" << quarn::testing::builtFile(PLUGINKIT_TOOL) << "\n" << body;
    installTool(script);
  }

  // A daemon double signed as `identifier` of `team`, answering as `mode`.
  std::unique_ptr<testing::ReadyProcess> startDaemon(const std::string& mode, const std::string& identifier = daemonId,
                                                     const std::string& team = "Q8V2LZ7HKN") {
    auto copy = folder_.path() / ("daemon-" + mode + "-" + team);
    std::filesystem::copy_file(quarn::testing::builtFile(DAEMON_DOUBLE), copy, std::filesystem::copy_options::overwrite_existing);
    // Signed before launch and on a copy, so the built double stays unchanged and cases can differ
    // in identifier and team.
    codesign::StaticCode::create(copy)->sign(anchor_, identifier, team);
    auto daemon = [&] {
      testing::ReadyProcess::Options options;
      options.arguments = {copy.string(), mode};
      return std::make_unique<testing::ReadyProcess>(std::move(options));
    }();
    // A request sent before the double serves would look like no daemon running, so readiness is
    // required first. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(daemon->ready()) << daemon->launchError();
    return daemon;
  }

  // The components are the raw bits: 1 for helpers, 2 for extensions, 3 for both. This blocks
  // until the coroutine ends, so a test that must act meanwhile spawns install() itself.
  qnxpc::Outcome<void, Install::Failure> run(std::int64_t components, bool force) {
    Install::Input input{Install::Components(components), force};
    return runtime::blockingWait(install(input, environment_));
  }

  codesign::SigningKey anchor_ = codesign::SigningKey::generate();
  testing::TemporaryDirectory folder_{"installer"};
  std::filesystem::path app_;
  // Stands still unless a test advances it, so the version query's deadline passes only where a
  // test moves time.
  time::ManualClock clock_;
  InstallEnvironment environment_;
  std::vector<std::string> blessed_;
  bool blessingFails_ = false;
};

// The version answered by the running daemon decides, by equality, whether it
// is blessed again; a forced request never asks.
TEST_F(Installer, PrivilegedHelperVersionTable) {
  struct Case {
    const char* name;
    std::string mode;  // of the daemon double; empty: none running
    std::string team;
    bool force;
    bool blessed;
    std::string logged;  // the first installer line after "Install privileged helpers"
  };
  // The row with another team's daemon shows that a matching number is not enough: its 11 is not
  // accepted and the helper is blessed. Where the query itself breaks down, the row holds just the
  // start of the log line, because the reason follows it.
  const std::vector<Case> cases = {
      {"older", "10", "Q8V2LZ7HKN", false, true, "Sucessfully installed privileged helper kx.quarn.app.launchservice.daemon"},
      {"same", "11", "Q8V2LZ7HKN", false, false, "Privileged helper kx.quarn.app.launchservice.daemon is up to date"},
      {"newer", "12", "Q8V2LZ7HKN", false, true, "Sucessfully installed privileged helper kx.quarn.app.launchservice.daemon"},
      {"none running", "", "Q8V2LZ7HKN", false, true, "Failed to retrieve installed version: "},
      {"lookup failed", "failure", "Q8V2LZ7HKN", false, true, "Failed to retrieve installed version: bundleVersionLookupFailed"},
      {"another team's daemon", "11", "OTHERTEAM", false, true, "Failed to retrieve installed version: "},
      {"forced", "11", "Q8V2LZ7HKN", true, true, "Sucessfully installed privileged helper kx.quarn.app.launchservice.daemon"},
  };
  for (const auto& c : cases) {
    blessed_.clear();
    // Held for this iteration only: the case with none running relies on the earlier doubles
    // having ended.
    auto daemon = c.mode.empty() ? nullptr : startDaemon(c.mode, daemonId, c.team);
    log::ScopedCapture capture;
    auto outcome = run(1, c.force);
    // Success is expected in every row: a failed version query leads to a blessing and is not
    // itself a failed component.
    EXPECT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(blessed_, c.blessed ? std::vector<std::string>{daemonId} : std::vector<std::string>{}) << c.name;
    auto messages = installerMessages(*capture);
    ASSERT_GE(messages.size(), 2u) << c.name;
    EXPECT_EQ(messages[0], "Install privileged helpers") << c.name;
    EXPECT_TRUE(messages[1].starts_with(c.logged)) << c.name << ": " << messages[1];
  }
}

TEST_F(Installer, AFailedBlessingIsReportedByIdentifierAndTheReasonLogged) {
  blessingFails_ = true;
  log::ScopedCapture capture;
  auto outcome = run(1, true);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), Install::Failure(Failure{{daemonId}}));
  EXPECT_TRUE(capture->contains(
      "Failed to install privileged helper kx.quarn.app.launchservice.daemon: refused by the test"));
}

TEST_F(Installer, ADaemonThatNeverAnswersIsReplacedOnceTheDeadlinePasses) {
  auto daemon = startDaemon("silent");
  log::ScopedCapture capture;
  // Spawned rather than passed to run(), which would block this thread and leave nobody to advance
  // the clock.
  auto task = runtime::spawn(install(Install::Input{Install::Components(1), false}, environment_));
  for (int i = 0; i < 2000 && !task.isDone(); ++i) {
    std::this_thread::sleep_for(5ms);
    if (i == 40) {
      EXPECT_TRUE(blessed_.empty());  // still waiting for the answer
    }
    clock_.advance(1s);
  }
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(blessed_, std::vector<std::string>{daemonId});
  EXPECT_TRUE(capture->contains("Sucessfully installed privileged helper kx.quarn.app.launchservice.daemon"));
}

TEST_F(Installer, AForcedRequestAsksNoVersion) {
  // A silent daemon would hold an unforced request until the deadline, which
  // this clock never reaches.
  auto daemon = startDaemon("silent");
  auto task = runtime::spawn(install(Install::Input{Install::Components(1), true}, environment_));
  // Waits up to about 10 seconds of real time, 2000 passes of 5 ms, without advancing the clock. A
  // version query would leave the task unfinished and fail the next check.
  for (int i = 0; i < 2000 && !task.isDone(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(blessed_, std::vector<std::string>{daemonId});
}

// Which components a request handles on which system, and what ends up in
// the registry.
TEST_F(Installer, ComponentsAndSystemVersionTable) {
  struct Case {
    const char* name;
    std::int64_t components;
    system::SystemVersion version;
    bool blessed;
    std::vector<std::string> registered;  // identifiers, in registry order
    std::vector<std::string> logged;
  };
  // The value 4 has neither known bit, and 7 adds it to both: an unknown bit neither fails a
  // request nor changes the rest. Versions 15.3 and 15.4 lie on either side of the extensions'
  // limit, below which asking for them succeeds with nothing done.
  const std::vector<Case> cases = {
      {"nothing", 0, {27, 0, 0}, false, {}, {}},
      {"unknown bit alone", 4, {27, 0, 0}, false, {}, {}},
      {"extensions before 15.4", 2, {15, 3, 0}, false, {}, {}},
      {"both before 15.4", 3, {15, 3, 0}, true, {}, {"Install privileged helpers"}},
      {"extensions on 15.4", 2, {15, 4, 0}, false, {localId},
       {"Install file system extensions", "Sucessfully registered file system extension kx.quarn.app.fsmodule.quarn-local"}},
      {"extensions on 26", 2, {26, 0, 0}, false, {urlId, localId},
       {"Install file system extensions", "Sucessfully registered file system extension kx.quarn.app.fsmodule.quarn",
        "Sucessfully registered file system extension kx.quarn.app.fsmodule.quarn-local"}},
      {"all bits", 7, {26, 0, 0}, true, {urlId, localId}, {}},
  };
  for (const auto& c : cases) {
    // Otherwise builds registered by the row before would be found in place and logged as already
    // registered.
    std::filesystem::remove(pluginkit::registryPath());
    blessed_.clear();
    system::setSystemVersionForTesting(c.version);
    log::ScopedCapture capture;
    EXPECT_TRUE(run(c.components, false).has_value()) << c.name;
    // No daemon is started here, so an unforced request with the helper bit finds no version and
    // blesses.
    EXPECT_EQ(!blessed_.empty(), c.blessed) << c.name;
    std::vector<std::string> identifiers;
    for (const auto& registration : pluginkit::readRegistry()) identifiers.push_back(registration.identifier);
    EXPECT_EQ(identifiers, c.registered) << c.name;
    // Rows that bless also log the failed version query and the blessing, so the exact list is
    // compared only for the others.
    if (!c.blessed) {
      EXPECT_EQ(installerMessages(*capture), c.logged) << c.name;
    }
  }
}

TEST_F(Installer, RegistrationsAtTheBuildsOwnPathAndElsewhere) {
  system::setSystemVersionForTesting(system::SystemVersion{26, 0, 0});
  // Reads the registry again on each call, so the checks see what the tool left there and not just
  // what install() answered.
  auto registered = [] {
    std::vector<std::string> paths;
    for (const auto& registration : pluginkit::readRegistry()) paths.push_back(registration.path.string());
    return paths;
  };
  {
    ASSERT_TRUE(run(2, false).has_value());
  }
  const std::vector<std::string> own = {extension("quarn.appex"), extension("quarn-local.appex")};
  EXPECT_EQ(registered(), own);

  {  // in place: one line each, nothing added
    log::ScopedCapture capture;
    ASSERT_TRUE(run(2, false).has_value());
    EXPECT_EQ(installerMessages(*capture),
              (std::vector<std::string>{"Install file system extensions",
                                        "File system extension kx.quarn.app.fsmodule.quarn already registered",
                                        "File system extension kx.quarn.app.fsmodule.quarn-local already registered"}));
  }

  // Another copy of the application registered the local build elsewhere.
  const auto other = folder_.path() / "other/quarn-local.appex";
  writeInfo(other, {{"CFBundleIdentifier", localId}, {"CFBundleVersion", "10"}});
  std::filesystem::remove(pluginkit::registryPath());
  pluginkit::updateRegistry([&](auto& list) { list.push_back({localId, "10", other, true}); });
  ASSERT_TRUE(run(2, false).has_value());
  // An unforced run only adds, so the entry elsewhere stays first and the local build is now
  // registered at two paths.
  EXPECT_EQ(registered(), (std::vector<std::string>{other.string(), own[0], own[1]}));

  {  // forced: both registrations of the local build go, its own comes back
    log::ScopedCapture capture;
    ASSERT_TRUE(run(2, true).has_value());
    auto messages = installerMessages(*capture);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Successfully deregistered file system extension kx.quarn.app.fsmodule.quarn-local located at " +
                            other.string()),
              messages.end());
    // Three entries were there before: the URL build lost and regained one, while the local build
    // lost two and regained one.
    EXPECT_EQ(registered(), own);
  }
}

TEST_F(Installer, FailuresAreListedInTheOrderTheyHappened) {
  system::setSystemVersionForTesting(system::SystemVersion{26, 0, 0});
  blessingFails_ = true;
  installScript("if [ \"$1\" = -a ]; then case \"$3\" in */quarn.appex) exit 1;; esac; fi\nexec \"$REAL\" \"$@\"\n");
  log::ScopedCapture capture;
  auto outcome = run(3, true);
  ASSERT_FALSE(outcome.has_value());
  // The daemon comes first because helpers run before extensions. The local build is absent: it
  // was still tried, and added, after the URL build had failed.
  EXPECT_EQ(outcome.error(), Install::Failure(Failure{{daemonId, urlId}}));
  // Starts false, so a missing line fails the check as well as one logged at another level.
  bool infoLevel = false;
  for (const auto& record : capture->records()) {
    if (record.message == "Failed to register file system extension kx.quarn.app.fsmodule.quarn") {
      infoLevel = record.level == log::Level::info;
    }
  }
  EXPECT_TRUE(infoLevel);
  EXPECT_EQ(pluginkit::readRegistry().size(), 1u);  // the local build
}

TEST_F(Installer, MissingBuildsAndApplicationCountAsFailedComponents) {
  system::setSystemVersionForTesting(system::SystemVersion{26, 0, 0});
  std::filesystem::remove_all(app_ / "Contents/Extensions/quarn.appex");
  {
    log::ScopedCapture capture;
    auto outcome = run(2, false);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), Install::Failure(Failure{{urlId}}));
    EXPECT_TRUE(capture->contains("Failed to locate file system kx.quarn.app.fsmodule.quarn"));
  }
  // Three levels up from nowhere/a/b/c.xpc is the folder nowhere, which does not exist, so there
  // is no application bundle to open.
  environment_.serviceBundle = folder_.path() / "nowhere/a/b/c.xpc";
  log::ScopedCapture capture;
  auto outcome = run(2, false);
  ASSERT_FALSE(outcome.has_value());
  // The local build fails although the run before registered it: without its bundle there is no
  // own path to compare with the registry, and nothing to add.
  EXPECT_EQ(outcome.error(), Install::Failure(Failure{{urlId, localId}}));
  EXPECT_TRUE(capture->contains("Failed to locate app bundle"));
}

TEST_F(Installer, AQueryToolThatCannotStartOrFailsCountsAsNothingRegistered) {
  system::setSystemVersionForTesting(system::SystemVersion{15, 4, 0});
  installScript("if [ \"$1\" = -m ]; then exit 3; fi\nexec \"$REAL\" \"$@\"\n");
  ASSERT_TRUE(run(2, false).has_value());
  ASSERT_TRUE(run(2, false).has_value());  // the query fails again: added again, same path
  EXPECT_EQ(pluginkit::readRegistry().size(), 1u);

  // Now the tool cannot be started at all. The query turns the exception into an empty list and
  // the add turns it into false, so this time the build is reported as failed.
  std::filesystem::remove(system::systemPath(system::SystemPath::pluginKitTool));
  log::ScopedCapture capture;
  auto outcome = run(2, false);
  ASSERT_FALSE(outcome.has_value());
  auto messages = installerMessages(*capture);
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("Failed to retrieve plugin paths for identifier kx.quarn.app.fsmodule.quarn-local: ");
  }));
}

TEST_F(Installer, AQueryAnswerFarLargerThanAPipeIsReadWhileTheToolRuns) {
  system::setSystemVersionForTesting(system::SystemVersion{15, 4, 0});
  // About 1 MiB of registrations elsewhere, then the build's own path.
  installScript("if [ \"$1\" = -m ]; then i=0; while [ $i -lt 20000 ]; do "
                "printf '+    x(1)\\t/elsewhere/%050d.appex\\n' $i; i=$((i+1)); done; "
                "printf '+    x(1)\\t" + extension("quarn-local.appex") + "\\n'; exit 0; fi\nexec \"$REAL\" \"$@\"\n");
  auto paths = runtime::blockingWait(PluginKit::paths(localId));
  // The 20000 generated paths plus the build's own; the full count shows that nothing was cut off.
  ASSERT_EQ(paths.size(), 20001u);
  EXPECT_EQ(paths.back(), extension("quarn-local.appex"));
  log::ScopedCapture capture;
  ASSERT_TRUE(run(2, false).has_value());
  EXPECT_TRUE(capture->contains("File system extension kx.quarn.app.fsmodule.quarn-local already registered"));
}

TEST(PluginKitOutput, PathIsTheTextAfterTheLastTab) {
  struct Case {
    const char* output;
    std::vector<std::string> paths;
  };
  // The row with three paths mixes line ends: the pair counts once, a lone carriage return also
  // ends a line, and the last line has none. A tab with nothing after it gives no path, and
  // neither does the empty line in the last row, which has no tab.
  const std::vector<Case> cases = {
      {"+    a(1)\t/x/a.appex\n", {"/x/a.appex"}},
      {"a\tb\tc\td\n", {"d"}},
      {"ends with a tab\t\n", {}},
      {"no tab at all\n", {}},
      {"one\t/p1\r\ntwo\t/p2\rthree\t/p3", {"/p1", "/p2", "/p3"}},
      {"", {}},
      {"\t/only\n\n", {"/only"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginKit::parsePaths(c.output), c.paths) << c.output;
}

}  // namespace
}  // namespace quarn::installer
