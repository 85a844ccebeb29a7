#pragma once
// Reading the fields of an alarm record (a map keyed by the alarm row's
// column names) with the defaults of the alarm table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "workflow/recurrence.hpp"

namespace corvane::workflow {

// A text field; `fallback` when absent, null or empty.
std::string alarm_text(const Json& alarm, const char* key, std::string_view fallback);
// A whole-number field (numbers or digit texts); nullopt when absent or unreadable.
std::optional<std::int64_t> alarm_int(const Json& alarm, const char* key);
// A flag stored as true/false or 0/1; `fallback` when absent or null.
bool alarm_flag(const Json& alarm, const char* key, bool fallback);
// A day list: a JSON list of numbers (or its JSON text); empty when absent.
std::vector<int> alarm_int_list(const Json& alarm, const char* key);

// "daily", "weekdays", "weekly", "monthly" and "interval".
bool alarm_is_recurring(std::string_view mode);

// The alarm's next occurrence after `from` by its time, day lists and interval.
std::optional<LocalTime> alarm_next_occurrence(const Json& alarm, std::string_view mode, LocalTime from);

// What the ring of an alarm that rings late (one the scheduler rang at the
// start for a time missed while the service was stopped: `late_by_seconds`,
// `due_at`) tells its agent: "this alarm was due at 2026-03-02 09:00, while
// the service was not running; it rings 25 minute(s) late". Under a minute
// late is said in seconds. Empty for a ring on time.
std::string alarm_late_note(const Json& alarm);

}  // namespace corvane::workflow
