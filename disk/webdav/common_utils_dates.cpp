// Date texts are made and read in the C locale with English names, whatever
// the process's locale; RFC 1123 and ISO texts are in GMT.
#include <fmt/format.h>
#include <ctime>

#include "disk/webdav/common_utils.h"

namespace quarn::disk {
namespace {

// Indexed by tm_wday, which counts from Sunday as 0. kMonths is likewise indexed by tm_mon from
// January as 0, so the order of both tables is fixed.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Uses the reentrant gmtime_r, which fills the caller's struct, so concurrent calls share no
// static buffer.
std::tm utcFields(Date date) {
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm fields{};
  gmtime_r(&t, &fields);
  return fields;
}

std::tm localFields(Date date) {
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm fields{};
  localtime_r(&t, &fields);
  return fields;
}


// Takes exactly `digits` decimal digits off the front of `text`: 4 digits of "2024-05" give 2024
// and leave "-05". On failure `text` is untouched, but `value` may hold a partial number. Signs
// and spaces are refused, so a parsed value is never negative.
bool readNumber(std::string_view& text, std::size_t digits, int& value) {
  if (text.size() < digits) return false;
  value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  text.remove_prefix(digits);
  return true;
}

// substr clamps to what is left, so a text shorter than the literal simply fails to match.
bool readLiteral(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Consumes the matched name and returns its zero-based position. Without a match it gives -1 and
// consumes nothing. Case matters.
int nameIndex(std::string_view& text, const char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (readLiteral(text, names[i])) return i;
  return -1;
}

// Seconds east of GMT for the zone texts a server or our own formatter writes.
std::optional<long> zoneOffset(std::string_view zone) {
  if (zone == "GMT" || zone == "UTC" || zone == "UT" || zone == "Z") return 0L;
  // Strips the prefix of forms such as "GMT+09:00", leaving only the signed offset to read.
  if (zone.substr(0, 3) == "GMT") zone.remove_prefix(3);
  if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  long sign = zone[0] == '-' ? -1 : 1;
  zone.remove_prefix(1);
  int hours = 0;
  int minutes = 0;
  if (!readNumber(zone, 2, hours)) return std::nullopt;
  // The colon and the minutes are optional: "+0900", "+09:00" and "+09" all give 32400.
  readLiteral(zone, ":");
  if (!zone.empty() && !readNumber(zone, 2, minutes)) return std::nullopt;
  // Text left after the minutes makes the whole zone invalid.
  if (!zone.empty() || hours > 23 || minutes > 59) return std::nullopt;
  return sign * (hours * 3600L + minutes * 60L);
}

// Takes a calendar month from 1 to 12 and an offset in seconds east of GMT. The lower bounds of
// hour, minute and second go unchecked because readNumber yields no negatives.
std::optional<Date> fromUtcFields(int year, int month, int day, int hour, int minute, int second, long offset) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  std::time_t t = timegm(&fields);
  // timegm normalises its argument in place: 31 February 2023 becomes 3 March, so the changed day
  // reveals the impossible date.
  if (fields.tm_mday != day) return std::nullopt;  // 31 February and the like
  // East of GMT is ahead, so the offset is subtracted: 09:00 at +0900 is 00:00 GMT.
  return TDCommonUtils::dateFromSeconds(t - offset);
}

}  // namespace

// Gives for example "Sun, 06 Nov 1994 08:49:37 +0000", a form parseLastmodifiedDate reads back.
std::string TDCommonUtils::lastmodifiedDateStringFromDate(Date date) {
  std::tm f = utcFields(date);
  return std::string(kDays[f.tm_wday]) + ", " + fmt::format("{:02d} ", f.tm_mday) + kMonths[f.tm_mon] +
         fmt::format(" {:04d} {:02d}:{:02d}:{:02d} +0000", f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
}

// Each helper eats its piece from the front of `text`, so the order of the checks is the grammar.
// The weekday must be a known name but is not compared with the date.
std::optional<Date> TDCommonUtils::parseLastmodifiedDate(std::string_view text) {
  int day, year, hour, minute, second;
  if (nameIndex(text, kDays, 7) < 0 || !readLiteral(text, ", ") || !readNumber(text, 2, day) ||
      !readLiteral(text, " "))
    return std::nullopt;
  int month = nameIndex(text, kMonths, 12);
  if (month < 0 || !readLiteral(text, " ") || !readNumber(text, 4, year) || !readLiteral(text, " ") ||
      !readNumber(text, 2, hour) || !readLiteral(text, ":") || !readNumber(text, 2, minute) ||
      !readLiteral(text, ":") || !readNumber(text, 2, second) || !readLiteral(text, " "))
    return std::nullopt;
  // Whatever remains after the seconds and one space is the zone.
  auto offset = zoneOffset(text);
  if (!offset) return std::nullopt;
  return fromUtcFields(year, month + 1, day, hour, minute, second, *offset);
}

std::optional<Date> TDCommonUtils::dateFromSeconds(std::time_t seconds) {
  using std::chrono::floor;
  // floor rounds the minimum down to a second before the clock's range, hence the + 1. With 64-bit
  // nanoseconds the minimum is about -9223372036.85 s, which floors to -9223372037, so -9223372036
  // is the first usable second. The maximum already rounds inwards.
  constexpr auto earliest = floor<std::chrono::seconds>(Date::min()).time_since_epoch().count() + 1;
  constexpr auto latest = floor<std::chrono::seconds>(Date::max()).time_since_epoch().count();
  if (seconds < earliest || seconds > latest) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::string TDCommonUtils::dateStringFromDate(Date date) {
  std::tm f = utcFields(date);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                      f.tm_min, f.tm_sec);
}

// Accepts only the layout dateStringFromDate writes. The rest must be exactly "Z", so fractional
// seconds and numeric offsets are refused and the offset passed on is 0.
std::optional<Date> TDCommonUtils::parseDate(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!readNumber(text, 4, year) || !readLiteral(text, "-") || !readNumber(text, 2, month) ||
      !readLiteral(text, "-") || !readNumber(text, 2, day) || !readLiteral(text, "T") ||
      !readNumber(text, 2, hour) || !readLiteral(text, ":") || !readNumber(text, 2, minute) ||
      !readLiteral(text, ":") || !readNumber(text, 2, second) || text != "Z")
    return std::nullopt;
  return fromUtcFields(year, month, day, hour, minute, second, 0);
}

std::string TDCommonUtils::getStringForShow(std::optional<Date> date) {
  if (!date) return {};
  std::tm f = localFields(*date);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                      f.tm_min, f.tm_sec);
}

std::string TDCommonUtils::getTodayZeroTimeString(Date date) {
  std::tm f = localFields(date);
  return fmt::format("{:04d}/{:02d}/{:02d}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday) + " 00:00:00";
}

Date TDCommonUtils::getTodayZeroTime(Date date) {
  std::tm f = localFields(date);
  f.tm_hour = 0;
  f.tm_min = 0;
  f.tm_sec = 0;
  // Lets mktime work out whether summer time holds at midnight. The flag from localFields
  // describes the original time of day, which can differ on the day the clocks change.
  f.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&f));
}

// Returns local time without seconds: "Sun, 06 Nov 1994 08:49:37 GMT" becomes "1994/11/06 17:49"
// nine hours east.
std::optional<std::string> TDCommonUtils::convertLastmodifiedDate(std::string_view text) {
  auto date = parseLastmodifiedDate(text);
  if (!date) return std::nullopt;
  std::tm f = localFields(*date);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min);
}

}  // namespace quarn::disk
