// `tamberdisk` as a new user meets it on a desktop: the real program on a
// private X server, with and without a system tray, driven by mouse and
// keyboard (xdotool) as a person would; the connection is tested against
// Apache mod_dav and saved in the user's settings. Screenshots of the screen
// go to "screenshots/" in the build folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "disk/app/app_delegate.h"
#include "disk/app/connection_info.h"
#include "platform/defaults/user_defaults.h"
#include "platform/process/process.h"
#include "platform/runtime/main.h"
#include "tests/support/apache_server.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/x_display.h"

extern char** environ;

namespace quarn::disk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::XDisplay;

// The program is built into the application core's folder of the build.
fs::path programPath() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path().parent_path() / "app" / "tamberdisk";
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sanitizer settings of this run, for the program under test.
std::vector<std::string> withSanitizerSettings(std::vector<std::string> environment) {
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    for (std::string_view prefix : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS="})
      if (text.starts_with(prefix)) environment.emplace_back(text);
  }
  return environment;
}

// Waits (bounded) for `done`, polling; no assertion on how long it took.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class TamberdiskDesktop : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    std::string missing;
    if (!XDisplay::available({.tray = tray()}, &missing)) GTEST_SKIP() << missing;
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    if (!quarn::testing::ApacheServer::available()) GTEST_SKIP() << "apache2 is not installed";
    ASSERT_TRUE(fs::exists(tamberdisk_)) << tamberdisk_;
    display_ = std::make_unique<XDisplay>(XDisplay::Options{.tray = tray()});
    apache_ = std::make_unique<quarn::testing::ApacheServer>();
    fs::create_directories(home_);
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
  }
  void TearDown() override {
    if (program_ && !program_->termination()) {
      program_->sendSignal(SIGKILL);
      program_->waitBlocking();
    }
  }

  bool tray() const { return GetParam(); }

  void start() {
    process::LaunchOptions options;
    options.executable = tamberdisk_.string();
    options.environment = withSanitizerSettings({"HOME=" + home_.string(),
                                                 "XDG_CONFIG_HOME=" + config_.string(),
                                                 "XDG_RUNTIME_DIR=" + run_.string(),
                                                 "QUARN_DISK_MOUNT_ROOT=" + (folder_.path() / "volumes").string(),
                                                 "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                 "LANG=C.UTF-8",
                                                 "DISPLAY=" + display_->name()});
    options.standardInput = process::Stdio::null();
    options.standardOutput = process::Stdio::null();
    options.standardError = process::Stdio::capture();
    program_ = process::Process::launch(std::move(options));
  }

  // Runs xdotool on the test display with `arguments`.
  void xdotool(std::vector<std::string> arguments) {
    process::LaunchOptions options;
    options.executable = "/usr/bin/xdotool";
    options.arguments = std::move(arguments);
    options.environment = display_->clientEnvironment();
    options.standardOutput = process::Stdio::null();
    auto outcome = runtime::blockingWait(process::run(std::move(options)));
    EXPECT_TRUE(outcome.termination.succeeded()) << "xdotool failed";
  }
  void click(int x, int y, int button) {
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
  }
  void keys(std::vector<std::string> names) {
    names.insert(names.begin(), {"key", "--delay", "30"});
    xdotool(std::move(names));
  }
  void type(const std::string& text) { xdotool({"type", "--delay", "10", text}); }

  std::optional<XDisplay::Window> window(const std::string& name) { return display_->viewableWindow(name); }
  bool waitForWindow(const std::string& name) {
    return waitFor([&] { return window(name).has_value(); });
  }
  // Gives the window the keyboard, as a window manager does for a window
  // the user clicked (the test display runs none).
  void focus(const std::string& name) {
    auto target = window(name);
    ASSERT_TRUE(target) << name;
    xdotool({"windowfocus", "--sync", std::to_string(target->id)});
  }

  void screenshot(const std::string& name) {
    auto image = display_->grab();
    ASSERT_GT(image.width, 0);
    fs::create_directories("screenshots");
    QImage(reinterpret_cast<const uchar*>(image.pixels.data()), image.width, image.height, QImage::Format_ARGB32)
        .save(QString::fromStdString("screenshots/" + name + (tray() ? "_tray" : "_window") + ".png"));
  }

  // Opens the status menu as the user does: a click on the tray icon (with
  // `button`), or a click on the main window's menu; answers the menu's
  // window.
  std::optional<XDisplay::Window> openStatusMenu(int button = 1) {
    std::optional<XDisplay::Window> popup;
    auto menuOpen = [&] {
      for (auto& w : display_->windows())
        if (w.viewable && w.name == "tamberdisk" && w.width > 40) popup = w;
      return popup.has_value();
    };
    if (tray()) {
      std::optional<XDisplay::Window> icon;
      EXPECT_TRUE(waitFor([&] {
        auto panel = display_->viewableWindow("panel");
        if (panel) icon = display_->viewableWindow("tamberdisk", panel->id, /*deep=*/true);
        return icon.has_value();
      })) << "no tray icon docked";
      if (!icon) return std::nullopt;
      EXPECT_FALSE(window("TamberDisk")) << "with a tray there is no main window";
    } else {
      EXPECT_TRUE(waitForWindow("TamberDisk")) << "no main window without a tray";
    }
    // A click that lands while the program is still busy starting is lost;
    // like a user, the test clicks again.
    for (int attempt = 0; attempt < 6 && !popup; ++attempt) {
      if (tray()) {
        auto panel = display_->viewableWindow("panel");
        auto icon = panel ? display_->viewableWindow("tamberdisk", panel->id, /*deep=*/true) : std::nullopt;
        if (icon) click(icon->x + icon->width / 2, icon->y + icon->height / 2, button);
      } else if (auto main = window("TamberDisk")) {
        click(main->x + 25, main->y + 10, 1);
      }
      waitFor(menuOpen, 5s);
    }
    EXPECT_TRUE(popup) << "the status menu did not open";
    return popup;
  }

  quarn::testing::TemporaryDirectory folder_{"quarn-tamberdisk-desktop"};
  fs::path home_ = folder_.path() / "home";
  fs::path config_ = folder_.path() / "config";
  fs::path run_ = folder_.path() / "run";
  fs::path tamberdisk_ = programPath();
  std::unique_ptr<XDisplay> display_;
  std::unique_ptr<quarn::testing::ApacheServer> apache_;
  std::shared_ptr<process::Process> program_;
};

TEST_P(TamberdiskDesktop, ANewUserAddsTestsAndSavesAConnectionThenQuits) {
  start();
  // The status menu: connections, settings, start at login, web logins, log
  // file, quit.
  ASSERT_TRUE(openStatusMenu());
  screenshot("status_menu");
  keys({"Down", "Down", "Return"});
  ASSERT_TRUE(waitForWindow("Connection settings"));
  screenshot("settings_empty");
  focus("Connection settings");

  // Focus starts in the empty list: the next control is Add.
  keys({"Tab", "space"});
  // From Add past Delete and the tab bar into the name field.
  keys({"Tab", "Tab", "Tab"});
  keys({"ctrl+a"});
  type("Archive");
  keys({"Tab"});
  type(apache_->baseURL() + "/public/");
  screenshot("settings_new_connection");
  // Past the two save boxes and the mount-point box to Test.
  keys({"Tab", "Tab", "Tab", "Tab", "space"});
  ASSERT_TRUE(waitForWindow("Confirmation")) << "no answer to the connection test";
  screenshot("settings_tested");
  focus("Confirmation");
  keys({"Return"});
  ASSERT_TRUE(waitFor([&] { return !window("Confirmation"); }));
  // Back on Test: past Cancel to OK.
  focus("Connection settings");
  keys({"Tab", "Tab", "space"});
  ASSERT_TRUE(waitFor([&] { return !window("Connection settings"); })) << "OK did not save and close";

  defaults::setConfigurationFolderForTesting(config_ / "quarn");
  auto names = standardDefaults().stringArray(kConnectNamesKey);
  auto saved = TDConnectionInfo::loadConnectInfo("Archive");
  defaults::setConfigurationFolderForTesting(std::nullopt);
  EXPECT_EQ(names, (std::vector<std::string>{"Archive"}));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->RemoteURL, apache_->baseURL() + "/public/");
  EXPECT_FALSE(apache_->accessLog().empty()) << "the test reached the server";

  // Quit is the last entry of the status menu; this time it opens by the
  // context click.
  ASSERT_TRUE(openStatusMenu(3));
  keys({"Up", "Return"});
  ASSERT_TRUE(waitFor([&] { return program_->termination().has_value(); }, 60s)) << "Quit did not end the program";
  auto end = *program_->termination();
  EXPECT_TRUE(end.succeeded()) << (end.reason == process::Termination::Reason::exit ? "exit status " : "signal ")
                               << end.status << "; its messages:\n"
                               << runtime::blockingWait(program_->captured(process::StandardStream::error))
                               << "\nits log:\n"
                               << fileText(home_ / "TamberDiskLog" / "tamberdisk.log");
}

INSTANTIATE_TEST_SUITE_P(TrayOrWindow, TamberdiskDesktop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithATray" : "WithoutATray"; });

// Started where no tray runs (yet): the small window stands in for it.
using TamberdiskWithoutATrayAtStart = TamberdiskDesktop;

TEST_P(TamberdiskWithoutATrayAtStart, ClosingTheWindowQuitsTheProgram) {
  start();
  ASSERT_TRUE(waitForWindow("TamberDisk"));
  // A close request that comes while the program still starts can be lost
  // (seen under a loaded sanitizer build); like a user, the test asks again.
  const auto id = window("TamberDisk")->id;
  ASSERT_TRUE(waitFor([&] {
    for (int attempt = 0; attempt < 12; ++attempt) {
      display_->requestClose(id);
      if (waitFor([&] { return program_->termination().has_value(); }, 5s)) return true;
    }
    return false;
  }, 0s))
      << "closing the only window left the program running with nothing to quit it by; its log:\n"
      << fileText(home_ / "TamberDiskLog" / "tamberdisk.log");
  EXPECT_TRUE(program_->termination()->succeeded());
}

TEST_P(TamberdiskWithoutATrayAtStart, ATrayThatComesLaterTakesTheIconAndTheWindowGoes) {
  start();
  ASSERT_TRUE(waitForWindow("TamberDisk"));
  display_->startTray();
  EXPECT_TRUE(waitFor([&] {
    auto panel = display_->viewableWindow("panel");
    return panel && display_->viewableWindow("tamberdisk", panel->id, /*deep=*/true).has_value();
  })) << "no tray icon docked";
  EXPECT_TRUE(waitFor([&] { return !window("TamberDisk"); })) << "the stand-in window stayed";
  screenshot("tray_came_later");
}

INSTANTIATE_TEST_SUITE_P(NoTray, TamberdiskWithoutATrayAtStart, ::testing::Values(false),
                         [](const auto&) { return "AtStart"; });

// What the program says when it is started from a terminal: how to start
// it and where its settings and log live; and, with a display it cannot
// open, what to do instead (Qt alone would abort with unrelated advice).
TEST(TamberdiskStart, TellsTheUserHowToStartItAndWhatToDoWithoutADisplay) {
  int unused = 6000;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string display;
    int status;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"help", {"--help"}, "", 0,
       {"status area", "--headless", "/somewhere/config/quarn/kx.orvale.tamberdisk.json",
        "~/TamberDiskLog/tamberdisk.log", "DISPLAY"}},
      {"a display nobody serves", {}, ":" + std::to_string(unused), 1,
       {"cannot open the X display :" + std::to_string(unused), "--headless"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarn::testing::TemporaryDirectory folder("quarn-tamberdisk-start");
    fs::create_directories(folder.path() / "run");
    ::chmod((folder.path() / "run").c_str(), 0700);
    process::LaunchOptions options;
    options.executable = programPath().string();
    options.arguments = c.arguments;
    options.environment =
        withSanitizerSettings({"HOME=" + folder.path().string(), "XDG_CONFIG_HOME=/somewhere/config",
                               "XDG_RUNTIME_DIR=" + (folder.path() / "run").string(), "PATH=/usr/bin:/bin"});
    if (!c.display.empty()) options.environment->push_back("DISPLAY=" + c.display);
    options.standardInput = process::Stdio::null();
    options.standardOutput = process::Stdio::capture();
    options.standardError = process::Stdio::capture();
    auto outcome = runtime::blockingWait(process::run(std::move(options)));
    EXPECT_EQ(outcome.termination, (process::Termination{process::Termination::Reason::exit, c.status}))
        << outcome.error;
    const std::string said = outcome.output + outcome.error;
    for (const auto& part : c.says) EXPECT_NE(said.find(part), std::string::npos) << part << " in:\n" << said;
  }
}

}  // namespace
}  // namespace quarn::disk
