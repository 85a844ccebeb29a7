/*
 * Turns clock moments into text for a zone, and ISO text back into moments. For formatting,
 * in_zone or in_host_zone finds the offset in force and stores the shifted wall time in a Broken,
 * from which format_broken writes the directives. parse_iso goes the other way: it reads the
 * fields left to right and subtracts the offset. Named zones are looked up through one
 * process-wide ZoneCache, which does its own locking.
 */
#include "platform/time.hpp"

#include <cmath>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include <date/date.h>
#include <date/iso_week.h>
#include <date/tz.h>

namespace corvane::platform::time {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using Micros = std::chrono::microseconds;
using LocalMicros = date::local_time<Micros>;

// locate_zone walks the whole database and throws for unknown names, so
// answers, misses included, are kept. Misses are capped because zone names can
// come from outside input.
class ZoneCache {
 public:
  // nullptr for an unknown zone.
  const date::time_zone* find(std::string_view name) {
    {
      std::shared_lock lock(mutex_);
      auto it = zones_.find(name);
      if (it != zones_.end()) return it->second;
    }
    // No lock is held during the slow lookup, so two threads may look up the same name at once;
    // emplace then keeps the first answer.
    const date::time_zone* zone = nullptr;
    try {
      zone = date::locate_zone(std::string(name));
    } catch (const std::exception&) {
      zone = nullptr;
    }
    std::unique_lock lock(mutex_);
    // Found zones are kept without a cap, since the database itself bounds them. Once 256 unknown
    // names are stored, further ones are looked up again on each call. misses_ grows only when
    // emplace really inserted, so two racing threads count one miss once.
    if (zone || misses_ < kMaxMisses) {
      if (zones_.emplace(std::string(name), zone).second && !zone) ++misses_;
    }
    return zone;
  }

 private:
  static constexpr std::size_t kMaxMisses = 256;
  // Together with std::equal_to<>, this lets find() take a string_view without building a
  // std::string for each lookup.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_mutex mutex_;
  std::unordered_map<std::string, const date::time_zone*, Hash, std::equal_to<>> zones_;
  std::size_t misses_ = 0;
};

ZoneCache& zone_cache() {
  static ZoneCache cache;
  return cache;
}

// nullptr means UTC (empty name); throws for an unknown name.
const date::time_zone* zone_or_throw(std::string_view name) {
  if (name.empty()) return nullptr;
  const date::time_zone* zone = zone_cache().find(name);
  if (!zone) throw std::invalid_argument("unknown time zone '" + std::string(name) + "'");
  return zone;
}

// A moment as a wall clock shows it, with the offset and abbreviation in force.
struct Broken {
  LocalMicros local;
  std::chrono::seconds offset{0};
  std::string abbrev;
  std::int64_t epoch = 0;  // whole seconds since the Unix epoch
};

Broken in_zone(SysTime t, std::string_view zone_name) {
  const date::time_zone* zone = zone_or_throw(zone_name);
  auto us = floor<Micros>(t);
  Broken b;
  // Rounded down, not towards zero: half a second before 1970 gives -1, which fits the 500000 that
  // %f then shows.
  b.epoch = floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (!zone) {
    b.local = LocalMicros(us.time_since_epoch());
    b.abbrev = "UTC";
    return b;
  }
  date::sys_info info = zone->get_info(floor<std::chrono::seconds>(us));
  b.offset = info.offset;
  b.abbrev = info.abbrev;
  // The sum is a wall clock reading, no longer a moment: 06:03 UTC with an offset of 28800 s
  // becomes 14:03.
  b.local = LocalMicros(us.time_since_epoch() + info.offset);
  return b;
}

Broken in_host_zone(SysTime t) {
  auto us = floor<Micros>(t);
  std::time_t secs = static_cast<std::time_t>(floor<std::chrono::seconds>(us).time_since_epoch().count());
  std::tm tm{};
  Broken b;
  b.epoch = secs;
  // A time that localtime_r cannot convert is shown in UTC instead of failing.
  if (!localtime_r(&secs, &tm)) {
    b.local = LocalMicros(us.time_since_epoch());
    b.abbrev = "UTC";
    return b;
  }
  b.offset = std::chrono::seconds(tm.tm_gmtoff);
  b.abbrev = tm.tm_zone ? tm.tm_zone : "";
  // The fields of tm stop at whole seconds, so the wall time is computed from us to keep the
  // microseconds.
  b.local = LocalMicros(us.time_since_epoch() + b.offset);
  return b;
}

constexpr const char* kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};

// Writes at least `width` digits, padded on the left; a longer number is not cut. The minus sign
// goes before the padding and does not count: -5 at width 4 gives -0005.
void put_num(std::string& out, long long v, int width, char pad = '0') {
  bool neg = v < 0;
  // Negating as unsigned also works for the lowest long long, whose positive value does not fit in
  // a long long.
  unsigned long long a = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are written back to front below; the do-while gives zero its
  // one digit.
  do {
    buf[n++] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a);
  if (neg) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back(pad);
  while (n) out.push_back(buf[--n]);
}

// The sign is written before the split, so -1800 gives -00:30 although its hour is zero. Seconds
// appear only when they are not zero: 29143 gives +08:05:43.
void put_offset(std::string& out, std::chrono::seconds offset, bool colon) {
  long long s = offset.count();
  out.push_back(s < 0 ? '-' : '+');
  if (s < 0) s = -s;
  put_num(out, s / 3600, 2);
  if (colon) out.push_back(':');
  put_num(out, (s / 60) % 60, 2);
  if (s % 60) {
    if (colon) out.push_back(':');
    put_num(out, s % 60, 2);
  }
}

// Appends to `out`, so composite directives such as %c or %F can call it again with a fixed
// format. Those formats hold no composite directive themselves, which ends the recursion after one
// level; a new one must keep to that.
void format_broken(std::string& out, const Broken& b, std::string_view fmt) {
  // floor finds the right date before 1970 too, and leaves a time of day that is never negative.
  auto days = floor<date::days>(b.local);
  date::year_month_day ymd(days);
  date::hh_mm_ss<Micros> tod(b.local - days);
  unsigned wday = date::weekday(days).c_encoding();  // 0 = Sunday
  int year = static_cast<int>(ymd.year());
  unsigned month = static_cast<unsigned>(ymd.month());
  unsigned day = static_cast<unsigned>(ymd.day());
  long long hour = tod.hours().count();
  long long minute = tod.minutes().count();
  long long second = tod.seconds().count();
  long long micro = tod.subseconds().count();
  // Hours 0 and 12 both show as 12, and hour 13 as 1.
  long long hour12 = hour % 12 == 0 ? 12 : hour % 12;
  auto yday = (days - date::local_days(ymd.year() / date::January / 1)).count();  // 0-based

  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the end of the format is copied as it stands.
    if (c != '%' || i + 1 >= fmt.size()) {
      out.push_back(c);
      continue;
    }
    char d = fmt[++i];
    switch (d) {
      case 'a': out += kDayShort[wday]; break;
      case 'A': out += kDayLong[wday]; break;
      case 'b': case 'h': out += kMonShort[month - 1]; break;
      case 'B': out += kMonLong[month - 1]; break;
      case 'c':
        format_broken(out, b, "%a %b %e %H:%M:%S %Y");
        break;
      case 'C': put_num(out, year / 100, 2); break;
      case 'd': put_num(out, day, 2); break;
      case 'D': case 'x': format_broken(out, b, "%m/%d/%y"); break;
      case 'e': put_num(out, day, 2, ' '); break;
      case 'f': put_num(out, micro, 6); break;
      case 'F': format_broken(out, b, "%Y-%m-%d"); break;
      case 'G': case 'g': case 'V': {
        // The ISO year can differ from the calendar year: 2024-12-30 lies in week 1 of 2025. The
        // local day count is only relabelled as sys_days, which iso_week needs; no offset is
        // applied.
        iso_week::year_weeknum_weekday iw{date::sys_days(days.time_since_epoch())};
        int iy = static_cast<int>(iw.year());
        if (d == 'G') put_num(out, iy, 4);
        else if (d == 'g') put_num(out, ((iy % 100) + 100) % 100, 2);
        else put_num(out, static_cast<unsigned>(iw.weeknum()), 2);
        break;
      }
      case 'H': put_num(out, hour, 2); break;
      case 'I': put_num(out, hour12, 2); break;
      case 'j': put_num(out, yday + 1, 3); break;
      case 'k': put_num(out, hour, 2, ' '); break;
      case 'l': put_num(out, hour12, 2, ' '); break;
      case 'm': put_num(out, month, 2); break;
      case 'M': put_num(out, minute, 2); break;
      case 'n': out.push_back('\n'); break;
      case 'p': out += hour < 12 ? "AM" : "PM"; break;
      case 'r': format_broken(out, b, "%I:%M:%S %p"); break;
      case 'R': format_broken(out, b, "%H:%M"); break;
      case 's': put_num(out, b.epoch, 1); break;
      case 'S': put_num(out, second, 2); break;
      case 't': out.push_back('\t'); break;
      case 'T': case 'X': format_broken(out, b, "%H:%M:%S"); break;
      case 'u': put_num(out, wday == 0 ? 7 : wday, 1); break;
      // Counts the Sundays so far, so days before the first one are in week 0. In 2025, Saturday
      // Jan 4 (yday 3, wday 6) gives 4 / 7 = 0 and Sunday Jan 5 (yday 4, wday 0) gives 11 / 7 = 1.
      case 'U': put_num(out, (yday + 7 - wday) / 7, 2); break;
      case 'w': put_num(out, wday, 1); break;
      // The same count for Mondays; (wday + 6) % 7 renumbers the week from Monday = 0. Sunday
      // 2025-01-05 gives 5 / 7 = 0 and Monday the 6th 12 / 7 = 1.
      case 'W': put_num(out, (yday + 7 - (wday + 6) % 7) / 7, 2); break;
      // The remainder keeps the sign of the year, so 100 is added to hold the result to 0..99 for
      // negative years too.
      case 'y': put_num(out, ((year % 100) + 100) % 100, 2); break;
      case 'Y': put_num(out, year, 4); break;
      case 'z': put_offset(out, b.offset, false); break;
      case 'Z': out += b.abbrev; break;
      case '%': out.push_back('%'); break;
      case ':':
        // Only a following z is consumed here. Otherwise "%:" is copied and the next character is
        // left to the next pass of the loop.
        if (i + 1 < fmt.size() && fmt[i + 1] == 'z') {
          ++i;
          put_offset(out, b.offset, true);
          break;
        }
        [[fallthrough]];
      default:
        out.push_back('%');
        out.push_back(d);
    }
  }
}

std::string iso_text(const Broken& b) {
  std::string out;
  // The full form with microseconds and a +08:00 style offset is 32 characters long.
  out.reserve(32);
  format_broken(out, b, "%Y-%m-%dT%H:%M:%S");
  auto micro = (b.local - floor<std::chrono::seconds>(b.local)).count();
  if (micro) {
    out.push_back('.');
    put_num(out, micro, 6);
  }
  put_offset(out, b.offset, true);
  return out;
}

// Fixed-width digits at `pos`; advances past them.
bool read_digits(std::string_view s, std::size_t& pos, int count, int& value) {
  // `pos` moves only on success; after a failure `value` may already be overwritten and must not
  // be used.
  if (pos + static_cast<std::size_t>(count) > s.size()) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    char c = s[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(count);
  return true;
}

// The range from \t to \r covers tab, line feed, vertical tab, form feed and carriage return.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

}  // namespace

SysTime now() { return std::chrono::system_clock::now(); }

// Asks the cache directly, not through zone_or_throw, so a bad name gives false instead of an
// exception.
bool valid_zone(std::string_view zone) { return zone.empty() || zone_cache().find(zone) != nullptr; }

std::string iso_in_zone(SysTime t, std::string_view zone) { return iso_text(in_zone(t, zone)); }

std::string iso_local(SysTime t) { return iso_text(in_host_zone(t)); }

std::string iso_local_naive(SysTime t) {
  // This only decides whether %f is in the format; the digits themselves come from format_broken.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  return format_local(t, micros == 0 ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%dT%H:%M:%S.%f");
}

std::string format_in_zone(SysTime t, std::string_view zone, std::string_view fmt) {
  std::string out;
  format_broken(out, in_zone(t, zone), fmt);
  return out;
}

std::string format_local(SysTime t, std::string_view fmt) {
  std::string out;
  format_broken(out, in_host_zone(t), fmt);
  return out;
}

// `pos` is the cursor; each later part is read only while text remains, and leftover text gives
// nullopt. Bad text is refused before any zone lookup, and an unknown default_zone throws only
// when the text has no offset of its own.
std::optional<SysTime> parse_iso(std::string_view text, std::string_view default_zone) {
  std::string_view s = trim_ascii(text);
  std::size_t pos = 0;
  int y, mo, d;
  // The order within the condition matters: each size test must come before the s[pos++] it
  // guards.
  if (!read_digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !read_digits(s, pos, 2, mo) ||
      pos >= s.size() || s[pos++] != '-' || !read_digits(s, pos, 2, d))
    return std::nullopt;
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
  // Two digits can still name an impossible date; this refuses month 13 and 2025-02-30.
  if (!ymd.ok()) return std::nullopt;

  int h = 0, mi = 0, sec = 0;
  long long micro = 0;
  // Empty means that the text named no offset, which differs from an offset of zero: only then
  // does default_zone count.
  std::optional<std::chrono::seconds> offset;
  if (pos < s.size()) {
    char sep = s[pos++];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!read_digits(s, pos, 2, h) || h > 23) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, mi) || mi > 59) return std::nullopt;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!read_digits(s, pos, 2, sec) || sec > 59) return std::nullopt;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
          ++pos;
          int digits = 0;
          while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the sixth are read but dropped, not rounded: .1234567 gives 123456.
            if (digits < 6) micro = micro * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
          }
          if (digits == 0 || digits > 9) return std::nullopt;
          // For ".5" micro is 5 here, and five more factors of ten make it 500000.
          for (int i = digits; i < 6; ++i) micro *= 10;
        }
      }
    }
    if (pos < s.size()) {
      char z = s[pos];
      if ((z == 'Z' || z == 'z') && pos + 1 == s.size()) {
        offset = std::chrono::seconds(0);
        pos = s.size();
      } else if (z == '+' || z == '-') {
        ++pos;
        int oh = 0, om = 0, os = 0;
        if (!read_digits(s, pos, 2, oh) || oh > 23) return std::nullopt;
        // After a colon the minutes must follow, and seconds then need a colon as well. +08, +0800
        // and +08:00 pass; "+08:" and +08:0000 do not.
        bool colon = pos < s.size() && s[pos] == ':';
        if (colon) ++pos;
        if (colon && pos == s.size()) return std::nullopt;
        if (pos < s.size() && !read_digits(s, pos, 2, om)) return std::nullopt;
        if (pos < s.size()) {
          if (colon && s[pos++] != ':') return std::nullopt;
          if (!read_digits(s, pos, 2, os)) return std::nullopt;
        }
        if (om > 59 || os > 59 || pos != s.size()) return std::nullopt;
        // +0530 gives 19800 and -0530 gives -19800.
        offset = std::chrono::seconds((oh * 3600 + om * 60 + os) * (z == '-' ? -1 : 1));
      } else {
        return std::nullopt;
      }
    }
  }

  auto local = date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
               std::chrono::seconds(sec) + Micros(micro);
  std::chrono::seconds off{0};
  if (offset) {
    off = *offset;
  } else {
    const date::time_zone* zone = zone_or_throw(default_zone);
    if (zone) {
      // Skipped and repeated wall times take the offset in force before the change.
      date::local_info info = zone->get_info(floor<std::chrono::seconds>(local));
      // 02:30 on 2025-03-09 is skipped in America/New_York; the earlier offset of -5 h makes it
      // 07:30 UTC, which formats as 03:30.
      off = info.first.offset;
    }
  }
  // Local time is UTC plus the offset, so it is subtracted: 14:03 at +08:00 is 06:03 UTC.
  return SysTime(duration_cast<SysTime::duration>(local.time_since_epoch() - off));
}

std::chrono::seconds utc_offset(SysTime t, std::string_view zone) { return in_zone(t, zone).offset; }

std::string utc_offset_text(SysTime t, std::string_view zone, bool colon) {
  std::string out;
  put_offset(out, utc_offset(t, zone), colon);
  return out;
}

double epoch_seconds(SysTime t) {
  // Near present-day times a double moves in steps of about 0.24 microseconds, so nanoseconds do
  // not survive.
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

SysTime from_epoch_seconds(double seconds) {
  // Split first: a double holds epoch seconds to about a microsecond, but the
  // product with 1e9 would lose the low nanosecond digits of the whole part.
  double whole = std::floor(seconds);
  // floor leaves a fraction that is never negative: -0.25 splits into -1 and 750000 microseconds.
  // Rounding can reach a full 1000000, which the sum below carries into the next second.
  auto micros = static_cast<long long>(std::llround((seconds - whole) * 1e6));
  return SysTime(duration_cast<SysTime::duration>(std::chrono::seconds(static_cast<long long>(whole)) +
                                                  Micros(micros)));
}

std::int64_t epoch_millis(SysTime t) {
  // Rounded down, so 1.5 ms before 1970 gives -2, not -1.
  return floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

}  // namespace corvane::platform::time
