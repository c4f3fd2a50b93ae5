/*
 * Drives the application from launch to quit: it reads the saved profiles, serves the status menu
 * and links, and mounts and unmounts volumes. conInfoList_ holds the profiles and fsList_ the
 * mounted volumes; mountTamber fills an fsList_ entry and sets isMount, and didumount undoes both.
 * A connect request passes through connectTamber, checkLogin and mountTamber in that order.
 * Callbacks about a volume go through onMain, so the tables change on the main thread. Dialogs and
 * pacer waits can run other work meanwhile, so code looks a profile up again after them.
 */
#include "disk/app/app_delegate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "disk/app/certificates.h"
#include "disk/app/dialogs.h"
#include "disk/app/log_redactor.h"
#include "disk/app/login_cookies.h"
#include "disk/app/login_items.h"
#include "disk/app/mount_point.h"
#include "disk/app/progress.h"
#include "disk/app/proxy.h"
#include "disk/webdav/common_utils.h"
#include "disk/webdav/internal_conf.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/notifications/notification_center.h"
#include "platform/process/process.h"
#include "platform/runloop/main_executor.h"
#include "platform/system/environment.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk {
namespace fs = std::filesystem;

namespace {

// 10 x 1024 x 1024 = 10,485,760 bytes. The size is looked at only when the log is set up, so a
// running log may grow past it.
constexpr std::uintmax_t kLogRotationSize = 0xA00000;
constexpr auto kUnmountErrorDelay = std::chrono::seconds(20);
constexpr auto kAutoMountPass = std::chrono::seconds(1);
constexpr auto kQuitStep = std::chrono::milliseconds(500);
// 200 steps of 500 ms let a quit wait about 100 seconds; asking again at each 20th step repeats
// the unmount about every 10 seconds.
constexpr int kQuitSteps = 200;
constexpr int kQuitResendEvery = 20;

std::string homeText(const fs::path& home) { return home.string(); }

// The rest is appended as text because joining paths with "/" would let an absolute right side
// replace the home. With home /home/a, "~/x" becomes /home/a/x.
fs::path expandTilde(const std::string& path, const fs::path& home) {
  if (!path.empty() && path.front() == '~') return fs::path(homeText(home) + path.substr(1));
  return fs::path(path);
}

// The local time as "yyyyMMddHHmmss".
std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

// The log file, created when missing, readable by the user alone. A link in
// its place is not followed: the log must not be written elsewhere.
int openLogFile(const fs::path& path, bool truncate) {
  // O_APPEND puts each write at the current end of the file. Truncation is asked for only when the
  // user has just chosen the file; a stored or default log is continued.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // O_NOFOLLOW refuses a link but not a device or a FIFO. The test is made on the open descriptor,
  // so it concerns the very file that will be written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // The mode given to open counts only for a file it creates. An existing log with other
  // permissions is brought to 0600 here, if it belongs to this user.
  if ((st.st_mode & 0777) != 0600 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
  return fd;
}

// Installed as the terminate handler, so it must not return and ends in abort. Rethrowing the
// current exception is the way to reach its text; without one, or with a type not derived from
// std::exception, the text stays "unknown exception".
void uncaughtExceptionHandler() {
  // Both lines reach the log file, since standard error goes there.
  constexpr int kLine = 86;
  std::string what = "unknown exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  LogRedactor::writeLine(fmt::format("{} {}:{} CRASH: {}", "uncaughtExceptionHandler", "app_delegate.cpp", kLine, what));
  LogRedactor::writeLine(fmt::format("{} {}:{} Stack Treace: {}", "uncaughtExceptionHandler", "app_delegate.cpp",
                                     kLine + 1, TDCommonUtils::callStackSymbols()));
  std::abort();
}

// An unset and an empty HOME are treated alike and give "/".
fs::path environmentHome() {
  auto home = system::environmentValue("HOME");
  return fs::path(home && !home->empty() ? *home : "/");
}

// Declared ahead because create stores it as the default folder opener; the body is in the unnamed
// namespace at the end.
void defaultOpenFolder(const std::string& path);

}  // namespace

// The stored setting wins over the environment variable, which wins over the folder in the home.
// An empty value counts as unset, and a leading "~" is expanded in both.
fs::path mountRootSetting(const fs::path& home) {
  if (auto setting = standardDefaults().string("mount_root"); setting && !setting->empty())
    return expandTilde(*setting, home);
  if (auto variable = system::environmentValue("QUARN_DISK_MOUNT_ROOT"); variable && !variable->empty())
    return expandTilde(*variable, home);
  return home / "TamberDisk";
}

// Fills in whatever the caller left empty, so tests can supply their own parts. The home comes
// first because the default mount root is derived from it. The object must be owned by a
// shared_ptr, since weak_from_this is used for timers and posted work.
std::shared_ptr<AppDelegate> AppDelegate::create(AppEnvironment environment) {
  if (environment.home.empty()) environment.home = environmentHome();
  if (!environment.pacer) environment.pacer = runLoopPacer();
  if (!environment.mountRoot) environment.mountRoot = mountRootSetting(environment.home);
  if (!environment.fullUserName) environment.fullUserName = localFullUserName();
  if (!environment.proxies) environment.proxies = TDAutoProxySetting::system();
  if (!environment.identities) environment.identities = identityFolder(defaultIdentityFolder());
  if (!environment.loginItems) {
    std::error_code error;
    // With an error code a failed read leaves an empty path instead of throwing out of launch.
    auto self = fs::read_symlink("/proc/self/exe", error);
    environment.loginItems = autostartEntries(self, defaultAutostartFolder());
  }
  if (!environment.openFolder) environment.openFolder = defaultOpenFolder;
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(environment)));
}

// The callbacks capture a plain this: weak_from_this is still empty inside a constructor. A
// connection entry passes its title, which is the connection name, on to connectTamber.
AppDelegate::AppDelegate(AppEnvironment environment) : env_(std::move(environment)) {
  statusMenu_.bind([this](StatusMenuViewModel::Menu menu) { menuWillOpen(menu); },
                   [this](const MenuEntry& entry) {
                     switch (entry.action) {
                       case MenuAction::connect: connectTamber(entry.title); break;
                       case MenuAction::showSettings:
                         if (env_.windows.settings) env_.windows.settings->wakeup();
                         break;
                       case MenuAction::toggleAutoStart: putAutoStartItem(); break;
                       case MenuAction::clearCookies: putClearCookie(); break;
                       case MenuAction::chooseLogFile: logSelect(); break;
                       case MenuAction::quit: applicationShouldTerminate(); break;
                       case MenuAction::separator: break;
                     }
                   });
}

AppDelegate::~AppDelegate() = default;

fs::path AppDelegate::localStoreRoot() const { return fs::path(fmt::format("{}/.TamberDisk_Store", homeText(env_.home))); }

// On the main thread the work is done before this returns; from another thread it is only queued,
// so callers cannot count on its effect. The weak pointer drops queued work when the delegate is
// gone by then, and the lock keeps the delegate alive while the work runs.
void AppDelegate::onMain(std::function<void(AppDelegate&)> work) {
  if (runloop::isMainThread()) {
    work(*this);
    return;
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  runloop::postToMain([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void AppDelegate::showError(const std::string& key) { showErrorMessage(key); }

// Launch.

void AppDelegate::applicationDidFinishLaunching() {
  std::error_code error;
  // The local store is removed at launch as well as at quit, so leftovers of a run that ended
  // early go too. A failure is ignored and does not stop the launch.
  fs::remove_all(localStoreRoot(), error);
  std::set_terminate(uncaughtExceptionHandler);
  logSetup(std::nullopt);
  rebuildStatusMenu();
  if (env_.presenter) {
    env_.presenter->showStatusItem(statusMenu_);
    env_.presenter->bindConnectingWindow(connectingWindow_);
  }
  fsList_.clear();
  connectNames_ = TDDataSource();
  readAllDefault();
  if (env_.windows.publication) env_.windows.publication->resetWebPublicWindow();
  if (env_.windows.settings) env_.windows.settings->windowReset();
  // A mount link that came before launch was done left its name here. It is served only now, after
  // readAllDefault has filled the table connectTamber searches. The name is taken out first, so it
  // is used once.
  if (autoConnect_) {
    auto name = *autoConnect_;
    autoConnect_.reset();
    connectTamber(name);
  }
  // From here handleURL connects at once. It is set before the automatic mounts because their
  // waits let links arrive in between.
  inited_ = true;
  execAutoConnect();
}

// Takes the file just chosen, else the stored path, else the default in the home. Only a chosen
// file can make this return false, and it does so before anything is stored, so the former log
// stays in use. The other two ways go on without a log if none can be opened.
bool AppDelegate::logSetup(const std::optional<fs::path>& chosen) {
  auto defaults = standardDefaults();
  fs::path path;
  int fd = -1;
  std::error_code error;
  if (chosen) {
    path = *chosen;
    fs::create_directories(path.parent_path(), error);
    if (error) return false;
    fd = openLogFile(path, true);
    if (fd < 0) return false;
  } else if (auto stored = defaults.string(kLogPathKey)) {
    path = expandTilde(*stored, env_.home);
    fs::create_directories(path.parent_path(), error);
    if (!error) {
      auto size = fs::file_size(path, error);
      // The error must be tested first: file_size returns the largest possible value on failure,
      // so a log that does not exist yet would look oversized.
      if (!error && size > kLogRotationSize) {
        // The time follows the name directly, so tamberdisk.log becomes tamberdisk.log plus 14
        // digits. Renaming comes before openLogFile, which then creates a fresh file; if the
        // rename fails, the old log is continued.
        fs::path rotated = path.string() + localTimestamp();
        fs::rename(path, rotated, error);
      }
    }
    fd = openLogFile(path, false);
  } else {
    path = fs::path(fmt::format("{}/{}", homeText(env_.home), "TamberDiskLog/tamberdisk.log"));
    fs::create_directories(path.parent_path(), error);
    if (error) path = env_.home / "tamberdisk.log";
    fd = openLogFile(path, false);
  }
  if (fd >= 0) {
    // Without redirection the file is still created and checked, but nothing will write through
    // this descriptor, so it is closed.
    if (env_.redirectStandardError)
      LogRedactor::install(fd);
    else
      ::close(fd);
  }
  logPath_ = path;
  std::string text = path.string();
  const std::string home = homeText(env_.home);
  // A path in the home is stored with "~", which expandTilde reverses at the next launch: with
  // home /home/a, /home/a/logs/x.log is kept as ~/logs/x.log. A home of "/" is left out, since it
  // is a prefix of every absolute path.
  if (!home.empty() && home != "/" && text.rfind(home, 0) == 0) text = "~" + text.substr(home.size());
  defaults.set(kLogPathKey, text);
  defaults.synchronize();
  return true;
}

void AppDelegate::logSelect() {
  if (!env_.presenter) return;
  SavePanelRequest request;
  auto stored = standardDefaults().string(kLogPathKey);
  request.folder = stored ? expandTilde(*stored, env_.home).parent_path() : env_.home;
  request.titleKey = "AppDelegate_66";
  request.proposedName = "tamberdisk.log";
  auto chosen = env_.presenter->chooseLogFile(request);
  // Cancelling the panel leaves the current log and its stored path as they are.
  if (!chosen) return;
  if (!logSetup(*chosen)) showError("AppDelegate_67");
}

// Fills conInfoList_ and connectNames_ from the stored defaults. Launch hands it an empty
// connectNames_; only the table is cleared here.
void AppDelegate::readAllDefault() {
  auto defaults = standardDefaults();
  std::vector<std::string> names = defaults.stringArray(kConnectNamesKey).value_or(std::vector<std::string>{});
  conInfoList_.clear();
  const bool listed = std::find(names.begin(), names.end(), kOldestLayoutName) != names.end();
  auto oldest = TDConnectionInfo::loadConnectInfo();
  // The oldest layout's profile is listed once: when "connect_names" already
  // names it, loading by that name below migrates it.
  if (oldest && !listed) {
    connectNames_.addName(kOldestLayoutName);
    conInfoList_[kOldestLayoutName] = *oldest;
  }
  for (const auto& name : names) {
    // A name stored twice is loaded and listed once.
    if (conInfoList_.count(name)) continue;
    if (auto info = TDConnectionInfo::loadConnectInfo(name)) {
      // Stored passwords reach the redactor before the profile enters the table and can be used
      // for a connection. Unset and empty ones are skipped.
      for (const auto* secret : {&info->password, &info->proxyPassword})
        if (*secret && !(*secret)->empty()) LogRedactor::addSecret(**secret);
      connectNames_.addName(info->connectionName);
      conInfoList_[name] = std::move(*info);
    }
  }
  // The list is written back only when a profile in the oldest layout was found, so that its name
  // is in the stored list next time.
  if (oldest) {
    defaults.set(kConnectNamesKey, connectNames_.connectNames);
    defaults.synchronize();
  }
}

// Stored order comes first, then profiles the list lacks. With the list b, a, b, x and profiles a,
// b, c the result is b, a, c: the repeat and the name without a profile drop out. The result is a
// copy, so a caller can loop over it while the table changes.
std::vector<std::string> AppDelegate::orderedConnectionNames() const {
  std::vector<std::string> names;
  for (const auto& name : connectNames_.connectNames)
    if (conInfoList_.count(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  for (const auto& [name, info] : conInfoList_)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

// The status menu.

void AppDelegate::rebuildStatusMenu() {
  std::vector<MenuEntry> items;
  // The constructor's switch does nothing for the separator action, so this titled entry starts
  // nothing when chosen.
  items.push_back({MenuAction::separator, "Menu_Connections", "", true, false});
  items.push_back({MenuAction::showSettings, "Menu_Settings", "", true, false});
  items.push_back({MenuAction::separator, "", "", true, false});
  items.push_back({MenuAction::toggleAutoStart, "Menu_AutoStart", "", true, autoStartChecked_});
  items.push_back({MenuAction::clearCookies, "Menu_ClearCookie", "", true, false});
  items.push_back({MenuAction::chooseLogFile, "Menu_LogFile", "", true, false});
  items.push_back({MenuAction::separator, "", "", true, false});
  items.push_back({MenuAction::quit, "Menu_Quit", "", true, false});
  statusMenu_.setItems(std::move(items));
}

void AppDelegate::rebuildConnectionMenu() {
  std::vector<MenuEntry> items;
  for (const auto& name : orderedConnectionNames()) {
    // at cannot throw here, because orderedConnectionNames returns only names found in the table.
    // The title is the user's own text and so leaves the localisation key empty; the last field
    // ticks a mounted connection.
    const auto& info = conInfoList_.at(name);
    items.push_back({MenuAction::connect, "", info.connectionName, true, info.isMount});
  }
  statusMenu_.setConnectionItems(std::move(items));
}

// The entries are made anew at each opening, so ticks show the present state. The login item is
// asked each time, as it can change outside this object.
void AppDelegate::menuWillOpen(StatusMenuViewModel::Menu menu) {
  if (menu == StatusMenuViewModel::Menu::status) {
    if (env_.loginItems) autoStartChecked_ = env_.loginItems->contains();
    rebuildStatusMenu();
  } else {
    rebuildConnectionMenu();
  }
}

void AppDelegate::putAutoStartItem() {
  if (!env_.loginItems) return;
  // Acts on the state read when the menu opened, which is the tick the user saw. The flag is not
  // changed here; the next opening reads it again.
  if (!autoStartChecked_)
    env_.loginItems->add();
  else
    env_.loginItems->remove();
}

void AppDelegate::putClearCookie() {
  int answer = OVAlert::alertWithMessageText("AppDelegate_69", "Common_Button_Cancel", "Common_Button_OK",
                                             std::nullopt, "AppDelegate_70")
                   .runModal();
  // Cancel is the first button and answers 1000, OK is the second and answers 1001. Only 1001 goes
  // on, so any other answer keeps the cookies.
  if (answer != kAlertSecondButtonReturn) return;
  removeLoginCookies();
  OVAlert::alertWithMessageText("AppDelegate_69", "Common_Button_OK", std::nullopt, std::nullopt, "AppDelegate_71")
      .runModal();
}

// False for an empty table, so a quit without profiles does not wait.
bool AppDelegate::isMount() const {
  return std::any_of(conInfoList_.begin(), conInfoList_.end(), [](const auto& entry) { return entry.second.isMount; });
}

// The mount and unmount road.

bool AppDelegate::connectTamber(const std::string& name) {
  if (env_.windows.settings) env_.windows.settings->cancel();
  auto it = conInfoList_.find(name);
  if (it == conInfoList_.end()) {
    showError("AppDelegate_51");
    return false;
  }
  // The same request works as a switch: a mounted connection is unmounted. True then means that
  // the unmount was asked for, not that it is finished.
  if (it->second.isMount) {
    unmountConnection(it->second);
    return true;
  }
  // A copy: the checks below run nested loops in which the table may change.
  TDConnectionInfo connection = it->second;
  auto connect = checkLogin(connection, true);
  if (!connect) return false;
  // The earlier iterator may be stale after the login's dialogs. A profile deleted meanwhile is
  // not brought back; otherwise the copy, with what checkLogin filled in, replaces the entry and
  // is saved before the mount.
  it = conInfoList_.find(name);
  if (it == conInfoList_.end()) return false;
  it->second = connection;
  it->second.saveConnectInfo();
  return mountTamber(connect, it->second.connectionName);
}

void AppDelegate::unmountConnection(TDConnectionInfo& connection) {
  auto volume = fsList_.find(connection.connectionName);
  // Marked as mounted but without a volume: there is nothing to unmount, so only the flag is
  // corrected.
  if (volume == fsList_.end() || !volume->second) {
    connection.isMount = false;
    return;
  }
  // Weak pointers keep the 20-second timer from holding the delegate or the volume alive; once the
  // volume is gone, the timer does nothing.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  std::weak_ptr<Volume> target = volume->second;
  const std::string name = connection.connectionName;
  env_.pacer->after(kUnmountErrorDelay, [weak, target, name] {
    auto self = weak.lock();
    auto stuck = target.lock();
    if (!self || !stuck) return;
    // The name may have been mounted again within the 20 seconds. Comparing the volumes themselves
    // keeps the error from appearing for a newer mount.
    auto current = self->fsList_.find(name);
    if (current != self->fsList_.end() && current->second == stuck) stuck->showUnmountErrorDialog();
  });
  volume->second->unmount();
}

// Returns a connection ready for use, or null when the login is refused. Credentials and
// certificates are written into c, so connectTamber passes a copy and keeps it only on success.
std::shared_ptr<TDWebDAVConnect> AppDelegate::checkLogin(TDConnectionInfo& c, bool isMount, bool connectChecked) {
  if (c.chengeMountPoint) {
    if (auto refusal = mountPointRefusal(c.mountPoint.value_or(""))) {
      showError(*refusal);
      return nullptr;
    }
  }
  const std::string url = c.RemoteURL.value_or("");
  // rfind with position 0 tests the beginning only. A missing URL has become empty text and is
  // refused here as well.
  if (url.rfind("http:", 0) != 0 && url.rfind("https:", 0) != 0) {
    showError("AppDelegate_67");
    return nullptr;
  }
  auto info = env_.proxies ? c.makeHttpConnectinfo(*env_.proxies) : c.makeHttpConnectinfo();
  if (isMount) info->update([](HttpConnectSettings& s) { s.isUseSystemProxy = true; });
  // Two levels are told apart: no value means the user was not asked for a certificate, a null
  // reference means the user was asked and none was obtained.
  std::optional<ClientIdentityRef> chosen;
  if (c.isUseCert.value_or(false) && !c.certArr) {
    chosen = env_.identities && env_.presenter
                 ? TDSSLCertificate::getClientIdentity(*env_.identities, *env_.presenter)
                 : ClientIdentityRef();
    info->update([&](HttpConnectSettings& s) {
      if (*chosen)
        s.clientCertificates = **chosen;
      else
        s.clientCertificates.reset();
    });
  }
  auto connect = std::make_shared<TDWebDAVConnect>(info, url);
  // A caller that has checked the server already and does not mount gets the object without any
  // request being sent.
  if (connectChecked && !isMount) return connect;

  std::optional<DavError> error;
  bool isDAV = connect->IsDAVServer("", &error);
  // Read after the first request, so that credentials put into the settings during that exchange
  // are seen below.
  auto settings = info->settings();
  if (settings.newpassword && c.savePassword) c.password = settings.newpassword;
  if (error) {
    TDCommonUtils::outputLog(error);
    if (error->hasAuthError()) {
      showError(error->authErrorMessageKey().value_or(""));
      return nullptr;
    }
    switch (error->code) {
      case kErrorUnknown:
      case kErrorTimeout: showError("AppDelegate_6"); break;
      // No message is shown here for this code, but the login still ends with null.
      case kErrorUnauthorized: break;
      case kErrorForbidden:
      case kErrorBadRequest: showError("AppDelegate_9"); break;
      case kErrorServerError:
      case kErrorServiceUnavailable: showError("AppDelegate_8"); break;
      default: showError("AppDelegate_10"); break;
    }
    return nullptr;
  }
  if (!isDAV) {
    showError("AppDelegate_7");
    return nullptr;
  }
  // The name and the password go back into the profile only where it asks to save them, each by
  // its own flag.
  if (c.saveID) c.username = settings.username;
  if (c.savePassword) c.password = settings.password;
  for (const auto* secret : {&settings.password, &settings.proxyPassword})
    if (!secret->empty()) LogRedactor::addSecret(*secret);
  if (c.isUseProxyAuth.value_or(false)) {
    c.proxyUsername = settings.proxyUsername;
    c.proxyPassword = settings.proxyPassword;
  }
  std::optional<DavError> rootError;
  // A server can speak WebDAV while the URL names a single file. Only a collection can serve as
  // the root of a volume, so this is asked separately.
  bool collection = connect->IsCollection("/", &rootError);
  if (rootError) {
    TDCommonUtils::outputLog(rootError);
    showError(rootError->code == kErrorServerError ? "AppDelegate_12" : "AppDelegate_13");
    return nullptr;
  }
  if (!collection) {
    showError("AppDelegate_11");
    return nullptr;
  }
  // The picked certificate is kept only after every check has passed, so a failed login asks
  // again. Once certArr is set, later logins skip the question.
  if (chosen && *chosen) c.certArr = *chosen;
  // A certificate trusted on first use stays pinned for the profile.
  if (c.isAllowSelfsign.value_or(false) && !c.pinnedCertificate && settings.acceptedCertificates.size() == 1)
    c.pinnedCertificate = *settings.acceptedCertificates.begin();
  return connect;
}

// Only volname varies, and it carries the decomposed name that mountTamber prepares; the other
// options are the same for every connection.
std::vector<std::string> AppDelegate::makeMountOption(const std::string& volumeName) {
  return {"noreadahead",
          "noubc",
          "negative_vncache",
          "entry_timeout=1.0",
          "negative_timeout=1.0",
          "attr_timeout=1.0",
          "ac_attr_timeout=1.0",
          "daemon_timeout=0",
          fmt::format("volname={}", volumeName),
          "fsname=Tamber Disk",
          "fssubtype=4",
          fmt::format("volicon={}", "tamberdisk.icns")};
}

// Gives the folder to mount on, or nothing after showing why it was refused. A profile with its
// own mount point uses that; the others get a folder named after the connection under the mount
// root.
std::optional<std::string> AppDelegate::mountPathFor(const TDConnectionInfo& c, const std::string& user) {
  std::string path;
  if (c.chengeMountPoint) {
    path = expandMountPoint(c.mountPoint.value_or(""), user, env_.fullUserName.value_or(""));
    // checkLogin could test only the setting as typed. With the user and full name filled in the
    // path may differ, so the result is tested again.
    if (auto refusal = mountPointRefusal(path)) {
      showError(*refusal);
      return std::nullopt;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  } else {
    // Decomposed form: "é" becomes "e" followed by a combining accent. umount, didumount and
    // didMount compose the name again for their lookups.
    const std::string name = unicode::nfd(c.connectionName);
    // The name is one path component: it must not climb out of the root.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        std::any_of(name.begin(), name.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; })) {
      showError("AppDelegate_1");
      return std::nullopt;
    }
    std::error_code error;
    fs::create_directories(*env_.mountRoot, error);
    path = fmt::format("{}/{}", env_.mountRoot->string(), name);
  }
  std::error_code error;
  if (!fs::exists(path, error)) {
    // Only the last component is made, so the parent folder must exist. The chmod on the next line
    // gives the new folder to the user alone; a folder that existed before keeps its permissions.
    fs::create_directory(path, error);
    ::chmod(path.c_str(), 0700);
  }
  return path;
}

bool AppDelegate::mountTamber(std::shared_ptr<TDWebDAVConnect> connect, const std::string& name) {
  auto it = conInfoList_.find(name);
  if (it == conInfoList_.end() || !env_.volumes) return false;
  TDConnectionInfo& c = it->second;
  connect->setUploadDivideSize(getSizeOfIndex(c.devideSizeIndex));
  // Captures the presenter and the pacer rather than this, so an upload's progress does not depend
  // on the delegate's lifetime.
  connect->setUploadProgress([presenter = env_.presenter, pacer = env_.pacer](std::uint64_t size) {
    return std::make_unique<TDProgressbar>(size, 0, presenter, pacer);
  });
  const std::string volumeName = unicode::nfd(c.connectionName);
  auto path = mountPathFor(c, connect->user().value_or(""));
  if (!path) return true;  // the refusal of the mount point was shown
  // The volume is given a weak reference, so it does not keep the delegate alive through the
  // fsList_ entry the delegate holds.
  auto volume = env_.volumes->mount(connect, weak_from_this(), *path, volumeName, makeMountOption(volumeName));
  // A volume that could not be made reported itself gone already: the
  // connection stays unmounted.
  if (!volume) return false;
  // didMount looks for the volume in this table, so it can open the folder only once the entry is
  // there.
  fsList_[c.connectionName] = volume;
  c.isMount = true;
  return true;
}

void AppDelegate::umount(const std::string& name) {
  onMain([name](AppDelegate& self) {
    // Volumes are named in decomposed form, so the name is composed before the lookup. A
    // connection that is unknown or already unmounted is ignored.
    auto it = self.conInfoList_.find(unicode::nfc(name));
    if (it != self.conInfoList_.end() && it->second.isMount) self.unmountConnection(it->second);
  });
}

void AppDelegate::didumount(const std::string& name) {
  onMain([name](AppDelegate& self) {
    auto it = self.conInfoList_.find(unicode::nfc(name));
    if (it == self.conInfoList_.end()) return;
    // Clearing the flag is what ends the wait in preTerminationProcess; erasing the entry gives up
    // the table's hold on the volume.
    it->second.isMount = false;
    self.fsList_.erase(it->second.connectionName);
  });
}

void AppDelegate::didMount(const std::string& name) {
  onMain([name](AppDelegate& self) {
    auto it = self.fsList_.find(unicode::nfc(name));
    if (it == self.fsList_.end() || !it->second || !self.env_.openFolder) return;
    self.env_.openFolder(it->second->mountPath());
  });
}

// Searches in menu order and returns the first volume whose mount path contains the given path, or
// null when the path lies in none of them.
std::shared_ptr<Volume> AppDelegate::getTamberDiskFromPath(const std::string& path) const {
  for (const auto& name : orderedConnectionNames()) {
    auto it = fsList_.find(name);
    if (it == fsList_.end() || !it->second) continue;
    if (TDCommonUtils::isSubPath(path, it->second->mountPath())) return it->second;
  }
  return nullptr;
}

// Links, services, automatic mounts and quit.

void AppDelegate::handleURL(const std::string& link) {
  if (link.rfind(kWebLoginLinkPrefix, 0) == 0) {
    std::string rest = link.substr(std::char_traits<char>::length(kWebLoginLinkPrefix));
    // The rest must be a complete URL of its own; otherwise the link is dropped without a message.
    if (!TDCommonUtils::isUrlFull(rest)) return;
    notifications::NotificationCenter::defaultCenter().post(kLoginWebviewJumpNotification, nullptr,
                                                            {{"url", std::any(rest)}});
    return;
  }
  if (link.rfind(kMountLinkPrefix, 0) == 0) {
    std::string name = link.substr(std::char_traits<char>::length(kMountLinkPrefix));
    // Leading slashes are removed: "//Work" gives "Work", and a name made only of slashes becomes
    // empty.
    name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
    // Before launch is done there are no profiles to search, so the name waits for
    // applicationDidFinishLaunching. A second early link replaces the first.
    if (inited_)
      connectTamber(name);
    else
      autoConnect_ = name;
  }
}

void AppDelegate::showTamberProperty(const std::vector<std::string>& fileNames) {
  if (env_.windows.properties) env_.windows.properties->hide();
  if (env_.windows.publication) env_.windows.publication->clearWebpublic();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The rest runs later from the pacer, so the caller can return before a modal alert opens. The
  // file names are copied because the caller's list may be gone by then.
  env_.pacer->after(std::chrono::nanoseconds(1), [weak, fileNames] {
    auto self = weak.lock();
    if (!self || fileNames.empty()) return;
    auto show = [](const char* key) {
      OVAlert::alertWithMessageText("Common_Error_Title", "DropView_Common_OK", std::nullopt, std::nullopt, key)
          .runModal();
    };
    if (fileNames.size() >= 2) return show("DropView_1");
    std::string name = fileNames.front();
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    auto volume = self->getTamberDiskFromPath(name);
    if (!volume) return show("DropView_2");
    // Cuts off the mount path: /m/Work/a.txt on a volume at /m/Work asks for "/a.txt", and the
    // mount folder itself asks for empty text. The local path is put into the answer afterwards.
    auto property = volume->getTamberProperty(name.substr(volume->mountPath().size()));
    if (!property) return show("DropView_10");
    property->localPath = name;
    if (self->env_.windows.properties) self->env_.windows.properties->show(volume, *property);
  });
}

void AppDelegate::execAutoConnect() {
  for (const auto& name : orderedConnectionNames()) {
    // Looked up for each name, since the waits and dialogs of an earlier connection may have
    // removed this profile.
    auto it = conInfoList_.find(name);
    if (it == conInfoList_.end() || !it->second.isAutoMount.value_or(false)) continue;
    if (env_.windows.settings) env_.windows.settings->cancel();
    // Asked again after each pass, so a wait changed during the countdown takes effect; a deleted
    // profile counts as 0 and ends it.
    auto waitOf = [&]() -> double {
      auto current = conInfoList_.find(name);
      return current == conInfoList_.end() ? 0 : current->second.autoMountWait.value_or(0);
    };
    if (waitOf() > 0) {
      // Passes last one second and fractions round up: a wait of 3 takes three passes, 2.5 also
      // three. Holding the option key ends the wait, not the mount, which then starts at once.
      for (int pass = 1;; ++pass) {
        if (env_.presenter && env_.presenter->isOptionKeyHeld()) break;
        env_.pacer->runFor(kAutoMountPass);
        // Comes after the first pass, and brings the window back if it was closed during the wait.
        if (!connectingWindow_.visible()) {
          connectingWindow_.setMessageKey("AppDelegate_72");
          connectingWindow_.bringToFront();
        }
        if (!(waitOf() > pass)) break;
      }
    }
    // A failed automatic mount keeps the setting: a server that was down for
    // a moment is tried again at the next start. The user is told once, for
    // this start, after the mount road's own message.
    if (!connectTamber(name)) {
      OVAlert::alertWithMessageText("Common_Title", "Common_Button_OK", std::nullopt, std::nullopt, "AppDelegate_68",
                                    {name})
          .runModal();
    }
  }
  connectingWindow_.hide();
}

void AppDelegate::applicationShouldTerminate() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Deferred so that the menu action can return first: preTerminationProcess may keep waiting for
  // a long time.
  env_.pacer->after(std::chrono::nanoseconds(1), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->connectingWindow_.setMessageKey("AppDelegate_73");
    self->connectingWindow_.bringToFront();
    self->preTerminationProcess();
  });
}

void AppDelegate::preTerminationProcess() {
  // Loops over a copy, because an unmount that finishes at once reaches didumount, which erases
  // from fsList_. The copy also keeps each volume alive during its call.
  for (auto& [name, volume] : std::map(fsList_))
    if (volume) volume->unmount();
  for (int step = 1;; ++step) {
    if (!isMount()) break;
    // Asks again only for connections still marked as mounted, at steps 20, 40 and so on.
    if (step % kQuitResendEvery == 0) {
      for (const auto& name : orderedConnectionNames()) {
        if (!conInfoList_.at(name).isMount) continue;
        auto volume = fsList_.find(conInfoList_.at(name).connectionName);
        if (volume != fsList_.end() && volume->second) volume->second->unmount();
      }
    }
    // Work posted by onMain gets its turn here; without it a didumount from another thread could
    // not clear isMount.
    env_.pacer->runFor(kQuitStep);
    // Gives up after step 200, so a volume that stays busy cannot hold up the quit for ever.
    if (step >= kQuitSteps) break;
  }
  std::error_code error;
  fs::remove_all(localStoreRoot(), error);
  if (env_.presenter) env_.presenter->terminate();
}

void AppDelegate::applicationWillTerminate() {
  // A volume still mounted here outlived every unmount of the quit, held by
  // a file some program keeps open: it leaves the file tree now, so no
  // mount is left behind that nobody serves once this process is gone.
  for (auto& [name, volume] : std::map(fsList_))
    if (volume) volume->detach();
}

namespace {

void defaultOpenFolder(const std::string& path) {
  // Only where a desktop is there to show the window.
  auto display = system::environmentValue("DISPLAY");
  auto wayland = system::environmentValue("WAYLAND_DISPLAY");
  if ((!display || display->empty()) && (!wayland || wayland->empty())) return;
  for (const char* candidate : {"/usr/bin/xdg-open", "/bin/xdg-open"}) {
    // The first program that can be run is used. If its launch throws, the error is logged and the
    // other candidate is not tried.
    if (::access(candidate, X_OK) != 0) continue;
    try {
      process::LaunchOptions options;
      options.executable = candidate;
      // Passed as one argument without a shell, so spaces in the path need no quoting.
      options.arguments = {path};
      // Null streams keep the opened program's output out of the log, where this process's
      // standard error may be going.
      options.standardInput = process::Stdio::null();
      options.standardOutput = process::Stdio::null();
      options.standardError = process::Stdio::null();
      process::Process::launch(std::move(options));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tamberdisk: cannot open %s: %s\n", path.c_str(), e.what());
    }
    return;
  }
}

}  // namespace

}  // namespace quarn::disk
