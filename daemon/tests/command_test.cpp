// What the daemon asks of the system tools: the argument vectors it runs,
// and how each tool's failure becomes a MountError and a reply code.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/child_deadline.h"
#include "daemon/disk_image.h"
#include "daemon/mount_service.h"
#include "daemon/mounter.h"
#include "daemon/preflight.h"
#include "daemon/tests/daemon_fixture.h"
#include "daemon/user.h"
#include "tests/support/test_user.h"
#include "platform/log/logger.h"
#include "platform/runtime/main.h"
#include "platform/system/system_version.h"
#include "tests/support/temporary_directory.h"

namespace quarn::daemon {
namespace {

namespace fs = std::filesystem;
using testing::DaemonFixture;

// Joins the executable and its arguments into one list, so that a test compares the tool's path
// together with what it is given.
std::vector<std::string> commandLine(const process::LaunchOptions& options) {
  std::vector<std::string> line{options.executable};
  line.insert(line.end(), options.arguments.begin(), options.arguments.end());
  return line;
}

std::string tool(system::SystemPath which) { return system::systemPath(which).string(); }

// The expected URLs and log lines below spell this UUID out, so they must change with it.
const UUID volume = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Builds the commands without running them and compares whole vectors, so a lost "--", a changed
// order or a path split at a space fails the test.
TEST(DaemonCommands, ArgumentVectorsOfEveryTool) {
  // The account need not exist, since the expected vectors contain just its ID, as "501" for
  // launchctl and "#501" for sudo.
  const User user{"someone", 501, 20};
  const std::string launchctl = tool(system::SystemPath::launchControlTool), sudo = tool(system::SystemPath::sudoTool);
  const std::string hdiutil = tool(system::SystemPath::diskImageTool);
  EXPECT_EQ(sudo, "/usr/bin/sudo");
  EXPECT_EQ(tool(system::SystemPath::makeDirectoryTool), "/bin/mkdir");
  struct Case {
    const char* what;
    process::LaunchOptions command;
    std::vector<std::string> expected;
  };
  // Mount points such as "-o evil" and "--help" look like options and must arrive as one element
  // behind "--". The test tool gets no "--" of its own; there the path stands as the operand of -e
  // and of -L. The -L half also finds a symbolic link whose target is missing, which -e alone
  // reports as absent.
  const Case cases[] = {
      {"mount a URL", Mounter::mountCommand(user, Mounter::urlSpecial(volume), "/home/someone/mnt x"),
       {launchctl, "asuser", "501", sudo, "-u", "#501", "--", tool(system::SystemPath::mountTool), "-v", "-F", "-t",
        "quarn", "--", "quarn://E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "/home/someone/mnt x"}},
      {"mount a device", Mounter::mountCommand(user, Mounter::DeviceSpecial{"disk4"}, "-o evil"),
       {launchctl, "asuser", "501", sudo, "-u", "#501", "--", tool(system::SystemPath::mountTool), "-v", "-F", "-t",
        "quarn-local", "--", "disk4", "-o evil"}},
      {"mount point check", Mounter::checkMountPointCommand(user, "/home/someone/-o"),
       {launchctl, "asuser", "501", sudo, "-u", "#501", "--", "/bin/test", "-e", "/home/someone/-o", "-o", "-L",
        "/home/someone/-o"}},
      {"mkdir", Mounter::makeDirectoryCommand(user, "--help"),
       {launchctl, "asuser", "501", sudo, "-u", "#501", "--", "/bin/mkdir", "-m", "0755", "--", "--help"}},
      {"preflight", Preflight::daemonCommand(user, "/opt/daemon", {"preflight", "-u", "501"}),
       {launchctl, "asuser", "501", "/opt/daemon", "preflight", "-u", "501"}},
      {"hdiutil create", DiskImage::createCommand("/images/A.dmg", 4096),
       {hdiutil, "create", "-size", "4096", "-layout", "NONE", "--", "/images/A.dmg"}},
      {"hdiutil attach", DiskImage::attachCommand("/images/A.dmg"),
       {hdiutil, "attach", "-nomount", "--", "/images/A.dmg"}},
      {"hdiutil info", DiskImage::infoCommand(), {hdiutil, "info", "-plist"}},
      {"hdiutil detach", DiskImage::detachCommand("disk4"), {hdiutil, "detach", "--", "disk4"}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    EXPECT_EQ(commandLine(entry.command), entry.expected);
    // Each ends in time, with whatever it started.
    ASSERT_TRUE(entry.command.deadline);
    // The deadline was set when the table was built, so a little time has already passed. The time
    // left may not exceed the limit, and more than half of it must remain, which leaves room for a
    // slow test run.
    const auto left = entry.command.deadline->clock->now().durationUntil(entry.command.deadline->instant);
    EXPECT_LE(left, ChildDeadline::childTimeLimit);
    EXPECT_GT(left, ChildDeadline::childTimeLimit / 2);
  }
  // The output the daemon reads comes through a pipe; the rest is dropped or inherited.
  EXPECT_EQ(DiskImage::attachCommand("/i").standardOutput.kind, process::Stdio::Kind::capture);
  EXPECT_EQ(DiskImage::infoCommand().standardOutput.kind, process::Stdio::Kind::capture);
  EXPECT_EQ(DiskImage::createCommand("/i", 1).standardOutput.kind, process::Stdio::Kind::null);
  EXPECT_EQ(Mounter::mountCommand(user, Mounter::urlSpecial(volume), "/m").standardOutput.kind,
            process::Stdio::Kind::inherit);
}

// Covers the two inputs that come from outside as text: the user ID on the child's command line
// and the options of a mount request.
TEST(DaemonCommands, UserArgumentsAndOptions) {
  struct UserCase {
    const char* text;
    bool accepted;
  };
  // The accepted spellings all mean 0, which is why the name must be root. 4294967296 is 2^32, one
  // more than the largest 32-bit value, and must be refused rather than wrap round to 0 and so to
  // root.
  for (const auto& entry : std::initializer_list<UserCase>{
           {"0", true}, {"+0", true}, {"501x", false}, {"-1", false}, {"4294967296", false}, {"", false}, {"+", false},
           {" 0", false}, {"00", true}}) {
    SCOPED_TRACE(entry.text);
    auto user = User::fromArgument(entry.text);
    EXPECT_EQ(user.has_value(), entry.accepted);
    if (user) {
      EXPECT_EQ(user->name, "root");
    }
  }
  // An ID the database does not know gives no user.
  EXPECT_FALSE(User::withUserID(4294967290u));

  // Wraps the elements in an XPC array, the form parseOptions() takes; elements of other types can
  // be passed to test their refusal.
  auto options = [](std::vector<xpc::Object> elements) {
    xpc::Object array = xpc::Object::array();
    for (auto& element : elements) array.append(element);
    return MountService::parseOptions(array);
  };
  auto text = [](const char* value) { return xpc::Object::string(value); };
  // The last volname wins and the text is split at its first "=", so "volname=B=C" yields "B=C".
  auto parsed = options({text("local"), text("volname=A"), text("volname=B=C")});
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->flags.contains(qnxpc::MountOptions::Flags::local()));
  EXPECT_EQ(parsed->volumeName, "B=C");
  // A flag with a value, a volname without one and an unknown option are passed over without
  // failing the parse: the flags stay 0 and no name is set.
  parsed = options({text("local=1"), text("volname"), text("allow_other")});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->flags.rawValue, 0);
  EXPECT_FALSE(parsed->volumeName);
  // Nothing after the "=" still counts as a name: it is present and empty, unlike the missing name
  // above.
  parsed = options({text("volname=")});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->volumeName, "");
  EXPECT_TRUE(options({}));
  // One element that is not a string refuses the whole list, even though "local" before it is
  // valid; a bare string instead of an array is refused too.
  EXPECT_FALSE(options({text("local"), xpc::Object::int64(1)}));
  EXPECT_FALSE(MountService::parseOptions(text("local")));
}

// The mount road as the user, with recording doubles in the tools' places.
class MounterTest : public DaemonFixture {
protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    installToolDoubles();
    log::addSink(capture_);
  }
  // Clears the version override as well, so that a test which ends early does not hand its system
  // version on to the next one.
  void TearDown() override {
    log::removeSink(capture_);
    system::setSystemVersionForTesting(std::nullopt);
    DaemonFixture::TearDown();
  }
  // Runs one mount to its end and returns its MountError, or nothing when it succeeded; hence
  // EXPECT_FALSE(mount(...)) below means success. An exception of another type is not caught and
  // fails the test. Without a user given, it mounts as root.
  std::optional<qnxpc::MountError> mount(const fs::path& mountPoint, const User& user = *User::withUserID(0)) {
    try {
      runtime::blockingWait(Mounter::mount(volume, mountPoint, user, qnxpc::MountOptions{}));
    } catch (const qnxpc::MountError& error) {
      return error;
    }
    return std::nullopt;
  }
  // The "error" number of the reply made for this failure; 0 stands for a mount without one.
  std::int64_t replyCode(const std::optional<qnxpc::MountError>& error) {
    return error ? MountService::reply(*error).getInt64("error") : 0;
  }

  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
  quarn::testing::TemporaryDirectory folder_{"quarn-mounter"};
};

TEST_F(MounterTest, EachToolFailureBecomesItsMountErrorAndReplyCode) {
  // code and status are the reply's "error" and "mountCommandStatus", mountRuns is how often the
  // mount tool was asked for, and a null logLine means that the log is not checked.
  struct Case {
    const char* what;
    std::function<void()> setup;
    fs::path mountPoint;
    std::int64_t code;
    std::int64_t status;
    std::size_t mountRuns;
    const char* logLine;
  };
  const fs::path existing = folder_.path();
  const Case cases[] = {
      {"mounted", [] {}, existing, 0, 0, 1, "Mount quarn://E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"mount exits 32", [this] { setToolStatus("mount", 32); }, existing, 7, 32, 1, "Failed to mount volume E621E1F8-C36C-495A-93FC-0C247A3E6E5F: "},
      {"mount exits 69 from 26 on", [this] { setToolStatus("mount", 69); }, existing, 7, 69, 1, nullptr},
      {"mount exits 69 below 26",
       [this] {
         setToolStatus("mount", 69);
         // With this version status 69 is expected as code 3 with status 0, while the case before
         // expects code 7 and passes the 69 on.
         system::setSystemVersionForTesting(system::SystemVersion{15, 4, 0});
       },
       existing, 3, 0, 1, nullptr},
      // Nothing can be run as the user, so not even the check: the mount
      // point counts as missing.
      {"launchctl cannot be run", [] { fs::remove(system::systemPath(system::SystemPath::launchControlTool)); },
       existing, 6, 0, 0, "Failed to run mkdir command: "},
      {"mkdir fails", [this] { setToolStatus("mkdir", 1); }, existing / "missing", 6, 0, 0,
       "Failed to create mount point: 1"},
      {"relative mount point", [] {}, "relative/mnt", 6, 0, 0, "Mount point is not a file URL"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    // Each case starts from recorded calls, exit statuses and a log that are empty, and from tools
    // that are all in place, since one case deletes launchctl. This has to come before setup(),
    // which would otherwise be undone.
    fs::remove(doubles() / "calls.jsonl");
    for (const char* status : {"mount.status", "mkdir.status"}) fs::remove(doubles() / status);
    installToolDoubles();
    capture_->clear();
    system::setSystemVersionForTesting(std::nullopt);
    entry.setup();
    auto error = mount(entry.mountPoint);
    EXPECT_EQ(replyCode(error), entry.code);
    if (error) {
      EXPECT_EQ(MountService::reply(*error).getInt64("mountCommandStatus"), entry.status);
    }
    std::size_t mountRuns = 0;
    for (const auto& call : toolCalls("launchctl")) {
      // In launchctl's arguments index 6 is the tool and index 7 its first argument: "-v" for
      // mount, but "-e" for the existence check and "-m" for mkdir. The size is tested first
      // because indexing past the end is not allowed.
      if (call["arguments"].size() > 7 && call["arguments"][7] == "-v") ++mountRuns;
    }
    EXPECT_EQ(mountRuns, entry.mountRuns);
    if (entry.logLine) {
      bool found = false;
      // Looks for the text anywhere in a message, so an expected line may leave out a varying end.
      for (const auto& message : capture_->messages()) found = found || message.find(entry.logLine) != std::string::npos;
      EXPECT_TRUE(found) << entry.logLine;
    }
  }
}

TEST_F(MounterTest, AMissingVolumesEntryIsMadeForTheUserAndAnExistingOneIsLeftAlone) {
  // Root is needed to give an entry to another user.
  QUARN_REQUIRE_ROOT();
  const auto volumes = system::systemPath(system::SystemPath::volumes);
  fs::create_directories(volumes);
  auto nobody = User::withUserID(65534);
  if (!nobody) GTEST_SKIP() << "needs the user nobody (65534)";
  EXPECT_FALSE(mount(volumes / "Name", *nobody));
  auto made = toolCalls("launchctl");
  // The single call is the mount itself: for a direct child of the Volumes folder neither the
  // check nor mkdir goes through launchctl.
  ASSERT_EQ(made.size(), 1u) << "no mkdir for a /Volumes entry";
  // The mount point is the last argument. Its owner, group and mode come from the tool double's
  // record, because the entry is gone by the time mount() returns.
  EXPECT_EQ(made[0]["lastArgumentOwner"], 65534u);
  EXPECT_EQ(made[0]["lastArgumentGroup"], nobody->primaryGroupID);
  EXPECT_EQ(made[0]["lastArgumentMode"], 0755u);
  // Nothing was mounted on it (the mount tool is a double): it went again.
  EXPECT_FALSE(fs::exists(volumes / "Name"));

  // An existing mount point is used as it is, whoever owns it.
  struct stat status {};
  // Made by the test as root, so an owner of 0 afterwards shows that the entry was not handed to
  // nobody.
  fs::create_directory(volumes / "Name");
  EXPECT_FALSE(mount(volumes / "Name", *nobody));
  ASSERT_EQ(::lstat((volumes / "Name").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);

  // Deeper paths go through mkdir as the user.
  fs::remove(doubles() / "calls.jsonl");
  // Here the entry is two levels down, so its path takes the general road in three steps: check,
  // mkdir, mount.
  EXPECT_FALSE(mount(volumes / "a" / "b", *nobody));
  auto calls = toolCalls("launchctl");
  ASSERT_EQ(calls.size(), 3u);  // the check, mkdir and mount
  EXPECT_EQ(calls[0]["arguments"][6], "/bin/test");
  EXPECT_EQ(calls[1]["arguments"][6], "/bin/mkdir");
  EXPECT_EQ(calls[1]["arguments"].back(), (volumes / "a" / "b").string());
}

// A Volumes entry the daemon made for a mount that failed goes again, so
// that the name is not kept from others; one that was there stays.
TEST_F(MounterTest, AVolumesEntryMadeForAFailedMountGoesAgain) {
  QUARN_REQUIRE_ROOT();
  const auto volumes = system::systemPath(system::SystemPath::volumes);
  fs::create_directories(volumes);
  auto nobody = User::withUserID(65534);
  if (!nobody) GTEST_SKIP() << "needs the user nobody (65534)";
  // Makes the mount tool fail after the mount point has been prepared, the moment at which the
  // daemon has to tidy up.
  setToolStatus("mount", 1);
  EXPECT_TRUE(mount(volumes / "Failed", *nobody));
  EXPECT_FALSE(fs::exists(volumes / "Failed"));
  // This entry is there before the mount, so the same failure must not remove it.
  fs::create_directory(volumes / "Kept");
  EXPECT_TRUE(mount(volumes / "Kept", *nobody));
  EXPECT_TRUE(fs::exists(volumes / "Kept"));
}

// A real user: the mount point is made and the mount tool runs with the
// user's rights, through the real sudo.
TEST_F(MounterTest, TheMountPointAndTheMountCommandAreTheUsers) {
  QUARN_REQUIRE_ROOT();
  if (!fs::exists("/usr/sbin/useradd") || !fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "needs useradd and sudo";
  // The process ID and the time keep names of separate runs apart. With a seven-digit process ID
  // the name has 8 + 7 + 1 + 5 = 21 characters, within the 32 that Linux allows.
  const std::string name = "quarn-t-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr) % 100000);
  // -M makes no home folder and -N no group of the same name, so deleting the account leaves
  // neither behind. A failure stops the test before the guard exists.
  ASSERT_EQ(std::system(("/usr/sbin/useradd -M -N -s /usr/sbin/nologin " + name).c_str()), 0);
  // Deletes the account on every way out of the test, including the early return of a failed
  // ASSERT.
  struct UserGuard {
    std::string name;
    ~UserGuard() { std::system(("/usr/sbin/userdel " + name + " 2>/dev/null").c_str()); }
  } guard{name};
  auto user = User::withUserID(::getpwnam(name.c_str())->pw_uid);
  ASSERT_TRUE(user);
  // The tools live in the test's root: the user must reach them.
  for (fs::path folder = root(); folder != folder.root_path(); folder = folder.parent_path()) {
    if (folder == fs::temp_directory_path()) break;
    ::chmod(folder.c_str(), 0755);
  }
  // Lets the launchctl double carry out the command it is given, so that sudo, mkdir and mount
  // really run as the user.
  enableToolFeature("launchctl.exec");
  // The user owns this folder and can therefore create the mount point in it; the folder above
  // needs 0755 so that they can get there.
  const fs::path home = folder_.path() / "home";
  fs::create_directories(home);
  ::chmod(folder_.path().c_str(), 0755);
  ::chown(home.c_str(), user->userID, user->primaryGroupID);

  EXPECT_FALSE(mount(home / "mnt", *user));
  struct stat status {};
  ASSERT_EQ(::lstat((home / "mnt").c_str(), &status), 0);
  // The owner shows who ran mkdir: had root made the folder, this would be 0.
  EXPECT_EQ(status.st_uid, user->userID);
  auto mounts = toolCalls("mount");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]["uid"], user->userID);
  EXPECT_EQ(mounts[0]["arguments"], nlohmann::json({"-v", "-F", "-t", "quarn", "--",
                                                    "quarn://E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                                                    (home / "mnt").string()}));

  // A folder the user may not write to: no mount point, no mount.
  const fs::path closed = folder_.path() / "closed";
  // Made by root and not handed over, so mkdir fails for the user and the reply is code 6.
  fs::create_directories(closed);
  auto error = mount(closed / "mnt", *user);
  EXPECT_EQ(replyCode(error), 6);
  EXPECT_FALSE(fs::exists(closed / "mnt"));
  // The calls were not cleared in between, so the one counted here is still the successful mount
  // from above.
  EXPECT_EQ(toolCalls("mount").size(), 1u);
}

// Root looks at nothing for the user: whether a mount point exists is asked
// with the user's rights, so a folder the user may not read answers alike
// for what is there and what is not.
TEST_F(MounterTest, AUserLearnsNothingOfFoldersTheyMayNotRead) {
  if (!quarn::testing::TestUser::available()) GTEST_SKIP() << quarn::testing::TestUser::missingReason();
  // Stays in scope to the end of the test, because the mounts below run under its user ID.
  quarn::testing::TestUser account;
  auto user = User::withUserID(account.uid());
  ASSERT_TRUE(user);
  for (fs::path folder = root(); folder != folder.root_path(); folder = folder.parent_path()) {
    if (folder == fs::temp_directory_path()) break;
    ::chmod(folder.c_str(), 0755);
  }
  ::chmod(folder_.path().c_str(), 0755);
  enableToolFeature("launchctl.exec");
  const fs::path hidden = folder_.path() / "hidden", open = folder_.path() / "open";
  // Both trees have the same content and differ just in the mode of the upper folder, so a
  // different answer can only come from the user's rights.
  fs::create_directories(hidden / "there");
  fs::create_directories(open / "there");
  ::chmod(hidden.c_str(), 0700);
  struct Case {
    fs::path mountPoint;
    std::int64_t code;
    std::size_t mountRuns;
  };
  // For hidden/there the check cannot see the folder and mkdir is then refused, which gives code
  // 6, the same as for hidden/absent. Were the check made as root, the first case would skip mkdir
  // and the two answers would differ.
  const Case cases[] = {
      {hidden / "there", 6, 0},
      {hidden / "absent", 6, 0},
      {open / "there", 0, 1},  // what the user may see is used as it is
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.mountPoint.string());
    // Clears the record so that the count below belongs to this case alone.
    fs::remove(doubles() / "calls.jsonl");
    EXPECT_EQ(replyCode(mount(entry.mountPoint, *user)), entry.code);
    EXPECT_EQ(toolCalls("mount").size(), entry.mountRuns);
  }
}

}  // namespace
}  // namespace quarn::daemon
