/*
 * Keeps a device identifier and the login cookies in one user-defaults suite, whose name starts
 * with the team prefix. The identifier is sought in process memory, then in the suite, and made
 * only when neither holds a usable one. Cookies pass as a single archive between the suite and the
 * shared cookie storage, so they are saved, loaded and removed as a whole.
 */
#include "disk/webdav/internal_conf.h"

#include <cstdio>
#include <mutex>
#include <variant>

#include "disk/webdav/cookie_storage.h"
#include "platform/crypto/crypto.h"
#include "platform/system/environment.h"
#include "platform/encoding/base64.h"

namespace quarn::disk {
namespace {

std::mutex deviceMutex;
std::optional<std::string> knownDeviceID;

}  // namespace

std::string OVInternalConf::teamIdentifierPrefix() {
  return system::environmentValue("QUARN_DISK_TEAM_IDENTIFIER_PREFIX").value_or("");
}

defaults::UserDefaults OVInternalConf::getCommonUserDefeults() {
  return defaults::UserDefaults(teamIdentifierPrefix() + kCommonSuiteSuffix);
}

std::string OVInternalConf::makeDeviceID() {
  for (;;) {
    std::string uuid = crypto::randomBytes(16);
    // The masks clear the fixed bits and keep the random rest: 0xAB becomes 0x4B here, 0xFF
    // becomes 0xBF in byte 8.
    uuid[6] = static_cast<char>((uuid[6] & 0x0f) | 0x40);  // version 4
    uuid[8] = static_cast<char>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    for (char c : encoding::base64Encode(uuid)) {
      if (c == '=') continue;
      text.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    if (text.back() != '-' && text.back() != '_') return "30" + text;
  }
}

void OVInternalConf::generateDeviceID() {
  std::lock_guard lock(deviceMutex);
  // A thread that waited for the mutex may find the identifier already made; without this check it
  // would store a second one.
  if (knownDeviceID) return;
  knownDeviceID = makeDeviceID();
  auto suite = getCommonUserDefeults();
  suite.set(kDeviceIDKey, *knownDeviceID);
  suite.synchronize();  // a failed write is not reported
}

std::string OVInternalConf::deviceID() {
  {
    std::lock_guard lock(deviceMutex);
    if (knownDeviceID) return *knownDeviceID;
    auto stored = getCommonUserDefeults().string(kDeviceIDKey);
    // Searching at position 0 only makes this a prefix test.
    if (stored && stored->rfind("30", 0) == 0) {
      knownDeviceID = stored;
      return *knownDeviceID;
    }
  }
  // Called with the mutex released, because generateDeviceID locks it too and std::mutex is not
  // recursive.
  generateDeviceID();
  std::lock_guard lock(deviceMutex);
  return *knownDeviceID;
}

void OVInternalConf::forgetDeviceIDForTesting() {
  std::lock_guard lock(deviceMutex);
  knownDeviceID.reset();
}

void OVInternalConf::saveUIWebviewCookie() {
  auto suite = getCommonUserDefeults();
  suite.set(kLoginWebviewCookiesKey, defaults::Data{archiveCookies(HttpCookieStorage::shared().cookies())});
  suite.synchronize();
}

void OVInternalConf::loadUIWebviewCookie() {
  auto& storage = HttpCookieStorage::shared();
  // Emptied before the suite is read, so the saved cookies replace the present ones instead of
  // joining them.
  storage.removeAllCookies();
  auto saved = getCommonUserDefeults().object(kLoginWebviewCookiesKey);
  if (!saved) return;
  // A damaged archive costs the user one more web login, never the start.
  const auto* archive = std::get_if<defaults::Data>(&*saved);
  // Starts as a failure, so a value of another type is reported like an unreadable archive.
  tl::expected<std::vector<HttpCookie>, std::string> cookies =
      tl::make_unexpected(std::string("the saved value is not an archive"));
  if (archive) cookies = unarchiveCookies(archive->bytes);
  if (!cookies) {
    std::fprintf(stderr, "%s %s:%d %s\n", "+[OVInternalConf loadUIWebviewCookie]", "internal_conf.cpp", __LINE__,
                 ("The saved login cookies are unreadable and were ignored: " + cookies.error()).c_str());
    return;
  }
  for (auto& cookie : *cookies) storage.setCookie(cookie);
}

void OVInternalConf::removeUIWebviewCookie() {
  HttpCookieStorage::shared().removeAllCookies();
  auto suite = getCommonUserDefeults();
  // If the archive stayed, the next loadUIWebviewCookie would bring the cookies back.
  suite.remove(kLoginWebviewCookiesKey);
  suite.synchronize();
}

}  // namespace quarn::disk
