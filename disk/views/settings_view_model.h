#pragma once
// The connection settings window: the list of saved connections and the
// fields of the selected one. There is no save button: leaving a row
// (selecting another, adding one, or OK) validates the edited connection,
// checks the server when the connection settings changed, and saves it. A
// refusal keeps the row selected with the edited contents; the same refused
// contents are not reported twice.
//
// Mount points are compared as folders: a connection's mount point may not
// be another's, lie inside it or hold it; sibling folders whose names share a
// prefix are fine. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/app/app_delegate.h"
#include "disk/app/connection_info.h"
#include "disk/app/view_model.h"
#include "disk/app/window_ports.h"
#include "disk/views/controls.h"

namespace quarn::disk {

// The placeholder name of a row not saved yet.
inline constexpr const char* kNewConnectionName = "new connection";

// The window's fields as the user edits them.
struct ConnectionFields {
  std::string connectionName;
  std::string remoteURL;
  bool saveID = false;
  std::string username;
  bool savePassword = false;
  std::string password;
  bool chengeMountPoint = false;
  std::string mountPoint;
  bool isUseProxy = false;
  int proxyChoice = 0;  // 0 the system's settings, 1 manual
  std::string proxyHost;
  std::string proxyPort;
  bool isProxyAuthentication = false;
  std::string proxyUsername;
  std::string proxyPassword;
  int divideSizeIndex = 0;
  bool isUseCert = false;
  bool isAllowSelfsign = false;
  bool isAutoMount = false;
  std::string autoMountWait;
  // Not shown: the certificate pinned for the server the profile was opened
  // with; kept only while the server URL stays the same.
  std::optional<std::string> pinnedCertificate;
  std::string pinnedForURL;
};

// Which fields take input now (the switches' rules).
struct ConnectionFieldsEnabled {
  bool username = false;
  bool password = false;
  bool mountPoint = false;
  bool proxyChoice = false;
  bool proxyHostPort = false;
  bool proxyAuthentication = false;
  bool proxyCredentials = false;
  bool selectCert = false;
};

class SettingsViewModel : public ViewModel, public SettingsWindowPort {
public:
  SettingsViewModel() = default;
  // The application whose connections the window edits; held weakly.
  void attach(std::weak_ptr<AppDelegate> app) { app_ = std::move(app); }

  // --- State the skin renders.
  bool windowVisible() const { return windowVisible_; }
  std::vector<std::string> rows() const;
  std::optional<std::size_t> selectedRow() const { return selectedRow_; }
  bool tabViewVisible() const { return tabViewVisible_; }
  int selectedTab() const { return selectedTab_; }
  const ConnectionFields& fields() const { return fields_; }
  const ConnectionFieldsEnabled& enabled() const { return enabled_; }
  const std::string& certButtonTitleKey() const { return certButtonTitleKey_; }
  const std::string& deviceID() const { return deviceID_; }

  // --- The user's edits (each applies the switches' rules).
  void editFields(const ConnectionFields& fields);
  // The end of an edit in a text field: refreshes the mount point.
  void textDidEndEditing();
  void selectTab(int tab);

  // --- Actions.
  void wakeup() override;                    // WakeupWindow:
  void windowReset() override;
  void cancel() override;
  // The user picks row `target` (tableView:shouldSelectRow:); true when the
  // row was left and `target` is shown.
  bool shouldSelectRow(long target);
  void addNewInfo();
  void deleteInfo();
  void putConnectTest();
  void putSelectCert();
  void submit();

  // --- The window's reading and filling (getWindowParams, setWindowParams:).
  TDConnectionInfo getWindowParams() const;
  void setWindowParams(const TDConnectionInfo& connection);
  // Validation and server check before a save (checkConectionIsNew:connectInfo:).
  bool checkConectionIsNew(bool isNewName, TDConnectionInfo& connection);

  // The folder a connection without a chosen mount point mounts on.
  std::string defaultMountPoint(const std::string& name) const;
  // Whether two mount points are the same folder or one lies inside the
  // other, compared component by component after lexical normalisation.
  static bool mountPointsOverlap(const std::string& a, const std::string& b);

private:
  std::shared_ptr<AppDelegate> app() const;
  void applySwitches();
  void clearFields();
  void writeConnectNames(AppDelegate& app);
  void error(const std::string& key);

  std::weak_ptr<AppDelegate> app_;
  bool windowVisible_ = false;
  std::optional<std::size_t> selectedRow_;
  bool tabViewVisible_ = false;
  int selectedTab_ = 0;
  ConnectionFields fields_;
  ConnectionFieldsEnabled enabled_;
  std::string certButtonTitleKey_ = "AppDelegate_59";
  std::string deviceID_;
};

}  // namespace quarn::disk
