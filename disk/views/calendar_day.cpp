/*
 * Converts between instants, date texts and whole local days. Day arithmetic goes through
 * sys_days, a plain count of days, while localtime_r and mktime apply the time zone only at the
 * edges, in localDayOf and localStart.
 */
#include "disk/views/calendar_day.h"

#include <fmt/format.h>
#include <ctime>

namespace quarn::disk {
namespace {

// The caller must have checked that the range lies within the text. On failure value may hold a
// partial number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

CalendarDay CalendarDay::localDayOf(std::chrono::system_clock::time_point instant) {
  std::time_t t = std::chrono::system_clock::to_time_t(instant);
  std::tm fields{};
  localtime_r(&t, &fields);
  return {std::chrono::year{fields.tm_year + 1900} / (fields.tm_mon + 1) / fields.tm_mday};
}

std::optional<CalendarDay> CalendarDay::parseDateTime(std::string_view text) {
  // yyyy/MM/dd HH:mm:ss
  if (text.size() != 19 || text[4] != '/' || text[7] != '/' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second))
    return std::nullopt;
  // Seconds stop at 59, so a leap second's 60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{year} / month / day};
  // Digits alone do not make a date: "2023/02/29 00:00:00" passes the checks above and is refused
  // here.
  if (!date.ok()) return std::nullopt;
  return CalendarDay{date};
}

// Counting in days carries over months and leap years: 2024/02/28 plus 2 is 2024/03/01.
CalendarDay CalendarDay::plusDays(int days) const {
  return {std::chrono::year_month_day{std::chrono::sys_days(value) + std::chrono::days{days}}};
}

std::chrono::system_clock::time_point CalendarDay::localStart() const {
  std::tm fields{};
  fields.tm_year = static_cast<int>(value.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(value.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(value.day()));
  // A negative value lets mktime work out whether daylight-saving time applies on that date.
  fields.tm_isdst = -1;
  std::time_t t = std::mktime(&fields);
  // On a day that skips midnight mktime may land on the day before; step to
  // the first hour that belongs to this day.
  for (int hour = 1; hour < 24 && localDayOf(std::chrono::system_clock::from_time_t(t)) != *this; ++hour) {
    // Rebuilt on each try because mktime rewrites the fields, which may by then name the previous
    // day.
    fields = std::tm{};
    fields.tm_year = static_cast<int>(value.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(value.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(value.day()));
    fields.tm_hour = hour;
    fields.tm_isdst = -1;
    t = std::mktime(&fields);
  }
  return std::chrono::system_clock::from_time_t(t);
}

CalendarDay CalendarDay::atMostLatest() const { return *this > latest() ? latest() : *this; }

std::string CalendarDay::text() const {
  return fmt::format("{:04d}/{:02d}/{:02d}", static_cast<int>(value.year()), static_cast<unsigned>(value.month()),
                     static_cast<unsigned>(value.day()));
}

}  // namespace quarn::disk
