/*
 * Checks the calendar arithmetic behind alarms without running any alarm: day texts become sorted
 * number lists, those lists with a mode and time give the next occurrence, and schedule strings
 * carry the same settings in one line. Most cases sit in tables whose rows are independent of each
 * other. The next-occurrence cases pass their base time explicitly and need no clock. The last two
 * tests change the process's zone settings and therefore run on the alarm fixture, which restores
 * them.
 */
#include <gtest/gtest.h>

#include "alarm_test_support.hpp"
#include "workflow/recurrence.hpp"

namespace corvane::workflow {
namespace {

namespace chr = std::chrono;

// Builds a wall-clock time with no zone attached, so the tables read the same on every host.
// Microseconds come last: lt(2025, 3, 7, 10, 0, 5, 250) is 10:00:05.000250.
LocalTime lt(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return LocalTime(chr::local_days(chr::year(y) / chr::month(mo) / chr::day(d))) + chr::hours(h) + chr::minutes(mi) +
         chr::seconds(s) + chr::microseconds(us);
}

// One row of both day tables. Expected lists must be written sorted and without duplicates,
// because that is how the parsers return them.
struct DayCase {
  const char* text;
  std::vector<int> expected;
};

// Results count Monday as 0 and Sunday as 6. Input digits count Monday as 1, and both 0 and 7 mean
// Sunday, so "6" gives {5} while "8" gives nothing.
TEST(RecurrenceParsers, WeekdayTexts) {
  // Ranges include both ends and may wrap past Sunday: "fri-mon" covers Friday to Monday and comes
  // back sorted as {0, 4, 5, 6}. A range in Chinese names is not expanded and yields only its two
  // ends. An entry such as "3rd" is dropped whole, not read as 3.
  const DayCase cases[] = {
      {"1,3,5", {0, 2, 4}},
      {"mon,wed,fri", {0, 2, 4}},
      {"0", {6}},
      {"7", {6}},
      {"6", {5}},
      {"8", {}},
      {"mon-fri", {0, 1, 2, 3, 4}},
      {"fri-mon", {0, 4, 5, 6}},
      {"sat-sun", {5, 6}},
      {"Monday，Wed", {0, 2}},
      {" MON , Tuesday ", {0, 1}},
      {"周一,周三", {0, 2}},
      {"一三五", {0, 2, 4}},
      {"星期天", {6}},
      {"周一-周五", {0, 4}},
      {"3rd", {}},
      {"xyz", {}},
      {"", {}},
      {"１,３", {0, 2}},  // full-width digits
      {"5,1,5", {0, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_weekdays(c.text), c.expected) << c.text;
}

TEST(RecurrenceParsers, MonthDayTexts) {
  // Entries outside 1 to 31, or not numbers, are skipped while the others in the same text
  // survive. The twenty-digit value exceeds a 64-bit integer and has to be dropped like any other
  // bad entry, not wrap or throw.
  const DayCase cases[] = {
      {"1, 15, 31, 32, 0, x", {1, 15, 31}},
      {"15，1,1", {1, 15}},
      {"", {}},
      {"-1,99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_month_days(c.text), c.expected) << c.text;
}

// Day lists come as text or as JSON lists; both read the same.
TEST(RecurrenceParsers, DayListsAsJsonListsReadAsTheirText) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {Json("mon,wed"), "mon,wed"},          {Json::array({"mon", "wed"}), "mon,wed"},
      {Json::array({1, 3, 5}), "1,3,5"},     {Json::array({" fri ", "", nullptr}), "fri"},
      {Json(3), "3"},                        {Json(), ""},
      {Json::object({{"mon", true}}), ""},
  };
  // List elements are trimmed and joined by commas, with blanks and nulls left out, so [" fri ",
  // "", null] becomes "fri". A null or an object gives an empty text, which the parsers read as no
  // days.
  for (const auto& c : cases) EXPECT_EQ(day_list_text(c.value), c.text) << c.value.dump();
  EXPECT_EQ(parse_weekdays(day_list_text(Json::array({"mon", "wed"}))), (std::vector<int>{0, 2}));
}

// An empty `expected` means that no occurrence exists, which is how next_occurrence answers
// unusable input. An empty `interval` means none was given, which is distinct from one that is too
// short.
struct NextCase {
  const char* name;
  const char* mode;
  const char* time;
  std::vector<int> weekdays;
  std::vector<int> month_days;
  std::optional<std::int64_t> interval;
  LocalTime from;
  std::optional<LocalTime> expected;
};

TEST(RecurrenceNextOccurrence, Table) {
  // 2025-03-07 is a Friday; 2025-03-10 a Monday; 2025 is no leap year.
  const NextCase cases[] = {
      {"daily at the base itself moves to tomorrow", "daily", "09:00", {}, {}, {}, lt(2025, 3, 7, 9), lt(2025, 3, 8, 9)},
      {"daily a second before", "daily", "09:00", {}, {}, {}, lt(2025, 3, 7, 8, 59, 59), lt(2025, 3, 7, 9)},
      {"once past today", "once", "09:00", {}, {}, {}, lt(2025, 3, 7, 10), lt(2025, 3, 8, 9)},
      {"once later today", "once", "14:30", {}, {}, {}, lt(2025, 3, 7, 10), lt(2025, 3, 7, 14, 30)},
      {"seconds of the time are ignored", "daily", "09:00:30", {}, {}, {}, lt(2025, 3, 7, 8), lt(2025, 3, 7, 9)},
      {"weekdays from Friday after", "weekdays", "09:00", {}, {}, {}, lt(2025, 3, 7, 10), lt(2025, 3, 10, 9)},
      {"weekdays from Saturday", "weekdays", "09:00", {}, {}, {}, lt(2025, 3, 8, 8), lt(2025, 3, 10, 9)},
      {"weekly same Monday after the time", "weekly", "09:00", {0}, {}, {}, lt(2025, 3, 10, 10), lt(2025, 3, 17, 9)},
      {"weekly next listed day", "weekly", "09:00", {2, 4}, {}, {}, lt(2025, 3, 10, 10), lt(2025, 3, 12, 9)},
      {"weekly without days", "weekly", "09:00", {}, {}, {}, lt(2025, 3, 10, 10), std::nullopt},
      {"monthly 31 from a 30-day month", "monthly", "09:00", {}, {31}, {}, lt(2025, 4, 10), lt(2025, 5, 31, 9)},
      {"monthly 29 from February", "monthly", "09:00", {}, {29}, {}, lt(2025, 2, 1), lt(2025, 3, 29, 9)},
      {"monthly 1,15 from the 15th after", "monthly", "09:00", {}, {1, 15}, {}, lt(2025, 3, 15, 10), lt(2025, 4, 1, 9)},
      {"monthly across the year end", "monthly", "09:00", {}, {5}, {}, lt(2025, 12, 6), lt(2026, 1, 5, 9)},
      {"monthly 29 February in a leap year", "monthly", "08:00", {}, {29}, {}, lt(2028, 2, 1), lt(2028, 2, 29, 8)},
      {"monthly without days", "monthly", "09:00", {}, {}, {}, lt(2025, 3, 1), std::nullopt},
      {"interval below the minimum", "interval", "", {}, {}, 59, lt(2025, 3, 7, 10), std::nullopt},
      {"interval keeps fractions", "interval", "", {}, {}, 60, lt(2025, 3, 7, 10, 0, 5, 250),
       lt(2025, 3, 7, 10, 1, 5, 250)},
      {"interval without seconds", "interval", "09:00", {}, {}, {}, lt(2025, 3, 7, 10), std::nullopt},
      {"hour out of range", "daily", "25:00", {}, {}, {}, lt(2025, 3, 7), std::nullopt},
      {"minute out of range", "weekly", "09:60", {0}, {}, {}, lt(2025, 3, 7), std::nullopt},
      {"time with one field", "monthly", "9", {}, {1}, {}, lt(2025, 3, 7), std::nullopt},
      {"unknown mode", "hourly", "09:00", {}, {}, {}, lt(2025, 3, 7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = next_occurrence(c.mode, c.time, c.weekdays, c.month_days, c.interval, c.from);
    // Must come before the comparison below, which dereferences both values.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      // The ISO text includes microseconds when they are not zero, so the fraction row is compared
      // in full.
      EXPECT_EQ(format_local_iso(*got), format_local_iso(*c.expected)) << c.name;
    }
  }
}

TEST(RecurrenceScheduleStrings, Table) {
  struct Case {
    const char* text;
    // Fields in order: mode, time, weekdays, month days, interval in seconds.
    ParsedSchedule expected;
  };
  // A text without a colon or with an unknown mode turns into "off", except for interval, which is
  // recognised on its own and in any letter case. Intervals drop the time: "interval:09:00:3600"
  // keeps 3600 and an empty time. The short value 30 becomes 3600 after a double colon but 0 after
  // a single one.
  const Case cases[] = {
      {"daily:20:14", {"daily", "20:14", {}, {}, 0}},
      {"weekly:09:00:1,3,5", {"weekly", "09:00", {0, 2, 4}, {}, 0}},
      {"monthly:15:00:1,15", {"monthly", "15:00", {}, {1, 15}, 0}},
      {"once:14:30", {"once", "14:30", {}, {}, 0}},
      {"weekdays:09:00", {"weekdays", "09:00", {}, {}, 0}},
      {"daily:", {"daily", "09:00", {}, {}, 0}},
      {"daily", {"off", "09:00", {}, {}, 0}},
      {"hourly:10", {"off", "09:00", {}, {}, 0}},
      {"", {"off", "09:00", {}, {}, 0}},
      {"weekly:09:00", {"weekly", "09:00", {}, {}, 0}},
      {"INTERVAL::7200", {"interval", "", {}, {}, 7200}},
      {"interval::3600", {"interval", "", {}, {}, 3600}},
      {"interval:3600", {"interval", "", {}, {}, 3600}},
      {"interval:09:00:3600s", {"interval", "", {}, {}, 3600}},
      {"interval:09:00:3600", {"interval", "", {}, {}, 3600}},
      {"interval::30", {"interval", "", {}, {}, 3600}},
      {"interval::", {"interval", "", {}, {}, 3600}},
      {"interval:30", {"interval", "", {}, {}, 0}},
      {"interval", {"interval", "", {}, {}, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_schedule_string(c.text), c.expected) << c.text;
}

TEST(RecurrenceScheduleStrings, WrittenFormsReadBack) {
  EXPECT_EQ(build_schedule_string("weekly", "09:00", "1,3,5", "", 0), "weekly:09:00:1,3,5");
  EXPECT_EQ(build_schedule_string("monthly", "15:00", "", "1,15", 0), "monthly:15:00:1,15");
  // Daily has no use for day lists, so "mon" and "3" are left out of the string.
  EXPECT_EQ(build_schedule_string("daily", "20:14", "mon", "3", 0), "daily:20:14");
  // The time is left out for intervals, which leaves two colons in a row; the parser expects that
  // form.
  EXPECT_EQ(build_schedule_string("interval", "09:00", "", "", 1800), "interval::1800");
  // The day text is written as given, here "mon-wed", and is expanded only on reading, to 0, 1, 2.
  EXPECT_EQ(parse_schedule_string(build_schedule_string("weekly", "07:30", "mon-wed", "", 0)).weekdays,
            (std::vector<int>{0, 1, 2}));
}

// Borrows the alarm fixture for set_zones and for its TearDown, which puts the TZ variable back
// and clears the zone cache. No scheduler is started here.
class RecurrenceZoneTest : public testing::AlarmFixture {};

TEST_F(RecurrenceZoneTest, IsoTextsRoundTripAndOffsetsAreReadInTheConfiguredZone) {
  // The two zones differ on purpose: with the host in UTC, a conversion using the host's zone
  // would be eight hours off.
  set_zones("UTC", "Asia/Shanghai");
  EXPECT_EQ(format_local_iso(lt(2025, 3, 7, 9, 5, 3)), "2025-03-07T09:05:03");
  EXPECT_EQ(format_local_iso(lt(2025, 3, 7, 9, 5, 3, 120)), "2025-03-07T09:05:03.000120");
  EXPECT_EQ(parse_local_iso("2025-03-07T09:05:03.000120"), lt(2025, 3, 7, 9, 5, 3, 120));
  // A text without an offset is already local and is taken unchanged; a space may stand for the T
  // and the seconds may be absent.
  EXPECT_EQ(parse_local_iso("2025-03-07 09:05"), lt(2025, 3, 7, 9, 5));
  EXPECT_EQ(parse_local_iso("2025-03-07T09:05:03+08:00"), lt(2025, 3, 7, 9, 5, 3));
  EXPECT_EQ(parse_local_iso("2025-03-07T01:05:03Z"), lt(2025, 3, 7, 9, 5, 3));
  // The offset can move the date: 20:05:03 at -05:00 is 01:05:03 UTC on the 7th, which is 09:05:03
  // in Shanghai.
  EXPECT_EQ(parse_local_iso("2025-03-06T20:05:03-05:00"), lt(2025, 3, 7, 9, 5, 3));
  EXPECT_EQ(parse_local_iso("2025-03-07"), lt(2025, 3, 7));
  // Fields are checked against the calendar, so 30 February is refused instead of rolling over
  // into March, and a malformed offset spoils an otherwise good text.
  for (const char* bad : {"", "soon", "2025-02-30T09:00:00", "2025-03-07T25:00", "2025-03-07T09:00:00+8:0x"})
    EXPECT_FALSE(parse_local_iso(bad).has_value()) << bad;
  // Uses the parsers' numbering, Monday 0 to Sunday 6; the late hour checks that the time of day
  // does not push the date on.
  EXPECT_EQ(weekday_of(lt(2025, 3, 10, 23, 59)), 0);
  EXPECT_EQ(weekday_of(lt(2025, 3, 9)), 6);
}

// Local times are the configured zone's, whatever the host's zone is.
TEST_F(RecurrenceZoneTest, LocalTimeFollowsTheConfiguredZoneNotTheHosts) {
  struct Case {
    const char* host;
    const char* configured;
    LocalTime expected;  // 2025-03-07 01:05:03 UTC read locally
  };
  // One instant seen from three configurations. In the last row Berlin is at UTC+1 on that date,
  // giving 02:05:03, while the host's New York time would still be on the 6th.
  const Case cases[] = {{"UTC", "Asia/Shanghai", lt(2025, 3, 7, 9, 5, 3)},
                        {"Asia/Shanghai", "UTC", lt(2025, 3, 7, 1, 5, 3)},
                        {"America/New_York", "Europe/Berlin", lt(2025, 3, 7, 2, 5, 3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.configured);
    // Has to precede the conversions, since it also clears the cached zone of the previous row.
    set_zones(c.host, c.configured);
    EXPECT_EQ(to_local(testing::utc(2025, 3, 7, 1, 5, 3)), c.expected);
    platform::FakeClock clock(testing::utc(2025, 3, 7, 1, 5, 3));
    EXPECT_EQ(local_now(clock), c.expected);
    // 09:05:03 at +08:00 is the same instant, 01:05:03 UTC, so parsing must agree with the clock
    // conversions above.
    EXPECT_EQ(parse_local_iso("2025-03-07T09:05:03+08:00"), c.expected);
  }
}

}  // namespace
}  // namespace corvane::workflow
