#include "core/utils.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/random_id.hpp"

#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
namespace text = platform::text;
using SysTime = std::chrono::system_clock::time_point;

struct TzCache {
  std::mutex mutex;
  std::optional<fs::path> config_path;
  std::string zone;  // empty until first use
  std::string unreadable_zone;  // used while the file does not parse
};

TzCache& tz_cache() {
  // No owner: the start-up file path and the zone read from it, facts of how the process was started.
  static TzCache* cache = new TzCache();  // log lines may ask during static destruction
  return *cache;
}

fs::path home_directory() {
  try {
    return platform::fs::home_dir();
  } catch (const std::exception&) {
    return ".";
  }
}

// `timezone` of the configuration file when it names a known zone. Only that
// key matters here, so an absent or odd file leaves the default, and one
// that does not parse the zone the live configuration took (when one is set).
std::string read_configured_zone(const fs::path& path, const std::string& unreadable_zone) {
  if (auto content = platform::fs::read_file(path)) {
    if (auto j = platform::json::parse(*content); j && j->is_object()) {
      auto it = j->find("timezone");
      // An empty name would mean UTC to the time functions; here it is no zone.
      if (it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
          platform::time::valid_zone(it->get_ref<const std::string&>()))
        return it->get<std::string>();
      return std::string(kDefaultTimezone);
    }
  }
  // A file that is there but does not parse: the zone the live configuration took.
  std::error_code ec;
  if (fs::exists(path, ec) && !unreadable_zone.empty() && platform::time::valid_zone(unreadable_zone))
    return unreadable_zone;
  return std::string(kDefaultTimezone);
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::string t = text::strip(s);
  std::string_view v = t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::int64_t largest_agent_folder(const fs::path& data_dir) {
  std::int64_t best = 0;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "agents", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (!it->is_directory(ec)) continue;
    if (auto n = parse_int(name)) best = std::max(best, *n);
  }
  return best;
}

bool is_word(char32_t c) { return c == U'_' || text::is_alnum(c); }

bool ends_with_u32(std::u32string_view s, std::u32string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// First word (letters, digits, underscore) ending in `suffix`, longer than the
// suffix alone and directly followed by ':'.
std::optional<std::u32string> word_before_colon(std::u32string_view s, std::u32string_view suffix) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_word(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_word(s[j])) ++j;
    std::u32string_view word = s.substr(i, j - i);
    if (j < s.size() && s[j] == U':' && word.size() > suffix.size() && ends_with_u32(word, suffix))
      return std::u32string(word);
    i = j;
  }
  return std::nullopt;
}

std::optional<Json> parse_fenced(std::string_view s) {
  std::size_t pos = 0;
  while (true) {
    std::size_t open = s.find("```", pos);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t start = open + 3;
    if (s.substr(start, 4) == "json") start += 4;
    std::size_t close = s.find("```", start);
    if (close == std::string_view::npos) return std::nullopt;
    if (auto j = platform::json::parse(text::strip(s.substr(start, close - start)))) return j;
    pos = close + 3;
  }
}

std::optional<Json> parse_balanced(std::string_view s, char open_ch, char close_ch) {
  std::size_t start = s.find(open_ch);
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (escape) {
      escape = false;
      continue;
    }
    if (in_string) {
      if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open_ch) {
      ++depth;
    } else if (c == close_ch) {
      if (--depth == 0) return platform::json::parse(s.substr(start, i - start + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

// --- configuration path and time zone ----------------------------------------

fs::path default_config_path() { return home_directory() / ".corvane" / "config.json"; }

void set_config_path(fs::path path) {
  TzCache& c = tz_cache();
  std::lock_guard lock(c.mutex);
  c.config_path = std::move(path);
  c.zone.clear();
}

fs::path config_path() {
  TzCache& c = tz_cache();
  std::lock_guard lock(c.mutex);
  return c.config_path ? *c.config_path : default_config_path();
}

// Log stamps follow the configured zone from the moment this file is linked in.
[[maybe_unused]] const bool kLogZoneRegistered = (platform::set_log_time_zone_source([] { return get_config_tz(); }), true);

std::string get_config_tz() {
  TzCache& c = tz_cache();
  fs::path path;
  std::string unreadable_zone;
  {
    std::lock_guard lock(c.mutex);
    if (!c.zone.empty()) return c.zone;
    path = c.config_path ? *c.config_path : default_config_path();
    unreadable_zone = c.unreadable_zone;
  }
  // Read outside the lock; two threads that fill the cache at once compute
  // the same value.
  std::string zone = read_configured_zone(path, unreadable_zone);
  std::lock_guard lock(c.mutex);
  if (c.zone.empty()) c.zone = std::move(zone);
  return c.zone;
}

void clear_tz_cache() {
  TzCache& c = tz_cache();
  std::lock_guard lock(c.mutex);
  c.zone.clear();
}

void set_unreadable_config_tz(std::string zone) {
  TzCache& c = tz_cache();
  std::lock_guard lock(c.mutex);
  c.unreadable_zone = std::move(zone);
  c.zone.clear();
}

std::string timestamp() { return timestamp_at(std::chrono::system_clock::now()); }

std::string timestamp_at(SysTime tp) { return platform::time::iso_in_zone(tp, get_config_tz()); }

std::int64_t timestamp_ms() { return platform::time::epoch_millis(std::chrono::system_clock::now()); }

std::string format_config_time(SysTime tp, std::string_view fmt) {
  return platform::time::format_in_zone(std::chrono::floor<std::chrono::seconds>(tp), get_config_tz(), fmt);
}

// --- agent id counter ------------------------------------------------------------

fs::path default_data_dir() { return home_directory() / ".corvane" / "data"; }

std::int64_t next_agent_id() { return next_agent_id(default_data_dir()); }

std::int64_t next_agent_id(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  const fs::path counter = data_dir / ".agent_id_seq";
  // The lock lives on a separate file: the counter itself is replaced by a
  // rename, and a lock on a replaced inode would no longer exclude anyone.
  platform::fs::FileLock lock(data_dir / ".agent_id_seq.lock");

  std::int64_t last = 0;
  if (auto content = platform::fs::read_file(counter)) {
    if (auto v = parse_int(*content)) last = *v;
  }
  // A damaged or lost counter must not hand out a number an agent folder
  // already carries.
  last = std::max(last, largest_agent_folder(data_dir));
  const std::int64_t next = last + 1;
  platform::fs::atomic_write(counter, std::to_string(next));
  return next;
}

// --- ids and text ------------------------------------------------------------------

std::string generate_id(std::string_view prefix) {
  std::string digits = platform::random_hex(12);
  if (prefix.empty()) return digits;
  return std::string(prefix) + "_" + digits;
}

std::string truncate_str(std::string_view s, std::size_t max_length) {
  const std::size_t total = text::length(s);
  if (total <= max_length) return std::string(s);
  return text::truncate(s, max_length) + "\n... [truncated, total " + std::to_string(total) + " chars]";
}

std::string truncate_to_fit(std::string_view s, std::size_t max_length, std::string_view total) {
  const std::size_t length = text::length(s);
  const std::string total_text = total.empty() ? std::to_string(length) + " chars" : std::string(total);
  if (length <= max_length && total.empty()) return std::string(s);
  const std::string note = "\n... [truncated, total " + total_text + "]";
  const std::size_t note_length = text::length(note);
  return text::truncate(s, max_length > note_length ? max_length - note_length : 0) + note;
}

std::optional<Json> safe_json_parse(std::string_view s) {
  if (s.empty()) return std::nullopt;
  try {
    if (auto j = platform::json::parse(s)) return j;
    if (auto j = parse_fenced(s)) return j;
    if (auto j = parse_balanced(s, '{', '}')) return j;
    if (auto j = parse_balanced(s, '[', ']')) return j;
  } catch (...) {
    // Not JSON in any of the accepted forms: nothing is returned.
  }
  return std::nullopt;
}

Json safe_json_parse(std::string_view s, const Json& default_value) {
  if (auto j = safe_json_parse(s)) return std::move(*j);
  return default_value;
}

SchemaCheck validate_json_schema(const Json& data,
                                                  const std::vector<std::string>& required_fields) {
  std::vector<std::string> missing;
  for (const auto& f : required_fields)
    if (!data.is_object() || !data.contains(f)) missing.push_back(f);
  if (missing.empty()) return {true, ""};
  return {false, "Missing required fields: " + text::join(missing, ", ")};
}

std::string detect_platform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string sanitize_filename(std::string_view name) {
  if (name.empty()) return "unnamed";
  std::u32string in = text::to_u32(name);
  std::u32string out;
  out.reserve(in.size());
  for (char32_t c : in) {
    switch (c) {
      case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
        out += U'_';
        continue;
      default: break;
    }
    if (c <= 0x1F) {
      out += U'_';
      continue;
    }
    // Invisible and direction-changing characters are dropped outright.
    if ((c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
        c == 0xFEFF)
      continue;
    out += c;
  }
  std::size_t b = 0, e = out.size();
  while (b < e && (out[b] == U'.' || out[b] == U' ')) ++b;
  while (e > b && (out[e - 1] == U'.' || out[e - 1] == U' ')) --e;
  out = out.substr(b, e - b);
  if (out.size() > 255) out = out.substr(0, 250) + U"...";
  if (out.empty()) return "unnamed";
  return text::from_u32(out);
}

std::string format_file_size(double size) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  for (const char* unit : kUnits) {
    if (std::fabs(size) < 1024.0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f%s", size, unit);
      return buf;
    }
    size /= 1024.0;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1fPB", size);
  return buf;
}

std::vector<std::string> chunk_text(std::string_view s, std::size_t max_chunk_size, std::size_t overlap) {
  if (max_chunk_size == 0) max_chunk_size = 1;
  const std::u32string t = text::to_u32(s);
  if (t.size() <= max_chunk_size) return {std::string(s)};
  static const std::u32string kSeparators[] = {U"\n\n", U"\n", U"。", U".", U"！", U"!",
                                               U"？",   U"?",  U"；", U";", U" "};
  std::vector<std::string> chunks;
  std::size_t start = 0;
  while (start < t.size()) {
    std::size_t end = start + max_chunk_size;
    if (end >= t.size()) {
      chunks.push_back(text::from_u32(std::u32string_view(t).substr(start)));
      break;
    }
    for (const auto& sep : kSeparators) {
      // Last occurrence lying wholly inside [start, end).
      if (end - start < sep.size()) continue;
      std::size_t pos = t.rfind(sep, end - sep.size());
      if (pos == std::u32string::npos || pos < start) continue;
      if (pos - start > max_chunk_size / 2) {
        end = pos + sep.size();
        break;
      }
    }
    chunks.push_back(text::from_u32(std::u32string_view(t).substr(start, end - start)));
    // An overlap as large as the piece would never move forward; such a piece
    // is followed without overlap.
    start = (end > start + overlap) ? end - overlap : end;
  }
  return chunks;
}

void atomic_write_json(const fs::path& path, const Json& data, int indent) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // These files (the configuration among them) may hold keys.
  platform::fs::write_private_file(path, platform::json::dumps(data, indent, false));
}

std::string extract_error_type(std::string_view error_str) {
  const std::u32string s = text::to_u32(error_str);
  for (std::u32string_view suffix : {std::u32string_view(U"Error"), std::u32string_view(U"Exception"),
                                     std::u32string_view(U"Warning")}) {
    if (auto w = word_before_colon(s, suffix)) return text::from_u32(*w);
  }
  // A line that starts with a word containing "Error": the word up to its last "Error".
  std::size_t line = 0;
  while (line <= s.size()) {
    std::size_t j = line;
    while (j < s.size() && is_word(s[j])) ++j;
    std::u32string_view word(s.data() + line, j - line);
    std::size_t at = word.rfind(U"Error");
    if (at != std::u32string_view::npos) return text::from_u32(word.substr(0, at + 5));
    std::size_t nl = s.find(U'\n', line);
    if (nl == std::u32string::npos) break;
    line = nl + 1;
  }
  return "UnknownError";
}

std::string agent_color(std::string_view name) {
  static const char* kColors[12] = {"#4f46e5", "#7c3aed", "#ec4899", "#ef4444", "#f59e0b", "#10b981",
                                    "#06b6d4", "#3b82f6", "#8b5cf6", "#f97316", "#14b8a6", "#6366f1"};
  unsigned long long sum = 0;
  std::size_t pos = 0;
  while (pos < name.size()) sum += platform::text::decode_next(name, pos);
  return kColors[sum % 12];
}

}  // namespace corvane::core
