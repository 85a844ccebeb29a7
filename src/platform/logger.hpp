// Process-wide logging: the "corvane" logger tree, coloured console lines, a
// rotating "corvane.log" file and a hook that records uncaught failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/json.hpp"

// fmt's formatting core (every type's writer, the float formatters) is in the
// shared fmt library; without this each file that logs compiles its own copy
// (fmt 10 and later declare it themselves).
#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>,
                                      locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

namespace corvane::platform {

struct LoggerOptions {
  std::string name = "corvane";
  std::optional<std::filesystem::path> log_dir;  // no file output when absent
  std::string level = "INFO";
  bool console = true;
  bool json_format = false;
  std::string rotation = "size";  // "size", "time", anything else: one dated file
  std::size_t max_bytes = 10485760;
  std::size_t backup_count = 5;
  std::string rotation_when = "midnight";  // "S", "M", "H", "D", "midnight", "W0".."W6"
};

// Where the time zone of log stamps comes from (the configuration registers
// its reader at start; UTC until then).
void set_log_time_zone_source(std::function<std::string()> source);

// Configures a logger once; later calls for the same name return it unchanged.
std::shared_ptr<spdlog::logger> setup_logger(const LoggerOptions& options);
std::shared_ptr<spdlog::logger> setup_logger(
    const std::string& name = "corvane",
    std::optional<std::filesystem::path> log_dir = std::nullopt,
    const std::string& level = "INFO", bool console = true, bool json_format = false,
    const std::string& rotation = "size", std::size_t max_bytes = 10485760,
    std::size_t backup_count = 5, const std::string& rotation_when = "midnight");

// The logger of that name: configured, lent by its nearest configured ancestor,
// or (with none) console-only at INFO until an ancestor gets configured.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name = "corvane");

// Adds an output to the named logger: it gets that logger's records and
// those of the loggers it lends its outputs to, until remove_log_output, and
// stays across a later configuration of the name. Safe while other threads
// log through the logger (a logger's own sinks() never are: tests read what
// a component logs this way).
void add_log_output(std::string_view name, std::shared_ptr<spdlog::sinks::sink> output);
void remove_log_output(std::string_view name, const std::shared_ptr<spdlog::sinks::sink>& output);

// Adds an output for the named logger's own records (not those of the
// loggers it lends its outputs to) until remove_log_output; it stays across
// a later configuration of the name. Safe while other threads log through
// the logger, which changing a logger's sinks() never is: tests read what a
// component logs this way.
void add_log_output(std::string_view name, std::shared_ptr<spdlog::sinks::sink> output);
void remove_log_output(std::string_view name, const std::shared_ptr<spdlog::sinks::sink>& output);

// Level of one configured logger, or of every one with name "all".
void set_level(std::string_view name = "corvane", std::string_view level = "INFO");

// Recorded settings of a logger configured by setup_logger, or an empty object.
Json get_log_config(std::string_view name = "corvane");

// The logger that receives records of code outside the tree (spdlog's default
// logger once "corvane" has its file); null before that.
std::shared_ptr<spdlog::logger> root_logger();

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" in any case; others give `fallback`.
spdlog::level::level_enum parse_level(std::string_view name,
                                      spdlog::level::level_enum fallback = spdlog::level::info);
std::string_view level_name(spdlog::level::level_enum level);

// Removes ANSI colour sequences (ESC '[' digits/';' 'm').
std::string strip_ansi(std::string_view text);

// A value from outside (request path, header, peer text) made safe to log:
// control characters (line breaks, NUL, ESC, DEL) become visible escapes
// ("\\n", "\\x1b"), so a caller can neither forge log lines nor drive the
// terminal, and texts longer than `max_bytes` are cut (marked with "...").
std::string log_safe(std::string_view text, std::size_t max_bytes = 1024);

// Passes records at or above a level; an unknown level name means DEBUG.
class LevelFilter {
 public:
  explicit LevelFilter(std::string_view min_level = "DEBUG");
  bool filter(const spdlog::details::log_msg& msg) const { return msg.level >= min_level_; }
  bool filter(spdlog::level::level_enum level) const { return level >= min_level_; }
  spdlog::level::level_enum min_level() const { return min_level_; }

 private:
  spdlog::level::level_enum min_level_;
};

// "[time] <colour>LEVEL   <reset> name - message", time in the configured zone.
class ColorFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// "[time] LEVEL name - message" with colour sequences removed.
class FileFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// One JSON object per line: timestamp, level, logger, message, module, function, line.
class JsonFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// Size-rotated file: "<file>", then "<file>.1" (newest) .. "<file>.<backups>".
class SizeRotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SizeRotatingFileSink(std::filesystem::path file, std::size_t max_bytes, std::size_t backup_count);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();
  std::filesystem::path file_;
  std::size_t max_bytes_;
  std::size_t backup_count_;
  std::FILE* fp_ = nullptr;
  std::size_t size_ = 0;
};

// Time-rotated file: "<file>", rotated copies "<file>.%Y%m%d", `backup_count` kept.
class TimedRotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  TimedRotatingFileSink(std::filesystem::path file, std::string when, std::size_t backup_count,
                        Clock clock = {});
  std::chrono::system_clock::time_point next_rollover() const { return next_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::chrono::system_clock::time_point compute_next(std::chrono::system_clock::time_point now) const;
  void rotate(std::chrono::system_clock::time_point now);
  std::filesystem::path file_;
  std::string when_;
  std::size_t backup_count_;
  Clock clock_;
  std::chrono::system_clock::time_point next_;
  std::FILE* fp_ = nullptr;
};

// Drops every logger, the root output and recorded settings (tests).
void reset_logging();

}  // namespace corvane::platform
