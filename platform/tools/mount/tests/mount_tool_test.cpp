// The mount tool for the types "quarn" and "quarn-local", as staged, on a
// copy of the staged root with module doubles registered in its plug-in
// registry: its argument vectors, the report protocol, every outcome of a
// module, the modules it refuses, and a mount run as a real user through
// launchctl and sudo.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/codesign/signing_key.h"
#include "platform/codesign/static_code.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "platform/system/system_paths.h"
#include "platform/tools/mount/mount_command.h"
#include "platform/tools/mount/mount_report.h"
#include "platform/tools/pluginkit/plugin_registry.h"
#include "tests/support/staged_root.h"
#include "tests/support/test_user.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces, or it
// would name a different variable.
extern char** environ;

namespace quarn::mounttool {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* team = "Q8V2LZ7HKN";
constexpr const char* special = "quarn://E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// The double is looked up beside the running test executable, so the two must be built into the
// same folder.
fs::path moduleDouble() { return fs::canonical("/proc/self/exe").parent_path() / "mount_module_double"; }

TEST(MountCommand, ReadsTheArgumentVectorsOfTheDaemonAndOfUsers) {
  using Argv = std::vector<std::string>;
  // A case expects either a command, compared field by field, or, when command is nullopt, a
  // message that contains error.
  struct Case {
    Argv argv;
    std::optional<MountCommand> command;
    std::string error;
  } cases[] = {
      {{"mount", "-v", "-F", "-t", "quarn", "--", special, "/Volumes/A"},
       MountCommand{true, "quarn", {}, special, "/Volumes/A"}, ""},
      {{"mount", "-vF", "-tquarn-local", "-o", "rdonly", "-o", "volname=B", "disk4", "/mnt"},
       MountCommand{true, "quarn-local", {"rdonly", "volname=B"}, "disk4", "/mnt"}, ""},
      // After "--" an operand may look like an option.
      {{"mount", "-t", "quarn", "--", "-o", "/mnt"}, MountCommand{false, "quarn", {}, "-o", "/mnt"}, ""},
      {{"mount", "-t", "quarn", special}, std::nullopt, "expected SPECIAL and MOUNTPOINT"},
      {{"mount", "-t", "quarn", special, "/a", "/b"}, std::nullopt, "expected SPECIAL and MOUNTPOINT"},
      {{"mount", "-t", "quarn", special, "relative/mnt"}, std::nullopt, "not an absolute path"},
      {{"mount", "-t", "ext4", "/dev/sda1", "/mnt"}, std::nullopt, "type ext4 is not handled here"},
      {{"mount", "/dev/sda1", "/mnt"}, std::nullopt, "no file-system type"},
      {{"mount", "-x", "-t", "quarn", special, "/mnt"}, std::nullopt, "unknown option -x"},
      {{"mount", "-t", "quarn", "-o"}, std::nullopt, "option -o needs a value"},
      {{"mount", "-t", "quarn", "", "/mnt"}, std::nullopt, "SPECIAL is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    auto parsed = parseMountCommand(c.argv);
    if (c.command) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.command);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error(), HasSubstr(c.error));
    }
  }
}

// Formatting and parsing are not exact inverses: the formatter mends what it is given, as status
// 300 becomes 1 and a tab becomes a space, while the parser turns the same faults down. A line
// that was formatted from a failure parses once its line feed is taken off.
TEST(MountReport, IsOneLineEachWayAndNothingElseParses) {
  EXPECT_EQ(formatMountReport(MountReport::success()), "mounted\n");
  EXPECT_EQ(formatMountReport(MountReport::failure(7, "no\nserver\t!")), "failed 7 no server !\n");
  EXPECT_EQ(formatMountReport(MountReport::failure(0, "x")), "failed 1 x\n");
  EXPECT_EQ(formatMountReport(MountReport::failure(300, "x")), "failed 1 x\n");
  // "failed 2 " is 9 bytes, so 502 of the 2000 characters fit before the line feed and the line is
  // exactly 512 bytes long.
  EXPECT_EQ(formatMountReport(MountReport::failure(2, std::string(2000, 'r'))).size(), maxMountReportLength);

  EXPECT_EQ(parseMountReport("mounted"), MountReport::success());
  EXPECT_EQ(parseMountReport("failed 32 the server went away"), MountReport::failure(32, "the server went away"));
  // The space and the reason may both be absent; the reason is then empty.
  EXPECT_EQ(parseMountReport("failed 255"), MountReport::failure(255, ""));
  // The bad lines cover the exact spelling of the words, both ends of the status range, stray
  // characters on either side of the number, and an escape character in the reason.
  for (const char* bad : {"", "mounted ", "Mounted", "failed", "failed 0 x", "failed 256 x", "failed -1 x",
                          "failed x1 x", "failed 1x x", "failed 3 \x1b[2J"}) {
    EXPECT_EQ(parseMountReport(bad), std::nullopt) << bad;
  }
}

// Gives each test its own copy of the staged root, so registrations and bundles made by one test
// can't reach another. installModule fills the root, mount runs the tool from it, and recorded
// reads what the double noted about its start.
class MountToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::make_unique<testing::StagedRootCopy>();
    // This redirects path lookups in the test process only, such as those of updateRegistry. The
    // tool is a separate process and learns the root from its environment or its own location.
    system::setSystemRootForTesting(root_->path());
    mountPoint_ = root_->path() / "mnt";
    fs::create_directories(mountPoint_);
  }
  // The override is process-wide and would outlast the fixture, so it is dropped before root_
  // goes.
  void TearDown() override { system::setSystemRootForTesting(std::nullopt); }

  // A module build in its bundle, signed by the root's anchor (or `anchor`)
  // as `signedAs`, registered (enabled or not) for its identifier.
  fs::path installModule(const std::string& identifier, bool enabled = true, std::string signedAs = {},
                         const fs::path& anchor = testing::developmentAnchorKey()) {
    auto bundle = root_->path() / "Library/Filesystems/quarn.fs/Contents/Resources/quarn.app/Contents/Extensions" /
                  (identifier + ".appex");
    fs::create_directories(bundle / "Contents/MacOS");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the bundle is signed.
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
        << "<key>CFBundleExecutable</key><string>module</string></dict></plist>\n";
    // A test may install the same identifier more than once in one root; without
    // overwrite_existing the second copy would throw.
    fs::copy_file(moduleDouble(), bundle / "Contents/MacOS/module", fs::copy_options::overwrite_existing);
    // Signing comes after the property list and the executable are in place. A later change to the
    // executable counts as a modification, which one of the refusal scenes relies on.
    codesign::StaticCode::create(bundle)->sign(codesign::SigningKey::readPEM(anchor),
                                               signedAs.empty() ? identifier : signedAs, team);
    // The entry is appended and an earlier one for the same identifier stays, so a test that
    // installs a build again removes the registry file first.
    pluginkit::updateRegistry([&](std::vector<pluginkit::Registration>& registrations) {
      registrations.push_back({identifier, "11", bundle, enabled});
    });
    return bundle;
  }

  // The initial -1 is a status that no process can exit with.
  struct Result {
    int status = -1;
    std::string output, error;
  };
  // Runs the copied root's mount tool to its end with both output streams captured. The arguments
  // leave out the tool's name, and the extra environment entries have the form NAME=value.
  Result mount(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    process::LaunchOptions launch;
    launch.executable = (root_->path() / "sbin/mount").string();
    launch.arguments = std::move(arguments);
    // Once the environment is set, it has to be spelled out in full, so the test's own variables
    // are copied over one by one.
    launch.environment.emplace();
    // An inherited QUARN_SYSTEM_ROOT is left out, because a second entry of that name would make
    // it unclear which root the tool sees.
    for (char** entry = environ; *entry; ++entry)
      if (std::string_view(*entry).rfind("QUARN_SYSTEM_ROOT=", 0) != 0) launch.environment->emplace_back(*entry);
    launch.environment->push_back("QUARN_SYSTEM_ROOT=" + root_->path().string());
    launch.environment->push_back("MOUNT_DOUBLE_RECORD=" + record().string());
    launch.environment->insert(launch.environment->end(), environment.begin(), environment.end());
    launch.standardOutput = process::Stdio::capture();
    launch.standardError = process::Stdio::capture();
    auto outcome = runtime::blockingWait(process::run(std::move(launch)));
    // The tool must exit by itself even when it kills the module; a tool ended by a signal would
    // make the status below meaningless.
    EXPECT_EQ(outcome.termination.reason, process::Termination::Reason::exit);
    return {outcome.termination.status, outcome.output, outcome.error};
  }

  fs::path record() const { return root_->path() / "module-record"; }
  // Gives an empty string when there is no note, so a search for text in it fails without a
  // separate check.
  std::string recorded() const {
    std::ifstream in(record());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<testing::StagedRootCopy> root_;
  fs::path mountPoint_;
};

// Takes one registered build through each kind of answer. A reported failure passes its own status
// on, as 32 here, but a module that exits with 3 without a report gives 1, with the 3 only in the
// message.
TEST_F(MountToolTest, StartsTheRegisteredBuildAndEndsAsItsReportSays) {
  installModule("kx.quarn.app.fsmodule.quarn");
  // The default timeout is long enough that only the "hang" case, with its 300 ms, is meant to
  // reach the deadline.
  struct Case {
    std::string answer;
    int status;
    std::string message;
    std::string timeout = "60000";
  } cases[] = {
      {"mounted", 0, ""},
      {"fail:32:the server went away", 32, "failed: the server went away"},
      {"exit:3", 1, "ended without a report: it exited with status 3"},
      {"garbage", 1, "sent a malformed report and was killed by signal 9"},
      {"flood", 1, "sent a malformed report and was killed by signal 9"},
      // Killed at the deadline, perhaps before it got as far as its note.
      {"hang", 1, "did not report within 300 ms and was killed by signal 9", "300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A note left by the case before would otherwise satisfy the argument check even if this
    // module never started.
    fs::remove(record());
    // The two -o options must reach the module as the single "rw,nosuid", and neither -v nor -F
    // may appear in its arguments.
    auto result = mount({"-v", "-F", "-t", "quarn", "-o", "rw", "-o", "nosuid", "--", special, mountPoint_.string()},
                        {"MOUNT_DOUBLE_ANSWER=" + c.answer, "QUARN_MOUNT_REPORT_TIMEOUT_MS=" + c.timeout});
    EXPECT_EQ(result.status, c.status) << result.error;
    if (c.status == 0)
      EXPECT_EQ(result.output, std::string(special) + " on " + mountPoint_.string() + " (quarn)\n");
    else
      EXPECT_THAT(result.error, HasSubstr(c.message));
    if (c.answer != "hang") {
      EXPECT_THAT(recorded(), HasSubstr("argv=mount|-t|quarn|-o|rw,nosuid|--|" + std::string(special) + "|" +
                                        mountPoint_.string() + "\n"));
    }
  }
}

// Both builds are registered at once and have the same content, so only the executable's path in
// the note tells which one ran.
TEST_F(MountToolTest, EachTypeStartsItsOwnBuild) {
  auto url = installModule("kx.quarn.app.fsmodule.quarn");
  auto local = installModule("kx.quarn.app.fsmodule.quarn-local");
  EXPECT_EQ(mount({"-t", "quarn-local", "disk4", mountPoint_.string()}).status, 0);
  // The space after the path marks its end in the note, so a longer path that begins the same way
  // doesn't match.
  EXPECT_THAT(recorded(), HasSubstr("exe=" + (local / "Contents/MacOS/module").string() + " "));
  EXPECT_THAT(recorded(), HasSubstr("argv=mount|-t|quarn-local|--|disk4|"));
  // The double truncates its note when it starts. If this mount started nothing, the note would
  // still name the local build and the next check would fail.
  EXPECT_EQ(mount({"-t", "quarn", special, mountPoint_.string()}).status, 0);
  EXPECT_THAT(recorded(), HasSubstr("exe=" + (url / "Contents/MacOS/module").string() + " "));
}

TEST_F(MountToolTest, RefusesBuildsThatAreMissingDisabledOrNotValidlySigned) {
  // Each scene must end with status 69, its own message and no note. The missing note shows that
  // the refusal came before the module was started, not after.
  auto unavailable = [&](const std::string& message) {
    fs::remove(record());
    auto result = mount({"-t", "quarn-local", "disk4", mountPoint_.string()});
    EXPECT_EQ(result.status, unavailableStatus);
    EXPECT_THAT(result.error, HasSubstr(message));
    EXPECT_FALSE(fs::exists(record())) << "the module was started";
  };
  {
    // The other type's build is registered, so the registry exists and isn't empty. Its identifier
    // is also the beginning of the one looked for, which must not count as a match.
    SCOPED_TRACE("nothing registered");
    installModule("kx.quarn.app.fsmodule.quarn");
    unavailable("no file-system module kx.quarn.app.fsmodule.quarn-local is registered");
  }
  {
    SCOPED_TRACE("disabled");
    installModule("kx.quarn.app.fsmodule.quarn-local", false);
    unavailable("is not enabled");
  }
  // Without the registry file the next installModule starts from an empty list, so the scene has
  // exactly one registration.
  fs::remove(system::systemPath(system::SystemPath::pluginRegistry));
  {
    // The signature comes from the right anchor, but it names the other build. A genuine build
    // can't stand in for one of another type.
    SCOPED_TRACE("signed as the other build");
    installModule("kx.quarn.app.fsmodule.quarn-local", true, "kx.quarn.app.fsmodule.quarn");
    unavailable("does not satisfy the requirement");
  }
  fs::remove(system::systemPath(system::SystemPath::pluginRegistry));
  {
    // Here the identifier is right and only the key differs, so the refusal rests on the anchor
    // alone. The key is kept in a folder of its own, outside the bundle.
    SCOPED_TRACE("signed by another anchor");
    testing::TemporaryDirectory keys;
    codesign::SigningKey::generate().writePEM(keys.path() / "other.pem");
    installModule("kx.quarn.app.fsmodule.quarn-local", true, {}, keys.path() / "other.pem");
    unavailable("does not satisfy the requirement");
  }
  fs::remove(system::systemPath(system::SystemPath::pluginRegistry));
  {
    SCOPED_TRACE("changed after signing");
    auto bundle = installModule("kx.quarn.app.fsmodule.quarn-local");
    // Appending changes the executable's bytes but leaves the signature and the registration as
    // they were.
    std::ofstream(bundle / "Contents/MacOS/module", std::ios::app) << "more";
    unavailable("modified");
  }
}

// A working build is registered, so a tool that went on after the error would leave a note. The
// three cases are a relative mount point, an unknown type and a missing operand.
TEST_F(MountToolTest, UsageErrorsStartNothing) {
  installModule("kx.quarn.app.fsmodule.quarn");
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"-t", "quarn", special, "mnt"}, {"-t", "nfs", special, mountPoint_.string()}, {"-t", "quarn", special}}) {
    auto result = mount(arguments);
    EXPECT_EQ(result.status, usageStatus);
    EXPECT_THAT(result.error, HasSubstr("usage: mount"));
  }
  // One check after the loop is enough: nothing in it removes the note, so a start in any of the
  // three cases would show here.
  EXPECT_FALSE(fs::exists(record()));
}

// The daemon's road: launchctl asuser, then sudo to the user, then mount.
// sudo clears the environment: the tool finds its root by where it lies.
TEST_F(MountToolTest, RunsTheModuleAsTheUserThroughLaunchctlAndSudo) {
  if (!testing::TestUser::available()) GTEST_SKIP() << testing::TestUser::missingReason();
  if (!fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "needs sudo";
  testing::TestUser user;
  installModule("kx.quarn.app.fsmodule.quarn");
  // This runs after installModule, so the new bundle is already in the root when it is opened to
  // the user.
  root_->openToAllUsers();
  // With its environment cleared, the double writes its note into the mount point, so the user has
  // to own that folder.
  ASSERT_EQ(::chown(mountPoint_.c_str(), user.uid(), user.gid()), 0);

  process::LaunchOptions launch;
  launch.executable = (root_->path() / "bin/launchctl").string();
  auto uid = std::to_string(user.uid());
  // sudo reads "#" and a number as a user ID. The "--" ends sudo's own options, so that -v and the
  // rest go to mount.
  launch.arguments = {"asuser", uid, "/usr/bin/sudo", "-u", "#" + uid, "--", (root_->path() / "sbin/mount").string(),
                      "-v", "-F", "-t", "quarn", "--", special, mountPoint_.string()};
  launch.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  launch.standardOutput = process::Stdio::capture();
  launch.standardError = process::Stdio::capture();
  auto outcome = runtime::blockingWait(process::run(std::move(launch)));
  EXPECT_TRUE(outcome.termination.succeeded()) << outcome.error;
  std::ifstream in(mountPoint_ / "module-record");
  std::string line;
  std::getline(in, line);
  // The space after the number keeps user 100 from matching a note that says uid=1000.
  EXPECT_THAT(line, ::testing::StartsWith("uid=" + uid + " "));
}

}  // namespace
}  // namespace quarn::mounttool
