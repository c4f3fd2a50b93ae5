#pragma once
// The device identifier and the saved login cookies, kept in the user-defaults
// suite that the maker's applications share.

#include <optional>
#include <string>

#include "platform/defaults/user_defaults.h"

namespace quarn::disk {

inline constexpr const char* kCommonSuiteSuffix = "kx.orvale.tamber.client.common";
inline constexpr const char* kDeviceIDKey = "tamber_device_id";
inline constexpr const char* kLoginWebviewCookiesKey = "login_webview_cookies";

struct OVInternalConf {
  // The application's team identifier prefix (information dictionary value
  // "TeamIdentifierPrefix"): the environment variable
  // QUARN_DISK_TEAM_IDENTIFIER_PREFIX, empty when unset.
  static std::string teamIdentifierPrefix();
  static defaults::UserDefaults getCommonUserDefeults();

  // Known once per process; created and stored when the suite holds none that
  // begins with "30". Safe from any thread: only one identifier is ever made.
  static std::string deviceID();
  static void generateDeviceID();

  static void saveUIWebviewCookie();
  // An unreadable archive leaves the storage empty and is logged.
  static void loadUIWebviewCookie();
  static void removeUIWebviewCookie();

  static void forgetDeviceIDForTesting();
  // "30" + 22 characters of unpadded URL-safe Base64 of 16 random bytes,
  // never ending in "-" or "_".
  static std::string makeDeviceID();
};

}  // namespace quarn::disk
