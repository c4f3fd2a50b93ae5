/*
 * Drives the application delegate through launch, settings, mounting, links and quitting, and
 * checks what the fixture's presenter, prompts, volumes and login items recorded. Whatever the
 * launch itself reads or asks, such as saved profiles, the names table and queued prompt answers,
 * is set up before launch(), since automatic mounts already run inside it. Alert keys build up
 * over a whole test, also across several launches. Time is the pacer's and moves only in
 * simulation, so exact durations can be compared. MountRoadTest adds a running Apache server as
 * the WebDAV side.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "disk/app/mount_point.h"
#include "disk/app/tests/app_fixture.h"
#include "platform/notifications/notification_center.h"
#include "platform/unicode/unicode.h"
#include "tests/support/apache_server.h"

namespace quarn::disk::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

mode_t modeOf(const fs::path& path) {
  // Zeroed, so that after a failed stat, which EXPECT_EQ records without stopping the test, the
  // result is 0 and not a random mode.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Launch.

TEST_F(AppTest, TheLaunchCleansTheLocalStoreStartsAPrivateLogAndShowsTheMenu) {
  // Nested folders, so that the launch has to remove a whole tree and not just an empty folder.
  fs::create_directories(home / ".TamberDisk_Store" / "vol" / "file");
  auto& app = launch();
  EXPECT_FALSE(fs::exists(home / ".TamberDisk_Store"));
  EXPECT_EQ(app.logPath(), home / "TamberDiskLog" / "tamberdisk.log");
  EXPECT_EQ(modeOf(app.logPath()), 0600u);
  // The setting keeps the home folder as "~", while logPath() gives the expanded path.
  EXPECT_EQ(standardDefaults().string(kLogPathKey), "~/TamberDiskLog/tamberdisk.log");
  EXPECT_EQ(presenter->events, (std::vector<std::string>{"showStatusItem", "bindConnectingWindow"}));
  EXPECT_TRUE(app.inited());
  EXPECT_TRUE(prompts->requests().empty());

  // A log file that someone made readable to others is closed again.
  const fs::path log = app.logPath();
  ::chmod(log.c_str(), 0644);
  launch();
  EXPECT_EQ(modeOf(log), 0600u);
}

TEST_F(AppTest, ALogFileLargerThanTenMebibytesIsMovedAsideWithATimeStamp) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // The limit is 10 * 1024 * 1024 = 10,485,760 bytes. A file of exactly that size stays, and one
  // byte more moves it aside.
  for (Case c : {Case{10'485'761, true}, Case{10'485'760, false}}) {
    SCOPED_TRACE(c.size);
    // Each case begins with an empty folder, since the check counts the files found in it.
    fs::remove_all(home / "logs");
    fs::create_directories(home / "logs");
    const fs::path log = home / "logs" / "disk.log";
    { std::ofstream(log) << ""; }
    // Gives the file its size without writing ten mebibytes of data.
    fs::resize_file(log, c.size);
    auto store = standardDefaults();
    store.set(kLogPathKey, std::string("~/logs/disk.log"));
    // make() builds the delegate without running the launch, so logSetup() runs here by itself and
    // takes the path from the setting just stored.
    make().logSetup(std::nullopt);
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(home / "logs")) names.push_back(entry.path().filename().string());
    if (c.rotated) {
      ASSERT_EQ(names.size(), 2u);
      // Directory order is unspecified. Sorting puts "disk.log" first, because it is a prefix of
      // the name with the digits appended.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names[0], "disk.log");
      EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(disk\.log\d{14})"))) << names[1];
      // The old contents went with the renamed file, and logging goes on in a new, empty one under
      // the configured name.
      EXPECT_EQ(fs::file_size(log), 0u);
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"disk.log"});
      EXPECT_EQ(fs::file_size(log), c.size);  // appended to, not emptied
    }
  }
}

TEST_F(AppTest, AChosenLogFileIsEmptiedAndARefusedOneKeepsTheOldSetting) {
  auto& app = launch();
  const fs::path chosen = home / "elsewhere" / "new.log";
  fs::create_directories(chosen.parent_path());
  { std::ofstream(chosen) << "old contents"; }
  // The path the presenter hands back when logSelect() shows its save panel.
  presenter->chosenLogFile = chosen;
  app.logSelect();
  // Unlike the configured file at launch, which is appended to, a file picked in the panel loses
  // its contents whatever its size.
  EXPECT_EQ(fs::file_size(chosen), 0u);
  EXPECT_EQ(modeOf(chosen), 0600u);
  EXPECT_EQ(standardDefaults().string(kLogPathKey), "~/elsewhere/new.log");
  ASSERT_EQ(presenter->savePanels.size(), 1u);
  EXPECT_EQ(presenter->savePanels[0].titleKey, "AppDelegate_66");
  EXPECT_EQ(presenter->savePanels[0].proposedName, "tamberdisk.log");

  // A place where no file can be made: a plain file stands where its folder should be.
  { std::ofstream(home / "blocker") << "x"; }
  presenter->chosenLogFile = home / "blocker" / "x.log";
  // Queues the answer to the alert that the refusal is about to show.
  prompts->script(1000);
  app.logSelect();
  EXPECT_EQ(alertKeys(), std::vector<std::string>{"AppDelegate_67"});
  // Still the earlier choice: the setting changes only when the new file can be used.
  EXPECT_EQ(standardDefaults().string(kLogPathKey), "~/elsewhere/new.log");
}

TEST_F(AppTest, TheOldestLayoutIsListedOnceBeforeAndAfterItsMigration) {
  {
    // The oldest layout has a single connection whose keys carry no name. It is saved in a scope
    // of its own and synchronized before a delegate reads it.
    auto store = standardDefaults();
    store.set("remoteURL", std::string("http://127.0.0.1:9/dav/"));
    store.set("username", std::string("old"));
    store.synchronize();
  }
  make().readAllDefault();
  // The nameless connection is listed as "Tamber", and that name is written to the names table
  // too.
  EXPECT_EQ(delegate->connectNames().connectNames, std::vector<std::string>{"Tamber"});
  EXPECT_EQ(standardDefaults().stringArray(kConnectNamesKey), std::vector<std::string>{"Tamber"});
  // Second launch: "connect_names" already names it and the oldest layout is
  // still there until loading by name migrates it.
  make().readAllDefault();
  EXPECT_EQ(delegate->connectNames().connectNames, std::vector<std::string>{"Tamber"});
  EXPECT_EQ(standardDefaults().stringArray(kConnectNamesKey), std::vector<std::string>{"Tamber"});
  // Migration moved the value: the bare key is gone, and the URL is now under the key with the
  // name appended.
  EXPECT_FALSE(standardDefaults().string("remoteURL"));
  EXPECT_EQ(standardDefaults().string("remoteURLTamber"), "http://127.0.0.1:9/dav/");
  EXPECT_EQ(delegate->conInfoList().at("Tamber").username, "old");
}

TEST_F(AppTest, SavedConnectionsAreListedInTheOrderOfTheNamesTableAndUnloadableOnesAreLeftOut) {
  for (auto name : {"Zeta", "Alpha", "Mid"}) profile(name, "http://127.0.0.1:9/").saveConnectInfo();
  // "Gone" stands in the table without a saved profile, so loading it fails. "Zeta" before "Alpha"
  // shows that the list is not sorted by name.
  saveNames({"Zeta", "Gone", "Alpha", "Mid"});
  auto& app = launch();
  EXPECT_EQ(app.connectNames().connectNames, (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
  EXPECT_EQ(app.orderedConnectionNames(), (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
  // The entries are rebuilt when the menu is about to open, so this comes before they are read.
  app.menuWillOpen(StatusMenuViewModel::Menu::connections);
  std::vector<std::string> titles;
  for (auto& item : app.statusMenu().connectionItems()) titles.push_back(item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
}

TEST_F(AppTest, TheStartAtLoginItemFollowsTheLoginItemsAndTogglesThem) {
  auto& app = launch();
  // Opens the menu anew on each call, because the check mark is refreshed only then. A missing
  // item is recorded as a failure and read as unchecked.
  auto checked = [&] {
    app.menuWillOpen(StatusMenuViewModel::Menu::status);
    for (auto& item : app.statusMenu().items())
      if (item.action == MenuAction::toggleAutoStart) return item.checked;
    ADD_FAILURE() << "no start-at-login item";
    return false;
  };
  EXPECT_FALSE(checked());
  // Changed behind the delegate's back: the mark must come from the login items themselves, not
  // from a remembered toggle.
  loginItems->present = true;  // added by hand
  EXPECT_TRUE(checked());
  // The item is present, so the toggle removes it; the next toggle finds it absent and adds it.
  app.putAutoStartItem();
  EXPECT_EQ(loginItems->removes, 1);
  EXPECT_FALSE(checked());
  app.putAutoStartItem();
  EXPECT_EQ(loginItems->adds, 1);
}

TEST_F(AppTest, ClearingCookiesAsksFirstAndConfirms) {
  auto& app = launch();
  prompts->script(1000);  // cancel
  app.putClearCookie();
  EXPECT_EQ(alertKeys(), std::vector<std::string>{"AppDelegate_70"});
  // Answers count from 1000 in the order of the buttons, here Cancel and then OK. So 1001 agrees
  // to the question, and the 1000 after it closes the confirmation.
  prompts->script(1001);
  prompts->script(1000);
  app.putClearCookie();
  // The cancelled run left one question and no confirmation; the second run adds a question and a
  // confirmation, three alerts in all.
  EXPECT_EQ(alertKeys(), (std::vector<std::string>{"AppDelegate_70", "AppDelegate_70", "AppDelegate_71"}));
  auto first = std::get<prompts::AlertRequest>(prompts->requests()[0]);
  EXPECT_EQ(first.titleKey, "AppDelegate_69");
  EXPECT_EQ(first.buttonKeys, (std::vector<std::string>{"Common_Button_Cancel", "Common_Button_OK"}));
}

// The mount point.

TEST(MountPoint, RuleTable) {
  quarn::testing::TemporaryDirectory folder("quarn-mountpoint");
  const std::string base = folder.path().string();
  fs::create_directories(folder.path() / "exists");
  { std::ofstream(folder.path() / "plain") << "x"; }
  struct Case {
    std::string point;
    std::optional<std::string> refusal;
  };
  // The rules look at the text before the disk: "/exists/../exists" is refused although it leads
  // to an existing folder, and so are control characters. Trailing slashes make no difference, so
  // "/mnt///" is judged like "/mnt". A path that does not exist yet passes if its parent is a
  // folder; an existing plain file does not.
  const std::vector<Case> cases = {
      {"", "AppDelegate_5"},
      {"relative/path", "AppDelegate_1"},
      {"/", "AppDelegate_2"},
      {"/mnt", "AppDelegate_2"},
      {"/mnt/", "AppDelegate_2"},
      {"/mnt///", "AppDelegate_2"},
      {base + "/exists", std::nullopt},
      {base + "/exists/", std::nullopt},
      {base + "/plain", "AppDelegate_3"},
      {base + "/new", std::nullopt},  // its parent is a folder
      {base + "/none/new", "AppDelegate_4"},
      {base + "/exists/../exists", "AppDelegate_1"},
      {base + "/./exists", "AppDelegate_1"},
      {base + "/line\nbreak", "AppDelegate_1"},
      {base + "/tab\there", "AppDelegate_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    EXPECT_EQ(mountPointRefusal(c.point), c.refusal);
  }
  // Every occurrence is replaced, so the user name appears twice, and the space in the full name
  // is kept.
  EXPECT_EQ(expandMountPoint("/m/${user}/${mac_user}/${user}", "alice", "Alice Doe"), "/m/alice/Alice Doe/alice");
}

// The mount and unmount road against Apache mod_dav.

class MountRoadTest : public AppTest {
protected:
  void SetUp() override {
    // GTEST_SKIP() returns from SetUp() at once, and gtest then leaves out the test body, so the
    // tests may rely on a running server.
    if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
    AppTest::SetUp();
    apache = std::make_unique<quarn::testing::ApacheServer>();
    fs::create_directories(apache->davRoot() / "sub");
    { std::ofstream(apache->davRoot() / "plain.txt") << "not a folder"; }
  }
  // Reads the address of the current server, so a test that replaces `apache` must build its
  // profiles afterwards.
  std::string dav() const { return apache->baseURL() + "/dav/"; }
  std::unique_ptr<quarn::testing::ApacheServer> apache;
};

TEST_F(MountRoadTest, ConnectMountsAndTheSameEntryUnmounts) {
  profile("Office", dav()).saveConnectInfo();
  saveNames({"Office"});
  auto& app = launch();
  ASSERT_TRUE(app.connectTamber("Office"));
  // An assertion that stops the test, because the next line indexes the first mount.
  ASSERT_EQ(volumes->mounts.size(), 1u);
  const auto& mount = volumes->mounts[0];
  EXPECT_EQ(mount.path, (folder.path() / "volumes" / "Office").string());
  EXPECT_TRUE(fs::is_directory(mount.path));
  EXPECT_EQ(mount.options, AppDelegate::makeMountOption("Office"));
  EXPECT_TRUE(app.conInfoList().at("Office").isMount);
  app.menuWillOpen(StatusMenuViewModel::Menu::connections);
  EXPECT_TRUE(app.statusMenu().connectionItems().at(0).checked);

  // Choosing it again unmounts; the volume reports itself gone.
  EXPECT_TRUE(app.connectTamber("Office"));
  // The volume's report that it is gone arrives through the run loop; without a turn of it the
  // connection would still count as mounted.
  runloop::RunLoop::current().runFor(std::chrono::milliseconds(5));
  EXPECT_EQ(mount.volume->unmounts, 1);
  EXPECT_FALSE(app.conInfoList().at("Office").isMount);
  EXPECT_TRUE(app.fsList().empty());
  // One second past the twenty-second limit for a volume that will not go, to show that no late
  // dialog follows.
  pacer->runFor(seconds(21));
  EXPECT_EQ(mount.volume->unmountErrorDialogs, 0);  // it went in time
  EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(MountRoadTest, AVolumeThatCannotBeMadeLeavesItsConnectionUnmountedAndItsAutomaticMountForTheNextStart) {
  auto office = profile("Office", dav());
  office.isAutoMount = true;
  office.saveConnectInfo();
  saveNames({"Office"});
  // Set before the launch, since the automatic mount is tried inside it.
  volumes->refuse = true;
  prompts->script(1000);  // the automatic mount's message
  auto& app = launch();
  EXPECT_FALSE(app.conInfoList().at("Office").isMount);
  EXPECT_TRUE(app.fsList().empty());
  EXPECT_FALSE(app.isMount());
  EXPECT_EQ(alertKeys(), std::vector<std::string>{"AppDelegate_68"});
  EXPECT_EQ(app.conInfoList().at("Office").isAutoMount, true);
  // Loaded again from storage: the setting must survive in the saved profile as well as in memory,
  // or the next start would not try.
  EXPECT_EQ(TDConnectionInfo::loadConnectInfo("Office")->isAutoMount, true);

  EXPECT_FALSE(app.connectTamber("Office"));
  EXPECT_FALSE(app.conInfoList().at("Office").isMount);
  EXPECT_TRUE(app.fsList().empty());
  app.menuWillOpen(StatusMenuViewModel::Menu::connections);
  EXPECT_FALSE(app.statusMenu().connectionItems().at(0).checked);

  // Once volumes can be made again, the next start mounts it without a word.
  volumes->refuse = false;
  auto& next = launch();
  EXPECT_TRUE(next.conInfoList().at("Office").isMount);
  // Refused attempts are not recorded as mounts, so this one is the mount of the second start.
  EXPECT_EQ(volumes->mounts.size(), 1u);
  // Still the one alert of the first launch: neither the refused connectTamber() nor the start
  // that succeeded added another.
  EXPECT_EQ(alertKeys().size(), 1u);
}

TEST_F(MountRoadTest, AVolumeStillThereTwentySecondsAfterUnmountShowsTheMessage) {
  profile("Office", dav()).saveConnectInfo();
  saveNames({"Office"});
  // The volume takes the unmount request but never reports itself gone.
  volumes->stuck = true;
  auto& app = launch();
  ASSERT_TRUE(app.connectTamber("Office"));
  // True because the request was sent, not because the volume has gone.
  ASSERT_TRUE(app.connectTamber("Office"));
  auto volume = volumes->mounts.at(0).volume;
  // The dialog is due at 20 seconds: none after 19, and exactly one after the next second.
  pacer->runFor(seconds(19));
  EXPECT_EQ(volume->unmountErrorDialogs, 0);
  pacer->runFor(seconds(1));
  EXPECT_EQ(volume->unmountErrorDialogs, 1);
}

TEST_F(MountRoadTest, AnAccentedNameMountsDecomposedAndTheVolumesReportsFindIt) {
  const std::string composed = "Caf\xC3\xA9";  // é as one character
  // The composed letter is the two bytes C3 A9; decomposed it is "e" and a combining accent, 65 CC
  // 81. The names look the same but have 5 and 6 bytes, so comparing them byte by byte fails.
  const std::string decomposed = unicode::nfd(composed);
  ASSERT_NE(composed, decomposed);
  profile(composed, dav()).saveConnectInfo();
  saveNames({composed});
  volumes->stuck = true;
  auto& app = launch();
  ASSERT_TRUE(app.connectTamber(composed));
  const auto& mount = volumes->mounts.at(0);
  EXPECT_EQ(mount.path, (folder.path() / "volumes" / decomposed).string());
  EXPECT_EQ(mount.volumeName, decomposed);
  // The position is checked too: the volume name is the ninth option.
  EXPECT_EQ(mount.options.at(8), "volname=" + decomposed);
  // The list of volumes stays keyed by the name as saved, while the path and the volume name are
  // decomposed. Reports therefore have to be matched back to the composed key.
  EXPECT_EQ(app.fsList().count(composed), 1u);
  app.umount(decomposed);  // a failed mount, reported by the delegate
  EXPECT_EQ(mount.volume->unmounts, 1);
  // Called by hand, because a stuck volume sends no report of its own.
  app.didumount(decomposed);
  EXPECT_FALSE(app.conInfoList().at(composed).isMount);
  EXPECT_TRUE(app.fsList().empty());
}

TEST_F(MountRoadTest, MessageKeysOfTheServerCheck) {
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> key;
  };
  const std::string closedPort = "http://127.0.0.1:1/dav/";
  // Each case stops at a different check. The scheme is compared as written, so "HTTP" is refused
  // just like "ftp"; then come a port where nothing is expected to listen, a path the server does
  // not have, and a plain file where a folder is needed. Only the last case mounts.
  const std::vector<Case> cases = {
      {"Capitals", "HTTP://127.0.0.1/dav/", "AppDelegate_67"},
      {"Ftp", "ftp://127.0.0.1/", "AppDelegate_67"},
      {"Nobody", closedPort, "AppDelegate_6"},
      {"NotFound", apache->baseURL() + "/nothing-here/", "AppDelegate_13"},  // the root check fails
      {"File", apache->baseURL() + "/dav/plain.txt", "AppDelegate_11"},
      {"Good", dav(), std::nullopt},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    profile(c.name, c.url).saveConnectInfo();
    names.push_back(c.name);
  }
  saveNames(names);
  auto& app = launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One delegate serves all cases and the alerts add up, so each case is measured against the
    // count before it.
    auto before = alertKeys().size();
    if (c.key) prompts->script(1000);
    bool mounted = app.connectTamber(c.name);
    EXPECT_EQ(mounted, !c.key);
    auto keys = alertKeys();
    if (c.key) {
      ASSERT_EQ(keys.size(), before + 1);
      EXPECT_EQ(keys.back(), *c.key);
    } else {
      EXPECT_EQ(keys.size(), before);
    }
  }
  // A name that is not in the list has a message of its own and never reaches the server check.
  prompts->script(1000);
  EXPECT_FALSE(app.connectTamber("NoSuchName"));
  EXPECT_EQ(alertKeys().back(), "AppDelegate_51");
  EXPECT_EQ(volumes->mounts.size(), 1u);
}

TEST_F(MountRoadTest, ACancelledLoginGivesNoMessageAndNoMount) {
  // Stops the server made by SetUp() before one that asks for a login takes its place.
  apache.reset();
  quarn::testing::ApacheOptions options;
  options.auth = quarn::testing::ApacheOptions::Auth::basic;
  apache = std::make_unique<quarn::testing::ApacheServer>(options);
  profile("Locked", dav()).saveConnectInfo();
  saveNames({"Locked"});
  auto& app = launch();
  // The false marks the form as cancelled. The user ended the attempt, so no error message may
  // follow.
  prompts->script(prompts::LoginFormAnswer{false, "", ""});
  EXPECT_FALSE(app.connectTamber("Locked"));
  EXPECT_TRUE(alertKeys().empty());
  EXPECT_TRUE(volumes->mounts.empty());
  EXPECT_FALSE(app.conInfoList().at("Locked").isMount);
}

TEST_F(MountRoadTest, ACredentialSuppliedAtTheLoginPromptIsSavedWithTheMount) {
  apache.reset();
  quarn::testing::ApacheOptions options;
  options.auth = quarn::testing::ApacheOptions::Auth::basic;
  apache = std::make_unique<quarn::testing::ApacheServer>(options);
  auto info = profile("Locked", dav());
  info.saveID = true;
  info.savePassword = true;
  info.username = "alice";
  // The saved password is refused by the server, which is what brings up the login form. Both save
  // flags are set, so the working password may replace it.
  info.password = "wrong";
  info.saveConnectInfo();
  saveNames({"Locked"});
  auto& app = launch();
  prompts->script(prompts::LoginFormAnswer{true, "alice", "wonder land"});
  ASSERT_TRUE(app.connectTamber("Locked"));
  // Read back from storage, so the check does not pass on a password that is only held in memory.
  auto reloaded = TDConnectionInfo::loadConnectInfo("Locked");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->password, "wonder land");
}

TEST_F(MountRoadTest, AChosenMountPointIsCheckedAgainAfterTheNamesArePutIn) {
  const fs::path base = folder.path() / "points";
  fs::create_directories(base);
  struct Case {
    std::string point;
    std::optional<std::string> path;  // nothing: refused
  };
  // The full name is put in with its space, and also between other letters: "x${mac_user}y"
  // becomes "xTest Usery".
  const std::vector<Case> cases = {
      {base.string() + "/${mac_user}", base.string() + "/Test User"},
      {base.string() + "/x${mac_user}y", base.string() + "/xTest Usery"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // A new name for each case, P0 and then P1, so no case meets the saved profile or mount of the
    // one before.
    const std::string name = "P" + std::to_string(n++);
    auto info = profile(name, dav());
    info.chengeMountPoint = true;
    info.mountPoint = c.point;
    info.saveConnectInfo();
    saveNames({name});
    volumes->mounts.clear();
    auto& app = launch();
    EXPECT_TRUE(app.connectTamber(name));
    ASSERT_EQ(volumes->mounts.size(), 1u);
    EXPECT_EQ(volumes->mounts[0].path, *c.path);
  }
  // A name put in that climbs out is refused after expansion.
  auto& app = make();
  TDConnectionInfo climbing = profile("Climb", dav());
  climbing.chengeMountPoint = true;
  climbing.mountPoint = base.string() + "/a/${user}";
  // The parent has to exist, or "alice" below would be refused for a missing parent folder.
  fs::create_directories(base / "a");
  prompts->script(1000);
  // The point becomes ".../a/../../etc". The template itself holds no "..", so only a check after
  // the expansion can catch it.
  EXPECT_FALSE(app.mountPathFor(climbing, "../../etc"));
  EXPECT_EQ(alertKeys().back(), "AppDelegate_1");
  prompts->script(1000);
  EXPECT_FALSE(app.mountPathFor(climbing, "x\ny"));
  EXPECT_EQ(app.mountPathFor(climbing, "alice"), (base / "a" / "alice").string());
}

// Links, automatic mounts and quit.

TEST_F(MountRoadTest, MountLinksWithAndWithoutSlashesAndOnesDuringLaunchComeBeforeAutomaticMounts) {
  profile("Office", dav()).saveConnectInfo();
  auto automatic = profile("Auto", dav());
  automatic.isAutoMount = true;
  automatic.saveConnectInfo();
  saveNames({"Auto", "Office"});
  auto& app = make();
  app.handleURL("tamberdiskmount:///Office");  // before launch: held
  // The name waits here until the launch has read the connections and can mount it.
  EXPECT_EQ(app.autoConnect(), "Office");
  EXPECT_TRUE(volumes->mounts.empty());
  app.applicationDidFinishLaunching();
  ASSERT_EQ(volumes->mounts.size(), 2u);
  // "Auto" comes first in the names table, so only the held link explains why "Office" is mounted
  // before it.
  EXPECT_EQ(volumes->mounts[0].volumeName, "Office");
  EXPECT_EQ(volumes->mounts[1].volumeName, "Auto");

  volumes->stuck = false;
  // Choosing the mounted entry unmounts it, so that the next link has something to mount.
  app.connectTamber("Office");  // unmount
  runloop::RunLoop::current().runFor(std::chrono::milliseconds(5));
  app.handleURL("tamberdiskmount:Office");
  // The form without slashes is accepted too: two mounts so far and this one make three.
  EXPECT_EQ(volumes->mounts.size(), 3u);
  app.handleURL("https://example.invalid/Office");  // ignored
  EXPECT_EQ(volumes->mounts.size(), 3u);
}

TEST_F(AppTest, ASecondLinkBeforeTheEndOfLaunchReplacesTheFirstAndWebLoginLinksArePosted) {
  auto& app = make();
  app.handleURL("tamberdiskmount:A");
  app.handleURL("tamberdiskmount://B");
  // There is room for one waiting name, and the later link wins. With two slashes the name stands
  // where a URL has its host, and it is still read as the name.
  EXPECT_EQ(app.autoConnect(), "B");
  std::vector<std::string> urls;
  auto token = notifications::NotificationCenter::defaultCenter().addObserver(
      kLoginWebviewJumpNotification, nullptr,
      [&](const notifications::Notification& n) { urls.push_back(std::any_cast<std::string>(n.userInfo.at("url"))); });
  app.handleURL("tambertwoauth32-https://login.example/done?code=1");
  // What follows the prefix must itself be a URL; this is not one, so nothing is posted.
  app.handleURL("tambertwoauth32-not a url");
  // The observer holds a reference to the local `urls`, so it must be removed before the test
  // returns.
  notifications::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(urls, std::vector<std::string>{"https://login.example/done?code=1"});
}

TEST_F(MountRoadTest, AutomaticMountsWaitTheirPassesAndOptionSkipsTheWait) {
  auto five = profile("Five", dav());
  five.isAutoMount = true;
  five.autoMountWait = 5;
  five.saveConnectInfo();
  auto none = profile("None", dav());
  none.isAutoMount = true;
  none.autoMountWait = 0;
  none.saveConnectInfo();
  auto half = profile("Half", dav());
  half.isAutoMount = true;
  half.autoMountWait = 2.5;
  half.saveConnectInfo();
  saveNames({"Five", "None", "Half"});
  auto& app = launch();
  ASSERT_EQ(volumes->mounts.size(), 3u);
  // 5 passes of one second, none, then 3 passes for 2.5.
  EXPECT_EQ(pacer->now(), time::Instant(0) + seconds(8));
  // Hiding the window leaves its last message in place.
  EXPECT_EQ(app.connectingWindow().messageKey(), "AppDelegate_72");
  EXPECT_FALSE(app.connectingWindow().visible());  // hidden after the last

  // With Option held, the waits end at once but the mounts still happen.
  for (auto& m : volumes->mounts) m.volume.reset();
  // Emptied, so that the three mounts counted next belong to the second launch alone.
  volumes->mounts.clear();
  presenter->optionKeyHeld = true;
  auto before = pacer->now();
  launch();
  EXPECT_EQ(volumes->mounts.size(), 3u);
  // The clock has not moved, although the same profiles took eight seconds before.
  EXPECT_EQ(pacer->now(), before);
}

TEST_F(AppTest, AFailedAutomaticMountKeepsItsSettingTellsTheUserOnceAndIsTriedAgainAtTheNextLaunch) {
  auto broken = profile("Broken", "http://127.0.0.1:1/dav/");
  broken.isAutoMount = true;
  broken.saveConnectInfo();
  saveNames({"Broken"});
  const std::vector<std::string> oneFailure{"AppDelegate_6", "AppDelegate_68"};
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    // Answers are used in the order they are queued, so these two follow the order of the alerts.
    prompts->script(1000);  // the server check's message
    prompts->script(1000);  // the automatic mount's message
    auto& app = launch();
    // Each start tries again and says so once after the mount road's message.
    std::vector<std::string> expected;
    // The alerts of earlier launches stay recorded: the first start expects two keys, the second
    // the same pair twice.
    for (int i = 0; i < start; ++i) expected.insert(expected.end(), oneFailure.begin(), oneFailure.end());
    EXPECT_EQ(alertKeys(), expected);
    auto last = std::get<prompts::AlertRequest>(prompts->requests().back());
    EXPECT_EQ(last.titleKey, "Common_Title");
    // The connection's name travels as an argument, so the localised text can say which mount
    // failed.
    EXPECT_EQ(last.arguments, std::vector<std::string>{"Broken"});
    EXPECT_EQ(app.conInfoList().at("Broken").isAutoMount, true);
    EXPECT_EQ(TDConnectionInfo::loadConnectInfo("Broken")->isAutoMount, true);
  }
}

TEST_F(MountRoadTest, QuittingWithAStuckVolumeTakesTwoHundredStepsAndResendsTenTimes) {
  profile("Office", dav()).saveConnectInfo();
  saveNames({"Office"});
  volumes->stuck = true;
  auto& app = launch();
  ASSERT_TRUE(app.connectTamber("Office"));
  fs::create_directories(home / ".TamberDisk_Store" / "x");
  auto start = pacer->now();
  app.applicationShouldTerminate();
  // The request only schedules the work; the smallest step of the pacer below runs it.
  EXPECT_EQ(presenter->terminations, 0);  // confirmed later
  pacer->runFor(std::chrono::nanoseconds(1));
  auto volume = volumes->mounts.at(0).volume;
  EXPECT_EQ(volume->unmounts, 11);  // once, then at steps 20, 40, ..., 200
  // 200 steps in 100 seconds make half a second each, so a request goes out again every 10
  // seconds. The extra nanosecond is the step that started the work.
  EXPECT_EQ(start.durationUntil(pacer->now()), seconds(100) + std::chrono::nanoseconds(1));
  EXPECT_FALSE(fs::exists(home / ".TamberDisk_Store"));
  // A volume that never goes delays the quit but does not prevent it.
  EXPECT_EQ(presenter->terminations, 1);
  EXPECT_EQ(app.connectingWindow().messageKey(), "AppDelegate_73");
  app.applicationWillTerminate();
  // The final callback sends one more request to what is still mounted: 11 + 1 = 12.
  EXPECT_EQ(volume->unmounts, 12);
}

TEST_F(MountRoadTest, QuittingWithVolumesThatGoDoesNotWait) {
  profile("Office", dav()).saveConnectInfo();
  saveNames({"Office"});
  auto& app = launch();
  app.applicationShouldTerminate();
  auto start = pacer->now();
  pacer->runFor(std::chrono::nanoseconds(1));
  // With nothing mounted, only the nanosecond that runs the scheduled work goes by.
  EXPECT_EQ(start.durationUntil(pacer->now()), std::chrono::nanoseconds(1));
  EXPECT_EQ(presenter->terminations, 1);

  // A mounted volume that reports itself gone at once ends the wait too.
  presenter->terminations = 0;
  ASSERT_TRUE(app.connectTamber("Office"));
  start = pacer->now();
  // Called directly, without the scheduled turn, so here the clock must not move at all.
  app.preTerminationProcess();
  EXPECT_EQ(start.durationUntil(pacer->now()), std::chrono::nanoseconds(0));
  EXPECT_EQ(presenter->terminations, 1);
}

TEST_F(MountRoadTest, TheServicesEntryFindsTheVolumeOfExactlyOneFile) {
  profile("Office", dav()).saveConnectInfo();
  saveNames({"Office"});
  auto& app = launch();
  ASSERT_TRUE(app.connectTamber("Office"));
  const std::string root = volumes->mounts.at(0).path;
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> key;
  };
  // An empty selection is passed over in silence, while several files, a path outside the volume
  // and the volume's own root each get a message. Only a single path below the root is passed on
  // to the volume, which knows "folder" but not "missing".
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{root + "/a", root + "/b"}, "DropView_1"},
      {{"/elsewhere/file"}, "DropView_2"},
      {{root}, "DropView_2"},
      {{root + "/"}, "DropView_2"},
      {{root + "/missing"}, "DropView_10"},
      {{root + "/folder/"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.empty() ? "none" : c.files[0]);
    auto before = alertKeys().size();
    if (c.key) prompts->script(1000);
    app.showTamberProperty(c.files);
    EXPECT_EQ(alertKeys().size(), before);  // deferred to the next turn
    // Runs the deferred turn in which the message is shown or the volume is asked.
    pacer->runFor(std::chrono::nanoseconds(1));
    if (c.key) {
      ASSERT_EQ(alertKeys().size(), before + 1);
      EXPECT_EQ(alertKeys().back(), *c.key);
    } else {
      EXPECT_EQ(alertKeys().size(), before);
    }
  }
  // Only the last two cases got as far as the volume. It is asked with the path below its root:
  // the leading slash stays and the trailing one is dropped, so "/folder/" becomes "/folder".
  EXPECT_EQ(volumes->mounts[0].volume->asked, (std::vector<std::string>{"/missing", "/folder"}));
}

}  // namespace
}  // namespace quarn::disk::testing
