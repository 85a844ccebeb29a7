/*
 * Pins down how instants become zone-local text and how text becomes instants: ISO output,
 * strftime-style formats, parsing and epoch conversion. Expected instants are built from UTC
 * calendar fields by one helper, so the tables do not lean on the code under test. Zones are
 * passed by name, with the empty name meaning UTC; only the local-zone test touches the
 * process-wide TZ variable, and it restores it.
 */
#include "platform/time.hpp"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane::platform::time {
namespace {

using namespace std::chrono;

// UTC instant from calendar fields, plus extra nanoseconds.
SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  // The sum is in nanoseconds and is cast to SysTime's own tick, so digits finer than that tick
  // are cut off.
  auto days = sys_days{year{y} / month{mo} / day{d}};
  return SysTime(duration_cast<SysTime::duration>(days.time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                                                  nanoseconds(ns)));
}

TEST(TimeIso, ZonesOffsetsAndFraction) {
  struct Case {
    SysTime t;
    const char* zone;
    const char* expected;
  };
  // The fraction has six digits or is left out: 123456789 ns prints .123456, and 999 ns prints
  // nothing. The March rows sit on both sides of the New York change: 06:59:59 UTC is 01:59:59 at
  // -05:00, and one second later it is 03:00:00 at -04:00. The 1969 row lies half a second before
  // the epoch, where rounding toward zero instead of down would give the wrong second.
  const Case cases[] = {
      {utc(2025, 1, 31, 6, 3, 5, 123456000), "Asia/Shanghai", "2025-01-31T14:03:05.123456+08:00"},
      {utc(2025, 1, 31, 6, 3, 5, 123456789), "Asia/Shanghai", "2025-01-31T14:03:05.123456+08:00"},
      {utc(2025, 1, 31, 6, 3, 5), "Asia/Shanghai", "2025-01-31T14:03:05+08:00"},
      {utc(2025, 1, 31, 6, 3, 5, 999), "Asia/Shanghai", "2025-01-31T14:03:05+08:00"},  // below a microsecond
      {utc(2025, 1, 15, 17, 0, 0), "America/New_York", "2025-01-15T12:00:00-05:00"},
      {utc(2025, 7, 4, 16, 0, 0), "America/New_York", "2025-07-04T12:00:00-04:00"},
      {utc(2025, 3, 9, 6, 59, 59), "America/New_York", "2025-03-09T01:59:59-05:00"},
      {utc(2025, 3, 9, 7, 0, 0), "America/New_York", "2025-03-09T03:00:00-04:00"},
      {utc(2025, 1, 31, 6, 3, 5), "", "2025-01-31T06:03:05+00:00"},
      {utc(2025, 1, 31, 6, 3, 5), "Asia/Kolkata", "2025-01-31T11:33:05+05:30"},
      {utc(1969, 12, 31, 23, 59, 59, 500000000), "UTC", "1969-12-31T23:59:59.500000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_in_zone(c.t, c.zone), c.expected);
}

TEST(TimeZones, UnknownZoneIsReported) {
  EXPECT_TRUE(valid_zone("Asia/Shanghai"));
  EXPECT_TRUE(valid_zone("UTC"));
  EXPECT_TRUE(valid_zone(""));
  EXPECT_FALSE(valid_zone("Mars/Olympus_Mons"));
  EXPECT_FALSE(valid_zone("../../etc/passwd"));
  EXPECT_THROW(iso_in_zone(now(), "Mars/Olympus_Mons"), std::invalid_argument);
  EXPECT_THROW(format_in_zone(now(), "Nowhere", "%Y"), std::invalid_argument);
  // A bad zone throws even when the text is fine, whereas bad text with a good zone gives an empty
  // result, so callers handle the two separately.
  EXPECT_THROW(parse_iso("2025-01-31", "Nowhere"), std::invalid_argument);
  // Asked twice: the cached miss answers the same.
  EXPECT_FALSE(valid_zone("Mars/Olympus_Mons"));
}

TEST(TimeFormat, StrftimeDirectives) {
  SysTime t = utc(2025, 1, 31, 6, 3, 5, 123456000);
  // The week numbers differ by rule. For Friday 31 January 2025, %U counts from the first Sunday
  // (5 January) and %W from the first Monday (6 January), both giving 04, while ISO week 1 began
  // on 30 December 2024, so %V gives 05.
  EXPECT_EQ(format_in_zone(t, "Asia/Shanghai",
                           "%Y-%m-%d %H:%M:%S %z %Z|%a %A %b %B|%j %f %p %I|%y %e %U %W %u %w %G-%V|%c|%x %X|%%"),
            "2025-01-31 14:03:05 +0800 CST|Fri Friday Jan January|031 123456 PM 02|25 31 04 04 5 5 2025-05|"
            "Fri Jan 31 14:03:05 2025|01/31/25 14:03:05|%");
  EXPECT_EQ(format_in_zone(utc(2025, 7, 4, 16, 0, 0), "America/New_York", "%Y-%m-%d %H:%M:%S %z %Z %I %p %j"),
            "2025-07-04 12:00:00 -0400 EDT 12 PM 185");
  // This instant is midnight on Monday 30 December 2024 in Shanghai. It already belongs to ISO
  // week 1 of 2025, so %G is a year ahead of the calendar, while %U, %W and %j still count within
  // 2024.
  EXPECT_EQ(format_in_zone(utc(2024, 12, 29, 16, 0, 0), "Asia/Shanghai", "%G-%V %g %U %W %j"), "2025-01 25 52 53 365");
  // An unknown directive such as %Q is copied through as it stands.
  EXPECT_EQ(format_in_zone(t, "Asia/Shanghai", "%:z %s %Q"), "+08:00 1738303385 %Q");
  EXPECT_EQ(utc_offset_text(t, "Asia/Kolkata"), "+05:30");
  EXPECT_EQ(utc_offset_text(t, "America/New_York", false), "-0500");
}

TEST(TimeFormat, LocalZoneFollowsTz) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; after that, `old` serves only
  // to tell an unset variable from a set one.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  SysTime t = utc(2025, 1, 31, 6, 3, 5);
  EXPECT_EQ(format_local(t, "%Y-%m-%d %H:%M:%S %z %Z"), "2025-01-31 15:03:05 +0900 JST");
  EXPECT_EQ(iso_local(t), "2025-01-31T15:03:05+09:00");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(TimeParse, AcceptedForms) {
  struct Case {
    const char* text;
    const char* zone;
    SysTime expected;
  };
  // A bare date is midnight in the given zone, so 31 January in Shanghai is 16:00 UTC on the 30th.
  // An offset in the text beats the zone argument: 14:03:05 with -05 is 19:03:05 UTC. Nine
  // fraction digits are cut to six. In New York, the skipped 02:30 is read at -05:00, giving 07:30
  // UTC, and the repeated 01:30 at -04:00, giving 05:30.
  const Case cases[] = {
      {"2025-01-31", "Asia/Shanghai", utc(2025, 1, 30, 16, 0, 0)},
      {"2025-01-31", "", utc(2025, 1, 31, 0, 0, 0)},
      {"2025-01-31T14:03:05", "Asia/Shanghai", utc(2025, 1, 31, 6, 3, 5)},
      {"2025-01-31 14:03:05", "Asia/Shanghai", utc(2025, 1, 31, 6, 3, 5)},
      {"2025-01-31T14:03", "", utc(2025, 1, 31, 14, 3, 0)},
      {"2025-01-31T14:03:05Z", "Asia/Shanghai", utc(2025, 1, 31, 14, 3, 5)},
      {"2025-01-31T14:03:05.123456+08:00", "", utc(2025, 1, 31, 6, 3, 5, 123456000)},
      {"2025-01-31T14:03:05.5+0800", "", utc(2025, 1, 31, 6, 3, 5, 500000000)},
      {"2025-01-31T14:03:05.123456789-05", "", utc(2025, 1, 31, 19, 3, 5, 123456000)},
      {"  2025-01-31T14:03:05z \n", "", utc(2025, 1, 31, 14, 3, 5)},
      // Skipped and repeated local times take the offset before the change.
      {"2025-03-09T02:30:00", "America/New_York", utc(2025, 3, 9, 7, 30, 0)},
      {"2025-11-02T01:30:00", "America/New_York", utc(2025, 11, 2, 5, 30, 0)},
  };
  for (const auto& c : cases) {
    auto t = parse_iso(c.text, c.zone);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

TEST(TimeParse, RejectsMalformedText) {
  for (const char* text : {"", "abc", "2025-1-31", "2025-02-30", "2025-01-31T25:00", "2025-01-31T14:60",
                           "2025-01-31T14:03:05+08:", "2025-01-31X14:03", "2025-01-31T14:03:05.", "2025-01-31T14:03:05 x",
                           "2025-01-31T14:03:05+0800junk"}) {
    EXPECT_FALSE(parse_iso(text, "Asia/Shanghai")) << text;
  }
}

TEST(TimeParse, RoundTripsIsoText) {
  // The fraction is a whole number of microseconds because the ISO text carries no finer digits;
  // anything below that would not survive the round trip.
  SysTime t = utc(2025, 6, 1, 23, 59, 59, 654321000);
  for (const char* zone : {"Asia/Shanghai", "America/New_York", "Europe/London", ""}) {
    EXPECT_EQ(parse_iso(iso_in_zone(t, zone)), t) << zone;
  }
}

TEST(TimeEpoch, Conversions) {
  // A quarter of a second is exact in binary, so the conversion back from double can be compared
  // for equality.
  SysTime t = utc(2025, 1, 31, 6, 3, 5, 250000000);
  EXPECT_DOUBLE_EQ(epoch_seconds(t), 1738303385.25);
  EXPECT_EQ(epoch_millis(t), 1738303385250);
  EXPECT_EQ(from_epoch_seconds(1738303385.25), t);
}

}  // namespace
}  // namespace corvane::platform::time
