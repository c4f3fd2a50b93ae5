#pragma once
// The disk client's application controller (AppDelegate), headless: the
// saved connections, the mounted volumes, the launch sequence, the log file,
// the status menu, the mount and unmount road, mount links, automatic mounts
// and the quit sequence. Windows are view models shown by an AppPresenter;
// message boxes and login prompts go through platform/prompts; volumes are
// made by a VolumeFactory. Everything runs on the main thread, except
// umount/didumount/didMount, which any thread may call (they hop to it).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/app/connecting_window_view_model.h"
#include "disk/app/connection_info.h"
#include "disk/app/data_source.h"
#include "disk/app/pacer.h"
#include "disk/app/presenter.h"
#include "disk/app/status_menu_view_model.h"
#include "disk/app/volume_port.h"
#include "disk/app/window_ports.h"

namespace quarn::disk {

class TDWebDAVConnect;
class ProxyFinder;
class IdentitySource;
class LoginItems;

inline constexpr const char* kLogPathKey = "log_prace";
inline constexpr const char* kConnectNamesKey = "connect_names";
inline constexpr const char* kMountLinkPrefix = "tamberdiskmount:";
inline constexpr const char* kWebLoginLinkPrefix = "tambertwoauth32-";
inline constexpr const char* kLoginWebviewJumpNotification = "LoginWebviewJumpNotification";

struct AppEnvironment {
  std::shared_ptr<AppPresenter> presenter;
  std::shared_ptr<VolumeFactory> volumes;
  std::shared_ptr<Pacer> pacer;  // default: runLoopPacer()
  WindowPorts windows;           // absent ports do nothing
  std::shared_ptr<ProxyFinder> proxies;        // default: the system's settings
  std::shared_ptr<IdentitySource> identities;  // default: the user's identity folder
  std::shared_ptr<LoginItems> loginItems;      // default: the XDG autostart entry
  std::filesystem::path home;                  // default: $HOME
  // Where volumes without a chosen mount point go (in place of "/Volumes");
  // default: mountRootSetting().
  std::optional<std::filesystem::path> mountRoot;
  // The local user's full name (else the short name), for "${mac_user}".
  std::optional<std::string> fullUserName;
  // Opens a folder window on a mounted volume; default: xdg-open when a
  // desktop session is there, nothing otherwise.
  std::function<void(const std::string& path)> openFolder;
  // Whether the log file takes the process's standard error (tests keep theirs).
  bool redirectStandardError = true;
};

// "/Volumes" of the disk client: the defaults key "mount_root" (a leading
// "~" is the home folder), else the environment variable
// QUARN_DISK_MOUNT_ROOT, else "~/TamberDisk".
std::filesystem::path mountRootSetting(const std::filesystem::path& home);

class AppDelegate : public VolumeReports, public std::enable_shared_from_this<AppDelegate> {
public:
  static std::shared_ptr<AppDelegate> create(AppEnvironment environment);
  ~AppDelegate() override;

  // Launch and the log.
  void applicationDidFinishLaunching();
  bool logSetup(const std::optional<std::filesystem::path>& path);
  void logSelect();
  std::filesystem::path logPath() const { return logPath_; }
  void readAllDefault();

  // The status menu.
  void menuWillOpen(StatusMenuViewModel::Menu menu);
  void putAutoStartItem();
  void putClearCookie();
  bool isMount() const;

  // The mount and unmount road.
  bool connectTamber(const std::string& name);
  std::shared_ptr<TDWebDAVConnect> checkLogin(TDConnectionInfo& connection, bool isMount,
                                              bool connectChecked = false);
  // False when the volume could not be made (the connection stays unmounted).
  bool mountTamber(std::shared_ptr<TDWebDAVConnect> connect, const std::string& name);
  static std::vector<std::string> makeMountOption(const std::string& volumeName);
  static std::int64_t getSizeOfIndex(std::optional<long> index) {
    (void)index;
    return 0;
  }
  void umount(const std::string& name) override;
  void didumount(const std::string& name) override;
  void didMount(const std::string& name) override;
  std::shared_ptr<Volume> getTamberDiskFromPath(const std::string& path) const;
  // Where a connection's volume goes: its chosen mount point with "${user}"
  // and "${mac_user}" expanded, or mountRoot/<NFD name>; nothing (after a
  // message box) when the expanded point is refused.
  std::optional<std::string> mountPathFor(const TDConnectionInfo& connection, const std::string& user);

  // Links, services, automatic mounts and quit.
  void handleURL(const std::string& link);
  void showTamberProperty(const std::vector<std::string>& fileNames);
  void execAutoConnect();
  void applicationShouldTerminate();
  void preTerminationProcess();
  void applicationWillTerminate();

  // State shared with the settings window.
  std::map<std::string, TDConnectionInfo>& conInfoList() { return conInfoList_; }
  // conInfoList's names in the order of the "connect_names" table (the
  // order of listing and of automatic mounts).
  std::vector<std::string> orderedConnectionNames() const;
  TDDataSource& connectNames() { return connectNames_; }
  const std::map<std::string, std::shared_ptr<Volume>>& fsList() const { return fsList_; }
  bool inited() const { return inited_; }
  std::optional<std::string> autoConnect() const { return autoConnect_; }
  std::string currentConnectName;
  std::optional<TDConnectionInfo> beforeCinfo;
  std::optional<TDConnectionInfo> loginCheckedInfo;
  ClientIdentityRef certArr;

  StatusMenuViewModel& statusMenu() { return statusMenu_; }
  ConnectingWindowViewModel& connectingWindow() { return connectingWindow_; }
  const AppEnvironment& environment() const { return env_; }
  std::filesystem::path localStoreRoot() const;

private:
  explicit AppDelegate(AppEnvironment environment);
  void rebuildStatusMenu();
  void rebuildConnectionMenu();
  void unmountConnection(TDConnectionInfo& connection);
  void onMain(std::function<void(AppDelegate&)> work);
  void showError(const std::string& key);

  AppEnvironment env_;
  StatusMenuViewModel statusMenu_;
  ConnectingWindowViewModel connectingWindow_;
  TDDataSource connectNames_;
  std::map<std::string, TDConnectionInfo> conInfoList_;
  std::map<std::string, std::shared_ptr<Volume>> fsList_;
  std::filesystem::path logPath_;
  bool inited_ = false;
  std::optional<std::string> autoConnect_;
  bool autoStartChecked_ = false;
};

}  // namespace quarn::disk
