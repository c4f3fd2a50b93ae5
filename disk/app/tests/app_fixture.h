/*
 * Replaces what an AppDelegate depends on with scripted doubles and wires them into one gtest
 * fixture. SetUp installs the process-wide state, environment() hands the fixture's shared doubles
 * to a delegate, and a test steers them through their public fields and reads back what they
 * recorded. Fixture and environment share the same objects, so a field changed after launch still
 * takes effect. The doubles answer synchronously, inside the call that asks them.
 */
#pragma once
// What the application core's tests share: a private home and configuration
// folder, the main run loop, scripted prompts and presenter, a manual pacer,
// and volumes that report as a test tells them.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/app/app_delegate.h"
#include "disk/app/certificates.h"
#include "disk/app/login_items.h"
#include "disk/app/proxy.h"
#include "disk/app/secrets.h"
#include "platform/defaults/user_defaults.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/run_loop.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk::testing {

class ScriptedPresenter : public AppPresenter {
public:
  void showStatusItem(StatusMenuViewModel&) override { events.push_back("showStatusItem"); }
  void bindConnectingWindow(ConnectingWindowViewModel&) override { events.push_back("bindConnectingWindow"); }
  std::optional<std::filesystem::path> chooseLogFile(const SavePanelRequest& request) override {
    savePanels.push_back(request);
    return chosenLogFile;
  }
  // Copies the table before answering, so rows holds only what the latest chooser displayed, while
  // choosers counts them all. With chooserRow = 1 the second row is selected and ok() called; with
  // it empty the chooser is cancelled. The row goes to select() without a range check here.
  void runCertificateChooser(CertificateChooserViewModel& chooser) override {
    ++choosers;
    rows.clear();
    for (std::size_t row = 0; row < chooser.numberOfRows(); ++row)
      rows.push_back({chooser.objectValue("label", row), chooser.objectValue("issr", row)});
    if (chooserRow) {
      chooser.select(*chooserRow);
      chooser.ok();
    } else {
      chooser.cancel();
    }
  }
  // Sharing ownership keeps a view model readable after the progress bar that made it has been
  // destroyed.
  void showProgress(std::shared_ptr<ProgressViewModel> progress) override { progresses.push_back(progress); }
  bool isOptionKeyHeld() override { return optionKeyHeld; }
  void terminate() override { ++terminations; }

  std::vector<std::string> events;
  std::vector<SavePanelRequest> savePanels;
  std::optional<std::filesystem::path> chosenLogFile;
  std::optional<std::size_t> chooserRow;
  int choosers = 0;
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<std::shared_ptr<ProgressViewModel>> progresses;
  bool optionKeyHeld = false;
  int terminations = 0;
};

// A volume that counts what it was told and, unless stuck, reports itself
// gone when told to unmount.
class FakeVolume : public Volume {
public:
  FakeVolume(std::string path, std::string name, std::weak_ptr<VolumeReports> owner, bool stuck)
      : path_(std::move(path)), name_(std::move(name)), owner_(std::move(owner)), stuck_(stuck) {}
  // The report is made before unmount() returns, so an owner must expect didumount() in the middle
  // of its own call. If the owner is already gone, the call is still counted and nothing is
  // reported.
  void unmount() override {
    ++unmounts;
    if (stuck_) return;
    if (auto owner = owner_.lock()) owner->didumount(name_);
  }
  void showUnmountErrorDialog() override { ++unmountErrorDialogs; }
  std::string mountPath() const override { return path_; }
  // Answers by path alone: "/missing" has no property, "/folder" gives one whose first field is
  // true, and other paths give false there. The path is logged first, so asked also holds the ones
  // that were missing.
  std::optional<VolumeItemProperty> getTamberProperty(const std::string& serverPath) override {
    asked.push_back(serverPath);
    if (serverPath == "/missing") return std::nullopt;
    return VolumeItemProperty{serverPath == "/folder", "", std::string("record")};
  }
  int unmounts = 0;
  int unmountErrorDialogs = 0;
  std::vector<std::string> asked;

private:
  std::string path_;
  std::string name_;
  // Weak, so a volume kept in FakeVolumes::mounts does not keep its owner alive.
  std::weak_ptr<VolumeReports> owner_;
  bool stuck_;
};

// Makes FakeVolume objects and keeps a record of each successful mount for the test to inspect or
// act on. The stuck flag is copied into a volume when it is made, so changing it later affects
// only later mounts.
class FakeVolumes : public VolumeFactory {
public:
  struct Mount {
    std::string path;
    std::string volumeName;
    std::vector<std::string> options;
    std::shared_ptr<FakeVolume> volume;
  };
  // A refused mount leaves no entry in mounts. The owner hears didumount() before the null pointer
  // is returned, so it must cope with that order.
  std::shared_ptr<Volume> mount(std::shared_ptr<TDWebDAVConnect>, std::weak_ptr<VolumeReports> owner,
                                const std::string& mountPath, const std::string& volumeName,
                                const std::vector<std::string>& options) override {
    if (refuse) {
      // As a volume that cannot be made: reported gone, none returned.
      if (auto reports = owner.lock()) reports->didumount(volumeName);
      return nullptr;
    }
    auto volume = std::make_shared<FakeVolume>(mountPath, volumeName, owner, stuck);
    mounts.push_back({mountPath, volumeName, options, volume});
    return volume;
  }
  std::vector<Mount> mounts;
  bool stuck = false;
  bool refuse = false;
};

class FixedProxySettings : public ProxySettingsSource {
public:
  std::optional<SystemProxySettings> read() override { return settings; }
  std::optional<SystemProxySettings> settings = SystemProxySettings{};
};

// Holds the registration in a flag. Both changes succeed even when nothing changes: two add()
// calls give adds == 2 with present still true.
class RecordingLoginItems : public LoginItems {
public:
  bool contains() override { return present; }
  bool add() override {
    ++adds;
    present = true;
    return true;
  }
  bool remove() override {
    ++removes;
    present = false;
    return true;
  }
  bool present = false;
  int adds = 0;
  int removes = 0;
};

class AppTest : public ::testing::Test {
protected:
  void SetUp() override {
    home = folder.path() / "home";
    std::filesystem::create_directories(home);
    defaults::setConfigurationFolderForTesting(folder.path() / "config");
    // Starts each test without a secret backend, so saved passwords go to the defaults in
    // encrypted form until a test installs one.
    ProfileSecrets::setSharedForTesting(nullptr);
    runloop::RunLoop::current().makeCurrentMain();
    prompts::setPrompts(prompts);
  }
  void TearDown() override {
    // The delegate goes first, while the prompts, the main run loop and the configuration folder
    // are still in place for its destruction.
    delegate.reset();
    prompts::setPrompts(nullptr);
    runloop::RunLoop::clearMainForTesting();
    ProfileSecrets::setSharedForTesting(nullptr);
    defaults::setConfigurationFolderForTesting(std::nullopt);
  }

  AppEnvironment environment() {
    AppEnvironment env;
    env.presenter = presenter;
    env.volumes = volumes;
    env.pacer = pacer;
    env.proxies = std::make_shared<TDAutoProxySetting>(proxySettings, nullptr, nullptr);
    // SetUp creates only home, so a test that wants identities has to make this folder itself.
    env.identities = identityFolder(folder.path() / "identities");
    env.loginItems = loginItems;
    env.home = home;
    env.mountRoot = folder.path() / "volumes";
    env.fullUserName = "Test User";
    env.openFolder = [this](const std::string& path) { openedFolders.push_back(path); };
    env.redirectStandardError = false;
    return env;
  }
  // The returned reference is valid until delegate is replaced or reset. On a second launch the
  // new delegate is created before the old one is released, so both exist for a moment.
  AppDelegate& launch() {
    delegate = AppDelegate::create(environment());
    delegate->applicationDidFinishLaunching();
    return *delegate;
  }
  // Stops short of applicationDidFinishLaunching(), for tests that act on a delegate that has not
  // been launched.
  AppDelegate& make() {
    delegate = AppDelegate::create(environment());
    return *delegate;
  }

  // A profile saved under `name` for `url`.
  static TDConnectionInfo profile(const std::string& name, const std::string& url) {
    TDConnectionInfo info;
    info.connectionName = name;
    info.RemoteURL = url;
    return info;
  }
  // Replaces the whole stored list, so names left out are dropped from it. The profiles themselves
  // are saved separately with saveConnectInfo().
  static void saveNames(const std::vector<std::string>& names) {
    auto store = standardDefaults();
    store.set(kConnectNamesKey, names);
    store.synchronize();
  }

  // The message keys of the alerts shown so far, in order.
  std::vector<std::string> alertKeys() const {
    std::vector<std::string> keys;
    // Requests of other kinds, such as modeless messages, are skipped, so the result can be
    // shorter than requests().
    for (const auto& request : prompts->requests())
      if (auto* alert = std::get_if<prompts::AlertRequest>(&request)) keys.push_back(alert->messageKey);
    return keys;
  }

  // Declared before the other members and so destroyed after them: the directory outlasts the
  // doubles and the paths below it.
  quarn::testing::TemporaryDirectory folder{"quarn-diskapp"};
  std::filesystem::path home;
  std::shared_ptr<prompts::ScriptedPrompts> prompts = std::make_shared<prompts::ScriptedPrompts>();
  std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
  std::shared_ptr<FakeVolumes> volumes = std::make_shared<FakeVolumes>();
  std::shared_ptr<ManualPacer> pacer = std::make_shared<ManualPacer>();
  std::shared_ptr<FixedProxySettings> proxySettings = std::make_shared<FixedProxySettings>();
  std::shared_ptr<RecordingLoginItems> loginItems = std::make_shared<RecordingLoginItems>();
  std::vector<std::string> openedFolders;
  std::shared_ptr<AppDelegate> delegate;
};

}  // namespace quarn::disk::testing
