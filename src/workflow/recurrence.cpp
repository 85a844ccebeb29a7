/*
 * Reads and writes schedule strings and works out when a schedule is next due, all in wall-clock
 * time of the configured zone. parse_schedule_string breaks a string into mode, time, day lists
 * and interval, which have the form next_occurrence takes; build_schedule_string writes the same
 * layout back. The calendar arithmetic uses LocalTime, which carries no zone: instants enter
 * through to_local, which adds the zone's offset. Bad input is not thrown back: the day parsers
 * drop what they cannot read, and the others return an empty optional or a default schedule.
 */
#include "workflow/recurrence.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "core/utils.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::workflow {

namespace text = platform::text;
namespace chr = std::chrono;

namespace {

// Applied twice: next_occurrence refuses a shorter interval, and parse_schedule_string passes over
// smaller numbers while looking for the interval.
constexpr std::int64_t kMinIntervalSeconds = 60;

struct WeekdayName {
  std::string_view name;
  int day;
};
// Days count from Monday = 0, the same numbering weekday_of returns, so parsed lists can be
// compared with it directly.
constexpr WeekdayName kWeekdayNames[] = {{"mon", 0}, {"tue", 1}, {"wed", 2}, {"thu", 3},
                                         {"fri", 4}, {"sat", 5}, {"sun", 6}};

struct WeekdayChar {
  char32_t ch;
  int day;
};
// Sunday can be written with either of two characters, so 6 appears twice.
constexpr WeekdayChar kWeekdayChars[] = {{U'一', 0}, {U'二', 1}, {U'三', 2}, {U'四', 3},
                                         {U'五', 4}, {U'六', 5}, {U'日', 6}, {U'天', 6}};

// Compares only the first three bytes, so "tue", "tues" and "tuesday" all give 1. The table is in
// lower case, so the caller must lower the text first.
std::optional<int> recurrence_day_of_name(std::string_view s) {
  if (s.size() < 3) return std::nullopt;
  std::string_view head = s.substr(0, 3);
  for (const auto& n : kWeekdayNames)
    if (n.name == head) return n.day;
  return std::nullopt;
}

// Value of a decimal digit in ASCII or full-width form.
std::optional<int> recurrence_digit(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'\uFF10' && c <= U'\uFF19') return static_cast<int>(c - U'\uFF10');
  return std::nullopt;
}

// A text made only of decimal digits, as a number (capped, so long runs stay large).
std::optional<std::int64_t> recurrence_digits_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = recurrence_digit(text::decode_next(s, pos));
    if (!d) return std::nullopt;
    // The cap is applied at each digit, so v * 10 + 9 never goes much beyond 10^13 and cannot
    // overflow, however long the text is.
    v = std::min<std::int64_t>(v * 10 + *d, 1'000'000'000'000LL);
  }
  return v;
}

// An integer as written by a person or a program: blanks around, an optional sign.
std::optional<std::int64_t> recurrence_int(std::string_view raw) {
  std::string s = text::strip(raw);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    // A lone sign leaves an empty body, which recurrence_digits_value rejects, so "-" is no
    // number.
    body.remove_prefix(1);
  }
  auto v = recurrence_digits_value(body);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

// The full-width comma is turned into the ASCII one first, so a list may mix both. Pieces can be
// blank; both callers let those add nothing.
std::vector<std::string> recurrence_comma_parts(std::string_view raw) {
  return text::split(text::replace_all(raw, "，", ","), ",");
}

// A set iterates in ascending order without repeats, so the parsed lists come out sorted and
// unique.
std::vector<int> recurrence_sorted(const std::set<int>& days) { return {days.begin(), days.end()}; }

LocalTime recurrence_at(chr::local_days day, int hour, int minute) {
  return LocalTime(day) + chr::hours(hour) + chr::minutes(minute);
}

// Floor rounds towards the earlier day even before 1970, where a plain truncating cast would land
// on the day after.
chr::local_days recurrence_day(LocalTime t) { return chr::floor<chr::days>(t); }

}  // namespace

// ---- parsers ----------------------------------------------------------------------

std::string day_list_text(const Json& value) {
  // Booleans, fractions, null and nested values give an empty text, which the array loop leaves
  // out: [1, " tue ", null] becomes "1,tue".
  auto item_text = [](const Json& item) -> std::string {
    if (item.is_string()) return text::strip(item.get<std::string>());
    if (item.is_number_integer() || item.is_number_unsigned()) return item.dump();
    return {};
  };
  if (!value.is_array()) return item_text(value);
  std::vector<std::string> items;
  for (const auto& item : value)
    if (std::string one = item_text(item); !one.empty()) items.push_back(std::move(one));
  return text::join(items, ",");
}

// Each comma-separated piece is tried as a number, a range of names, a single name and last as a
// run of Chinese characters; the first reading that fits ends the piece. A piece that fits none
// adds no day.
std::vector<int> parse_weekdays(std::string_view raw) {
  std::set<int> days;
  for (const auto& piece : recurrence_comma_parts(raw)) {
    std::string part = text::lower(text::strip(piece));
    if (part.empty()) continue;
    // 0 and 7 both become 6, since 6 % 7 and 13 % 7 are 6, and 1 becomes 0. A larger number is
    // dropped here and not tried in the other forms.
    if (auto n = recurrence_digits_value(part)) {
      // Digits count 0 or 7 = Sunday, 1 = Monday; stored days count Monday = 0.
      if (*n <= 7) days.insert(static_cast<int>((*n + 6) % 7));
      continue;
    }
    // Both ends must be names. If one is not, the piece falls through, so "mon-x" still counts as
    // Monday by its first three letters.
    if (auto dash = part.find('-'); dash != std::string::npos) {
      auto from = recurrence_day_of_name(text::strip(std::string_view(part).substr(0, dash)));
      auto to = recurrence_day_of_name(text::strip(std::string_view(part).substr(dash + 1)));
      if (from && to) {
        // Wraps past Sunday: "fri-mon" gives 4, 5, 6, 0. The end is tested after the insert, so
        // "mon-mon" gives one day; both ends lie in 0 to 6, so the loop always reaches its end.
        for (int d = *from;; d = (d + 1) % 7) {
          days.insert(d);
          if (d == *to) break;
        }
        continue;
      }
    }
    if (auto d = recurrence_day_of_name(part)) {
      days.insert(*d);
      continue;
    }
    // Characters outside the table are ignored, so "周一三五" gives 0, 2 and 4.
    std::size_t pos = 0;
    while (pos < part.size()) {
      char32_t c = text::decode_next(part, pos);
      for (const auto& w : kWeekdayChars)
        if (w.ch == c) days.insert(w.day);
    }
  }
  return recurrence_sorted(days);
}

std::vector<int> parse_month_days(std::string_view raw) {
  std::set<int> days;
  for (const auto& piece : recurrence_comma_parts(raw)) {
    auto n = recurrence_digits_value(text::strip(piece));
    // Days outside 1 to 31 are dropped rather than clamped: "0,15,15,32" gives just 15. Whether a
    // month has the day is decided in next_occurrence.
    if (n && *n >= 1 && *n <= 31) days.insert(static_cast<int>(*n));
  }
  return recurrence_sorted(days);
}

// Only the first two fields count, so "08:30:15" gives 8 and 30. Blanks and single digits pass, as
// " 9:5" does; a minus sign is read and then refused by the range check.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view raw) {
  auto fields = text::split(raw, ":");
  if (fields.size() < 2) return std::nullopt;
  auto h = recurrence_int(fields[0]);
  auto m = recurrence_int(fields[1]);
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return std::make_pair(static_cast<int>(*h), static_cast<int>(*m));
}

// ---- next occurrence ---------------------------------------------------------------

std::optional<LocalTime> next_occurrence(std::string_view mode, std::string_view target_time,
                                         const std::vector<int>& weekdays, const std::vector<int>& month_days,
                                         std::optional<std::int64_t> interval_seconds, std::optional<LocalTime> from) {
  // Every time returned below is strictly later than this base, so feeding a result back in as
  // from moves the schedule forward.
  const LocalTime base = from ? *from : local_now(platform::system_clock());

  // Handled before the time is parsed, because an interval has no time of day and its target_time
  // may be empty. The interval counts from base, not from a fixed grid.
  if (mode == "interval") {
    if (!interval_seconds || *interval_seconds < kMinIntervalSeconds) return std::nullopt;
    return base + chr::seconds(*interval_seconds);
  }

  auto hm = parse_time_of_day(target_time);
  if (!hm) return std::nullopt;
  const auto [hour, minute] = *hm;

  auto daily_candidate = [&] {
    LocalTime c = recurrence_at(recurrence_day(base), hour, minute);
    // A time equal to base counts as past: at exactly 09:00, a 09:00 schedule gives tomorrow, not
    // the same moment again.
    if (c <= base) c += chr::days(1);
    return c;
  };

  // Both modes give the same answer here; nothing in this function stops a "once" schedule from
  // being asked again.
  if (mode == "once" || mode == "daily") return daily_candidate();

  if (mode == "weekdays") {
    // Whole days are added, so the time of day stays. From Friday 10:00, a 09:00 schedule first
    // lands on Saturday and then moves to Monday 09:00.
    LocalTime c = daily_candidate();
    while (weekday_of(c) >= 5) c += chr::days(1);
    return c;
  }

  if (mode == "weekly") {
    if (weekdays.empty()) return std::nullopt;
    LocalTime c = daily_candidate();
    // Any seven days in a row contain each weekday, so a list with a value from 0 to 6 matches
    // inside the loop. The empty result after it is left for lists holding no such value.
    for (int i = 0; i < 8; ++i, c += chr::days(1)) {
      if (std::find(weekdays.begin(), weekdays.end(), weekday_of(c)) != weekdays.end()) return c;
    }
    return std::nullopt;
  }

  if (mode == "monthly") {
    if (month_days.empty()) return std::nullopt;
    std::vector<int> days = month_days;
    // The first date that fits is returned, so the days must be tried in ascending order to find
    // the earliest.
    std::sort(days.begin(), days.end());
    const chr::year_month_day today{recurrence_day(base)};
    chr::year_month ym{today.year(), today.month()};
    for (int i = 0; i < 13; ++i, ym += chr::months(1)) {
      for (int d : days) {
        if (d < 1 || d > 31) continue;
        chr::year_month_day date{ym.year(), ym.month(), chr::day(static_cast<unsigned>(d))};
        // A day the month lacks is skipped, not moved to the month's end. From 31 January 10:00,
        // day 31 at 09:00 has passed in January and does not exist in February, so the result is
        // 31 March 09:00.
        if (!date.ok()) continue;
        LocalTime c = recurrence_at(chr::local_days(date), hour, minute);
        if (c > base) return c;
      }
    }
    return std::nullopt;
  }

  return std::nullopt;
}

// ---- schedule strings --------------------------------------------------------------

ParsedSchedule parse_schedule_string(std::string_view raw) {
  ParsedSchedule off;
  if (raw.empty()) return off;
  std::string s = text::strip(raw);

  if (text::ascii_lower(s.substr(0, 8)) == "interval") {
    auto fields = text::split(s, ":");
    ParsedSchedule out;
    out.mode = text::ascii_lower(fields[0]);
    out.time.clear();
    // Drops a unit suffix, so "90s" reads as 90.
    auto cleaned = [](const std::string& f) { return text::rstrip(text::strip(f), "sS"); };
    std::optional<std::int64_t> found;
    // Runs from the last field down to index 1, leaving out the mode at index 0. This takes the
    // interval from "interval::3600" and "interval:3600" alike; when several fields qualify, the
    // last one wins.
    for (std::size_t i = fields.size(); i-- > 1;) {
      std::string f = cleaned(fields[i]);
      if (f.empty()) continue;
      auto v = recurrence_int(f);
      if (v && *v >= kMinIntervalSeconds) {
        found = v;
        break;
      }
    }
    if (found) {
      out.interval_seconds = *found;
    } else if (fields.size() >= 2) {
      // An older form with a number below the minimum keeps 0; anything else
      // that is no number means the default hour.
      out.interval_seconds = recurrence_int(cleaned(fields[1])) ? 0 : 3600;
    }
    return out;
  }

  auto fields = text::split(s, ":");
  if (fields.size() < 2) return off;
  ParsedSchedule out;
  out.mode = text::ascii_lower(fields[0]);
  static const std::set<std::string> kModes = {"once", "daily", "weekdays", "weekly", "monthly"};
  if (!kModes.count(out.mode)) return off;
  // The time itself holds a colon, so it spans two fields and the day list is the fourth:
  // "weekly:09:00:1,3" gives time "09:00" and weekdays 0 and 2. The time is not checked here;
  // next_occurrence returns nothing if it is invalid.
  if (fields.size() >= 3) {
    out.time = fields[1] + ":" + fields[2];
    if (fields.size() >= 4) {
      if (out.mode == "weekly") out.weekdays = parse_weekdays(fields[3]);
      if (out.mode == "monthly") out.month_days = parse_month_days(fields[3]);
    }
  } else {
    out.time = fields[1].empty() ? std::string("09:00") : fields[1];
  }
  return out;
}

// Must keep the field order parse_schedule_string expects. An interval leaves the time field
// empty, as in "interval::3600", and day texts are copied unchecked: "weekly:09:00:mon,wed".
std::string build_schedule_string(std::string_view mode, std::string_view time, std::string_view weekdays_text,
                                  std::string_view month_days_text, std::int64_t interval_seconds) {
  if (mode == "interval") return "interval::" + std::to_string(interval_seconds);
  std::string out = std::string(mode) + ":" + std::string(time);
  if (mode == "weekly" && !weekdays_text.empty()) out += ":" + std::string(weekdays_text);
  if (mode == "monthly" && !month_days_text.empty()) out += ":" + std::string(month_days_text);
  return out;
}

// ---- local wall-clock time -----------------------------------------------------------

LocalTime to_local(platform::Clock::SysTime t) {
  auto us = chr::floor<chr::microseconds>(t);
  chr::seconds offset{0};
  try {
    // The offset is asked for at this very instant, because a zone's offset can change during the
    // year.
    offset = platform::time::utc_offset(chr::time_point_cast<chr::system_clock::duration>(t), core::get_config_tz());
  } catch (const std::exception&) {
    // A zone the time library cannot use leaves UTC.
  }
  return LocalTime(us.time_since_epoch() + offset);
}

LocalTime local_now(const platform::Clock& clock) { return to_local(clock.now()); }

// Knows only the six specifiers below. Any other is written out unchanged with its percent sign,
// as is a percent sign at the very end.
std::string format_local(LocalTime t, std::string_view fmt) {
  auto day = recurrence_day(t);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss<chr::microseconds> tod{t - LocalTime(day)};
  std::string out;
  char buf[16];
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    char c = fmt[++i];
    switch (c) {
      case 'Y': std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(ymd.year())); break;
      case 'm': std::snprintf(buf, sizeof buf, "%02u", static_cast<unsigned>(ymd.month())); break;
      case 'd': std::snprintf(buf, sizeof buf, "%02u", static_cast<unsigned>(ymd.day())); break;
      case 'H': std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(tod.hours().count())); break;
      case 'M': std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(tod.minutes().count())); break;
      case 'S': std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(tod.seconds().count())); break;
      default: std::snprintf(buf, sizeof buf, "%%%c", c); break;
    }
    out += buf;
  }
  return out;
}

std::string format_local_iso(LocalTime t) {
  std::string out = format_local(t, "%Y-%m-%dT%H:%M:%S");
  // Whole seconds get no fraction; half a second is written as ".500000". parse_local_iso reads
  // both forms.
  auto micros = (t - chr::floor<chr::seconds>(t)).count();
  if (micros != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  return out;
}

// Walks the text once with pos as a shared cursor: number and expect move it only when they
// succeed. A date alone means midnight; seconds, fraction and offset are optional, and unread text
// at the end makes the whole parse fail.
std::optional<LocalTime> parse_local_iso(std::string_view raw) {
  std::string s = text::strip(raw);
  std::size_t pos = 0;
  auto number = [&](std::size_t width) -> std::optional<int> {
    if (pos + width > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += width;
    return v;
  };
  auto expect = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  auto y = number(4);
  if (!y || !expect('-')) return std::nullopt;
  auto mo = number(2);
  if (!mo || !expect('-')) return std::nullopt;
  auto d = number(2);
  if (!d) return std::nullopt;
  chr::year_month_day date{chr::year(*y), chr::month(static_cast<unsigned>(*mo)), chr::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  LocalTime t{chr::local_days(date)};
  if (pos == s.size()) return t;
  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  auto h = number(2);
  if (!h || !expect(':')) return std::nullopt;
  auto mi = number(2);
  if (!mi || *h > 23 || *mi > 59) return std::nullopt;
  t += chr::hours(*h) + chr::minutes(*mi);
  if (expect(':')) {
    auto sec = number(2);
    if (!sec || *sec > 59) return std::nullopt;
    t += chr::seconds(*sec);
    if (expect('.') || expect(',')) {
      std::int64_t frac = 0;
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the sixth are consumed but not used, which cuts the fraction to
        // microseconds. Shorter ones are padded below: ".5" gives 5, then 500000.
        if (digits < 6) frac = frac * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      for (int i = digits; i < 6; ++i) frac *= 10;
      t += chr::microseconds(frac);
    }
  }
  if (pos == s.size()) return t;
  // A time with an offset names an instant: it is read in the configured zone.
  auto in_zone = [&t](chr::seconds offset) {
    // Subtracting the offset gives UTC, and to_local then adds the configured zone's own:
    // "10:00+02:00" is 08:00 UTC, or 09:00 in a zone one hour ahead.
    return to_local(platform::Clock::SysTime(chr::duration_cast<platform::Clock::SysTime::duration>(
        (t - offset).time_since_epoch())));
  };
  std::string_view rest = std::string_view(s).substr(pos);
  if (rest == "Z" || rest == "z") return in_zone(chr::seconds(0));
  // rest cannot be empty here, since a text that ended at pos has already returned.
  const bool negative = rest[0] == '-';
  if (rest[0] != '+' && !negative) return std::nullopt;
  rest.remove_prefix(1);
  std::string digits;
  for (char c : rest) {
    if (c >= '0' && c <= '9') digits += c;
    else if (c != ':') return std::nullopt;
  }
  // Colons were skipped, so "+05:30" and "+0530" both leave "0530", which makes 19800 seconds. The
  // length check also keeps the substr and stoi calls below within two-digit pairs.
  if (digits.size() != 2 && digits.size() != 4 && digits.size() != 6) return std::nullopt;
  const int field[3] = {std::stoi(digits.substr(0, 2)), digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0,
                        digits.size() == 6 ? std::stoi(digits.substr(4, 2)) : 0};
  chr::seconds offset = chr::hours(field[0]) + chr::minutes(field[1]) + chr::seconds(field[2]);
  return in_zone(negative ? -offset : offset);
}

// iso_encoding runs from 1 for Monday to 7 for Sunday, so subtracting one gives the 0 to 6 used in
// the day lists.
int weekday_of(LocalTime t) { return static_cast<int>(chr::weekday(recurrence_day(t)).iso_encoding()) - 1; }

}  // namespace corvane::workflow
