/*
 * Turns the loosely typed fields of an alarm record into C++ values, and builds the late-ring
 * wording and the next due time from them. The readers share one pattern: a record that is no
 * object, or a key that is absent, gives the default, and each stored form is then converted by
 * its type. Nothing is written back, so the callers can read one record as often as they like.
 */
#include "workflow/alarm_record.hpp"

#include <algorithm>

#include "core/number_text.hpp"
#include "platform/text.hpp"

namespace corvane::workflow {

std::string alarm_text(const Json& alarm, const char* key, std::string_view fallback) {
  if (!alarm.is_object()) return std::string(fallback);
  auto it = alarm.find(key);
  if (it == alarm.end() || it->is_null()) return std::string(fallback);
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return s.empty() ? std::string(fallback) : s;
  }
  // A number, flag or list under a text key comes back as its compact JSON text: 5 gives "5".
  return platform::json::dumps_compact(*it);
}

std::optional<std::int64_t> alarm_int(const Json& alarm, const char* key) {
  if (!alarm.is_object()) return std::nullopt;
  auto it = alarm.find(key);
  if (it == alarm.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // The cast drops the fraction towards zero: 90.7 gives 90.
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    std::string s = platform::text::strip(it->get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    return core::parse_int_text(s);
  }
  return std::nullopt;
}

bool alarm_flag(const Json& alarm, const char* key, bool fallback) {
  if (!alarm.is_object()) return fallback;
  auto it = alarm.find(key);
  if (it == alarm.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    std::string s = platform::text::ascii_lower(platform::text::strip(it->get_ref<const std::string&>()));
    // Any other text counts as true, so "1" and "yes" both switch the flag on, while an empty text
    // means false and not `fallback`.
    return !(s.empty() || s == "0" || s == "false");
  }
  return fallback;
}

std::vector<int> alarm_int_list(const Json& alarm, const char* key) {
  if (!alarm.is_object()) return {};
  auto it = alarm.find(key);
  if (it == alarm.end()) return {};
  Json list = *it;
  if (list.is_string()) {
    auto parsed = platform::json::parse(list.get_ref<const std::string&>());
    // Text that does not parse becomes null, which ends as an empty list below.
    list = parsed ? *parsed : Json();
  }
  std::vector<int> out;
  if (!list.is_array()) return out;
  // Entries that are not whole numbers are left out; the rest keep their order.
  for (const auto& v : list)
    if (v.is_number_integer()) out.push_back(v.get<int>());
  return out;
}

bool alarm_is_recurring(std::string_view mode) {
  return mode == "daily" || mode == "weekdays" || mode == "weekly" || mode == "monthly" || mode == "interval";
}

std::string alarm_late_note(const Json& alarm) {
  const auto seconds = alarm_int(alarm, "late_by_seconds");
  if (!seconds) return {};
  // A negative lateness counts as zero, so the note then says "0 second(s)".
  const std::int64_t late = std::max<std::int64_t>(0, *seconds);
  const std::int64_t minutes = late / 60;
  // 7500 seconds are 125 minutes and read "2 hour(s) 5 minute(s)"; from 2880 minutes on, only
  // whole days are named.
  const std::string span = late < 60            ? std::to_string(late) + " second(s)"
                           : minutes < 60       ? std::to_string(minutes) + " minute(s)"
                           : minutes < 48 * 60  ? std::to_string(minutes / 60) + " hour(s) " +
                                                     std::to_string(minutes % 60) + " minute(s)"
                                                : std::to_string(minutes / (24 * 60)) + " day(s)";
  // Sixteen characters reach exactly to the minutes: "2026-03-02T09:00:00" is cut to
  // "2026-03-02T09:00", and the T then becomes a space.
  std::string due = alarm_text(alarm, "due_at", alarm_text(alarm, "next_trigger", "")).substr(0, 16);
  if (due.size() > 10 && due[10] == 'T') due[10] = ' ';
  return "this alarm was due at " + due + ", while the service was not running; it rings " + span + " late";
}

std::optional<LocalTime> alarm_next_occurrence(const Json& alarm, std::string_view mode, LocalTime from) {
  return next_occurrence(mode, alarm_text(alarm, "time", "09:00"), alarm_int_list(alarm, "weekdays"),
                         alarm_int_list(alarm, "month_days"), alarm_int(alarm, "interval_seconds"), from);
}

}  // namespace corvane::workflow
