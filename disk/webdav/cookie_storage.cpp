#include "disk/webdav/cookie_storage.h"

#include <nlohmann/json.hpp>

namespace quarn::disk {
using nlohmann::json;

HttpCookieStorage& HttpCookieStorage::shared() {
  static HttpCookieStorage storage;
  return storage;
}

std::vector<HttpCookie> HttpCookieStorage::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

void HttpCookieStorage::setCookie(const HttpCookie& cookie) {
  std::lock_guard lock(mutex_);
  for (auto& existing : cookies_)
    if (existing.name == cookie.name && existing.domain == cookie.domain && existing.path == cookie.path) {
      existing = cookie;
      return;
    }
  cookies_.push_back(cookie);
}

void HttpCookieStorage::removeAllCookies() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

std::string archiveCookies(const std::vector<HttpCookie>& cookies) {
  json array = json::array();
  for (auto& c : cookies) {
    json entry{{"name", c.name}, {"value", c.value},   {"domain", c.domain},
               {"path", c.path}, {"secure", c.secure}, {"httpOnly", c.httpOnly}};
    if (c.expires) entry["expires"] = *c.expires;
    array.push_back(std::move(entry));
  }
  return array.dump();
}

std::optional<std::vector<HttpCookie>> unarchiveCookies(const std::string& archive) {
  json array = json::parse(archive, nullptr, false);
  if (!array.is_array()) return std::nullopt;
  std::vector<HttpCookie> cookies;
  for (auto& entry : array) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) return std::nullopt;
    HttpCookie c;
    c.name = entry["name"].get<std::string>();
    c.value = entry.value("value", std::string());
    c.domain = entry.value("domain", std::string());
    c.path = entry.value("path", std::string("/"));
    c.secure = entry.value("secure", false);
    c.httpOnly = entry.value("httpOnly", false);
    if (entry.contains("expires") && entry["expires"].is_string()) c.expires = entry["expires"].get<std::string>();
    cookies.push_back(std::move(c));
  }
  return cookies;
}

}  // namespace quarn::disk
