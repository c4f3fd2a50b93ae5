#include "disk/app/login_cookies.h"

#include <cstdio>

#include "disk/app/secrets.h"
#include "disk/webdav/cookie_storage.h"
#include "disk/webdav/internal_conf.h"

namespace quarn::disk {
namespace {

constexpr const char* kProfile = "";

void forgetClearArchive() {
  auto suite = OVInternalConf::getCommonUserDefeults();
  if (!suite.object(kLoginWebviewCookiesKey)) return;
  suite.remove(kLoginWebviewCookiesKey);
  suite.synchronize();
}

}  // namespace

void saveLoginCookies() {
  ProfileSecrets::shared().setPassword(kProfile, SecretKind::loginCookies,
                                       archiveCookies(HttpCookieStorage::shared().cookies()));
  forgetClearArchive();
}

void loadLoginCookies() {
  auto& storage = HttpCookieStorage::shared();
  auto saved = ProfileSecrets::shared().password(kProfile, SecretKind::loginCookies);
  if (!saved) {
    OVInternalConf::loadUIWebviewCookie();
    if (!storage.cookies().empty()) saveLoginCookies();
    forgetClearArchive();
    return;
  }
  storage.removeAllCookies();
  auto cookies = unarchiveCookies(*saved);
  if (!cookies) {
    // A damaged archive costs the user one more web login, never the login window.
    std::fprintf(stderr, "tamberdisk: the saved login cookies are unreadable and were ignored: %s\n",
                 cookies.error().c_str());
    return;
  }
  for (const auto& cookie : *cookies) storage.setCookie(cookie);
}

void removeLoginCookies() {
  OVInternalConf::removeUIWebviewCookie();
  ProfileSecrets::shared().removePassword(kProfile, SecretKind::loginCookies);
}

}  // namespace quarn::disk
