/*
 * Turns Set-Cookie values into cookies and picks the ones to send with a request to a URL.
 * parseSetCookie() splits name, value and attributes and refuses a cookie whose domain does not
 * fit the sending host; CookieJar keeps the accepted ones in the order first stored, which is also
 * their order in the header. Expiry is judged at the time of use, against an injected clock or the
 * system's. The jar takes no lock of its own, so threads that share one need a lock around it.
 */
#include "disk/webdav/http_cookie.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <limits>

#include "disk/webdav/text_helpers.h"

namespace quarn::disk {
namespace {

// Limits that keep a flooding server from growing the jar or the requests
// without end, or from pushing another site's cookies out.
constexpr std::size_t kMaxCookieBytes = 4096;  // name and value
constexpr std::size_t kMaxCookiesPerDomain = 50;
constexpr std::size_t kMaxCookies = 300;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The separators between the tokens of a cookie date.
bool isDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// Reads 1 to `most` digits at the front of `token`, then requires a non-digit
// or the end; answers the value and consumes what it read.
std::optional<int> leadingNumber(std::string_view& token, std::size_t least, std::size_t most) {
  std::size_t count = 0;
  int value = 0;
  while (count < token.size() && isDigit(token[count])) {
    // One digit too many is a failure, not a shorter number: 1994 read with a limit of 2 gives
    // nothing, so a year is not taken for a day.
    if (++count > most) return std::nullopt;
    value = value * 10 + (token[count - 1] - '0');
  }
  if (count < least) return std::nullopt;
  token.remove_prefix(count);
  return value;
}

// A token that begins with 1 to `most` digits (and at least `least`).
std::optional<int> numberToken(std::string_view token, std::size_t least, std::size_t most) {
  return leadingNumber(token, least, most);
}

bool readTime(std::string_view token, int& hour, int& minute, int& second) {
  auto h = leadingNumber(token, 1, 2);
  if (!h || token.empty() || token.front() != ':') return false;
  token.remove_prefix(1);
  auto m = leadingNumber(token, 1, 2);
  if (!m || token.empty() || token.front() != ':') return false;
  token.remove_prefix(1);
  auto s = leadingNumber(token, 1, 2);
  if (!s) return false;
  hour = *h, minute = *m, second = *s;
  return true;
}

int monthOf(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return -1;
  // Three letters decide, in either case: November gives 10, counted from 0 as tm_mon needs.
  auto prefix = asciiLower(token.substr(0, 3));
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (prefix == kMonths[i]) return static_cast<int>(i);
  return -1;
}

CookieTime saturatingAdd(CookieTime base, std::int64_t seconds) {
  using std::chrono::duration_cast;
  // Compared in whole seconds before converting, because a large count turned into the clock's
  // finer unit would overflow.
  auto room = duration_cast<std::chrono::seconds>(CookieTime::max() - base).count();
  if (seconds >= room) return CookieTime::max();
  return base + duration_cast<CookieTime::duration>(std::chrono::seconds(seconds));
}


// Max-Age: an optional "-" and digits; anything else leaves the attribute out.
std::optional<CookieTime> maxAgeExpiry(std::string_view text, CookieTime now) {
  bool negative = !text.empty() && text.front() == '-';
  auto digits = negative ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : digits) {
    // Tested before the multiplication: up to this bound, times 10 plus 9 still fits. A longer
    // number means the far end of time in the direction of its sign.
    if (seconds > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return negative ? CookieTime::min() : CookieTime::max();
    seconds = seconds * 10 + (c - '0');
  }
  // Max-Age values of 0 and -5 both give a time that has passed, which makes store() delete the
  // cookie.
  if (negative || seconds == 0) return CookieTime::min();
  return saturatingAdd(now, seconds);
}

bool isIPAddress(std::string_view host) {
  return host.find(':') != std::string_view::npos ||
         std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; });
}

bool isHttps(std::string_view url) {
  return url.size() >= 8 && asciiLower(url.substr(0, 8)) == "https://";
}

}  // namespace

CookieTime cookieTimeOfUnixSeconds(std::int64_t seconds) {
  using std::chrono::duration_cast;
  // Seconds out of range clamp instead of overflowing: on a clock that counts nanoseconds in 64
  // bits, a date in the year 9999 becomes max().
  constexpr auto kLimit = duration_cast<std::chrono::seconds>(CookieTime::duration::max()).count();
  if (seconds >= kLimit) return CookieTime::max();
  if (seconds <= -kLimit) return CookieTime::min();
  return CookieTime(duration_cast<CookieTime::duration>(std::chrono::seconds(seconds)));
}

std::string hostOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  // Cut first, so an @ or a colon in the path is not taken for user info or a port: Host:8443/a@b
  // gives host.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return asciiLower(url.substr(1, url.find(']') - 1));
  return asciiLower(url.substr(0, url.find(':')));
}

bool domainMatches(std::string_view host, std::string_view domain) {
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  // The character before the suffix must be a dot: for example.com, a.example.com has one and
  // passes, while badexample.com has a d in that place and fails.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.' &&
         !isIPAddress(host);
}

std::optional<CookieTime> parseCookieDate(std::string_view text) {
  std::optional<int> hour, minute, second, day, month, year;
  while (!text.empty()) {
    auto start = std::find_if_not(text.begin(), text.end(), [](char c) { return isDateDelimiter(c); });
    text.remove_prefix(static_cast<std::size_t>(start - text.begin()));
    auto end = std::find_if(text.begin(), text.end(), [](char c) { return isDateDelimiter(c); });
    std::string_view token = text.substr(0, static_cast<std::size_t>(end - text.begin()));
    text.remove_prefix(token.size());
    if (token.empty()) continue;
    int h, m, s;
    // A token goes to the first field, in the order time, day, month, year, that is still open and
    // fits it. In 06-Nov-94 08:49:37 the 06 becomes the day; 94 would fit a day as well, but that
    // is taken, so it becomes the year. Words such as GMT fit nothing and are skipped.
    if (!hour && readTime(token, h, m, s)) {
      hour = h, minute = m, second = s;
    } else if (auto d = numberToken(token, 1, 2); !day && d) {
      day = d;
    } else if (!month && monthOf(token) >= 0) {
      month = monthOf(token);
    } else if (auto y = numberToken(token, 2, 4); !year && y) {
      year = y;
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  int fullYear = *year;
  // 94 becomes 1994 and 37 becomes 2037; values from 100 on stay and must reach 1601 below.
  if (fullYear >= 70 && fullYear <= 99) fullYear += 1900;
  if (fullYear >= 0 && fullYear <= 69) fullYear += 2000;
  if (*day < 1 || *day > 31 || fullYear < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::tm fields{};
  fields.tm_year = fullYear - 1900;
  fields.tm_mon = *month;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  // timegm() reads the fields as UTC and normalises them, so 31 April comes back as 1 May and the
  // next test sees a different day.
  std::time_t seconds = ::timegm(&fields);
  if (fields.tm_mday != *day) return std::nullopt;  // the 31st of a shorter month
  return cookieTimeOfUnixSeconds(seconds);
}

std::optional<HttpCookie> parseSetCookie(std::string_view value, std::string_view url, CookieTime now) {
  HttpCookie cookie;
  std::optional<CookieTime> maxAge, expires;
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
      // One leading dot is dropped: .example.com is stored as example.com. An empty domain leaves
      // the cookie as it was.
      if (!text.empty() && text.front() == '.') text.remove_prefix(1);
      if (!text.empty()) {
        cookie.domain = asciiLower(text);
        cookie.hostOnly = false;
      }
    } else if (attribute == "path") {
      if (!text.empty() && text.front() == '/') cookie.path = std::string(text);
    } else if (attribute == "max-age") {
      if (auto at = maxAgeExpiry(text, now)) maxAge = at;
    } else if (attribute == "expires") {
      if (auto at = parseCookieDate(text)) expires = at;
    } else if (attribute == "secure") {
      cookie.secure = true;
    } else if (attribute == "httponly") {
      cookie.httpOnly = true;
    }
  }
  if (first || cookie.name.size() + cookie.value.size() > kMaxCookieBytes) return std::nullopt;
  const std::string host = hostOfURL(url);
  if (cookie.hostOnly) {
    cookie.domain = host;
  } else if (!domainMatches(host, cookie.domain) ||
             (cookie.domain != host && cookie.domain.find('.') == std::string::npos)) {
    // A server may not set cookies for another site, nor for a whole
    // top-level domain.
    return std::nullopt;
  }
  if (cookie.path.empty()) cookie.path.push_back('/');
  cookie.expires = maxAge ? maxAge : expires;  // Max-Age wins over Expires
  return cookie;
}

CookieJar::CookieJar(CookieClock clock) : clock_(std::move(clock)) {}

CookieTime CookieJar::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

// A cookie without an expiry never counts as expired; one that expires exactly now does.
bool CookieJar::expired(const HttpCookie& cookie) const { return cookie.expires && *cookie.expires <= now(); }

void CookieJar::store(HttpCookie cookie) {
  // Must come before the search, since erasing would invalidate the iterator it returns. It also
  // keeps dead cookies from counting towards the limits.
  std::erase_if(cookies_, [this](const HttpCookie& kept) { return expired(kept); });
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const HttpCookie& kept) {
    return kept.name == cookie.name && kept.domain == cookie.domain && kept.path == cookie.path;
  });
  // Sending an already expired cookie is how a server deletes one. A live match is overwritten in
  // place, so it keeps its position in the header.
  if (expired(cookie)) {
    if (same != cookies_.end()) cookies_.erase(same);
  } else if (same != cookies_.end()) {
    *same = std::move(cookie);
  } else {
    // Over a limit, the cookie stored first gives way.
    const std::string domain = cookie.domain;
    // Added first and trimmed after: the 51st cookie of a domain pushes out the first of that
    // domain, the 301st overall the first in the jar.
    cookies_.push_back(std::move(cookie));
    auto ofDomain = [&domain](const HttpCookie& kept) { return kept.domain == domain; };
    if (static_cast<std::size_t>(std::count_if(cookies_.begin(), cookies_.end(), ofDomain)) > kMaxCookiesPerDomain)
      cookies_.erase(std::find_if(cookies_.begin(), cookies_.end(), ofDomain));
    if (cookies_.size() > kMaxCookies) cookies_.erase(cookies_.begin());
  }
}

void CookieJar::storeSetCookie(std::string_view setCookieValue, std::string_view url) {
  if (auto cookie = parseSetCookie(setCookieValue, url, now())) store(std::move(*cookie));
}

std::optional<std::string> CookieJar::cookieHeader(std::string_view url) const {
  const std::string host = hostOfURL(url);
  const bool secureChannel = isHttps(url);
  std::string header;
  for (const auto& cookie : cookies_) {
    if (expired(cookie) || (cookie.secure && !secureChannel)) continue;
    // A host-only cookie needs the very same host; one with a domain also goes to subdomains.
    if (cookie.hostOnly ? host != cookie.domain : !domainMatches(host, cookie.domain)) continue;
    if (!header.empty()) header += "; ";
    header += cookie.name + "=" + cookie.value;
  }
  if (header.empty()) return std::nullopt;
  return header;
}

std::vector<HttpCookie> CookieJar::cookies() const {
  std::vector<HttpCookie> live;
  // Expired cookies are left out of the copy; they stay in the jar until the next store().
  for (const auto& cookie : cookies_)
    if (!expired(cookie)) live.push_back(cookie);
  return live;
}

}  // namespace quarn::disk
