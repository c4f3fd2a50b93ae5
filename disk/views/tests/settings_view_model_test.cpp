// The settings window's row-leave flow against a real server: saved
// connections in the user defaults, the application core's server check
// against Apache mod_dav (whose access log counts the requests made).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "disk/app/tests/app_fixture.h"
#include "disk/views/settings_view_model.h"
#include "tests/support/apache_server.h"

namespace quarn::disk::testing {
namespace {

// Reads in binary mode, so two results can be compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts each test with three stored connections and the settings window open on the first. They
// share one server address and differ in name, so a test can change a single property and see
// which work that causes.
class SettingsWindow : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    // Skipping in SetUp also keeps the test body from running, so server_ is never used while it
    // is null.
    if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
    server_ = std::make_unique<quarn::testing::ApacheServer>();
    url_ = server_->baseURL() + "/public/";
    // The connections and the list of their names are stored before launch and wakeup, so the
    // window finds them when it opens. The name list sets the order of the rows.
    for (const char* name : {"Office", "Home", "Lab"}) profile(name, url_).saveConnectInfo();
    saveNames({"Office", "Home", "Lab"});
    launch();
    settings_->attach(delegate);
    settings_->wakeup();
  }

  // Only differences between two counts matter, because starting the application may already have
  // made requests.
  std::size_t requests() const { return server_->accessLog().size(); }
  std::string defaultsFile() const { return fileText(standardDefaults().file()); }
  std::vector<std::string> storedNames() const {
    return standardDefaults().stringArray(kConnectNamesKey).value_or(std::vector<std::string>{});
  }
  // Changes a copy of the current fields and hands the whole set back, as typing in the window
  // would. Fields the change does not touch keep their values. Nothing is saved until the row is
  // left or submit is called.
  void edit(const std::function<void(ConnectionFields&)>& change) {
    auto fields = settings_->fields();
    change(fields);
    settings_->editFields(fields);
  }
  std::string mountRoot() const { return (folder.path() / "volumes").string(); }

  std::unique_ptr<quarn::testing::ApacheServer> server_;
  std::string url_;
  std::shared_ptr<SettingsViewModel> settings_ = std::make_shared<SettingsViewModel>();
};

TEST_F(SettingsWindow, TheFirstConnectionIsShownWhenTheWindowOpens) {
  EXPECT_TRUE(settings_->windowVisible());
  EXPECT_EQ(settings_->rows(), (std::vector<std::string>{"Office", "Home", "Lab"}));
  EXPECT_EQ(settings_->selectedRow(), 0u);
  EXPECT_EQ(settings_->fields().connectionName, "Office");
  // A connection without a mount point of its own gets one made from the volumes directory and its
  // name.
  EXPECT_EQ(settings_->fields().mountPoint, mountRoot() + "/Office");
  EXPECT_FALSE(settings_->enabled().mountPoint);
}

TEST_F(SettingsWindow, ARenameKeepsThePositionDeletesTheOldKeysAndAsksTheServerNothing) {
  auto before = requests();
  edit([](auto& f) { f.connectionName = "Studio"; });
  // Asking to select another row is what saves the row being left. True means the move was
  // allowed, so the fields now show row 2, "Lab".
  ASSERT_TRUE(settings_->shouldSelectRow(2));
  EXPECT_EQ(settings_->rows(), (std::vector<std::string>{"Studio", "Home", "Lab"}));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Studio", "Home", "Lab"}));
  EXPECT_FALSE(TDConnectionInfo::loadConnectInfo("Office"));
  ASSERT_TRUE(TDConnectionInfo::loadConnectInfo("Studio"));
  // The old name must also go from the delegate's running list, not only from the user defaults,
  // or the renamed connection would exist twice.
  EXPECT_EQ(delegate->conInfoList().count("Office"), 0u);
  EXPECT_EQ(requests(), before) << "only the name changed: the server was checked before";
  EXPECT_EQ(settings_->fields().connectionName, "Lab");
  EXPECT_TRUE(alertKeys().empty());
}

TEST_F(SettingsWindow, LeavingAnUnchangedRowMakesNoRequestAndWritesNothing) {
  auto before = requests();
  // The whole file is compared, so a changed value under any key would show, not only one
  // belonging to this connection.
  auto stored = defaultsFile();
  ASSERT_TRUE(settings_->shouldSelectRow(1));
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(defaultsFile(), stored);
  EXPECT_EQ(settings_->fields().connectionName, "Home");
}

TEST_F(SettingsWindow, AMountPointChangeSavesWithoutTheServerAndAUrlChangeChecksIt) {
  // Only the parent directory is created; the mount point "Office" below it does not exist yet
  // when it is saved.
  std::filesystem::create_directories(folder.path() / "elsewhere");
  auto before = requests();
  edit([&](auto& f) {
    f.chengeMountPoint = true;
    f.mountPoint = (folder.path() / "elsewhere" / "Office/").string();
  });
  ASSERT_TRUE(settings_->shouldSelectRow(1));
  EXPECT_EQ(requests(), before);
  auto saved = TDConnectionInfo::loadConnectInfo("Office");
  ASSERT_TRUE(saved && saved->mountPoint);
  EXPECT_EQ(*saved->mountPoint, (folder.path() / "elsewhere" / "Office").string()) << "trailing \"/\" removed";

  // Row 1 is selected by now, so this edits "Home", not "Office". before can still serve as the
  // baseline, because the first save made no request.
  edit([&](auto& f) { f.remoteURL = server_->baseURL() + "/public/sub/"; });
  // The directory has to exist before the row is left, since that is when the server is asked for
  // the new address.
  std::filesystem::create_directories(server_->publicRoot() / "sub");
  ASSERT_TRUE(settings_->shouldSelectRow(0));
  EXPECT_GT(requests(), before) << "a new server address is checked";
  EXPECT_EQ(TDConnectionInfo::loadConnectInfo("Home")->RemoteURL, server_->baseURL() + "/public/sub/");
}

TEST_F(SettingsWindow, HoldingOptionSavesWithoutAnyServerCheck) {
  presenter->optionKeyHeld = true;
  auto before = requests();
  // The refusal test below uses the same host and port as a server that does not answer. Saving it
  // here without a message therefore shows that the check was skipped, not passed.
  edit([](auto& f) { f.remoteURL = "http://127.0.0.1:9/nothing/"; });
  ASSERT_TRUE(settings_->shouldSelectRow(1));
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(TDConnectionInfo::loadConnectInfo("Office")->RemoteURL, "http://127.0.0.1:9/nothing/");
}

TEST_F(SettingsWindow, OkTwiceOnRefusedContentsShowsTheRefusalOnce) {
  struct Case {
    const char* name;
    std::function<void(ConnectionFields&)> change;
    const char* key;
  };
  // The first four are refused for the name alone. Only the last one has a valid name and fails
  // because its server cannot be reached.
  const Case cases[] = {
      {"empty name", [](auto& f) { f.connectionName = ""; }, "AppDelegate_56"},
      {"placeholder name", [](auto& f) { f.connectionName = kNewConnectionName; }, "AppDelegate_56"},
      {"name with a slash", [](auto& f) { f.connectionName = "a/b"; }, "AppDelegate_57"},
      {"name of another connection", [](auto& f) { f.connectionName = "Home"; }, "AppDelegate_54"},
      {"server that does not answer", [](auto& f) { f.remoteURL = "http://127.0.0.1:9/"; }, "AppDelegate_6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the stored contents back, so each case changes one field of an otherwise valid
    // "Office".
    settings_->windowReset();
    edit(c.change);
    auto shown = alertKeys().size();
    // One answer is scripted for two submits, because the second one must not show an alert.
    prompts->script(1000);
    settings_->submit();
    ASSERT_EQ(alertKeys().size(), shown + 1);
    EXPECT_EQ(alertKeys().back(), c.key);
    settings_->submit();
    EXPECT_EQ(alertKeys().size(), shown + 1) << "the same contents are not reported again";
    EXPECT_TRUE(settings_->windowVisible());
    EXPECT_EQ(settings_->selectedRow(), 0u);
    // The stored address is still the original one, which matters most for the last case, where
    // the address was the field edited.
    EXPECT_EQ(TDConnectionInfo::loadConnectInfo("Office")->RemoteURL, url_) << "nothing saved";
  }
}

TEST_F(SettingsWindow, NestedMountPointsAreRefusedAndSiblingsSharingAPrefixAreNot) {
  auto root = folder.path() / "mounts";
  std::filesystem::create_directories(root / "Office");
  std::filesystem::create_directories(root / "Office2");
  // "Office" is saved with this mount point first, and leaving row 0 selects "Home". The cases
  // below then try to place "Home" in relation to it.
  edit([&](auto& f) {
    f.chengeMountPoint = true;
    f.mountPoint = (root / "Office").string();
  });
  ASSERT_TRUE(settings_->shouldSelectRow(1));
  struct Case {
    std::filesystem::path mountPoint;
    bool accepted;
  };
  // Refused are a directory inside the other mount point, one that contains it, and the same one,
  // also when spelled with "..". "Office2" only shares its first letters with "Office", so a plain
  // text comparison would refuse it wrongly. It stands last because its success moves the
  // selection on to row 2.
  const Case cases[] = {
      {root / "Office" / "inside", false},
      {root / "Office" / ".." / "Office", false},
      {root, false},
      {root / "Office", false},
      {root / "Office2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mountPoint.string());
    edit([&](auto& f) {
      f.chengeMountPoint = true;
      f.mountPoint = c.mountPoint.string();
    });
    auto shown = alertKeys().size();
    // An answer is scripted only where an alert is expected, so none is left over for a later
    // prompt.
    if (!c.accepted) prompts->script(1000);
    EXPECT_EQ(settings_->shouldSelectRow(2), c.accepted);
    if (!c.accepted) {
      ASSERT_EQ(alertKeys().size(), shown + 1);
      EXPECT_EQ(alertKeys().back(), "AppDelegate_55");
      // Each refused case must show its own alert, so what the delegate remembers of this attempt
      // is dropped before the next one.
      delegate->beforeCinfo.reset();
    }
  }
}

TEST_F(SettingsWindow, AddingThenCancellingLeavesNoNewRowAndDeletingAsksFirst) {
  // The new row takes the placeholder name and is selected right away at index 3, after the three
  // stored ones. It exists only in the window until it is saved, so cancelling has nothing to
  // delete from the defaults.
  settings_->addNewInfo();
  EXPECT_EQ(settings_->rows().back(), kNewConnectionName);
  EXPECT_EQ(settings_->selectedRow(), 3u);
  settings_->cancel();
  EXPECT_EQ(settings_->rows(), (std::vector<std::string>{"Office", "Home", "Lab"}));
  EXPECT_FALSE(settings_->windowVisible());

  // Cancelling closed the window, so it is opened again before a row can be selected.
  settings_->wakeup();
  ASSERT_TRUE(settings_->shouldSelectRow(1));
  prompts->script(1000);
  settings_->deleteInfo();
  EXPECT_EQ(settings_->rows().size(), 3u) << "the first button keeps it";
  // The second button confirms. The connection then has to disappear from the rows, the stored
  // name list and its own record alike.
  prompts->script(1001);
  settings_->deleteInfo();
  EXPECT_EQ(settings_->rows(), (std::vector<std::string>{"Office", "Lab"}));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Office", "Lab"}));
  EXPECT_FALSE(TDConnectionInfo::loadConnectInfo("Home"));
}

TEST_F(SettingsWindow, ANewConnectionIsCheckedAgainstTheServerAndSaved) {
  // The placeholder name would be refused on saving, so the edit replaces it along with the
  // address.
  settings_->addNewInfo();
  edit([&](auto& f) {
    f.connectionName = "Archive";
    f.remoteURL = url_;
  });
  // Answers the message that reports the result of the connection test.
  prompts->script(1000);
  settings_->putConnectTest();
  EXPECT_EQ(alertKeys().back(), "AppDelegate_53") << "the server answered the test";
  // Tested settings are not checked again: with the server gone, a second
  // check would fail and refuse the save.
  server_.reset();
  settings_->submit();
  EXPECT_EQ(alertKeys().back(), "AppDelegate_53") << "no message after the test's";
  EXPECT_FALSE(settings_->windowVisible());
  // A new connection is stored at the end of the list, so the existing order stays as it was.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Office", "Home", "Lab", "Archive"}));
  ASSERT_TRUE(TDConnectionInfo::loadConnectInfo("Archive"));
}

}  // namespace
}  // namespace quarn::disk::testing
