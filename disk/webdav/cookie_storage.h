#pragma once
// The process's shared HTTP cookie storage, which the web login fills and the
// saved login cookies restore.

#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "disk/webdav/http_cookie.h"

namespace quarn::disk {

class HttpCookieStorage {
public:
  static HttpCookieStorage& shared();

  // The cookies that have not expired.
  std::vector<HttpCookie> cookies() const;
  // By CookieJar's rules: replaces a cookie of the same name, domain and
  // path; an expired one only removes that one.
  void setCookie(const HttpCookie& cookie);
  void removeAllCookies();

private:
  mutable std::mutex mutex_;
  CookieJar cookies_;
};

// The archive format of saved cookies (a JSON array of cookie objects, the
// expiry in seconds since 1970). The archive comes from a file another
// program may have written, so it is checked whole: anything but the form
// written here makes it unreadable, and the failure says why without
// repeating its contents.
std::string archiveCookies(const std::vector<HttpCookie>& cookies);
tl::expected<std::vector<HttpCookie>, std::string> unarchiveCookies(const std::string& archive);

}  // namespace quarn::disk
