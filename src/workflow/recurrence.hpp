#pragma once
// Recurrence rules shared by alarms and scheduled workflows: the day-list
// parsers, the next-occurrence rule and the schedule-string parser. All of
// them are pure: no storage, no logging, no exceptions; input they cannot use
// gives an empty list, "off" or no time.
//
// Times are wall-clock times of the configured time zone (`timezone` of the
// configuration, core::get_config_tz()) without an offset (LocalTime); the
// host's own zone plays no part.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace corvane::workflow {

using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// Weekday numbers: Monday = 0 ... Sunday = 6. Digits in user text count
// 0 or 7 = Sunday, 1 = Monday ... 6 = Saturday; names ("mon", "monday"),
// English ranges ("mon-fri", "fri-mon") and Chinese day characters work too.
// Sorted, without repeats.
std::vector<int> parse_weekdays(std::string_view text);

// Days 1-31 from a comma list such as "1,15"; sorted, without repeats.
std::vector<int> parse_month_days(std::string_view text);

// A day list as a request, a step or a tool call gives it, in the text form
// the parsers above read: a text as it is, a JSON list as its items joined
// by "," (["mon", "wed"] is "mon,wed", [1, 3] is "1,3"), a number as its
// digits; anything else (null, a map) is empty.
std::string day_list_text(const Json& value);

// The next trigger time strictly after `from` (now when absent) for a mode of
// "once", "daily", "weekdays", "weekly", "monthly" or "interval"; nothing
// when the inputs allow none.
std::optional<LocalTime> next_occurrence(std::string_view mode, std::string_view target_time,
                                         const std::vector<int>& weekdays = std::vector<int>(),
                                         const std::vector<int>& month_days = std::vector<int>(),
                                         std::optional<std::int64_t> interval_seconds = std::nullopt,
                                         std::optional<LocalTime> from = std::nullopt);

struct ParsedSchedule {
  std::string mode = "off";
  std::string time = "09:00";
  std::vector<int> weekdays;
  std::vector<int> month_days;
  std::int64_t interval_seconds = 0;
  bool operator==(const ParsedSchedule&) const = default;
};

// Reads a workflow's schedule text ("daily:20:14", "weekly:09:00:1,3,5",
// "interval::3600", older interval forms, "" = off).
ParsedSchedule parse_schedule_string(std::string_view text);

// The schedule text for a mode: "interval::<seconds>", else "<mode>:<time>"
// and, for weekly and monthly, ":" and the day text when it is not empty.
std::string build_schedule_string(std::string_view mode, std::string_view time, std::string_view weekdays_text,
                                  std::string_view month_days_text, std::int64_t interval_seconds);

// "HH:MM" read as (hour, minute): the first two ':' fields as integers in
// range, further fields ignored.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view text);

// ---- local wall-clock time ------------------------------------------------------

// The configured zone's wall-clock reading of a point in time.
LocalTime to_local(platform::Clock::SysTime t);
LocalTime local_now(const platform::Clock& clock);

// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" when the fraction is not zero.
std::string format_local_iso(LocalTime t);
// strftime-like with %Y %m %d %H %M %S only.
std::string format_local(LocalTime t, std::string_view fmt);
// Reads "YYYY-MM-DD[(T| )HH:MM[:SS[.f]]]" as a configured-zone time; with an
// offset after it ("Z", "+08:00") the instant it names is converted to the
// configured zone.
std::optional<LocalTime> parse_local_iso(std::string_view text);

// Monday = 0 ... Sunday = 6.
int weekday_of(LocalTime t);

}  // namespace corvane::workflow
