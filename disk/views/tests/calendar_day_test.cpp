#include <gtest/gtest.h>

#include "disk/views/calendar_day.h"
#include "disk/views/tests/view_test_support.h"

namespace quarn::disk::testing {
namespace {

using std::chrono::year;

TEST(CalendarDay, ReadsTheTwentyFourHourPatternOnly) {
  struct Case {
    const char* text;
    std::optional<CalendarDay> day;
  };
  const Case cases[] = {
      {"2026/06/12 15:30:00", CalendarDay{year{2026} / 6 / 12}},
      {"2026/06/12 00:00:00", CalendarDay{year{2026} / 6 / 12}},
      {"2026/06/12 23:59:59", CalendarDay{year{2026} / 6 / 12}},
      {"2026/06/12 24:00:00", std::nullopt},
      {"2026/02/30 10:00:00", std::nullopt},
      {"2026/06/12 3:30:00 PM", std::nullopt},
      {"2026-06-12 15:30:00", std::nullopt},
      {"2026/06/12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CalendarDay::parseDateTime(c.text), c.day);
  }
}

TEST(CalendarDay, DaysAndTheirFirstInstantAcrossClockChanges) {
  TimeZone zone("Europe/Berlin");
  CalendarDay before{year{2026} / 3 / 28};
  EXPECT_EQ(before.plusDays(1).text(), "2026/03/29");
  EXPECT_EQ(before.plusDays(4).text(), "2026/04/01");
  EXPECT_EQ(CalendarDay{year{2026} / 12 / 31}.plusDays(1).text(), "2027/01/01");
  // The 23-hour day of the spring change.
  EXPECT_EQ(before.plusDays(2).localStart() - before.plusDays(1).localStart(), std::chrono::hours(23));
  for (int offset = -3; offset <= 3; ++offset) {
    CalendarDay day = before.plusDays(offset);
    EXPECT_EQ(CalendarDay::localDayOf(day.localStart()), day);
    EXPECT_NE(CalendarDay::localDayOf(day.localStart() - std::chrono::seconds(1)), day);
  }
}

TEST(CalendarDay, ADayWhoseMidnightDoesNotExistStartsAtItsFirstHour) {
  // Chile moves its clocks at midnight: 2026-09-06 has no 00:00.
  TimeZone zone("America/Santiago");
  CalendarDay day{year{2026} / 9 / 6};
  EXPECT_EQ(CalendarDay::localDayOf(day.localStart()), day);
  EXPECT_NE(CalendarDay::localDayOf(day.localStart() - std::chrono::seconds(1)), day);
}

}  // namespace
}  // namespace quarn::disk::testing
