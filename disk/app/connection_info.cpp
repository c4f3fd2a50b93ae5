/*
 * Loads, saves, deletes and compares connection profiles, and turns a profile into the settings of
 * an HTTP connection. Plain values live in the user defaults, mostly under "word/name" keys, and
 * passwords in ProfileSecrets. Loading by name can first move a profile from the oldest layout,
 * whose keys carry no name, into the named form. saveID, savePassword and chengeMountPoint are not
 * stored: saving writes a value only when its flag is set, and loading infers the flag from the
 * value. certArr is not stored either, so it has to be set again after loading before a client
 * certificate can be used.
 */
#include "disk/app/connection_info.h"

#include <fmt/format.h>

#include "disk/app/proxy.h"
#include "disk/app/secrets.h"
#include "disk/webdav/common_utils.h"

namespace quarn::disk {
namespace {

using defaults::UserDefaults;
using defaults::Value;

// For the name "work" this gives "username/work", while urlKey gives "remoteURLwork" without a
// slash. Load, save and delete must all build keys this way, or stored values are no longer found.
std::string key(const char* word, const std::string& name) { return fmt::format("{}/{}", word, name); }
std::string urlKey(const std::string& name) { return fmt::format("remoteURL{}", name); }

bool yes(const std::optional<bool>& flag) { return flag.value_or(false); }

// Numbers of the stored form are plain objects: booleans, integers or
// doubles, whatever wrote them.
std::optional<double> number(const UserDefaults& store, const std::string& k) {
  // A stored true reads as 1.0 and the integer 8080 as 8080.0; a value of another type, such as
  // text, counts as absent. From this, flag() takes any nonzero number as true, and integer()
  // drops the fraction, so 2.7 becomes 2.
  auto value = store.object(k);
  if (!value) return std::nullopt;
  if (auto* b = std::get_if<bool>(&*value)) return *b ? 1.0 : 0.0;
  if (auto* i = std::get_if<std::int64_t>(&*value)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&*value)) return *d;
  return std::nullopt;
}
std::optional<bool> flag(const UserDefaults& store, const std::string& k) {
  auto n = number(store, k);
  if (!n) return std::nullopt;
  return *n != 0;
}
std::optional<long> integer(const UserDefaults& store, const std::string& k) {
  auto n = number(store, k);
  if (!n) return std::nullopt;
  return static_cast<long>(*n);
}

template <class T>
void setOrRemove(UserDefaults& store, const std::string& k, const std::optional<T>& value) {
  // An absent value removes the key, so it loads as absent again instead of bringing back an
  // earlier value. A long is stored as std::int64_t, the integer type that number() looks for.
  if (value) {
    if constexpr (std::is_same_v<T, long>)
      store.set(k, static_cast<std::int64_t>(*value));
    else
      store.set(k, *value);
  } else {
    store.remove(k);
  }
}

// Comparisons by description, as the settings window's checks make them.
std::optional<long> asNumber(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return *b ? 1 : 0;
}
template <class T>
std::optional<std::string> numberText(const std::optional<T>& n) {
  if (!n) return std::nullopt;
  return fmt::format("{}", *n);
}

}  // namespace

defaults::UserDefaults standardDefaults() { return UserDefaults("kx.orvale.tamberdisk"); }

// Reads the oldest layout, a single profile under bare keys such as "remoteURL". It only reads;
// moving the profile to named keys is done by the overload that takes a name.
std::optional<TDConnectionInfo> TDConnectionInfo::loadConnectInfo() {
  auto store = standardDefaults();
  auto url = store.string("remoteURL");
  if (TDCommonUtils::isNilOrEmpty(url)) return std::nullopt;
  TDConnectionInfo info;
  info.connectionName = kOldestLayoutName;
  info.RemoteURL = url;
  info.username = store.string("username");
  info.mountPoint = store.string("mountPoint");
  info.saveID = !TDCommonUtils::isNilOrEmpty(info.username);
  // No password is read from this layout. With savePassword false, the save that follows during
  // the move also removes any user password kept under this name.
  info.savePassword = false;
  info.chengeMountPoint = !TDCommonUtils::isNilOrEmpty(info.mountPoint);
  info.isUseProxy = flag(store, "isProxy");
  info.isProxyAuto = flag(store, "autoProxy");
  info.proxyHost = store.string("proxyHost");
  info.proxyPort = integer(store, "proxyPort");
  info.isUseProxyAuth = flag(store, "isUseProxyAuth");
  info.proxyUsername = store.string("proxyUsername");
  info.devideSizeIndex = 0;
  info.isUseCert = false;
  info.isAllowSelfsign = false;
  info.isMount = false;
  return info;
}

std::optional<TDConnectionInfo> TDConnectionInfo::loadConnectInfo(const std::string& name) {
  if (name == kOldestLayoutName) {
    if (auto oldest = loadConnectInfo()) {
      // Saving comes before deleting, so an interruption between the two does not lose the
      // profile. Once the bare "remoteURL" is gone, loadConnectInfo() finds nothing and later
      // loads go on to the named keys.
      oldest->saveConnectInfo();
      deleteConnectInfo();
      return oldest;
    }
  }
  auto store = standardDefaults();
  auto url = store.string(urlKey(name));
  // The URL decides whether a profile exists: without one, the other stored values are ignored.
  if (TDCommonUtils::isNilOrEmpty(url)) return std::nullopt;
  auto& secrets = ProfileSecrets::shared();
  TDConnectionInfo info;
  info.connectionName = name;
  info.isAutoMount = flag(store, key("isAutoMount", name));
  info.autoMountWait = number(store, key("autoMountWait", name));
  info.RemoteURL = url;
  info.username = store.string(key("username", name));
  // Saving keeps a user name only when saveID is set, so finding one means it was set. An empty
  // stored name loads with saveID false; the password and mount point below follow the same rule.
  info.saveID = !TDCommonUtils::isNilOrEmpty(info.username);
  info.password = secrets.password(name, SecretKind::userPassword);
  info.savePassword = !TDCommonUtils::isNilOrEmpty(info.password);
  info.mountPoint = store.string(key("mountPoint", name));
  info.chengeMountPoint = !TDCommonUtils::isNilOrEmpty(info.mountPoint);
  info.isUseProxy = flag(store, key("isProxy", name));
  info.isProxyAuto = flag(store, key("autoProxy", name));
  info.proxyHost = store.string(key("proxyHost", name));
  info.proxyPort = integer(store, key("proxyPort", name));
  info.isUseProxyAuth = flag(store, key("isUseProxyAuth", name));
  info.proxyUsername = store.string(key("proxyUsername", name));
  info.proxyPassword = secrets.password(name, SecretKind::proxyPassword);
  info.devideSizeIndex = integer(store, key("devideSizeIndex", name)).value_or(0);
  info.isUseCert = flag(store, key("isUseCert", name));
  info.isAllowSelfsign = flag(store, key("isAllowSelfsign", name));
  info.pinnedCertificate = store.string(key("pinnedCertificate", name));
  // The mounted state belongs to the running application, so a loaded profile starts out
  // unmounted.
  info.isMount = false;
  return info;
}

void TDConnectionInfo::deleteConnectInfo(const std::string& name) {
  auto store = standardDefaults();
  store.remove(urlKey(name));
  // These words must match the keys that saveConnectInfo() writes. "isProxyHTTPS" is neither
  // loaded nor saved here, only cleared.
  for (const char* word : {"username", "mountPoint", "isProxy", "autoProxy", "proxyHost", "proxyPort",
                           "isUseProxyAuth", "proxyUsername", "isProxyHTTPS", "devideSizeIndex", "isUseCert",
                           "isAllowSelfsign", "pinnedCertificate"}) {
    store.remove(key(word, name));
  }
  ProfileSecrets::shared().removePassword(name, SecretKind::userPassword);
  ProfileSecrets::shared().removePassword(name, SecretKind::proxyPassword);
  store.synchronize();
}

void TDConnectionInfo::deleteConnectInfo() {
  auto store = standardDefaults();
  for (const char* word :
       {"remoteURL", "username", "mountPoint", "isProxy", "isProxyHTTPS", "proxyHost", "proxyPort", "proxyUsername"}) {
    store.remove(word);
  }
  store.synchronize();
}

void TDConnectionInfo::saveConnectInfo() const {
  auto store = standardDefaults();
  auto& secrets = ProfileSecrets::shared();
  const std::string& name = connectionName;
  // A profile without a URL loses its URL key here and can then no longer be loaded by name.
  setOrRemove(store, urlKey(name), RemoteURL);
  if (isAutoMount) store.set(key("isAutoMount", name), *isAutoMount);
  if (autoMountWait) store.set(key("autoMountWait", name), *autoMountWait);
  // Clearing saveID or savePassword and saving erases the stored value, even if this object still
  // holds it for the current session.
  if (saveID && username)
    store.set(key("username", name), *username);
  else
    store.remove(key("username", name));
  if (savePassword && password)
    secrets.setPassword(name, SecretKind::userPassword, *password);
  else
    secrets.removePassword(name, SecretKind::userPassword);
  if (chengeMountPoint && mountPoint)
    store.set(key("mountPoint", name), *mountPoint);
  else
    store.remove(key("mountPoint", name));
  setOrRemove(store, key("isProxy", name), isUseProxy);
  if (yes(isUseProxy)) {
    if (isProxyAuto) store.set(key("autoProxy", name), *isProxyAuto);
    // An automatic proxy supplies its own host and port, so the manual ones are dropped from the
    // store. The proxy user name and password are still kept, since they can be used with either
    // kind of proxy.
    if (yes(isProxyAuto)) {
      store.remove(key("proxyHost", name));
      store.remove(key("proxyPort", name));
    } else {
      setOrRemove(store, key("proxyHost", name), proxyHost);
      setOrRemove(store, key("proxyPort", name), proxyPort);
    }
    setOrRemove(store, key("isUseProxyAuth", name), isUseProxyAuth);
    setOrRemove(store, key("proxyUsername", name), proxyUsername);
    if (proxyPassword)
      secrets.setPassword(name, SecretKind::proxyPassword, *proxyPassword);
    else
      secrets.removePassword(name, SecretKind::proxyPassword);
  } else {
    // Turning the proxy off forgets its details, including the password in ProfileSecrets, so
    // turning it on again after a reload means entering them anew.
    for (const char* word : {"isProxyHTTPS", "autoProxy", "proxyHost", "proxyPort", "proxyUsername"})
      store.remove(key(word, name));
    secrets.removePassword(name, SecretKind::proxyPassword);
  }
  store.set(key("devideSizeIndex", name), static_cast<std::int64_t>(devideSizeIndex.value_or(0)));
  setOrRemove(store, key("isUseCert", name), isUseCert);
  setOrRemove(store, key("isAllowSelfsign", name), isAllowSelfsign);
  // The pinned certificate is kept only while self-signed certificates are allowed; withdrawing
  // that permission also forgets the pin.
  setOrRemove(store, key("pinnedCertificate", name), yes(isAllowSelfsign) ? pinnedCertificate : std::nullopt);
  store.synchronize();
}

std::shared_ptr<VQHttpConnectInfo> TDConnectionInfo::makeHttpConnectinfo() const {
  return makeHttpConnectinfo(*TDAutoProxySetting::system());
}

std::shared_ptr<VQHttpConnectInfo> TDConnectionInfo::makeHttpConnectinfo(ProxyFinder& proxies) const {
  auto info = std::make_shared<VQHttpConnectInfo>();
  // The automatic proxy is asked outside the settings' lock: it may run a
  // script for a while.
  std::optional<ProxyConf> automatic;
  const bool proxyOn = yes(isUseProxy);
  const bool proxyAuto = proxyOn && yes(isProxyAuto);
  if (proxyAuto) automatic = proxies.getProxy(RemoteURL.value_or(""));
  info->update([&](HttpConnectSettings& s) {
    s.username = username.value_or("");
    s.password = password.value_or("");
    // Authorization needs both a user name and a password; with only one of them the settings
    // carry it but leave authorization off.
    s.isUseAuthorization = !TDCommonUtils::isNilOrEmpty(username) && !TDCommonUtils::isNilOrEmpty(password);
    s.isUseProxy = proxyOn;
    if (proxyAuto) {
      // The answer of the automatic proxy replaces host, port and credentials together. If there
      // is no answer, the proxy is switched off and the connection goes direct, which also skips
      // the credentials block below.
      if (automatic) {
        s.isUseProxyHTTPS = automatic->isHTTPS;
        s.proxyHost = automatic->host;
        s.proxyPort = automatic->port.value_or(0);
        s.proxyUsername = automatic->userid.value_or("");
        s.proxyPassword = automatic->password.value_or("");
        s.isUseProxyAuthorization = automatic->userid.has_value() && automatic->password.has_value();
        s.isUseSystemProxy = true;
      } else {
        s.isUseProxy = false;
      }
    } else if (proxyOn) {
      s.isUseProxyHTTPS = RemoteURL.value_or("").rfind("https://", 0) == 0;
      s.proxyHost = proxyHost.value_or("");
      s.proxyPort = proxyPort.value_or(0);
      s.isUseSystemProxy = false;
    }
    // This must come after the automatic branch, because credentials entered in the profile take
    // precedence over those the automatic proxy returned.
    if (s.isUseProxy && yes(isUseProxyAuth)) {
      s.isUseProxyAuthorization = true;
      s.proxyUsername = proxyUsername.value_or("");
      s.proxyPassword = proxyPassword.value_or("");
    }
    s.validatesSecureCertificate = !yes(isAllowSelfsign);
    // The pin matters only when self-signed certificates are allowed; otherwise normal validation
    // stays on and no certificate is added.
    if (yes(isAllowSelfsign) && pinnedCertificate) s.acceptedCertificates.insert(*pinnedCertificate);
    if (yes(isUseCert) && certArr) s.clientCertificates = *certArr;
  });
  return info;
}

// Compares what is needed to reach and log in to the server. Values behind a switch count only
// when the switch is on: with saveID off on both sides, differing user names are still equal, and
// so are differing proxy hosts when both proxies are automatic.
bool TDConnectionInfo::equalsConnection(const TDConnectionInfo& other) const {
  using U = TDCommonUtils;
  if (!U::isEqualString(RemoteURL, other.RemoteURL)) return false;
  if (saveID != other.saveID) return false;
  if (saveID && !U::isEqualString(username, other.username)) return false;
  if (savePassword != other.savePassword) return false;
  if (savePassword && !U::isEqualString(password, other.password)) return false;
  if (!U::isEqualNumberBool(asNumber(isUseProxy), asNumber(other.isUseProxy))) return false;
  if (yes(isUseProxy)) {
    if (!U::isEqualNumberBool(asNumber(isProxyAuto), asNumber(other.isProxyAuto))) return false;
    if (!yes(isProxyAuto)) {
      if (!U::isEqualString(proxyHost, other.proxyHost)) return false;
      if (!U::isEqualString(numberText(proxyPort), numberText(other.proxyPort))) return false;
    }
    if (!U::isEqualNumberBool(asNumber(isUseProxyAuth), asNumber(other.isUseProxyAuth))) return false;
    if (yes(isUseProxyAuth)) {
      if (!U::isEqualString(proxyUsername, other.proxyUsername)) return false;
      if (!U::isEqualString(proxyPassword, other.proxyPassword)) return false;
    }
  }
  // A profile stored without the key reads back absent, the settings window
  // gives NO: compared as text they would differ, and leaving an unchanged
  // row would save it and ask the server again.
  if (!U::isEqualNumberBool(asNumber(isUseCert), asNumber(other.isUseCert))) return false;
  if (yes(isUseCert)) {
    if (static_cast<bool>(certArr) != static_cast<bool>(other.certArr)) return false;
    // Identities are compared by address, not by content. FolderIdentities creates new objects on
    // each listing, so choosing the same file again counts as a change.
    if (certArr && certArr.get() != other.certArr.get()) return false;
  }
  return true;
}

// Adds to equalsConnection() the name, the mount point and the remaining options, so two profiles
// can reach the server the same way and still differ here.
bool TDConnectionInfo::equals(const TDConnectionInfo& other) const {
  using U = TDCommonUtils;
  if (!equalsConnection(other)) return false;
  if (connectionName != other.connectionName) return false;
  if (chengeMountPoint != other.chengeMountPoint) return false;
  if (chengeMountPoint && mountPoint != other.mountPoint) return false;
  if (!U::isEqualString(numberText(devideSizeIndex), numberText(other.devideSizeIndex))) return false;
  if (!U::isEqualNumberBool(asNumber(isAllowSelfsign), asNumber(other.isAllowSelfsign))) return false;
  if (!U::isEqualNumberBool(asNumber(isAutoMount), asNumber(other.isAutoMount))) return false;
  if (!U::isEqualString(numberText(autoMountWait), numberText(other.autoMountWait))) return false;
  return true;
}

}  // namespace quarn::disk
