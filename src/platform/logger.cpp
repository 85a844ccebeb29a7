/*
 * Keeps a process-wide table of named spdlog loggers and writes their records to the console and
 * to plain, JSON, rotating or dated files. A record goes from its logger into that logger's own
 * forwarder, which passes it to real outputs, to an ancestor's forwarder or to a shared early
 * console. Because outputs sit behind the forwarder, setup_logger can change them while callers
 * keep the logger they got earlier from get_logger. The table has one shared mutex, while sinks,
 * the time zone source and the console's open line have their own locks. Setting up the "corvane"
 * logger also installs a terminate handler, and with a log directory it routes spdlog's default
 * logger into the same file.
 */
#include "platform/logger.hpp"

#include "platform/console_log.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <spdlog/details/registry.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::platform {
namespace {

std::mutex& zone_source_mutex() {
  static std::mutex m;
  return m;
}
// Built on first use, so it exists even if something logs during static initialisation. Read or
// replace it only with zone_source_mutex() held.
std::function<std::string()>& zone_source() {
  static std::function<std::string()> source;
  return source;
}

// The zone log lines are stamped in: the configuration's once it has
// registered itself, UTC before.
std::string log_time_zone() {
  // The callback is copied under the lock and called after it is released, so a slow callback, or
  // one taking locks of its own, does not hold up a thread that is replacing it.
  std::function<std::string()> source;
  {
    std::lock_guard lock(zone_source_mutex());
    source = zone_source();
  }
  return source ? source() : std::string("UTC");
}

namespace stdfs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

constexpr std::string_view kReset = "\x1b[0m";

// Cyan, green, yellow, red and magenta from debug up to critical. Other levels get the reset
// sequence, so their name stays uncoloured.
std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug: return "\x1b[36m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    case spdlog::level::err: return "\x1b[31m";
    case spdlog::level::critical: return "\x1b[35m";
    default: return kReset;
  }
}

// "[YYYY-mm-dd HH:MM:SS] " in the configured zone. Lines of the same second
// reuse the text, so a busy logger does not convert every record.
void append_time_prefix(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  thread_local std::string cached_zone;
  // A start value no real record time reaches, so the first record on a thread always converts.
  // Being thread_local, the cache needs no lock.
  thread_local std::int64_t cached_second = INT64_MIN;
  thread_local std::string cached_text;
  const std::string zone = log_time_zone();
  const auto secs = std::chrono::floor<std::chrono::seconds>(msg.time);
  const std::int64_t second = secs.time_since_epoch().count();
  // The zone is part of the key: when the configuration registers another zone, the next record is
  // converted again even within the same second.
  if (second != cached_second || zone != cached_zone) {
    cached_text = time::format_in_zone(secs, zone, "%Y-%m-%d %H:%M:%S");
    cached_zone = zone;
    cached_second = second;
  }
  dest.push_back('[');
  dest.append(cached_text.data(), cached_text.data() + cached_text.size());
  dest.append(std::string_view("] "));
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

std::string_view payload_of(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.payload.data(), msg.payload.size());
}

// Length of the colour sequence (ESC '[' digits/';' 'm') at `i`, or 0.
std::size_t colour_sequence_at(std::string_view text, std::size_t i) {
  // At least three bytes must remain, the shortest sequence being ESC "[m". For ESC "[32m" at 0, j
  // runs from 2 to 4, finds the 'm' and the result is 5.
  if (i + 2 >= text.size() || text[i] != '\x1b' || text[i + 1] != '[') return 0;
  std::size_t j = i + 2;
  while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
  return j < text.size() && text[j] == 'm' ? j + 1 - i : 0;
}

// Appends a message so that it stays one line whatever it holds: line breaks
// and other control characters (NUL, ESC, DEL, the C1 next-line and the
// Unicode line and paragraph separators) become visible escapes ("\n",
// "\x1b", "\u2028"). Every value a message carries, including texts from
// outside (names, paths, peers' words), passes here, so none can forge a log
// line or drive the terminal. Tabs stay; `keep_colours` keeps colour
// sequences (the console's own and its callers').
void append_message(spdlog::memory_buf_t& dest, std::string_view text, bool keep_colours) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  // Text is copied in runs: bytes that may stay only move i forward, and the run is written when
  // an escape interrupts it or the text ends. For "a", line feed, "b", the first flush writes "a",
  // the escape follows, plain becomes 2 and the last flush writes "b".
  std::size_t plain = 0;  // start of the run not yet appended
  auto flush = [&](std::size_t end) {
    append(dest, text.substr(plain, end - plain));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0xC2 and 0xE2 are held back because they are the UTF-8 lead bytes of U+0085 and of
    // U+2028/U+2029. Other bytes from 0x80 up pass unchanged, so ordinary non-ASCII text stays
    // readable.
    if (c >= 0x20 && c != 0x7F && c != 0xC2 && c != 0xE2) {
      ++i;
      continue;
    }
    if (c == '\t') {
      ++i;
      continue;
    }
    if (keep_colours) {
      // A sequence that is cut short or ends in something other than 'm' gives 0 here, and its ESC
      // is then escaped like any other control character.
      if (std::size_t n = colour_sequence_at(text, i)) {
        i += n;
        continue;
      }
    }
    std::string_view escape;
    std::size_t width = 1;
    char hex[7] = {'\\', 'x', 0, 0, 0, 0, 0};
    if (c == 0xC2) {  // U+0085 (next line) is a line break to some readers
      // Other characters led by 0xC2, and a lead byte at the very end of the text, stay in the
      // run. The length test comes first so that text[i + 1] is never read past the end.
      if (i + 1 >= text.size() || static_cast<unsigned char>(text[i + 1]) != 0x85) {
        ++i;
        continue;
      }
      escape = "\\u0085";
      width = 2;
    } else if (c == 0xE2) {  // U+2028, U+2029
      if (i + 2 >= text.size() || static_cast<unsigned char>(text[i + 1]) != 0x80 ||
          (static_cast<unsigned char>(text[i + 2]) != 0xA8 && static_cast<unsigned char>(text[i + 2]) != 0xA9)) {
        ++i;
        continue;
      }
      escape = static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      width = 3;
    } else if (c == '\n') {
      escape = "\\n";
    } else if (c == '\r') {
      escape = "\\r";
    } else {
      // High then low half of the byte: ESC is 0x1B, giving '1' and 'b', so four characters of hex
      // are used. The view into hex is appended before this pass of the loop ends, while the array
      // still exists.
      hex[2] = kHexDigits[c >> 4];
      hex[3] = kHexDigits[c & 0xF];
      escape = std::string_view(hex, 4);
    }
    // The run before the character goes out first, then its escape. Moving both i and plain past
    // the full width keeps the trailing bytes of a two or three byte character out of the next
    // run.
    flush(i);
    append(dest, escape);
    i += width;
    plain = i;
  }
  flush(text.size());
}

// Formats with its own formatter, then hands the finished line to a shared
// writer. This lets two outputs with different formats (the top logger's and
// the root's) use one file writer, so only one of them ever rotates the file.
class FormattingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FormattingSink(std::shared_ptr<spdlog::sinks::sink> writer, std::unique_ptr<spdlog::formatter> f)
      : writer_(std::move(writer)) {
    formatter_ = std::move(f);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A buffer of its own per call holds the line, so nothing of it outlives the call.
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The copy keeps level, logger name and time, and only the payload is swapped for the finished
    // line. That payload is a view into buf, so the writer has to use it before log() returns;
    // queueing it would leave a dangling view.
    spdlog::details::log_msg line = msg;
    line.payload = spdlog::string_view_t(buf.data(), buf.size());
    writer_->log(line);
  }
  void flush_() override { writer_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> writer_;
};

// Writes the payload as is: the line is already formatted upstream.
class PassThroughFormatter : public spdlog::formatter {
 public:
  // Adds no line end, since the formatter upstream has already put one at the end of the payload.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append(dest, payload_of(msg));
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PassThroughFormatter>();
  }
};

// Standard output, one flushed write per line.
std::atomic<bool> g_console_quiet{false};
// Looked at only while the console is quiet. Together with g_console_turn it silences even errors.
// The flags are independent and publish no other data, so relaxed loads and stores are enough.
std::atomic<bool> g_console_chat{false};
std::atomic<bool> g_console_turn{false};
// The console's unfinished line, redrawn after an error printed under it.
std::mutex g_open_line_mutex;
// Empty when the cursor stands at the start of a line. Guarded by g_open_line_mutex.
std::string g_open_line;

// Has two modes, chosen anew for each record: coloured lines on standard output, or, while quiet,
// bare errors on standard error.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink() { formatter_ = std::make_unique<ColorFormatter>(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    if (g_console_quiet.load(std::memory_order_relaxed)) {
      const bool chat = g_console_chat.load(std::memory_order_relaxed);
      // During a turn of a chat nothing is printed, not even critical records. This test has to
      // come before the level test, which would let errors through.
      if (chat && g_console_turn.load(std::memory_order_relaxed)) return;
      // Warnings are for the log file: the terminal is the person's.
      if (msg.level < spdlog::level::err) return;
      // "error: <message>"
      std::string level(level_name(msg.level));
      // "ERROR" becomes "error" and "CRITICAL" becomes "critical", giving the usual look of a
      // command line message without time or logger name.
      for (auto& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      append(buf, level);
      append(buf, ": ");
      // Colours are removed before escaping. The other way round, a colour's ESC would already
      // have become visible text that strip_ansi no longer recognises.
      append_message(buf, strip_ansi(payload_of(msg)), /*keep_colours=*/false);
      buf.push_back('\n');
      // Held until the line is redrawn, so set_console_open_line cannot swap the text between the
      // break and the redraw.
      std::lock_guard lock(g_open_line_mutex);
      if (!g_open_line.empty()) {
        // Standard output and standard error are buffered apart. The open line must have reached
        // the terminal before the line break that ends it is sent through the other stream.
        std::fflush(stdout);
        std::fputc('\n', stderr);
      }
      std::fwrite(buf.data(), 1, buf.size(), stderr);
      std::fflush(stderr);
      if (!g_open_line.empty()) {
        // Puts the unfinished line back below the error, so the person can go on where they were.
        std::fwrite(g_open_line.data(), 1, g_open_line.size(), stdout);
        std::fflush(stdout);
      }
      return;
    }
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

// A logger's only sink. It passes records on to whatever it currently holds
// and ignores pattern/formatter changes pushed down by spdlog's global
// set_pattern, which would otherwise replace our line formats.
class Forwarder : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  explicit Forwarder(std::string owner) : owner_(std::move(owner)) {}
  // Outputs of the owning logger's own records only (add_log_output), kept
  // apart from the outputs set_sinks replaces; both under the sink's lock.
  void add_tap(std::shared_ptr<spdlog::sinks::sink> tap) {
    // This is the mutex the base sink holds around sink_it_ and flush_, so a tap is never added or
    // removed while a record is going through the list.
    std::lock_guard<std::mutex> lock(mutex_);
    taps_.push_back(std::move(tap));
  }
  void remove_tap(const std::shared_ptr<spdlog::sinks::sink>& tap) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removes every entry equal to this pointer, so a tap added twice is gone after one call. An
    // unknown tap changes nothing.
    taps_.erase(std::remove(taps_.begin(), taps_.end(), tap), taps_.end());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The base class hands the record to the held sinks, checking each one's level. When a held
    // sink is another forwarder, its lock is taken inside this one. Such links run only from a
    // logger to its ancestor, so the locks cannot form a cycle.
    dist_sink<std::mutex>::sink_it_(msg);
    // Records of the loggers this one lends its outputs to pass through here
    // too: they are not the owner's.
    if (taps_.empty() || std::string_view(msg.logger_name.data(), msg.logger_name.size()) != owner_) return;
    for (auto& tap : taps_)
      if (tap->should_log(msg.level)) tap->log(msg);
  }
  void flush_() override {
    dist_sink<std::mutex>::flush_();
    // Taps live outside the base class's list, so its flush does not reach them.
    for (auto& tap : taps_) tap->flush();
  }
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::string owner_;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> taps_;
};

// Configured loggers got their outputs from setup_logger. Provisional ones had no ancestor in the
// table and use the early console. Lent ones forward into an ancestor. Provisional and lent
// loggers can still become configured, but a configured one stays so until reset_logging.
enum class NodeState { configured, provisional, lent };

struct Node {
  std::shared_ptr<spdlog::logger> logger;
  // Every logger writes only into its own forwarder; what the forwarder holds
  // (real outputs, an ancestor's forwarder, the early console) can be changed
  // later without touching the logger that callers already hold.
  std::shared_ptr<Forwarder> forwarder;
  NodeState state = NodeState::provisional;
  // Name of the ancestor whose forwarder is held; set only in the lent state and cleared when the
  // logger gets outputs of its own.
  std::string lender;
};

struct LoggerRegistry {
  // Guards the members below. Lookups take it shared; creating, configuring, changing levels and
  // resetting take it exclusively.
  std::shared_mutex mutex;
  // References to elements stay valid while other names are inserted, which the code relies on
  // when it holds a Node across steps.
  std::unordered_map<std::string, Node> nodes;
  // Settings as get_log_config returns them. A logger that was lent from its creation has no entry
  // until it is configured itself.
  std::map<std::string, Json> configs;
  // One console shared by the provisional loggers, so their lines go through a single lock. It is
  // kept across reset_logging.
  std::shared_ptr<spdlog::sinks::sink> early_console;
  // Null until "corvane" is set up with a log directory. While it is set, previous_default holds
  // the default logger it replaced, for reset_logging to put back.
  std::shared_ptr<spdlog::logger> root;
  std::shared_ptr<spdlog::logger> previous_default;
};

LoggerRegistry& logger_registry() {
  static LoggerRegistry* r = new LoggerRegistry();  // outlives static destructors that may log
  return *r;
}

// The handler is installed once per process, also across reset_logging. A second installation
// would save uncaught_hook as its own predecessor, and it would then call itself without end.
std::once_flag g_hook_once;
std::terminate_handler g_previous_terminate = nullptr;

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // If the name cannot be demangled the raw one is used. The demangler returns malloc memory, so
  // it is copied first and then released with free, which accepts null.
  std::string result = (status == 0 && out) ? out : name;
  std::free(out);
  return result;
}

std::string stack_trace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The names come as one malloc block, so only the array is freed and not its strings. It is null
  // when memory is short, and the frames are then listed as "?".
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out = "Stack trace (most recent call first):";
  for (int i = 0; i < n; ++i) {
    out += "\n  #" + std::to_string(i) + " ";
    out += symbols ? symbols[i] : "?";
  }
  std::free(symbols);
  return out;
}

void uncaught_hook() {
  try {
    std::shared_ptr<spdlog::logger> root;
    {
      std::shared_lock lock(logger_registry().mutex);
      // Only the pointer is fetched under the lock. Formatting and writing the entry happen after
      // it is released.
      root = logger_registry().root;
    }
    if (root) {
      std::string type = "unknown";
      std::string text;
      // Null when std::terminate was called with no exception in flight. Otherwise rethrowing is
      // the way to get at the type and message of an exception held only by pointer.
      if (auto ep = std::current_exception()) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          type = demangle(typeid(e).name());
          text = e.what();
        } catch (...) {
          // Something thrown that is not a std::exception has no what(), so only its type name is
          // logged and the text stays empty.
          if (auto* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
        }
      } else {
        type = "std::terminate";
        text = "called without an active exception";
      }
      // One record a line: a record's own line breaks are escaped.
      root->critical("Uncaught exception");
      for (const auto& line : text::split_lines(stack_trace())) root->critical("  {}", line);
      root->critical("{}: {}", type, text);
      root->flush();
    }
  } catch (...) {
    // The process is terminating; a logger that fails here cannot be reported anywhere.
  }
  // The previous handler normally reports on standard error and aborts, so it
  // has to run after our entry is safely in the file.
  if (g_previous_terminate) g_previous_terminate();
  // A terminate handler must not return, so this ends the process if there was no previous handler
  // or if it came back.
  std::abort();
}

std::string dated_file_name(const std::string& name) {
  // Gives "corvane_YYYYmmdd.log" for the name "corvane". The date is that of the moment of the
  // call, so a writer opened with it keeps its file past midnight.
  return name + "_" + time::format_in_zone(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), log_time_zone(), "%Y%m%d") + ".log";
}

// Needs o.log_dir to be set, which setup_logger checks before calling. Any rotation other than
// "size" or "time" gives the dated file, which is not rotated.
std::shared_ptr<spdlog::sinks::sink> make_file_writer(const LoggerOptions& o) {
  std::shared_ptr<spdlog::sinks::sink> writer;
  if (o.rotation == "size") {
    writer = std::make_shared<SizeRotatingFileSink>(*o.log_dir / (o.name + ".log"), o.max_bytes,
                                                    o.backup_count);
  } else if (o.rotation == "time") {
    writer = std::make_shared<TimedRotatingFileSink>(*o.log_dir / (o.name + ".log"),
                                                     o.rotation_when, o.backup_count);
  } else {
    writer = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (*o.log_dir / dated_file_name(o.name)).string());
  }
  // Lines arrive finished from a FormattingSink. spdlog's default formatter would put a second
  // time stamp and line end around them.
  writer->set_formatter(std::make_unique<PassThroughFormatter>());
  return writer;
}

std::shared_ptr<spdlog::logger> make_logger(const std::string& name,
                                            const std::shared_ptr<Forwarder>& forwarder) {
  auto logger = std::make_shared<spdlog::logger>(name, forwarder);
  // Each record is flushed, so a crash loses nothing already logged.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

void register_with_spdlog(const std::shared_ptr<spdlog::logger>& logger) {
  try {
    // Throws when spdlog already has a logger of that name.
    spdlog::details::registry::instance().register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // A name registered elsewhere keeps its own entry; ours is found through get_logger.
  }
}

bool is_descendant(std::string_view name, std::string_view ancestor) {
  // The longer length keeps a name from being its own descendant and makes the index valid. The
  // dot makes the match end on a whole part: "corvane.db" is below "corvane", while "corvanex" is
  // not.
  return name.size() > ancestor.size() && name.compare(0, ancestor.size(), ancestor) == 0 &&
         name[ancestor.size()] == '.';
}

// Points provisional loggers under a freshly configured name at it, and gives
// loggers already lent by it (or by such a provisional one) its level.
void adopt_descendants(LoggerRegistry& r, const std::string& name) {
  // The caller holds the registry exclusively and has already set the level and outputs of this
  // node. Nothing is inserted below, so the reference stays good.
  const Node& top = r.nodes.at(name);
  const auto level = top.logger->level();
  std::vector<std::string> names;
  for (auto& [n, node] : r.nodes)
    if (is_descendant(n, name)) names.push_back(n);
  // An ancestor's name is shorter than its descendants' names, so sorting by length handles a
  // lender before its borrowers and the adopted list is ready when they are tested.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> adopted{name};
  for (const auto& n : names) {
    Node& node = r.nodes.at(n);
    if (node.state == NodeState::provisional) {
      // For a provisional "a.b" that lends to "a.b.c", configuring "a" points "a.b" at "a". Then
      // "a.b.c" is found through its lender and only needs the level, because its records already
      // travel through "a.b". Loggers with outputs of their own, or lent by some other node, are
      // left alone.
      node.forwarder->set_sinks({top.forwarder});
      node.logger->set_level(level);
      node.state = NodeState::lent;
      node.lender = name;
      adopted.push_back(n);
    } else if (node.state == NodeState::lent &&
               std::find(adopted.begin(), adopted.end(), node.lender) != adopted.end()) {
      node.logger->set_level(level);
      adopted.push_back(n);
    }
  }
}

Json settings_json(const LoggerOptions& o) {
  Json j = Json::object();
  j["level"] = o.level;
  // A missing directory is stored as null, so the key is present either way.
  j["log_dir"] = o.log_dir ? Json(o.log_dir->string()) : Json(nullptr);
  j["console"] = o.console;
  j["json_format"] = o.json_format;
  j["rotation"] = o.rotation;
  return j;
}

// Creates the console on first use, so the caller must hold the registry exclusively.
std::shared_ptr<spdlog::sinks::sink> early_console(LoggerRegistry& r) {
  if (!r.early_console) r.early_console = std::make_shared<ConsoleSink>();
  return r.early_console;
}

}  // namespace

// ---------------------------------------------------------------------------

spdlog::level::level_enum parse_level(std::string_view name, spdlog::level::level_enum fallback) {
  // Case does not matter, but the whole word does: "warning" gives warn, while "WARN" matches
  // nothing and gives the fallback.
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "INFO") return spdlog::level::info;
  if (upper == "WARNING") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL") return spdlog::level::critical;
  return fallback;
}

// The names from DEBUG to CRITICAL are those parse_level reads back. TRACE and NOTSET are only
// written, never parsed.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

std::string log_safe(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  // The limit counts input bytes before escaping, so the result can be longer. With a limit of 2,
  // "a", line feed, "b" is cut after the line feed and becomes the six characters a\n...
  const bool cut = text.size() > max_bytes;
  if (cut) text = text.substr(0, max_bytes);
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    // A backslash is doubled too, so a real line break, written \n, differs from a backslash and
    // an n in the input, written \\n. Bytes from 0x80 up are kept as they are.
    if (c >= 0x20 && c != 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\\': out.append("\\\\"); break;
      default:
        out.append("\\x");
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }
  }
  if (cut) out.append("...");
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Only complete colour sequences are dropped: ESC "[31mred" becomes "red". Any other ESC is
    // copied like plain text, and the formatters then make it visible through append_message.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';'))
        ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// A name parse_level does not know gives debug.
LevelFilter::LevelFilter(std::string_view min_level)
    : min_level_(parse_level(min_level, spdlog::level::debug)) {}

void ColorFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  append_time_prefix(msg, dest);
  append(dest, level_colour(msg.level));
  std::string field(level_name(msg.level));
  // Eight is the length of "CRITICAL", the longest name, so the logger names line up. "INFO" gets
  // four spaces.
  if (field.size() < 8) field.resize(8, ' ');
  append(dest, field);
  append(dest, kReset);
  dest.push_back(' ');
  append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  append(dest, " - ");
  append_message(dest, payload_of(msg), /*keep_colours=*/true);
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> ColorFormatter::clone() const {
  return std::make_unique<ColorFormatter>();
}

void FileFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  append_time_prefix(msg, dest);
  append(dest, level_name(msg.level));
  dest.push_back(' ');
  append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  append(dest, " - ");
  // First the colours are dropped, then whatever control characters remain are escaped, so the
  // file holds neither.
  append_message(dest, strip_ansi(payload_of(msg)), /*keep_colours=*/false);
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> FileFormatter::clone() const {
  return std::make_unique<FileFormatter>();
}

void JsonFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  Json j = Json::object();
  j["timestamp"] = time::iso_in_zone(std::chrono::system_clock::now(), log_time_zone());
  j["level"] = std::string(level_name(msg.level));
  j["logger"] = std::string(msg.logger_name.data(), msg.logger_name.size());
  j["message"] = std::string(payload_of(msg));
  std::string module;
  // Records logged without a source location have null file and function names, which are written
  // as empty strings. A path such as "src/platform/logger.cpp" gives the module "logger".
  if (msg.source.filename) module = stdfs::path(msg.source.filename).stem().string();
  j["module"] = module;
  j["function"] = msg.source.funcname ? msg.source.funcname : "";
  j["line"] = msg.source.line;
  // One line, with non-ASCII text kept. The JSON escapes take the place of append_message here: a
  // line break inside the message is written as \n, so one record is still one line.
  append(dest, platform::json::dumps(j, -1, false));
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> JsonFormatter::clone() const {
  return std::make_unique<JsonFormatter>();
}

// ---------------------------------------------------------------------------

SizeRotatingFileSink::SizeRotatingFileSink(stdfs::path file, std::size_t max_bytes,
                                           std::size_t backup_count)
    : file_(std::move(file)), max_bytes_(max_bytes), backup_count_(backup_count) {
  // Appends, so the content of an earlier run is kept. Failure to open throws, and the caller gets
  // no sink.
  fp_ = std::fopen(file_.c_str(), "ab");
  if (!fp_) throw spdlog::spdlog_ex("cannot open log file " + file_.string(), errno);
  std::error_code ec;
  auto sz = stdfs::file_size(file_, ec);
  // Counting starts at what the file already holds, so the limit covers earlier runs too. If the
  // size cannot be read, counting starts at 0.
  size_ = ec ? 0 : static_cast<std::size_t>(sz);
}

void SizeRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  // Formatted first because the length decides on rotation. With a limit of 100 and 90 bytes
  // written, a line of 20 rotates and the new file holds 20; a line of 10 still fits. An empty
  // file is not rotated, so a line longer than the limit is written whole.
  formatter_->format(msg, buf);
  // Rotate before a write that would take the file past the limit; without
  // copies to keep, the file simply grows.
  if (max_bytes_ > 0 && backup_count_ > 0 && size_ > 0 && size_ + buf.size() > max_bytes_) rotate();
  // Null after a rotation that could not open the new file; records are then dropped instead of
  // crashing the caller.
  if (!fp_) return;
  std::fwrite(buf.data(), 1, buf.size(), fp_);
  size_ += buf.size();
}

void SizeRotatingFileSink::flush_() {
  if (fp_) std::fflush(fp_);
}

void SizeRotatingFileSink::rotate() {
  // Closing writes out what is still buffered, so it belongs to the copy about to be renamed.
  if (fp_) std::fclose(fp_);
  fp_ = nullptr;
  std::error_code ec;
  auto numbered = [&](std::size_t i) { return stdfs::path(file_.string() + "." + std::to_string(i)); };
  // With three copies, ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2" and the live file
  // becomes ".1". Going from the highest number down, no copy lands on one that has yet to move.
  // The error code keeps a failed step from throwing into the code that logs.
  stdfs::remove(numbered(backup_count_), ec);
  for (std::size_t i = backup_count_; i > 1; --i) {
    if (stdfs::exists(numbered(i - 1), ec)) stdfs::rename(numbered(i - 1), numbered(i), ec);
  }
  stdfs::rename(file_, numbered(1), ec);
  fp_ = std::fopen(file_.c_str(), "wb");
  size_ = 0;
}

TimedRotatingFileSink::TimedRotatingFileSink(stdfs::path file, std::string when,
                                             std::size_t backup_count, Clock clock)
    : file_(std::move(file)), when_(std::move(when)), backup_count_(backup_count),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  // Upper case lets "w0" and "W0", or "h" and "H", mean the same in compute_next.
  for (auto& c : when_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fp_ = std::fopen(file_.c_str(), "ab");
  if (!fp_) throw spdlog::spdlog_ex("cannot open log file " + file_.string(), errno);
  // Counted from the opening of the sink and not from the age of an existing file.
  next_ = compute_next(clock_());
}

// Next rotation moment; day boundaries are those of the configured zone.
SysTime TimedRotatingFileSink::compute_next(SysTime now) const {
  using namespace std::chrono;
  // These four periods run from the given moment and are not aligned to the clock: with "H", a
  // sink opened at 10:20 rotates at 11:20.
  if (when_ == "S") return now + seconds(1);
  if (when_ == "M") return now + minutes(1);
  if (when_ == "H") return now + hours(1);
  if (when_ == "D") return now + hours(24);
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(log_time_zone());
  } catch (...) {
    // An unknown zone name makes locate_zone throw; days then end at midnight UTC.
    zone = date::locate_zone("UTC");
  }
  const auto local = zone->to_local(now);
  // Midnight after the current local day. Values not matched below, such as "MIDNIGHT" or "W7",
  // rotate then, so every day.
  auto next_day = date::floor<date::days>(local) + date::days(1);
  if (when_.size() == 2 && when_[0] == 'W' && when_[1] >= '0' && when_[1] <= '6') {
    // Rotate at the midnight that ends the named weekday (W0 = Monday).
    const int target = when_[1] - '0';
    // The library counts from Sunday as 0. Adding 6 modulo 7 makes Monday 0 and Sunday 6, the
    // numbering used by W0 to W6.
    const int today = (static_cast<int>(date::weekday(date::floor<date::days>(local)).c_encoding()) + 6) % 7;
    // For W0 on a Wednesday, today is 2 and the wait is (0 - 2 + 7) % 7 = 5. Thursday's midnight
    // plus five days is the start of Tuesday, the end of Monday. On the named day itself the wait
    // is 0.
    const int wait = (target - today + 7) % 7;
    next_day += date::days(wait);
  }
  // A clock change can make a local midnight occur twice or not at all. Without a choice the
  // conversion would throw in these cases.
  return zone->to_sys(next_day, date::choose::earliest);
}

void TimedRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto now = clock_();
  // Rotation happens only when a record arrives. The record that triggers it goes into the new
  // file.
  if (now >= next_) rotate(now);
  if (!fp_) return;
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  std::fwrite(buf.data(), 1, buf.size(), fp_);
}

void TimedRotatingFileSink::flush_() {
  if (fp_) std::fflush(fp_);
}

void TimedRotatingFileSink::rotate(SysTime now) {
  if (fp_) std::fclose(fp_);
  fp_ = nullptr;
  std::error_code ec;
  // The copy is named by the day of the period that just ended.
  const auto period_start = next_ - std::chrono::seconds(1);
  // A day ends at midnight, which would already format as the new day; the second taken off gives
  // the day the lines belong to.
  const stdfs::path target(file_.string() + "." + time::format_in_zone(std::chrono::floor<std::chrono::seconds>(period_start), log_time_zone(), "%Y%m%d"));
  stdfs::remove(target, ec);
  stdfs::rename(file_, target, ec);
  if (backup_count_ > 0) {
    std::vector<stdfs::path> copies;
    const std::string prefix = file_.filename().string() + ".";
    for (const auto& entry : stdfs::directory_iterator(file_.parent_path(), ec)) {
      const std::string n = entry.path().filename().string();
      // Counts only names with the prefix and exactly eight digits, so the live file and unrelated
      // files are never deleted. For "corvane.log." the prefix has 12 characters, so a copy's name
      // has 20.
      if (n.size() == prefix.size() + 8 && n.compare(0, prefix.size(), prefix) == 0 &&
          std::all_of(n.begin() + static_cast<std::ptrdiff_t>(prefix.size()), n.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        copies.push_back(entry.path());
    }
    // Year, month and day in fixed width sort as text in date order, so the oldest copy is at the
    // front.
    std::sort(copies.begin(), copies.end());
    while (copies.size() > backup_count_) {
      stdfs::remove(copies.front(), ec);
      // The entry leaves the list even if its file could not be removed, so the loop always ends.
      copies.erase(copies.begin());
    }
  }
  fp_ = std::fopen(file_.c_str(), "wb");
  // Counted from now and not from the old moment, so several quiet periods lead to one rotation
  // and not to a series of them.
  next_ = compute_next(now);
}

// ---------------------------------------------------------------------------

void set_console_log_quiet(bool quiet) { g_console_quiet.store(quiet, std::memory_order_relaxed); }

bool console_log_quiet() { return g_console_quiet.load(std::memory_order_relaxed); }

// Has no effect unless the console is also quiet.
void set_console_chat(bool running) { g_console_chat.store(running, std::memory_order_relaxed); }

void set_console_turn(bool running) { g_console_turn.store(running, std::memory_order_relaxed); }

// Pass an empty string once the line is finished, or the next error will redraw it.
void set_console_open_line(std::string text) {
  std::lock_guard lock(g_open_line_mutex);
  g_open_line = std::move(text);
}

std::shared_ptr<spdlog::logger> setup_logger(const LoggerOptions& options) {
  LoggerRegistry& r = logger_registry();
  // Held for the whole setup, file opening included, so two threads configuring one name cannot
  // open two writers on the same file.
  std::unique_lock lock(r.mutex);
  auto it = r.nodes.find(options.name);
  // The first configuration wins: later calls get the same logger and their options are ignored.
  if (it != r.nodes.end() && it->second.state == NodeState::configured) return it->second.logger;

  const auto level = parse_level(options.level);
  std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs;
  if (options.console) outputs.push_back(std::make_shared<ConsoleSink>());

  std::shared_ptr<spdlog::sinks::sink> writer;
  if (options.log_dir) {
    // Creating directories and opening the file can throw. Both come before the registry is
    // touched, so a failed setup leaves the name as it was.
    stdfs::create_directories(*options.log_dir);
    writer = make_file_writer(options);
    std::unique_ptr<spdlog::formatter> f;
    if (options.json_format)
      f = std::make_unique<JsonFormatter>();
    else
      f = std::make_unique<FileFormatter>();
    outputs.push_back(std::make_shared<FormattingSink>(writer, std::move(f)));
  }

  // A name taken early (provisional or lent) keeps its logger object, so every
  // holder of it sees the new outputs.
  if (it == r.nodes.end()) {
    Node node;
    node.forwarder = std::make_shared<Forwarder>(options.name);
    node.logger = make_logger(options.name, node.forwarder);
    it = r.nodes.emplace(options.name, std::move(node)).first;
    register_with_spdlog(it->second.logger);
  }
  Node& node = it->second;
  // Replaces the early console or the lender's forwarder in one step. Taps added through
  // add_log_output are kept apart and stay.
  node.forwarder->set_sinks(outputs);
  node.logger->set_level(level);
  node.state = NodeState::configured;
  node.lender.clear();

  if (options.log_dir && options.name == "corvane") {
    // Outside code logs through spdlog's default logger: route it into the
    // same file (through the same writer) at INFO and above.
    auto root_out = std::make_shared<FormattingSink>(writer, std::make_unique<FileFormatter>());
    root_out->set_level(spdlog::level::info);
    auto root = std::make_shared<spdlog::logger>("root", root_out);
    root->set_level(spdlog::level::info);
    root->flush_on(spdlog::level::trace);
    // Must be read before the next call replaces it.
    r.previous_default = spdlog::default_logger();
    spdlog::set_default_logger(root);
    r.root = root;
  }
  if (options.name == "corvane") {
    std::call_once(g_hook_once, [] { g_previous_terminate = std::set_terminate(uncaught_hook); });
  }

  // Needs the level and outputs set above, since descendants copy the level and link to the
  // forwarder.
  adopt_descendants(r, options.name);
  r.configs[options.name] = settings_json(options);
  return node.logger;
}

// Packs its arguments into a LoggerOptions for the overload above, which does the work.
std::shared_ptr<spdlog::logger> setup_logger(const std::string& name,
                                             std::optional<stdfs::path> log_dir,
                                             const std::string& level, bool console,
                                             bool json_format, const std::string& rotation,
                                             std::size_t max_bytes, std::size_t backup_count,
                                             const std::string& rotation_when) {
  LoggerOptions o;
  o.name = name;
  o.log_dir = std::move(log_dir);
  o.level = level;
  o.console = console;
  o.json_format = json_format;
  o.rotation = rotation;
  o.max_bytes = max_bytes;
  o.backup_count = backup_count;
  o.rotation_when = rotation_when;
  return setup_logger(o);
}

std::shared_ptr<spdlog::logger> get_logger(std::string_view name_view) {
  LoggerRegistry& r = logger_registry();
  const std::string name(name_view);
  {
    // Most calls end here with a shared lock, so threads fetching existing loggers do not block
    // each other.
    std::shared_lock lock(r.mutex);
    auto it = r.nodes.find(name);
    if (it != r.nodes.end()) return it->second.logger;
  }
  std::unique_lock lock(r.mutex);
  // Looked up again, because another thread may have created the logger between the two locks.
  auto it = r.nodes.find(name);
  if (it != r.nodes.end()) return it->second.logger;

  Node node;
  node.forwarder = std::make_shared<Forwarder>(name);
  node.logger = make_logger(name, node.forwarder);
  // Nearest ancestor by name that has outputs lends them.
  std::string ancestor = name;
  const Node* lender = nullptr;
  while (!lender) {
    auto dot = ancestor.rfind('.');
    if (dot == std::string::npos) break;
    // For "a.b.c" this tries "a.b", then "a", and stops when no dot is left. The nearest name in
    // the table is taken whatever its state, so a lender may itself be provisional or lent.
    ancestor.resize(dot);
    auto a = r.nodes.find(ancestor);
    if (a != r.nodes.end()) lender = &a->second;
  }
  if (lender) {
    // Links to the lender's forwarder and not to its present outputs, so outputs the lender gets
    // later apply here too. The level is a copy, which is why adopt_descendants sets it again.
    node.forwarder->set_sinks({lender->forwarder});
    node.logger->set_level(lender->logger->level());
    node.state = NodeState::lent;
    node.lender = ancestor;
  } else {
    // Console only at INFO until an ancestor is configured (which adopts it).
    node.forwarder->set_sinks({early_console(r)});
    node.logger->set_level(spdlog::level::info);
    node.state = NodeState::provisional;
    LoggerOptions defaults;
    defaults.name = name;
    r.configs[name] = settings_json(defaults);
  }
  // Kept because the node is moved into the table on the next line.
  auto logger = node.logger;
  r.nodes.emplace(name, std::move(node));
  register_with_spdlog(logger);
  return logger;
}

void add_log_output(std::string_view name, std::shared_ptr<spdlog::sinks::sink> output) {
  get_logger(name);  // the logger exists from here on
  LoggerRegistry& r = logger_registry();
  // A shared lock is enough: the table itself is not changed, and the forwarder guards its list of
  // taps.
  std::shared_lock lock(r.mutex);
  r.nodes.at(std::string(name)).forwarder->add_tap(std::move(output));
}

void remove_log_output(std::string_view name, const std::shared_ptr<spdlog::sinks::sink>& output) {
  LoggerRegistry& r = logger_registry();
  std::shared_lock lock(r.mutex);
  auto it = r.nodes.find(std::string(name));
  // An unknown logger is ignored and, unlike in add_log_output, not created.
  if (it != r.nodes.end()) it->second.forwarder->remove_tap(output);
}

void set_level(std::string_view name, std::string_view level) {
  const auto lvl = parse_level(level);
  LoggerRegistry& r = logger_registry();
  std::unique_lock lock(r.mutex);
  if (name == "all") {
    // Walks the loggers that have a settings entry. The stored level is the standard name, so
    // "warning" is kept as "WARNING".
    for (auto& [n, cfg] : r.configs) {
      auto it = r.nodes.find(n);
      if (it != r.nodes.end()) it->second.logger->set_level(lvl);
      cfg["level"] = std::string(level_name(lvl));
    }
    return;
  }
  // Logger and settings are looked up apart, since a lent logger may have no settings entry. An
  // unknown name changes nothing and creates nothing.
  auto it = r.nodes.find(std::string(name));
  if (it != r.nodes.end()) it->second.logger->set_level(lvl);
  auto c = r.configs.find(std::string(name));
  if (c != r.configs.end()) c->second["level"] = std::string(level_name(lvl));
}

Json get_log_config(std::string_view name) {
  LoggerRegistry& r = logger_registry();
  std::shared_lock lock(r.mutex);
  auto it = r.configs.find(std::string(name));
  // Returns a copy made under the lock, so later level changes do not show in it.
  return it == r.configs.end() ? Json::object() : it->second;
}

std::shared_ptr<spdlog::logger> root_logger() {
  LoggerRegistry& r = logger_registry();
  std::shared_lock lock(r.mutex);
  return r.root;
}

void reset_logging() {
  LoggerRegistry& r = logger_registry();
  std::unique_lock lock(r.mutex);
  for (auto& [name, node] : r.nodes) {
    // The pointers are compared because register_with_spdlog may have left the name to another
    // logger, which must not be dropped here.
    if (spdlog::details::registry::instance().get(name) == node.logger) spdlog::drop(name);
    // Callers may still hold the logger. It stays usable but has no outputs apart from its taps,
    // and the links between forwarders are cut. The same name asked for later gives a new logger.
    node.forwarder->set_sinks({});
  }
  r.nodes.clear();
  r.configs.clear();
  if (r.root) {
    // Puts back the default logger saved in setup_logger, so spdlog's global functions stop
    // writing to our file.
    if (r.previous_default) spdlog::set_default_logger(r.previous_default);
    r.root.reset();
    r.previous_default.reset();
  }
}

void set_log_time_zone_source(std::function<std::string()> source) {
  std::lock_guard lock(zone_source_mutex());
  // An empty function brings back UTC.
  zone_source() = std::move(source);
}

}  // namespace corvane::platform
