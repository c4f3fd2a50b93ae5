#pragma once
// Cookies as servers set them ("Set-Cookie" fields) and the rules that decide
// which are kept and which a request carries back. A peer's cookie is not
// taken on trust: a Domain attribute must cover the host that set it, a
// cookie without one goes back to that host alone, a Secure cookie travels
// only over https, and Max-Age or Expires end a cookie (Max-Age=0 or a past
// date is how a server deletes one). A cookie's name and value together hold
// at most 4096 bytes; a jar keeps at most 50 cookies of one domain and 300 in
// all, dropping the one stored first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::disk {

using CookieTime = std::chrono::system_clock::time_point;
// The wall clock that expiry is judged by; tests set their own.
using CookieClock = std::function<CookieTime()>;

struct HttpCookie {
  std::string name;
  std::string value;
  std::string domain;     // lower-case, without a leading dot
  bool hostOnly = true;   // set without a Domain attribute: only `domain` itself gets it
  std::string path;       // "/" when the field names none
  std::optional<CookieTime> expires;  // none: kept until the process ends
  bool secure = false;
  bool httpOnly = false;
  friend bool operator==(const HttpCookie&, const HttpCookie&) = default;
};

// Parses one "Set-Cookie" value received from `url` at `now`; nullopt when it
// names no cookie or its Domain attribute does not cover the URL's host.
std::optional<HttpCookie> parseSetCookie(std::string_view value, std::string_view url, CookieTime now);

// The lenient date form that cookies use ("Wed, 21 Oct 2015 07:28:00 GMT",
// "Thu, 01-Jan-1970 00:00:01 GMT", two-digit years ...); always UTC. Dates
// past the clock's range saturate.
std::optional<CookieTime> parseCookieDate(std::string_view text);

// Seconds since 1970 as a cookie time, saturating at the clock's range.
CookieTime cookieTimeOfUnixSeconds(std::int64_t seconds);

// Whether a cookie of `domain` (not host-only) may go to `host`: the host
// itself or a name below it, never for an IP address.
bool domainMatches(std::string_view host, std::string_view domain);

// Host of an http(s) URL ("" when there is none).
std::string hostOfURL(std::string_view url);

// The cookies of one client, in the order they were first stored. Not
// synchronised: its owner locks.
class CookieJar {
public:
  // Without a clock, the system's wall clock.
  explicit CookieJar(CookieClock clock = {});

  CookieTime now() const;
  // Replaces the cookie of the same name, domain and path; an expired cookie
  // only removes that one.
  void store(HttpCookie cookie);
  void storeSetCookie(std::string_view setCookieValue, std::string_view url);
  // The "Cookie" header text for a request to `url`: "name=value" of each
  // cookie that goes there, joined by "; "; nullopt when none does.
  std::optional<std::string> cookieHeader(std::string_view url) const;
  // The cookies that have not expired.
  std::vector<HttpCookie> cookies() const;
  void clear() { cookies_.clear(); }

private:
  bool expired(const HttpCookie& cookie) const;

  CookieClock clock_;
  std::vector<HttpCookie> cookies_;
};

}  // namespace quarn::disk
