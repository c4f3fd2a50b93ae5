#pragma once
// Days of the local calendar. Expiry rules count whole days: "today plus N
// days" is N calendar days later, whatever daylight-saving change lies
// between, and a day is compared as a day, never as a time of day (which
// would be off by one across a change, or on a day whose midnight does not
// exist).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::disk {

struct CalendarDay {
  std::chrono::year_month_day value;

  static CalendarDay localDayOf(std::chrono::system_clock::time_point instant);
  // The day of a "yyyy/MM/dd HH:mm:ss" text (hours 00 to 23); absent when the
  // text has another form or names no real date and time.
  static std::optional<CalendarDay> parseDateTime(std::string_view text);

  CalendarDay plusDays(int days) const;
  // The last day whose start the clock can hold with room to spare; dates
  // chosen or computed beyond it are taken as this day.
  static CalendarDay latest() { return {std::chrono::year{2200} / 12 / 31}; }
  CalendarDay atMostLatest() const;
  // The day's first instant in the local time zone (the first instant that
  // exists, on a day that skips midnight).
  std::chrono::system_clock::time_point localStart() const;
  std::string text() const;  // "yyyy/MM/dd"

  friend auto operator<=>(const CalendarDay& a, const CalendarDay& b) {
    return std::chrono::sys_days(a.value) <=> std::chrono::sys_days(b.value);
  }
  friend bool operator==(const CalendarDay& a, const CalendarDay& b) { return a.value == b.value; }
};

}  // namespace quarn::disk
