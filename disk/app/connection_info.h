#pragma once
// One saved connection profile of the disk client (TDConnectionInfo): loaded
// from and saved to the user defaults under per-profile keys ("<key>/<name>",
// the server URL as "remoteURL<name>"), with the single profile of the oldest
// layout (unsuffixed keys, named "Tamber") migrated on first load. Passwords
// go through ProfileSecrets (the Secret Service when there is one, otherwise
// the encrypted data keys of the stored form, which stay readable either
// way). Also builds the connection information every request of the profile
// uses, and compares profiles as the settings window needs.
//
// Number properties are absent until set; every test treats an absent
// boolean as NO, and saving keeps the difference (an absent value removes or
// leaves its key as the stored form says). Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "disk/webdav/http_connect_info.h"
#include "platform/defaults/user_defaults.h"

namespace quarn::disk {

class ProxyFinder;

// A client identity chosen at connect time or in the settings window; never
// stored. Profiles compare identities by object, not by content.
using ClientIdentityRef = std::shared_ptr<const http::ClientIdentity>;

inline constexpr const char* kOldestLayoutName = "Tamber";

class TDConnectionInfo {
public:
  std::string connectionName;
  std::optional<std::string> RemoteURL;
  std::optional<std::string> username;
  bool saveID = false;
  std::optional<std::string> password;
  bool savePassword = false;
  std::optional<std::string> mountPoint;
  bool chengeMountPoint = false;
  std::optional<bool> isUseProxy = false;
  std::optional<bool> isProxyAuto;
  std::optional<std::string> proxyHost;
  std::optional<long> proxyPort;
  std::optional<bool> isUseProxyAuth;
  std::optional<std::string> proxyUsername;
  std::optional<std::string> proxyPassword;
  std::optional<long> devideSizeIndex;
  std::optional<bool> isUseCert;
  ClientIdentityRef certArr;
  std::optional<bool> isAllowSelfsign;
  // With isAllowSelfsign: the SHA-256 fingerprint of the self-signed server
  // certificate trusted on first use; no other is accepted afterwards.
  std::optional<std::string> pinnedCertificate;
  std::optional<bool> isAutoMount;
  std::optional<double> autoMountWait;
  bool isMount = false;

  // The profile stored under `name`, or nothing when it has no server URL.
  // For "Tamber" the oldest layout is tried first and migrated.
  static std::optional<TDConnectionInfo> loadConnectInfo(const std::string& name);
  // The profile of the oldest layout, or nothing.
  static std::optional<TDConnectionInfo> loadConnectInfo();
  static void deleteConnectInfo(const std::string& name);
  static void deleteConnectInfo();

  void saveConnectInfo() const;

  // The connection information of this profile. An automatic proxy asks
  // `proxies` (the system's settings) for the server URL.
  std::shared_ptr<VQHttpConnectInfo> makeHttpConnectinfo() const;
  std::shared_ptr<VQHttpConnectInfo> makeHttpConnectinfo(ProxyFinder& proxies) const;

  bool equalsConnection(const TDConnectionInfo& other) const;
  bool equals(const TDConnectionInfo& other) const;
};

// The standard defaults of the disk client (suite "kx.orvale.tamberdisk").
defaults::UserDefaults standardDefaults();

}  // namespace quarn::disk
