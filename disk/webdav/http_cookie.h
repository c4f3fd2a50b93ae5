#pragma once
// Cookies as the server sets them ("Set-Cookie" fields), kept by name.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::disk {

struct HttpCookie {
  std::string name;
  std::string value;
  std::string domain;  // the request host when the field names none
  std::string path;    // "/" when the field names none
  std::optional<std::string> expires;
  bool secure = false;
  bool httpOnly = false;
  friend bool operator==(const HttpCookie&, const HttpCookie&) = default;
};

// Parses one "Set-Cookie" value for the URL; nullopt when it names no cookie.
std::optional<HttpCookie> parseSetCookie(std::string_view value, std::string_view url);

// Host of an http(s) URL ("" when there is none).
std::string hostOfURL(std::string_view url);

}  // namespace quarn::disk
