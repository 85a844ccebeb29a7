// Small shared helpers: configured time zone and time stamps, the agent id
// counter, random ids, truncation, JSON out of model text, file-name cleaning,
// atomic JSON writes and a few formatters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvane::core {

inline constexpr std::string_view kDefaultTimezone = "Asia/Shanghai";

// The configuration file that one-off readers (the time zone here, other
// components' quick lookups) read. Defaults to ~/.corvane/config.json; the
// entry point sets it when started with --config. Setting it empties the
// cached time zone.
void set_config_path(std::filesystem::path path);
std::filesystem::path config_path();
std::filesystem::path default_config_path();

// `timezone` of the configuration file when it names a known zone, else
// "Asia/Shanghai". Read once, then served from a cache until clear_tz_cache().
// While the file cannot be read, the zone set_unreadable_config_tz() named.
std::string get_config_tz();
void clear_tz_cache();
// The zone in use while the configuration file does not parse (the one the
// live configuration took); empty: "Asia/Shanghai". Empties the cache.
void set_unreadable_config_tz(std::string zone);

// Now in the configured zone: "2025-01-31T14:03:05.123456+08:00" (no fraction when zero).
std::string timestamp();
std::string timestamp_at(std::chrono::system_clock::time_point tp);
// Whole milliseconds since the Unix epoch.
std::int64_t timestamp_ms();
// Wall time of `tp` (whole seconds) in the configured zone with a strftime-style format.
std::string format_config_time(std::chrono::system_clock::time_point tp, std::string_view fmt);

// Next agent number, 1 upwards, unique across threads and processes. Uses the
// fixed data folder ~/.corvane/data unless one is given. Never returns a number
// at or below the counter on disk or a numeric folder name under "agents".
// Throws std::system_error on file or lock failures.
std::int64_t next_agent_id();
std::int64_t next_agent_id(const std::filesystem::path& data_dir);
std::filesystem::path default_data_dir();

// 12 random lower-case hex digits, after "<prefix>_" when a prefix is given.
std::string generate_id(std::string_view prefix = {});

// The text when it has at most `max_length` code points, else its head and
// "\n... [truncated, total N chars]".
std::string truncate_str(std::string_view text, std::size_t max_length = 50000);

// Like truncate_str, but the note counts towards `max_length`, so a later cut
// at the same length keeps it; the note names `total` ("60001 chars") when
// given (what was produced, of which `text` may hold only a part), else the
// length of `text`.
std::string truncate_to_fit(std::string_view text, std::size_t max_length, std::string_view total = {});

// JSON out of model text: the whole text, then fenced blocks, then the first
// balanced object or array. Never throws.
std::optional<Json> safe_json_parse(std::string_view text);
Json safe_json_parse(std::string_view text, const Json& default_value);

// {true, ""} or {false, "Missing required fields: a, b"}.
struct SchemaCheck {
  bool ok = false;
  std::string error;
  bool operator==(const SchemaCheck&) const = default;
};
SchemaCheck validate_json_schema(const Json& data, const std::vector<std::string>& required_fields);

// "windows", "macos", "linux" or "unknown".
std::string detect_platform();

// A file-name-safe text; "unnamed" when nothing usable is left.
std::string sanitize_filename(std::string_view name);

// The display colour of an agent name: one of twelve, by the sum of its code points.
std::string agent_color(std::string_view name);

// "512.0B", "1.5KB", ... "PB".
std::string format_file_size(double size_bytes);

// Overlapping pieces of at most `max_chunk_size` code points, cut after a
// separator in the second half of the window where one exists.
std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chunk_size = 4000,
                                    std::size_t overlap = 200);

// Writes `data` (UTF-8, non-ASCII unescaped, indented) through a temporary file
// and a rename; the old file stays untouched on failure. Throws on failure.
void atomic_write_json(const std::filesystem::path& path, const Json& data, int indent = 2);

// "ValueError" out of "ValueError: bad value"; "UnknownError" when nothing fits.
std::string extract_error_type(std::string_view error_str);

}  // namespace corvane::core
