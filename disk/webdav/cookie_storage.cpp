/*
 * Keeps one process-wide cookie jar behind a mutex and converts cookie lists to and from JSON
 * text. Each storage method locks for a single jar operation, so a sequence of calls is not
 * atomic. The two archive functions touch neither the jar nor its lock; they work on plain lists
 * such as cookies() returns. Reading an archive stops at the first damaged entry and returns its
 * description instead of a partial list.
 */
#include "disk/webdav/cookie_storage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <type_traits>
#include <utility>

namespace quarn::disk {
using nlohmann::json;

HttpCookieStorage& HttpCookieStorage::shared() {
  static HttpCookieStorage storage;
  return storage;
}

std::vector<HttpCookie> HttpCookieStorage::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_.cookies();
}

void HttpCookieStorage::setCookie(const HttpCookie& cookie) {
  std::lock_guard lock(mutex_);
  cookies_.store(cookie);
}

void HttpCookieStorage::removeAllCookies() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

std::string archiveCookies(const std::vector<HttpCookie>& cookies) {
  // Starting from an explicit array makes an empty list come out as "[]"; a default json value
  // would give "null", which unarchiveCookies refuses.
  json array = json::array();
  for (auto& c : cookies) {
    json entry{{"name", c.name},     {"value", c.value},   {"domain", c.domain},     {"hostOnly", c.hostOnly},
               {"path", c.path},     {"secure", c.secure}, {"httpOnly", c.httpOnly}};
    // A cookie without an expiry gets no "expires" member, and that absence is what marks it when
    // it is read back.
    if (c.expires)
      entry["expires"] = std::chrono::duration_cast<std::chrono::seconds>(c.expires->time_since_epoch()).count();
    array.push_back(std::move(entry));
  }
  return array.dump();
}

namespace {

// Reads one member of an archived cookie when present; false when it is
// present with another type.
template <class T>
bool readMember(const json& entry, const char* name, T& into) {
  auto found = entry.find(name);
  if (found == entry.end()) return true;
  bool fits;
  if constexpr (std::is_same_v<T, std::string>)
    fits = found->is_string();
  else if constexpr (std::is_same_v<T, bool>)
    fits = found->is_boolean();
  else
    fits = found->is_number_integer();
  if (fits) into = found->template get<T>();
  return fits;
}

}  // namespace

tl::expected<std::vector<HttpCookie>, std::string> unarchiveCookies(const std::string& archive) {
  // With exceptions turned off, malformed text yields a discarded value, which is no array and so
  // takes the same error path.
  json array = json::parse(archive, nullptr, false);
  if (!array.is_array()) return tl::make_unexpected(std::string("not a JSON array of cookies"));
  std::vector<HttpCookie> cookies;
  for (std::size_t index = 0; index < array.size(); ++index) {
    const json& entry = array[index];
    auto damaged = [index](const char* what) {
      return tl::make_unexpected(fmt::format("cookie {} {}", index, what));
    };
    if (!entry.is_object()) return damaged("is not an object");
    HttpCookie c;
    std::int64_t expires = 0;
    // Presence is noted apart from the value, so that an expiry of 0 is restored as a time in 1970
    // and not as a cookie without expiry.
    bool hasExpiry = entry.contains("expires");
    if (!readMember(entry, "name", c.name) || c.name.empty()) return damaged("has no name");
    for (auto [name, field] : {std::pair{"value", &c.value}, {"domain", &c.domain}, {"path", &c.path}})
      if (!readMember(entry, name, *field)) return damaged(fmt::format("has a {} that is not a string", name).c_str());
    for (auto [name, field] : {std::pair{"hostOnly", &c.hostOnly}, {"secure", &c.secure}, {"httpOnly", &c.httpOnly}})
      if (!readMember(entry, name, *field)) return damaged(fmt::format("has a {} that is not a boolean", name).c_str());
    if (!readMember(entry, "expires", expires)) return damaged("has an expiry that is not a number of seconds");
    if (c.path.empty()) c.path = "/";
    if (hasExpiry) c.expires = cookieTimeOfUnixSeconds(expires);
    cookies.push_back(std::move(c));
  }
  return cookies;
}

}  // namespace quarn::disk
