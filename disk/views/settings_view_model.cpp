#include "disk/views/settings_view_model.h"

#include <filesystem>

#include "disk/app/certificates.h"
#include "disk/views/integer_text.h"
#include "disk/webdav/internal_conf.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/prompts/prompts.h"

namespace quarn::disk {
namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> presentUnlessEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<AppDelegate> SettingsViewModel::app() const { return app_.lock(); }

std::vector<std::string> SettingsViewModel::rows() const {
  auto delegate = app();
  return delegate ? delegate->connectNames().connectNames : std::vector<std::string>{};
}

void SettingsViewModel::error(const std::string& key) {
  prompts::showAlert({"Common_Error_Title", key, {"Common_Button_OK"}});
}

std::string SettingsViewModel::defaultMountPoint(const std::string& name) const {
  auto delegate = app();
  std::filesystem::path root =
      delegate && delegate->environment().mountRoot ? *delegate->environment().mountRoot : std::filesystem::path("/Volumes");
  return (root / name).string();
}

bool SettingsViewModel::mountPointsOverlap(const std::string& a, const std::string& b) {
  auto normal = [](const std::string& path) {
    return withoutTrailingSlashes(std::filesystem::path(path).lexically_normal().string());
  };
  std::string first = normal(a);
  std::string second = normal(b);
  return TDCommonUtils::isEqualPathOrSubPath(first, second) || TDCommonUtils::isEqualPathOrSubPath(second, first);
}

// --- Fields.

void SettingsViewModel::applySwitches() {
  enabled_.username = fields_.saveID;
  enabled_.password = fields_.savePassword;
  enabled_.selectCert = fields_.isUseCert;
  enabled_.proxyChoice = fields_.isUseProxy;
  enabled_.proxyAuthentication = fields_.isUseProxy;
  enabled_.proxyHostPort = fields_.isUseProxy && fields_.proxyChoice == 1;
  enabled_.proxyCredentials = fields_.isUseProxy && fields_.isProxyAuthentication;
  enabled_.mountPoint = fields_.chengeMountPoint;
  if (!fields_.chengeMountPoint) fields_.mountPoint = defaultMountPoint(fields_.connectionName);
}

void SettingsViewModel::editFields(const ConnectionFields& fields) {
  fields_ = fields;
  applySwitches();
  changed();
}

void SettingsViewModel::textDidEndEditing() {
  if (!fields_.chengeMountPoint) fields_.mountPoint = defaultMountPoint(fields_.connectionName);
  changed();
}

void SettingsViewModel::selectTab(int tab) {
  selectedTab_ = tab;
  changed();
}

TDConnectionInfo SettingsViewModel::getWindowParams() const {
  TDConnectionInfo c;
  const auto& f = fields_;
  c.connectionName = f.connectionName;
  c.RemoteURL = f.remoteURL;
  c.saveID = f.saveID;
  if (f.saveID) c.username = f.username;
  c.savePassword = f.savePassword;
  if (f.savePassword) c.password = f.password;
  c.chengeMountPoint = f.chengeMountPoint;
  c.mountPoint = withoutTrailingSlashes(f.chengeMountPoint ? f.mountPoint : defaultMountPoint(f.connectionName));
  c.isUseProxy = f.isUseProxy;
  if (f.isUseProxy) {
    c.isProxyAuto = f.proxyChoice != 1;
    if (f.proxyChoice == 1) {
      c.proxyHost = presentUnlessEmpty(f.proxyHost);
      if (!f.proxyPort.empty()) c.proxyPort = static_cast<long>(integerValue(f.proxyPort));
    }
    c.isUseProxyAuth = f.isProxyAuthentication;
    if (f.isProxyAuthentication) {
      c.proxyUsername = presentUnlessEmpty(f.proxyUsername);
      c.proxyPassword = presentUnlessEmpty(f.proxyPassword);
    }
  }
  c.devideSizeIndex = f.divideSizeIndex;
  c.isUseCert = f.isUseCert;
  if (f.isUseCert) {
    if (auto delegate = app()) c.certArr = delegate->certArr;
  }
  c.isAllowSelfsign = f.isAllowSelfsign;
  if (f.isAllowSelfsign && f.remoteURL == f.pinnedForURL) c.pinnedCertificate = f.pinnedCertificate;
  c.isAutoMount = f.isAutoMount;
  if (!f.autoMountWait.empty()) c.autoMountWait = static_cast<double>(integerValue(f.autoMountWait));
  return c;
}

void SettingsViewModel::setWindowParams(const TDConnectionInfo& c) {
  auto& f = fields_;
  f = ConnectionFields{};
  f.connectionName = c.connectionName;
  f.remoteURL = c.RemoteURL.value_or("");
  f.saveID = c.saveID;
  f.username = c.username.value_or("");
  f.savePassword = c.savePassword;
  f.password = c.password.value_or("");
  f.chengeMountPoint = c.chengeMountPoint;
  f.mountPoint = c.mountPoint && !c.mountPoint->empty() ? *c.mountPoint : defaultMountPoint(f.connectionName);
  f.isUseProxy = c.isUseProxy.value_or(false);
  f.proxyChoice = !c.isProxyAuto || *c.isProxyAuto ? 0 : 1;
  f.proxyHost = c.proxyHost.value_or("");
  f.proxyPort = c.proxyPort ? std::to_string(*c.proxyPort) : std::string();
  f.isProxyAuthentication = c.isUseProxyAuth.value_or(false);
  f.proxyUsername = c.proxyUsername.value_or("");
  f.proxyPassword = c.proxyPassword.value_or("");
  f.divideSizeIndex = static_cast<int>(c.devideSizeIndex.value_or(0));
  f.isUseCert = c.isUseCert.value_or(false);
  f.isAllowSelfsign = c.isAllowSelfsign.value_or(false);
  f.pinnedCertificate = c.pinnedCertificate;
  f.pinnedForURL = f.remoteURL;
  f.isAutoMount = c.isAutoMount.value_or(false);
  f.autoMountWait = c.autoMountWait ? std::to_string(static_cast<long long>(*c.autoMountWait)) : std::string();
  auto delegate = app();
  if (delegate) {
    delegate->certArr = c.certArr;
    delegate->currentConnectName = f.connectionName;
    delegate->loginCheckedInfo = c;
  }
  certButtonTitleKey_ = c.certArr ? "AppDelegate_60" : "AppDelegate_59";
  applySwitches();
  tabViewVisible_ = !c.isMount;
  changed();
}

void SettingsViewModel::clearFields() {
  fields_ = ConnectionFields{};
  certButtonTitleKey_ = "AppDelegate_59";
  deviceID_ = OVInternalConf::deviceID();
  selectedTab_ = 0;
  applySwitches();
}

// --- Opening, resetting, closing.

void SettingsViewModel::wakeup() {
  if (!windowVisible_) windowReset();
  windowVisible_ = true;
  changed();
  auto delegate = app();
  if (delegate && delegate->isMount())
    prompts::showAlert({"Common_Confirm_Title", "AppDelegate_52", {"Common_Button_OK"}});
}

void SettingsViewModel::windowReset() {
  clearFields();
  auto delegate = app();
  auto names = rows();
  if (!delegate || names.empty()) {
    selectedRow_.reset();
    tabViewVisible_ = false;
    changed();
    return;
  }
  auto found = delegate->conInfoList().find(names[0]);
  if (found != delegate->conInfoList().end()) setWindowParams(found->second);
  selectedRow_ = 0;
  changed();
}

void SettingsViewModel::cancel() {
  auto delegate = app();
  if (delegate) {
    delegate->certArr.reset();
    auto& names = delegate->connectNames();
    if (delegate->conInfoList().size() != names.numberOfRows() && names.numberOfRows() > 0) {
      names.removeConnectNameAtIndex(static_cast<long>(names.numberOfRows()) - 1);
      if (selectedRow_ && *selectedRow_ >= names.numberOfRows()) selectedRow_.reset();
    }
  }
  windowVisible_ = false;
  changed();
}

// --- Leaving a row.

void SettingsViewModel::writeConnectNames(AppDelegate& app) {
  auto defaults = standardDefaults();
  defaults.set(kConnectNamesKey, app.connectNames().connectNames);
  defaults.synchronize();
}

bool SettingsViewModel::shouldSelectRow(long target) {
  if (target < 0) return false;
  auto delegate = app();
  if (!delegate) return false;
  auto& names = delegate->connectNames();
  auto& list = delegate->conInfoList();

  TDConnectionInfo w = getWindowParams();
  if (delegate->beforeCinfo && delegate->beforeCinfo->equals(w)) {
    delegate->beforeCinfo.reset();
    return false;
  }

  auto show = [&] {
    changed();
    if (static_cast<std::size_t>(target) < names.numberOfRows()) {
      auto found = list.find(names.objectValue(static_cast<std::size_t>(target)));
      if (found != list.end()) setWindowParams(found->second);
      selectedRow_ = static_cast<std::size_t>(target);
    }
    changed();
    return true;
  };

  if (!selectedRow_ || *selectedRow_ >= names.numberOfRows()) return show();

  std::size_t row = *selectedRow_;
  std::optional<std::string> r = names.objectValue(row);
  if (*r == kNewConnectionName) r.reset();
  const std::string n = fields_.connectionName;
  bool isNewName = true;
  std::optional<TDConnectionInfo> u;
  if (r && !r->empty()) {
    auto found = list.find(*r);
    if (found != list.end()) u = found->second;
    if (u && u->isMount) return show();
    isNewName = n != *r;
  } else {
    r.reset();
  }

  if (n.empty() || n == kNewConnectionName) {
    error("AppDelegate_56");
    delegate->beforeCinfo = w;
    return false;
  }
  if (n.find('/') != std::string::npos) {
    error("AppDelegate_57");
    delegate->beforeCinfo = w;
    return false;
  }

  if (!(u && w.equals(*u))) {
    if (!checkConectionIsNew(isNewName, w)) {
      delegate->beforeCinfo = w;
      return false;
    }
    w.saveConnectInfo();
    list[n] = w;
    if (isNewName) {
      if (r) list.erase(*r);
      if (u) TDConnectionInfo::deleteConnectInfo(*r);
      names.updateName(w.connectionName, static_cast<long>(row));
    }
    writeConnectNames(*delegate);
  }
  return show();
}

bool SettingsViewModel::checkConectionIsNew(bool isNewName, TDConnectionInfo& w) {
  auto delegate = app();
  if (!delegate) return false;
  if (isNewName) {
    for (const auto& [name, saved] : delegate->conInfoList()) {
      if (saved.connectionName == w.connectionName) {
        error("AppDelegate_54");
        return false;
      }
    }
  }
  std::string mine = w.mountPoint.value_or(defaultMountPoint(w.connectionName));
  for (const auto& [name, saved] : delegate->conInfoList()) {
    if (saved.connectionName == delegate->currentConnectName) continue;
    std::string theirs = saved.mountPoint && !saved.mountPoint->empty() ? *saved.mountPoint
                                                                         : defaultMountPoint(saved.connectionName);
    if (mountPointsOverlap(theirs, mine)) {
      error("AppDelegate_55");
      return false;
    }
  }
  if (delegate->environment().presenter && delegate->environment().presenter->isOptionKeyHeld()) return true;
  bool verified = delegate->loginCheckedInfo && w.equalsConnection(*delegate->loginCheckedInfo);
  return delegate->checkLogin(w, false, verified) != nullptr;
}

// --- Buttons.

void SettingsViewModel::addNewInfo() {
  auto delegate = app();
  if (!delegate) return;
  if (selectedRow_ && !shouldSelectRow(0)) return;
  delegate->connectNames().addName(kNewConnectionName);
  selectedRow_ = delegate->connectNames().numberOfRows() - 1;
  TDConnectionInfo fresh;
  setWindowParams(fresh);
}

void SettingsViewModel::deleteInfo() {
  auto delegate = app();
  if (!delegate || !selectedRow_) return;
  auto& names = delegate->connectNames();
  if (*selectedRow_ >= names.numberOfRows()) return;
  std::string name = names.objectValue(*selectedRow_);
  auto found = delegate->conInfoList().find(name);
  if (found != delegate->conInfoList().end() && found->second.isMount) {
    error("AppDelegate_61");
    return;
  }
  int answer = prompts::showAlert({"AppDelegate_20", "AppDelegate_23", {"AppDelegate_21", "AppDelegate_22"}});
  if (answer != 1001) return;
  long row = static_cast<long>(*selectedRow_);
  selectedRow_.reset();
  names.removeConnectNameAtIndex(row);
  delegate->conInfoList().erase(name);
  writeConnectNames(*delegate);
  TDConnectionInfo::deleteConnectInfo(name);
  windowReset();
}

void SettingsViewModel::putConnectTest() {
  auto delegate = app();
  if (!delegate) return;
  TDConnectionInfo w = getWindowParams();
  auto connect = delegate->checkLogin(w, false, false);
  if (!connect) return;
  prompts::showAlert({"Common_Confirm_Title", "AppDelegate_53", {"Common_Button_OK"}});
  delegate->certArr = w.certArr;
  if (w.certArr) certButtonTitleKey_ = "AppDelegate_60";
  if (fields_.saveID) fields_.username = w.username.value_or("");
  if (fields_.savePassword) fields_.password = w.password.value_or("");
  if (fields_.isUseProxy && fields_.isProxyAuthentication) {
    fields_.proxyUsername = w.proxyUsername.value_or("");
    fields_.proxyPassword = w.proxyPassword.value_or("");
  }
  // A server certificate the user accepted during the check counts as
  // allowing self-signed certificates.
  auto settings = connect->coninfo()->settings();
  bool allowSelfsign = !settings.validatesSecureCertificate || !settings.acceptedCertificates.empty();
  fields_.isAllowSelfsign = allowSelfsign;
  w.isAllowSelfsign = allowSelfsign;
  delegate->loginCheckedInfo = w;
  changed();
}

void SettingsViewModel::putSelectCert() {
  auto delegate = app();
  if (!delegate) return;
  const auto& env = delegate->environment();
  if (env.identities && env.presenter)
    delegate->certArr = TDSSLCertificate::getClientIdentity(*env.identities, *env.presenter);
  certButtonTitleKey_ = delegate->certArr ? "AppDelegate_60" : "AppDelegate_59";
  changed();
}

// The refused contents stay remembered across OK, so pressing OK again on
// them reports nothing a second time.
void SettingsViewModel::submit() {
  auto delegate = app();
  if (!delegate) return;
  if (!shouldSelectRow(0)) return;
  delegate->beforeCinfo.reset();
  windowVisible_ = false;
  changed();
}

}  // namespace quarn::disk
