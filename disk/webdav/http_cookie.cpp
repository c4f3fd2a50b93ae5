#include "disk/webdav/http_cookie.h"

#include "disk/webdav/text_helpers.h"

namespace quarn::disk {

std::string hostOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return asciiLower(url.substr(1, url.find(']') - 1));
  return asciiLower(url.substr(0, url.find(':')));
}

std::optional<HttpCookie> parseSetCookie(std::string_view value, std::string_view url) {
  HttpCookie cookie;
  bool first = true;
  while (!value.empty()) {
    auto semicolon = value.find(';');
    auto part = trimWhiteSpace(value.substr(0, semicolon));
    value = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
    auto equals = part.find('=');
    auto key = trimWhiteSpace(part.substr(0, equals));
    auto text = equals == std::string_view::npos ? std::string_view() : trimWhiteSpace(part.substr(equals + 1));
    if (first) {
      if (equals == std::string_view::npos || key.empty()) return std::nullopt;
      cookie.name = std::string(key);
      cookie.value = std::string(text);
      first = false;
      continue;
    }
    std::string attribute = asciiLower(key);
    if (attribute == "domain") {
      if (!text.empty() && text.front() == '.') text.remove_prefix(1);
      cookie.domain = asciiLower(text);
    } else if (attribute == "path") {
      cookie.path = std::string(text);
    } else if (attribute == "expires") {
      cookie.expires = std::string(text);
    } else if (attribute == "secure") {
      cookie.secure = true;
    } else if (attribute == "httponly") {
      cookie.httpOnly = true;
    }
  }
  if (first) return std::nullopt;
  if (cookie.domain.empty()) cookie.domain = hostOfURL(url);
  if (cookie.path.empty()) cookie.path.push_back('/');
  return cookie;
}

}  // namespace quarn::disk
