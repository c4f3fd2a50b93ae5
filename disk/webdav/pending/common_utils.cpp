/*
 * Stateless helpers for a WebDAV client: building and percent-coding URLs, converting dates
 * between HTTP, ISO and local text, comparing dotted versions, and normalising or hashing data.
 * Date parsing funnels through fromUtc, which reads broken-down fields as UTC, while display
 * strings are made in the machine's local zone. Parsers report unusable text as nullopt instead of
 * throwing, and convertLastmodifiedDate turns that into an empty string. No state is kept between
 * calls.
 */
#include "disk/webdav/pending/common_utils.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>

#include <openssl/evp.h>

#include <fmt/format.h>

namespace quarn::webdav {

// Takes what follows the last slash, so "a/b/kim" gives "kim". Text ending in a slash gives an
// empty string, which differs from the nullopt for text with no slash.
std::optional<std::string> TDCommonUtils::perseUserName(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(slash + 1));
}

// Returns a pointer into the caller's list, valid until that list changes or dies. With duplicate
// names the first entry wins.
const std::string* TDCommonUtils::getObjectFromDictionaryIgnoreCase(const HeaderList& headers, std::string_view key) {
  for (const auto& [name, value] : headers) {
    // The sizes are compared first because strncasecmp looks at key.size() characters only;
    // without that test "Content" would match "Content-Type".
    if (name.size() == key.size() && ::strncasecmp(name.data(), key.data(), key.size()) == 0) return &value;
  }
  return nullptr;
}

std::string TDCommonUtils::urlAppendPath(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::string(base);
  return std::string(base) + "/" + URLExtention::stringByEncodingURLFormat(path);
}

namespace {
// Fixed English names, indexed by tm_wday and tm_mon, keep the date text independent of the
// process locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// timegm reads the fields as UTC, where mktime would apply the local zone. It also normalises the
// struct it is given, hence the non-const reference.
Date fromUtc(std::tm& tm) { return std::chrono::system_clock::from_time_t(::timegm(&tm)); }
}  // namespace

std::string TDCommonUtils::lastmodifiedDateStringFromDate(Date date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads the form "Sun, 06 Nov 1994 08:49:37 GMT", with either a zone name or a numeric offset at
// the end. The weekday has to be present but is not checked against the date.
std::optional<Date> TDCommonUtils::parseLastmodifiedDate(std::string_view text) {
  char day[4] = {}, month[4] = {}, zone[8] = {};
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::string copy(text);
  // The widths leave room for the terminator in each buffer, and all eight conversions must
  // succeed.
  if (std::sscanf(copy.c_str(), "%3s, %d %3s %d %d:%d:%d %7s", day, &mday, month, &year, &hour, &minute, &second,
                  zone) != 8) {
    return std::nullopt;
  }
  std::tm tm{};
  // Zero would mean January, so -1 marks a month name that matched nothing. The comparison is
  // case-sensitive.
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(kMonths[i], month) == 0) tm.tm_mon = i;
  }
  if (tm.tm_mon < 0) return std::nullopt;
  tm.tm_mday = mday;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  auto date = fromUtc(tm);
  std::string_view z(zone);
  if (z == "GMT" || z == "UTC") return date;
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    // The offset is in minutes: "+0930" gives (0*10+9)*60 + 3*10 + 0 = 570. A zone ahead of UTC is
    // subtracted, so 12:00 +0900 becomes 03:00 UTC.
    int offset = ((z[1] - '0') * 10 + (z[2] - '0')) * 60 + (z[3] - '0') * 10 + (z[4] - '0');
    return date - std::chrono::minutes(z[0] == '+' ? offset : -offset);
  }
  return std::nullopt;
}

// Accepts UTC times such as "2024-05-01T08:30:00Z". Fractional seconds or a numeric offset put
// another character where the Z is expected and yield nullopt.
std::optional<Date> TDCommonUtils::parseDate(std::string_view text) {
  std::tm tm{};
  std::string copy(text);
  char z = 0;
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &z) != 7 ||
      z != 'Z') {
    return std::nullopt;
  }
  // sscanf stored the calendar numbers directly, while tm counts years from 1900 and months from
  // 0: 2024-05 becomes 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return fromUtc(tm);
}

// The day is the one the local zone shows at that instant, so the same Date can give different
// days on machines in different zones.
std::string TDCommonUtils::getTodayZeroTimeString(Date date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return fmt::format("{:04}/{:02}/{:02} 00:00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool TDCommonUtils::isUrlFull(std::string_view text) {
  return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

namespace {
// Yields at least one part, even for empty text, and keeps empty parts between adjacent dots. The
// views point into the caller's text.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}
// Stops at the first non-digit, so "5b3" counts as 5, and a part without leading digits counts as
// 0.
long leadingNumber(std::string_view part) {
  long value = 0;
  for (char c : part) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + (c - '0');
  }
  return value;
}
}  // namespace

// Tests from <= version <= end part by part, where an absent bound does not limit. An "x" in a
// bound accepts whatever the version has from that part on: "10.4.7" lies within "10.x" to
// "10.4.x".
bool TDCommonUtils::versionCheck(std::string_view version, std::optional<std::string_view> from,
                                 std::optional<std::string_view> end) {
  auto v = split(version);
  if (from) {
    auto b = split(*from);
    for (std::size_t i = 0;; ++i) {
      if (i >= b.size()) break;
      // A version that runs out before the lower bound is below it: "10" fails against "10.4",
      // while "10.4.1" passes.
      if (i >= v.size()) return false;
      if (b[i] == "x" || leadingNumber(v[i]) > leadingNumber(b[i])) break;
      if (leadingNumber(v[i]) < leadingNumber(b[i])) return false;
    }
  }
  if (!end) return true;
  auto b = split(*end);
  for (std::size_t i = 0;; ++i) {
    // The end bound treats length the other way round: "10.4" is within "10.4.1", but "10.4.1" is
    // beyond "10.4".
    if (i >= v.size()) return true;
    if (i >= b.size()) return false;
    if (b[i] == "x" || leadingNumber(v[i]) < leadingNumber(b[i])) return true;
    if (leadingNumber(v[i]) > leadingNumber(b[i])) return false;
  }
}

// One pass over the input, so the ampersands of the entities it writes are not escaped again. Text
// that already holds entities is escaped a second time.
std::string TDCommonUtils::htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#039;"; break;
      default: out += c;
    }
  }
  return out;
}

// Decomposes characters canonically, so a precomposed e-acute becomes "e" plus a combining accent.
// When ICU reports a failure the text comes back unchanged.
std::string TDCommonUtils::nfd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* normalizer = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  auto normalized = normalizer->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
  std::string out;
  if (U_FAILURE(status)) return std::string(text);
  normalized.toUTF8String(out);
  return out;
}

std::string TDCommonUtils::convertLastmodifiedDate(std::string_view text) {
  auto date = parseLastmodifiedDate(text);
  if (!date) return {};
  std::time_t seconds = std::chrono::system_clock::to_time_t(*date);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string TDCommonUtils::getMD5FromLocalFile(const std::string& path) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  std::ifstream file(path, std::ios::binary);
  std::vector<char> buffer(0x100000);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // gcount gives the bytes really read; the last block is usually shorter than the buffer, and
    // the rest of it still holds older data.
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(file.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "%" is not in the
// kept set, so encoding twice turns "%20" into "%2520". With forHeader the colon is escaped as
// well.
std::string URLExtention::stringByEncodingURLFormat(std::string_view text, bool forHeader) {
  constexpr std::string_view kept = "!$&'()*+,-./:;=?@_~";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      if (forHeader && c == ':') {
        out += "%3A";
      } else {
        out += static_cast<char>(c);
      }
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> URLExtention::stringByDecodingURLFormat(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie inside the text, so a trailing "%4" is rejected. This check also
      // ensures that stoi below gets two valid digits and does not throw.
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quarn::webdav
