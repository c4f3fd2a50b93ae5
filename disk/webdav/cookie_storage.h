#pragma once
// The process's shared HTTP cookie storage, which the web login fills and the
// saved login cookies restore.

#include <chrono>
#include <mutex>
#include <vector>

#include "disk/webdav/http_cookie.h"

namespace quarn::disk {

class HttpCookieStorage {
public:
  static HttpCookieStorage& shared();

  std::vector<HttpCookie> cookies() const;
  // Replaces a cookie of the same name, domain and path.
  void setCookie(const HttpCookie& cookie);
  void removeAllCookies();

private:
  mutable std::mutex mutex_;
  std::vector<HttpCookie> cookies_;
};

// The archive format of saved cookies (a JSON array of cookie objects);
// an unreadable archive gives nullopt.
std::string archiveCookies(const std::vector<HttpCookie>& cookies);
std::optional<std::vector<HttpCookie>> unarchiveCookies(const std::string& archive);

}  // namespace quarn::disk
