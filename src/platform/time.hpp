#pragma once
// Time stamps in named IANA zones (the OS time-zone database) and the host's
// local zone. Texts keep microsecond precision, as the stored records do.
//
// Zone names: an empty name means UTC. An unknown name is an error: valid_zone
// says false and every other function throws std::invalid_argument, so callers
// can fall back to their default zone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::time {

using SysTime = std::chrono::system_clock::time_point;

SysTime now();

bool valid_zone(std::string_view zone);

// "2025-01-31T14:03:05.123456+08:00"; the fraction is left out when the
// microseconds are exactly zero.
std::string iso_in_zone(SysTime t, std::string_view zone);

// strftime-style text in `zone` with C-locale names. Directives: %a %A %b %h %B
// %c %C %d %D %e %f (microseconds) %F %g %G %H %I %j %k %l %m %M %n %p %r %R %s
// %S %t %T %u %U %V %w %W %x %X %y %Y %z (+0800) %:z (+08:00) %Z (CST) %%.
// Unknown directives are copied as written.
std::string format_in_zone(SysTime t, std::string_view zone, std::string_view fmt);

// The same directives in the host's local zone (TZ, else /etc/localtime).
std::string format_local(SysTime t, std::string_view fmt);

// Local-zone ISO text of the host, as iso_in_zone.
std::string iso_local(SysTime t);

// Host local time without offset, as a naive Python datetime's isoformat():
// "2025-01-31T14:03:05.123456", the fraction left out when it is zero.
std::string iso_local_naive(SysTime t);

// Reads ISO 8601 date-times: "2025-01-31", "2025-01-31T14:03", "...:05",
// a fraction of 1-9 digits, " " or "T" between date and time, and "Z",
// "+08:00", "+0800" or "+08" after it. Texts without an offset are read in
// `default_zone` (UTC when empty); a local time that a DST change skips or
// repeats is read with the offset in force before the change. nullopt for
// text that is not such a date-time.
std::optional<SysTime> parse_iso(std::string_view text, std::string_view default_zone = {});

// The zone's offset from UTC at `t`: "+08:00" (or "+0800" without colon).
std::string utc_offset_text(SysTime t, std::string_view zone, bool colon = true);
std::chrono::seconds utc_offset(SysTime t, std::string_view zone);

double epoch_seconds(SysTime t);
SysTime from_epoch_seconds(double seconds);  // rounded to the microsecond
std::int64_t epoch_millis(SysTime t);

}  // namespace corvane::platform::time
