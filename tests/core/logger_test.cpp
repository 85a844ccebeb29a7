/*
 * Exercises logging from set-up to the exact bytes that reach the console and the log files. A
 * test sets up a logger in the fixture's folder, logs through it, often while standard output is
 * captured, and then reads the files back as text or lines. Loggers, the configuration path and
 * the cached time zone are shared by the whole process, so the fixture resets logging before and
 * after a test and finally points the configuration at an absent file. Checks on file lines often
 * start at offset 22, the fixed length of the time stamp, so the rest can be compared exactly.
 */
#include "platform/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "support/temp_home.hpp"
#include <spdlog/spdlog.h>

#include "core/utils.hpp"
#include "platform/console_log.hpp"
#include "platform/text.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

using corvane::test::TempDir;

// Reads in binary, so escape bytes, NUL bytes and line ends arrive as they were written. A file
// that cannot be opened gives an empty string, which the callers' own checks then report.
std::string read_log_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& s) { return platform::text::split_lines(s); }

// Takes calendar values as people write them and shifts them to what std::tm expects: years since
// 1900 and months from 0, so January 2025 becomes 125 and 0. timegm reads the fields as UTC, which
// keeps the result independent of the host's zone.
SysTime log_utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Compares the line with a pattern in which 'd' stands for a digit and other characters stand for
// themselves. The pattern is 22 characters long, including the blank after the bracket, which is
// where the offset 22 in the tests comes from. Text after the prefix is not looked at.
bool is_time_prefix(std::string_view line) {
  // "[YYYY-mm-dd HH:MM:SS] "
  constexpr std::string_view shape = "[dddd-dd-dd dd:dd:dd] ";
  // Has to come first: the loop indexes the line by the pattern's length.
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because std::isdigit is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return true;
}

// Every test gets its own log folder and a configuration naming a zone that
// differs from the host's (UTC here).
class LoggingTest : public ::testing::Test {
 protected:
  // Loggers left from an earlier test would keep their outputs and levels, since a second set-up
  // of the same name changes nothing, so the reset comes first. The log folder is named here but
  // not created; set-up has to do that.
  void SetUp() override {
    platform::reset_logging();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the configuration path points at it.
    std::ofstream(dir_.path() / "config.json") << R"({"timezone": "Asia/Kolkata"})";
    set_config_path(dir_.path() / "config.json");
    logs_ = dir_.path() / "logs";
  }
  // Runs before the fixture's members are destroyed, so logging lets go of its outputs while the
  // folder still exists. The path then names a file that is not written by the fixture, so later
  // code does not read a deleted configuration.
  void TearDown() override {
    platform::reset_logging();
    set_config_path(dir_.path() / "absent.json");
  }

  TempDir dir_;
  fs::path logs_;
};

TEST_F(LoggingTest, ConsoleAndFileLineFormats) {
  auto log = platform::setup_logger("corvane", logs_, "INFO");
  ::testing::internal::CaptureStdout();
  // The two clock readings bracket the record. If a second passes in between, the stamp may match
  // either of them, and the check below accepts both.
  const auto before = std::chrono::system_clock::now();
  log->info("hello {}", "world");
  const auto after = std::chrono::system_clock::now();
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(is_time_prefix(out)) << out;
  // The console pads the level to eight characters inside the colour sequence, so INFO is followed
  // by four blanks before the reset. The file has the bare level name.
  EXPECT_EQ(out.substr(22), "\x1b[32mINFO    \x1b[0m corvane - hello world\n");
  const std::string file = read_log_file(logs_ / "corvane.log");
  ASSERT_TRUE(is_time_prefix(file)) << file;
  EXPECT_EQ(file.substr(22), "INFO corvane - hello world\n");
  // The time is the configured zone's wall time.
  const std::string stamp = file.substr(1, 19);
  EXPECT_TRUE(stamp == format_config_time(before, "%Y-%m-%d %H:%M:%S") ||
              stamp == format_config_time(after, "%Y-%m-%d %H:%M:%S"))
      << stamp;
  // Both outputs must stamp the record with its own time and not with the moment each of them
  // writes, or the two prefixes could differ by a second.
  EXPECT_EQ(out.substr(0, 22), file.substr(0, 22));
}

TEST_F(LoggingTest, AQuietConsoleShowsOnlyShortErrorsWhileTheFileKeepsEverything) {
  // The level is DEBUG so that the file can show that quietness affects the console and not what
  // is recorded.
  auto log = platform::setup_logger("corvane", logs_, "DEBUG");
  // A logger taken before set-up writes through the early console: quiet too.
  auto early = platform::get_logger("corvane_early_quiet");
  // Switched on after both loggers exist, so outputs that are already attached must follow it too.
  platform::set_console_log_quiet(true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log->debug("details");
  log->info("starting {}", "up");
  log->warn("state \x1b[1;31mRED\x1b[0m done");
  log->error("broken\nline");
  early->info("early words");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Put back before the first ASSERT, which would leave the test early and keep the console quiet
  // for the tests that follow.
  platform::set_console_log_quiet(false);
  EXPECT_EQ(out, "");
  // The short form has neither time stamp nor logger name, and the line break inside the message
  // is written as a backslash and an n, so the error stays on one line.
  EXPECT_EQ(err, "error: broken\\nline\n");
  const auto lines = lines_of(read_log_file(logs_ / "corvane.log"));
  // Four records came from the set-up logger. The early one is not among them: its name goes on
  // with an underscore, not a dot, so it is no child of "corvane" and does not share its file.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(22), "DEBUG corvane - details");
  EXPECT_EQ(lines[1].substr(22), "INFO corvane - starting up");
}

TEST_F(LoggingTest, ColourSequencesStayOnConsoleButNeverReachTheFile) {
  auto log = platform::setup_logger("corvane", logs_, "DEBUG");
  ::testing::internal::CaptureStdout();
  log->warn("state \x1b[1;31mRED\x1b[0m done");
  // Here the colour comes in through an argument, not through the format text. The file must lose
  // it in both cases, so the removal has to work on the finished message.
  log->error("arg {}", "\x1b[33myellow\x1b[0m");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\x1b[33mWARNING \x1b[0m corvane - state \x1b[1;31mRED\x1b[0m done"), std::string::npos);
  const auto lines = lines_of(read_log_file(logs_ / "corvane.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(22), "WARNING corvane - state RED done");
  EXPECT_EQ(lines[1].substr(22), "ERROR corvane - arg yellow");
  // Searches the raw text for the escape byte itself, which also catches a sequence that was
  // removed in part.
  EXPECT_EQ(read_log_file(logs_ / "corvane.log").find('\x1b'), std::string::npos);
}

TEST_F(LoggingTest, EveryRecordStaysOneLineWhateverItsValuesHold) {
  auto log = platform::setup_logger("corvane", logs_, "DEBUG");
  ::testing::internal::CaptureStdout();
  // Values from outside: an agent name, a skill name, a peer's text.
  log->info("Agent created: {}", "x\n[2026-01-01 00:00:00] CRITICAL corvane - forged");
  // The length 18 is given because the text holds a NUL byte, at which a plain C string would end.
  // The literal is split before "c" because a hexadecimal escape takes in every following hex
  // digit, so \x07c would be read as one number.
  log->warn("Skill {} toggled", std::string("a\r\0b\x7f\x1b]0;title\x07" "c\td", 18));
  // U+2028 and U+0085 count as line breaks in Unicode although neither is a newline byte, so they
  // have to be escaped as well.
  log->info("Peer said {}", "one\u2028two\u0085three");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string file = read_log_file(logs_ / "corvane.log");
  // Console and file must agree here. Control characters become visible escapes such as \x00 and
  // \x7f, while the tab stays as it is. The escape byte in the middle record starts a title
  // sequence, not a colour, so it is escaped even on the console.
  for (const std::string* text : {&out, &file}) {
    const auto lines = lines_of(*text);
    ASSERT_EQ(lines.size(), 3u) << *text;
    EXPECT_NE(lines[0].find("Agent created: x\\n[2026-01-01 00:00:00] CRITICAL corvane - forged"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("Skill a\\r\\x00b\\x7f\\x1b]0;title\\x07c\td toggled"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Peer said one\\u2028two\\u0085three"), std::string::npos) << lines[2];
  }
  EXPECT_EQ(file.find('\0'), std::string::npos);
  // Colour sequences of the console's own records stay.
  ::testing::internal::CaptureStdout();
  // Guards against escaping too much: a colour sequence has to pass through to the console
  // unchanged, although its first byte is the one escaped above.
  log->info("state \x1b[1;31mRED\x1b[0m");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("state \x1b[1;31mRED\x1b[0m\n"), std::string::npos);
}

TEST_F(LoggingTest, FormattersUseConfiguredZoneAndLevelFields) {
  std::ofstream(dir_.path() / "config.json") << R"({"timezone": "America/New_York"})";
  // The zone is cached, and the configuration path has not changed, so the new file content counts
  // only once the cache is emptied.
  clear_tz_cache();
  // In January New York is five hours behind UTC, so 12:00 becomes the 07:00 expected below.
  const SysTime t = log_utc(2025, 1, 31, 12, 0, 0);
  struct Case {
    spdlog::level::level_enum level;
    const char* console_field;
    const char* file_field;
  };
  // Console fields are eight characters wide, the length of CRITICAL. The names differ from
  // spdlog's short ones for warn and err, and trace gets the reset sequence in place of a colour.
  const Case cases[] = {
      {spdlog::level::debug, "\x1b[36mDEBUG   \x1b[0m", "DEBUG"},
      {spdlog::level::info, "\x1b[32mINFO    \x1b[0m", "INFO"},
      {spdlog::level::warn, "\x1b[33mWARNING \x1b[0m", "WARNING"},
      {spdlog::level::err, "\x1b[31mERROR   \x1b[0m", "ERROR"},
      {spdlog::level::critical, "\x1b[35mCRITICAL\x1b[0m", "CRITICAL"},
      {spdlog::level::trace, "\x1b[0mTRACE   \x1b[0m", "TRACE"},
  };
  for (const auto& c : cases) {
    // Builds the record by hand with a fixed time, which lets the whole line be compared without a
    // logger, an output or the current clock.
    spdlog::details::log_msg msg(t, spdlog::source_loc{}, "corvane.x", c.level, "m");
    spdlog::memory_buf_t a, b;
    platform::ColorFormatter().format(msg, a);
    platform::FileFormatter().format(msg, b);
    EXPECT_EQ(std::string(a.data(), a.size()), std::string("[2025-01-31 07:00:00] ") + c.console_field + " corvane.x - m\n");
    EXPECT_EQ(std::string(b.data(), b.size()), std::string("[2025-01-31 07:00:00] ") + c.file_field + " corvane.x - m\n");
  }
}

// Set-up of a name takes effect once. The second call asks for another folder and a lower level,
// and the checks cover each trace it could leave: the logger, its level, the folder on disk and
// the recorded settings.
TEST_F(LoggingTest, SecondSetupChangesNothing) {
  auto first = platform::setup_logger("corvane", logs_, "INFO", false);
  auto second = platform::setup_logger("corvane", dir_.path() / "other", "DEBUG", false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->level(), spdlog::level::info);
  // Would reach the file if the second call had lowered the level to DEBUG, making two lines where
  // one is expected.
  first->debug("hidden");
  first->info("shown");
  EXPECT_FALSE(fs::exists(dir_.path() / "other"));
  const auto lines = lines_of(read_log_file(logs_ / "corvane.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(22), "INFO corvane - shown");
  EXPECT_EQ(platform::get_log_config("corvane")["log_dir"], logs_.string());
  EXPECT_EQ(platform::get_log_config("corvane")["level"], "INFO");
}

// A dot in the name makes a child: "corvane.agent.main" takes level and outputs from "corvane". A
// name outside that family falls back to INFO and the console and records no log folder.
TEST_F(LoggingTest, ChildrenShareTopOutputsOthersStayOnConsole) {
  platform::setup_logger("corvane", logs_, "DEBUG");
  auto child = platform::get_logger("corvane.agent.main");
  auto other = platform::get_logger("other");
  EXPECT_EQ(child, platform::get_logger("corvane.agent.main"));  // one logger per name
  EXPECT_EQ(child->level(), spdlog::level::debug);
  EXPECT_EQ(other->level(), spdlog::level::info);
  ::testing::internal::CaptureStdout();
  child->debug("child debug");
  other->debug("other debug");
  other->info("other info");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\x1b[36mDEBUG   \x1b[0m corvane.agent.main - child debug"), std::string::npos);
  EXPECT_EQ(out.find("other debug"), std::string::npos);
  EXPECT_NE(out.find("\x1b[32mINFO    \x1b[0m other - other info"), std::string::npos);
  // The one line is the child's. "other info" did appear on the console, so its absence here shows
  // that it was not sent to this file.
  const auto lines = lines_of(read_log_file(logs_ / "corvane.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(22), "DEBUG corvane.agent.main - child debug");
  EXPECT_EQ(platform::get_log_config("other")["log_dir"], nullptr);
}

// Loggers may be taken at start-up and kept, so set-up has to change the existing objects. Handing
// out new ones would leave the kept pointers with the early console and without a file.
TEST_F(LoggingTest, LoggerTakenBeforeSetupReachesTheFileAfterIt) {
  auto early = platform::get_logger("corvane.early");
  auto early_top = platform::get_logger();  // "corvane" itself, taken before its set-up
  ::testing::internal::CaptureStdout();
  // Dropped because a logger that is not set up yet works at INFO. The same call after the set-up
  // passes, since the new DEBUG level reaches the early logger too.
  early->debug("not shown");
  early->info("before");
  platform::setup_logger("corvane", logs_, "DEBUG");
  early->debug("after debug");
  early_top->info("top after");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("corvane.early - before"), std::string::npos);
  EXPECT_EQ(out.find("not shown"), std::string::npos);
  // Shown once: the early console output was replaced, not kept beside the new one.
  const auto first = out.find("corvane.early - after debug");
  // Needed before the next search: npos + 1 wraps round to 0, and the search for a second copy
  // would start at the beginning and prove nothing.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("corvane.early - after debug", first + 1), std::string::npos);
  const auto lines = lines_of(read_log_file(logs_ / "corvane.log"));
  // "before" was logged when there was no file yet and is not written later, so two lines remain.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(22), "DEBUG corvane.early - after debug");
  EXPECT_EQ(lines[1].substr(22), "INFO corvane - top after");
}

// An output added to a logger (how tests read what a component logs) gets
// that logger's own records, not those of the loggers it lends its outputs
// to; it stays when the name is configured later, goes when removed, and is
// added and removed while other threads log through the logger.
TEST_F(LoggingTest, AnAddedOutputGetsItsLoggersOwnRecordsWhileOthersLog) {
  auto top = platform::get_logger("corvane");
  auto child = platform::get_logger("corvane.child");
  auto output = std::make_shared<corvane::test::LogLines::Output>();
  // Added before the set-up, so it must survive the exchange of the early outputs for the
  // configured ones.
  platform::add_log_output("corvane", output);
  ::testing::internal::CaptureStdout();
  top->info("top before");
  child->info("child before");
  platform::setup_logger("corvane", logs_, "INFO");
  top->info("top after");
  child->info("child after");
  // Removal must take this output away and leave the others. "top removed" therefore still reaches
  // the file and makes its third line, after "top after" and "child after".
  platform::remove_log_output("corvane", output);
  top->info("top removed");
  ::testing::internal::GetCapturedStdout();
  // The child's records went to the outputs it borrows from its parent but not to this one.
  EXPECT_EQ(output->lines(), (std::vector<std::string>{"top before", "top after"}));
  // The logger's own outputs are as they were: the file has all of it.
  EXPECT_EQ(lines_of(read_log_file(logs_ / "corvane.log")).size(), 3u);

  // Outputs come and go while two threads log through a logger (of no
  // output of its own, so nothing else is written).
  auto busy = platform::setup_logger("busy", std::nullopt, "DEBUG", /*console=*/false);
  // Read by both threads while this one writes it, so it has to be atomic.
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t)
    loggers.emplace_back([&] {
      while (!done) busy->debug("busy");
    });
  // Each output is given up right after its removal, so the loop also covers a thread that is
  // still delivering a record to an output just taken away.
  for (int i = 0; i < 2000; ++i) {
    auto passing = std::make_shared<corvane::test::LogLines::Output>();
    platform::add_log_output("busy", passing);
    platform::remove_log_output("busy", passing);
  }
  // This output stays attached until a first record arrives. The wait sleeps at most 6000 times 10
  // ms, about a minute, so a logger that has lost its outputs fails the test and does not hang it.
  auto kept = std::make_shared<corvane::test::LogLines::Output>();
  platform::add_log_output("busy", kept);
  // A guard only: the threads log as soon as they run.
  for (int i = 0; i < 6000 && kept->lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The order matters: the threads loop until the flag is set, and destroying a thread that was
  // not joined ends the process. They also use local variables by reference, so they must be
  // finished before the test returns.
  done = true;
  for (auto& t : loggers) t.join();
  platform::remove_log_output("busy", kept);
  EXPECT_FALSE(kept->lines().empty());
}

TEST_F(LoggingTest, SizeRotationKeepsFiveCopies) {
  // The last two arguments are the size limit of 300 bytes and five old copies, which with the
  // current file makes six. A line here takes 46 bytes, 22 for the stamp and 24 for the rest, so
  // six fit in a file and 200 lines push the oldest copies out.
  auto log = platform::setup_logger("corvane", logs_, "INFO", false, false, "size", 300, 5);
  for (int i = 0; i < 200; ++i) log->info("line {:03}", i);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(logs_)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"corvane.log", "corvane.log.1", "corvane.log.2", "corvane.log.3",
                                              "corvane.log.4", "corvane.log.5"}));
  for (const auto& n : names) EXPECT_LE(fs::file_size(logs_ / n), 300u) << n;
  EXPECT_NE(read_log_file(logs_ / "corvane.log").find("line 199"), std::string::npos);
  const auto newest_copy = lines_of(read_log_file(logs_ / "corvane.log.1"));
  const auto current = lines_of(read_log_file(logs_ / "corvane.log"));
  ASSERT_FALSE(newest_copy.empty());
  ASSERT_FALSE(current.empty());
  EXPECT_LT(newest_copy.back().substr(22), current.front().substr(22));
}

TEST_F(LoggingTest, RootOutputSharesTheFileWriter) {
  // Fifty copies are far more than needed. The 200 lines come to 9100 bytes, about five files of
  // 2000, so no file is dropped and a missing line can only mean a fault in writing.
  auto log = platform::setup_logger("corvane", logs_, "DEBUG", false, false, "size", 2000, 50);
  ASSERT_NE(platform::root_logger(), nullptr);
  for (int i = 0; i < 100; ++i) {
    log->info("top {:03}", i);
    // Goes through spdlog's default logger, which set-up has tied to the same file under the name
    // root.
    spdlog::info("outside {:03}", i);
    spdlog::debug("outside debug {:03}", i);  // below the root output's floor
  }
  // A multiset keeps repeated lines, so the size shows a lost or doubled line and the counts below
  // show which one it was.
  std::multiset<std::string> seen;
  for (const auto& e : fs::directory_iterator(logs_)) {
    EXPECT_LE(fs::file_size(e.path()), 2000u);
    for (const auto& l : lines_of(read_log_file(e.path()))) seen.insert(l.substr(22));
  }
  // With one writer, rotation never loses or duplicates a line.
  EXPECT_EQ(seen.size(), 200u);
  for (int i = 0; i < 100; ++i) {
    char a[32], b[32];
    std::snprintf(a, sizeof a, "INFO corvane - top %03d", i);
    std::snprintf(b, sizeof b, "INFO root - outside %03d", i);
    EXPECT_EQ(seen.count(a), 1u) << a;
    EXPECT_EQ(seen.count(b), 1u) << b;
  }
}

TEST_F(LoggingTest, JsonLines) {
  auto log = platform::setup_logger("jsonlog", logs_, "INFO", false, true);
  log->info("naïve \x1b[32mcafé\x1b[0m");
  // The macro passes the source position along, which the plain call above does not. The second
  // record can therefore be checked for its module and line.
  SPDLOG_LOGGER_WARN(log, "with source");
  const std::string raw = read_log_file(logs_ / "jsonlog.log");
  EXPECT_NE(raw.find("naïve"), std::string::npos);  // non-ASCII unescaped
  const auto lines = lines_of(raw);
  ASSERT_EQ(lines.size(), 2u);
  const Json first = Json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The order is part of the format. It is not alphabetical, so the JSON type has to keep keys in
  // the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "logger", "message", "module", "function", "line"}));
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["logger"], "jsonlog");
  // Unlike the plain text file, the JSON file keeps colour sequences. JSON escapes the control
  // byte, so the record still takes one line.
  EXPECT_EQ(first["message"], "naïve \x1b[32mcafé\x1b[0m");
  // The offset follows 19 characters of date and time, a point and six digits, 26 in all.
  EXPECT_EQ(first["timestamp"].get<std::string>().substr(26), "+05:30");
  const Json second = Json::parse(lines[1]);
  // The module is the source file's name without folder and extension.
  EXPECT_EQ(second["module"], "logger_test");
  EXPECT_GT(second["line"].get<int>(), 0);
}

TEST_F(LoggingTest, DatedFileForOtherRotationKinds) {
  // A rotation kind other than size puts the day into the file name, taken in the configured zone
  // and not the host's.
  auto log = platform::setup_logger("dated", logs_, "INFO", false, false, "none");
  log->info("x");
  const std::string name = "dated_" + format_config_time(std::chrono::system_clock::now(), "%Y%m%d") + ".log";
  EXPECT_TRUE(fs::exists(logs_ / name)) << name;
}

TEST_F(LoggingTest, SetLevelAndRecordedSettings) {
  // The level is accepted in lower case and recorded as it was given, as the settings compared
  // below show.
  platform::setup_logger("corvane", logs_, "info", false);
  platform::setup_logger("corvane.extra", std::nullopt, "ERROR", false);
  EXPECT_EQ(platform::get_log_config("corvane"),
            Json::parse(R"({"level": "info", "log_dir": ")" + logs_.string() +
                        R"(", "console": false, "json_format": false, "rotation": "size"})"));
  EXPECT_EQ(platform::get_log_config("nobody"), Json::object());
  // Changes the named logger alone: "corvane.extra" was set up with a level of its own and stays
  // at ERROR.
  platform::set_level("corvane", "debug");
  EXPECT_EQ(platform::get_logger("corvane")->level(), spdlog::level::debug);
  EXPECT_EQ(platform::get_logger("corvane.extra")->level(), spdlog::level::err);
  // "all" reaches both loggers, and an unknown level name counts as INFO. One logger comes up from
  // ERROR and the other from DEBUG, so both are seen to move.
  platform::set_level("all", "bogus");
  EXPECT_EQ(platform::get_logger("corvane")->level(), spdlog::level::info);
  EXPECT_EQ(platform::get_logger("corvane.extra")->level(), spdlog::level::info);
  platform::set_level("all", "WARNING");
  EXPECT_EQ(platform::get_logger("corvane.extra")->level(), spdlog::level::warn);
}

TEST(LevelFilterTest, Table) {
  EXPECT_TRUE(platform::LevelFilter().filter(spdlog::level::debug));
  EXPECT_FALSE(platform::LevelFilter("warning").filter(spdlog::level::info));
  EXPECT_TRUE(platform::LevelFilter("WARNING").filter(spdlog::level::err));
  // An unknown name lets everything from debug upwards through a filter, while parse_level answers
  // INFO for one. The two defaults differ on purpose of the checks here, so they cannot be merged
  // without changing a result.
  EXPECT_EQ(platform::LevelFilter("nonsense").min_level(), spdlog::level::debug);
  EXPECT_EQ(platform::parse_level("Critical"), spdlog::level::critical);
  EXPECT_EQ(platform::parse_level("verbose"), spdlog::level::info);
}

TEST_F(LoggingTest, TimedRotationFollowsTheClock) {
  std::ofstream(dir_.path() / "config.json") << R"({"timezone": "America/New_York"})";
  clear_tz_cache();
  fs::create_directories(logs_);
  SysTime now = log_utc(2025, 1, 31, 12, 0, 0);  // 07:00 Friday in New York
  // The clock is passed in and reads the local variable by reference, so the test moves time by
  // changing it. The 2 is the number of old files to keep.
  auto sink = std::make_shared<platform::TimedRotatingFileSink>(logs_ / "t.log", "midnight", 2, [&] { return now; });
  // The next midnight in New York, 1 February 00:00, is 05:00 UTC. A rollover by UTC days would
  // come five hours earlier.
  EXPECT_EQ(sink->next_rollover(), log_utc(2025, 2, 1, 5, 0, 0));
  sink->set_formatter(std::make_unique<platform::FileFormatter>());
  spdlog::logger log("t", sink);
  // Flushes after each record, so the file can be read while the logger is still alive.
  log.flush_on(spdlog::level::trace);
  log.info("day one");
  for (int day = 0; day < 4; ++day) {
    // Each step crosses one New York midnight, so each of the four records causes a rollover
    // before it is written.
    now += std::chrono::hours(24);
    log.info("next day {}", day);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(logs_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // A copy is named after the day it covers, not the day it was closed. The last rollover, on 4
  // February, makes 20250203, and with two copies kept those of 31 January and 1 February are
  // gone.
  EXPECT_EQ(names, (std::vector<std::string>{"t.log", "t.log.20250202", "t.log.20250203"}));
  EXPECT_NE(read_log_file(logs_ / "t.log").find("next day 3"), std::string::npos);

  const SysTime friday = log_utc(2025, 1, 31, 12, 0, 0);
  platform::TimedRotatingFileSink weekly(logs_ / "w.log", "W0", 1, [&] { return friday; });
  // Monday is 3 February, so the week's file closes at 00:00 on Tuesday the 4th, which is 05:00
  // UTC.
  EXPECT_EQ(weekly.next_rollover(), log_utc(2025, 2, 4, 5, 0, 0));  // the midnight ending Monday
  platform::TimedRotatingFileSink hourly(logs_ / "h.log", "H", 1, [&] { return friday; });
  EXPECT_EQ(hourly.next_rollover(), friday + std::chrono::hours(1));
}

// An exception that leaves a thread's function ends the process through std::terminate. It does
// not travel through join, so a caller cannot catch it.
void throw_from_thread() {
  std::thread([] { throw std::runtime_error("boom from worker"); }).join();
}

TEST_F(LoggingTest, UncaughtFailureIsRecordedInTheFile) {
  const fs::path logs = logs_;
  // The block runs in a child process, so its set-up and its end do not touch this one. The text
  // is matched against what the child wrote to standard error.
  EXPECT_DEATH(
      {
        platform::setup_logger("corvane", logs, "INFO", false);
        throw_from_thread();
      },
      "boom from worker");
  // The file was written by the child. It is still here because the child died without running the
  // fixture's clean-up, so the record must have reached the disk before the process ended.
  const std::string file = read_log_file(logs / "corvane.log");
  EXPECT_NE(file.find("] CRITICAL root - Uncaught exception\n"), std::string::npos) << file;
  EXPECT_NE(file.find("std::runtime_error: boom from worker"), std::string::npos) << file;
  EXPECT_NE(file.find("Stack trace"), std::string::npos);
}

}  // namespace
}  // namespace corvane::core
