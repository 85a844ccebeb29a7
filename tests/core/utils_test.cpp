/*
 * Checks the core helpers: time stamps in the configured zone, ids, text and JSON handling, file
 * writing and the agent number counter. Many tests are tables of inputs and expected results,
 * while those that touch files work in a temporary folder and read the bytes back. The
 * configuration path and the cached zone belong to the whole process, so tests that set them point
 * the path at an absent file or remove their folder when done. The last test starts several
 * processes to show that the counter hands out no number twice.
 */
#include "core/utils.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

#include "platform/text.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

using corvane::test::TempDir;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the folders first, since opening a file for writing does not. An existing file is
// replaced, and the stream is closed on return, so the caller can read the file at once.
void write_all(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Points the one-off configuration reads at a private file for one test.
class ConfiguredZone {
 public:
  // The file is written before the path is set. Tests switch zones through this class without
  // calling clear_tz_cache, so they rely on a new path also dropping the cached zone.
  explicit ConfiguredZone(std::string_view file_content) {
    write_all(dir_.path() / "config.json", file_content);
    set_config_path(dir_.path() / "config.json");
  }
  // The body of a destructor runs before the members are destroyed, so the path is moved away
  // while the folder still exists.
  ~ConfiguredZone() { set_config_path(dir_.path() / "absent.json"); }

 private:
  TempDir dir_;
};

using SysTime = std::chrono::system_clock::time_point;
// std::tm has no field smaller than a second, so microseconds are added afterwards. timegm reads
// the fields as UTC whatever the host's zone is.
SysTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(us);
}

// --- time zone and time stamps --------------------------------------------------

TEST(ConfigTz, ReadsConfiguredZoneAndCachesIt) {
  TempDir dir;
  const fs::path cfg = dir.path() / "config.json";
  write_all(cfg, R"({"timezone": "America/New_York"})");
  set_config_path(cfg);
  // This first read fills the cache that the next steps depend on.
  EXPECT_EQ(get_config_tz(), "America/New_York");
  // A later edit of the file is not seen until the cache is emptied.
  write_all(cfg, R"({"timezone": "Europe/Berlin"})");
  EXPECT_EQ(get_config_tz(), "America/New_York");
  clear_tz_cache();
  EXPECT_EQ(get_config_tz(), "Europe/Berlin");
  set_config_path(dir.path() / "absent.json");
}

TEST(ConfigTz, FallsBackToShanghai) {
  // Four ways to have no usable zone: an unknown name, a value that is not a string, text that is
  // not JSON and a missing key. The missing file follows after the loop.
  const char* cases[] = {
      R"({"timezone": "Mars/Olympus"})", R"({"timezone": 8})", "not json at all", R"({"language": "en"})",
  };
  for (const char* content : cases) {
    ConfiguredZone zone(content);
    EXPECT_EQ(get_config_tz(), "Asia/Shanghai") << content;
  }
  TempDir dir;
  set_config_path(dir.path() / "missing.json");
  EXPECT_EQ(get_config_tz(), "Asia/Shanghai");
}

TEST(ConfigTz, FollowsTheFileTheProcessWasStartedWith) {
  TempDir home;
  write_all(home.path() / "alt.json", R"({"timezone": "Asia/Kolkata"})");
  set_config_path(home.path() / "alt.json");
  EXPECT_EQ(config_path(), home.path() / "alt.json");
  EXPECT_EQ(get_config_tz(), "Asia/Kolkata");
  set_config_path(home.path() / "absent.json");
}

TEST(Timestamp, IsoInConfiguredZone) {
  ConfiguredZone zone(R"({"timezone": "America/New_York"})");
  // 19:03 UTC is 14:03 in New York in January, at five hours behind. The July cases are four hours
  // behind, so the offset has to be worked out for each date.
  EXPECT_EQ(timestamp_at(utc(2025, 1, 31, 19, 3, 5, 123456)), "2025-01-31T14:03:05.123456-05:00");
  EXPECT_EQ(timestamp_at(utc(2025, 7, 1, 12, 0, 0)), "2025-07-01T08:00:00-04:00");  // no fraction
  // Five microseconds are padded to six digits; without the zeros they would read as half a
  // second.
  EXPECT_EQ(timestamp_at(utc(2025, 7, 1, 12, 0, 0, 5)), "2025-07-01T08:00:00.000005-04:00");
}

TEST(Timestamp, NowUsesTheZoneOffset) {
  ConfiguredZone zone(R"({"timezone": "Asia/Kolkata"})");
  const std::string ts = timestamp();
  // The shortest form has 19 characters of date and time and 6 of offset, with no fraction. The
  // check also keeps the subtraction below from wrapping round.
  ASSERT_GE(ts.size(), 25u);
  EXPECT_EQ(ts.substr(ts.size() - 6), "+05:30");
  EXPECT_EQ(ts[10], 'T');
  const auto before = timestamp_ms();
  // The bound has 13 digits, so a value counted in seconds would fail.
  EXPECT_GT(before, 1700000000000);
}

TEST(Timestamp, DefaultZoneIsShanghai) {
  TempDir dir;
  set_config_path(dir.path() / "none.json");
  EXPECT_EQ(timestamp_at(utc(2025, 1, 31, 6, 3, 5)), "2025-01-31T14:03:05+08:00");
  // The 999999 microseconds are cut off, not rounded up to the next second.
  EXPECT_EQ(format_config_time(utc(2025, 1, 31, 6, 3, 5, 999999), "%Y-%m-%d %H:%M:%S"), "2025-01-31 14:03:05");
}

// --- ids and text -------------------------------------------------------------------

TEST(GenerateId, Forms) {
  // Accepts lower-case digits alone, so an id in upper case fails.
  auto is_hex = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  const std::string bare = generate_id();
  EXPECT_EQ(bare.size(), 12u);
  EXPECT_TRUE(is_hex(bare));
  const std::string mem = generate_id("mem");
  // Three letters of prefix, an underscore and 12 hex digits make 16.
  EXPECT_EQ(mem.size(), 16u);
  EXPECT_EQ(mem.substr(0, 4), "mem_");
  EXPECT_TRUE(is_hex(mem.substr(4)));
  EXPECT_EQ(generate_id("task").substr(0, 5), "task_");
  EXPECT_NE(generate_id(), generate_id());
}

TEST(TruncateStr, CutsByCodePointsWithNote) {
  const std::string long_text(60000, 'a');
  // The limit counts the kept text; the note is added on top and gives the original length.
  EXPECT_EQ(truncate_str(long_text), std::string(50000, 'a') + "\n... [truncated, total 60000 chars]");
  EXPECT_EQ(truncate_str("short"), "short");
  std::string cjk;
  for (int i = 0; i < 5; ++i) cjk += "你";
  // Five characters take 15 bytes in UTF-8. A limit counted in bytes would cut this text, and
  // could cut inside a character.
  EXPECT_EQ(truncate_str(cjk, 5), cjk);
  EXPECT_EQ(truncate_str(cjk, 2), "你你\n... [truncated, total 5 chars]");
}

TEST(SafeJsonParse, Table) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: the default
  };
  // The rows go from plain JSON to JSON in a fenced block and then inside prose. A fenced block
  // that does not parse is passed over for the next one, and a failed object still leaves an array
  // to be tried. A brace or an escaped quote inside a string must not end the object early.
  const Case cases[] = {
      {R"({"a": 1})", R"({"a": 1})"},
      {"Here you go:\n```json\n{\"a\": 1}\n```", R"({"a": 1})"},
      {"first\n```\nnot json\n```\nthen\n```json\n[1, 2]\n```", "[1, 2]"},
      {"Sure! The result is {\"ok\": true, \"n\": 2} as requested.", R"({"ok": true, "n": 2})"},
      {"broken {not json} but later [1, 2, 3] works", "[1, 2, 3]"},
      {R"(x {"s": "a \"quoted\" } brace", "k": [1]} y)", R"({"s": "a \"quoted\" } brace", "k": [1]})"},
      {"Just some prose without data.", nullptr},
      {"{never closed", nullptr},
      {"", nullptr},
  };
  const Json fallback = Json{{"default", true}};
  for (const auto& c : cases) {
    const Json got = safe_json_parse(c.text, fallback);
    const Json want = c.expected ? Json::parse(c.expected) : fallback;
    EXPECT_EQ(got, want) << c.text;
  }
  // Without a default the result is empty, which a caller can tell apart from a parsed JSON null.
  EXPECT_FALSE(safe_json_parse("prose").has_value());
}

// Unlike the array in the table above, a second object gets no chance after the first has failed.
TEST(SafeJsonParse, InvalidFirstObjectSkipsLaterObjects) {
  // Only the first opening brace is tried; a valid later object is not searched for.
  EXPECT_FALSE(safe_json_parse("{bad} {\"a\": 1}").has_value());
}

TEST(ValidateJsonSchema, ReportsMissingInOrder) {
  const Json data = {{"a", 1}, {"c", 2}};
  EXPECT_EQ(validate_json_schema(data, {"a", "c"}), (SchemaCheck{true, ""}));
  // Missing names come in the order they were asked for, d before b, and not sorted.
  EXPECT_EQ(validate_json_schema(data, {"d", "a", "b"}),
            (SchemaCheck{false, "Missing required fields: d, b"}));
}

TEST(DetectPlatform, Linux) { EXPECT_EQ(detect_platform(), "linux"); }

TEST(SanitizeFilename, Table) {
  // The literal is split because "b" is a hex digit and would be taken into the escape before it.
  const std::string zw = "a\xE2\x80\x8B" "b.txt";  // zero-width space
  const std::string rtl = "x\xE2\x80\xAE" "y";      // right-to-left override
  // Forbidden and control characters become an underscore each, invisible ones are dropped, and
  // dots and blanks are trimmed from both ends. A name with nothing left becomes "unnamed".
  const std::pair<std::string, std::string> cases[] = {
      {"a:b?.txt", "a_b_.txt"},
      {"...", "unnamed"},
      {"", "unnamed"},
      {zw, "ab.txt"},
      {rtl, "xy"},
      {"<x>|\"y\"*\\/", "_x___y____"},
      {std::string("tab\there"), "tab_here"},
      {" .hidden. ", "hidden"},
      {"报告.pdf", "报告.pdf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_filename(in), want) << in;
  const std::string long_name(300, 'n');
  const std::string cut = sanitize_filename(long_name);
  // A name that is too long keeps 250 characters and gets three dots.
  EXPECT_EQ(cut.size(), 253u);
  EXPECT_EQ(cut.substr(250), "...");
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "文";
  // Counted in characters, not bytes: the 250 kept ones take 750 bytes before the dots.
  EXPECT_EQ(platform::text::length(sanitize_filename(cjk)), 253u);
}

TEST(FormatFileSize, Table) {
  // Sizes are divided by 1024 until they fit the unit, so 1536 gives 1.5KB. The unit follows the
  // magnitude, so -2048 becomes -2.0KB and does not stay in bytes.
  const std::pair<double, const char*> cases[] = {
      {0, "0.0B"},          {512, "512.0B"},          {1024, "1.0KB"},
      {1536, "1.5KB"},      {1048576, "1.0MB"},       {1024.0 * 1024 * 1024 * 1024 * 1024, "1.0PB"},
      {-2048, "-2.0KB"},
  };
  for (const auto& [size, want] : cases) EXPECT_EQ(format_file_size(size), want) << size;
}

TEST(ChunkText, PositionsWithoutSeparators) {
  std::string s;
  for (int i = 0; i < 10000; ++i) s += static_cast<char>('a' + i % 26);
  const auto chunks = chunk_text(s);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], s.substr(0, 4000));
  // The default piece has 4000 characters and overlaps the one before by 200, so the second starts
  // at 3800 and the third at 7600. The third holds the remaining 2400.
  EXPECT_EQ(chunks[1], s.substr(3800, 4000));
  EXPECT_EQ(chunks[2], s.substr(7600));
}

TEST(ChunkText, CutsAfterSeparatorInSecondHalf) {
  // A sentence end at position 69 (second half of a 100 window) is used; one
  // in the first half is not.
  std::string s = std::string(20, 'x') + "." + std::string(48, 'y') + "。" + std::string(100, 'z');
  const auto chunks = chunk_text(s, 100, 10);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::string(20, 'x') + "." + std::string(48, 'y') + "。");
  // The first piece ends after position 69, so the second starts 10 characters back at 60. It
  // holds nine y, the full stop and 90 z, which makes 100; positions count characters, since that
  // full stop takes three bytes.
  EXPECT_EQ(platform::text::length(chunks[1]), 100u);
  EXPECT_EQ(chunks[1].substr(0, 9), std::string(9, 'y'));
  EXPECT_EQ(chunk_text("short text"), std::vector<std::string>{"short text"});
}

TEST(ChunkText, LargeOverlapStillMovesForward) {
  const std::string s(1000, 'q');
  // The overlaps lie just below, at and far above the piece size of 100. A step computed as size
  // minus overlap would be zero or wrap round for the last three.
  for (std::size_t overlap : {99u, 100u, 500u, 5000u}) {
    const auto chunks = chunk_text(s, 100, overlap);
    ASSERT_FALSE(chunks.empty());
    ASSERT_LE(chunks.size(), 901u) << overlap;
    for (const auto& c : chunks) EXPECT_FALSE(c.empty());
  }
  // Overlap of the whole piece or more: pieces follow each other without overlap.
  EXPECT_EQ(chunk_text(s, 100, 100).size(), 10u);
  EXPECT_EQ(chunk_text(s, 100, 5000).size(), 10u);
  // Just below the piece size it still advances one character per piece.
  EXPECT_EQ(chunk_text(s, 100, 99).size(), 901u);
}

TEST(AtomicWriteJson, WritesIndentedUtf8AndCreatesFolders) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "out.json";
  atomic_write_json(target, Json{{"name", "日本"}, {"list", {1, 2}}});
  // The default indent is two blanks, non-ASCII text is written as it is, and no newline follows
  // the last brace.
  EXPECT_EQ(read_all(target), "{\n  \"name\": \"日本\",\n  \"list\": [\n    1,\n    2\n  ]\n}");
  atomic_write_json(target, Json{{"v", 2}}, 4);
  EXPECT_EQ(read_all(target), "{\n    \"v\": 2\n}");
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    EXPECT_EQ(e.path().filename(), "out.json") << "left-over temporary file";
}

TEST(AtomicWriteJson, FailureLeavesOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "keep.json";
  atomic_write_json(target, Json{{"v", 1}});
  // A folder where the file should go makes the rename fail.
  const fs::path blocked = dir.path() / "blocked";
  // The folder has something in it, so it cannot be mistaken for an empty one and replaced.
  fs::create_directories(blocked / "child");
  EXPECT_ANY_THROW(atomic_write_json(blocked, Json{{"v", 2}}));
  EXPECT_EQ(read_all(target), "{\n  \"v\": 1\n}");
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  // The two entries are keep.json and the blocked folder. A third would be the temporary file of
  // the failed write.
  EXPECT_EQ(n, 2u);
}

TEST(ExtractErrorType, Table) {
  // The earliest match wins within one kind of pattern, and a package prefix such as "java.lang."
  // is dropped. A name without a colon counts at the start of a line, and text with no match gives
  // "UnknownError".
  const std::pair<const char*, const char*> cases[] = {
      {"Traceback...\nValueError: bad value", "ValueError"},
      {"something failed: KeyError: 'x'", "KeyError"},
      {"java.lang.IllegalStateException: nope", "IllegalStateException"},
      {"DeprecationWarning: old api", "DeprecationWarning"},
      {"first TypeError: then ValueError: later", "TypeError"},
      {"RuntimeException: a\nIOError: b", "IOError"},  // Error patterns come first
      {"oops\nConnectionError happened", "ConnectionError"},
      {"Error without colon at line start", "Error"},
      {"nothing useful here", "UnknownError"},
      {"Error: bare", "Error"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extract_error_type(in), want) << in;
}

// --- agent id counter -------------------------------------------------------------------

TEST(NextAgentId, AbsentFileStartsAtOne) {
  TempDir dir;
  // The folder does not exist yet, so the first call has to create it along with the counter file.
  const fs::path data = dir.path() / "data";
  EXPECT_EQ(next_agent_id(data), 1);
  EXPECT_EQ(read_all(data / ".agent_id_seq"), "1");
  EXPECT_EQ(next_agent_id(data), 2);
}

TEST(NextAgentId, ContinuesFromCounter) {
  TempDir dir;
  // The file holds the last number handed out, so the next one is 42. Blanks and a newline around
  // the number, as in the second case, do no harm.
  write_all(dir.path() / ".agent_id_seq", "41");
  EXPECT_EQ(next_agent_id(dir.path()), 42);
  EXPECT_EQ(read_all(dir.path() / ".agent_id_seq"), "42");
  write_all(dir.path() / ".agent_id_seq", " 7\n");
  EXPECT_EQ(next_agent_id(dir.path()), 8);
}

TEST(NextAgentId, DamagedCounterNeverReusesAnAgentFolder) {
  TempDir dir;
  // Folders 1 to 5 set the lower bound. The folder "named" has no number, and 99 is a plain file,
  // so neither may push the result up.
  for (int i = 1; i <= 5; ++i) fs::create_directories(dir.path() / "agents" / std::to_string(i));
  fs::create_directories(dir.path() / "agents" / "named");
  write_all(dir.path() / "agents" / "99", "a file, not an agent folder");
  write_all(dir.path() / ".agent_id_seq", "\x01garbage");
  EXPECT_EQ(next_agent_id(dir.path()), 6);
  // A counter behind the folders (lost update) is also lifted.
  write_all(dir.path() / ".agent_id_seq", "2");
  // The larger of the counter and the highest folder number counts: max(2, 5) + 1 is 6. It is 6
  // again because taking a number does not create the agent's folder.
  EXPECT_EQ(next_agent_id(dir.path()), 6);
  write_all(dir.path() / ".agent_id_seq", "");
  EXPECT_EQ(next_agent_id(dir.path()), 6);
}

TEST(NextAgentId, DefaultLocationIsUnderHome) {
  // Puts a temporary folder in place of the home folder, so the call without an argument does not
  // use up a number of the real user.
  corvane::test::TempHome home;
  EXPECT_EQ(default_data_dir(), home.path() / ".corvane" / "data");
  EXPECT_EQ(default_config_path(), home.path() / ".corvane" / "config.json");
  EXPECT_EQ(next_agent_id(), 1);
  EXPECT_TRUE(fs::exists(home.path() / ".corvane" / "data" / ".agent_id_seq"));
}

TEST(NextAgentId, FourProcessesGetEachNumberOnce) {
  TempDir dir;
  constexpr int kProcs = 4;
  constexpr int kEach = 50;  // enough for the four to interleave; each call syncs a file
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    // Each process writes its numbers to a file of its own, so the results need no locking and the
    // counter is the one thing shared.
    const fs::path out = dir.path() / ("ids-" + std::to_string(p));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      // An exception must not leave this block: the child would unwind into the test framework and
      // remove the folder the others still use. It becomes an exit status, and _exit then skips
      // the same clean-up.
      try {
        std::string ids;
        for (int i = 0; i < kEach; ++i) ids += std::to_string(next_agent_id(dir.path() / "data")) + "\n";
        // The temporary stream is closed at the end of the statement. This is needed because _exit
        // does not flush open streams.
        std::ofstream(out) << ids;
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  // All children must have ended before their files are read. One killed by a signal fails as much
  // as one with a non-zero status.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::multiset<long> seen;
  for (int p = 0; p < kProcs; ++p) {
    std::ifstream in(dir.path() / ("ids-" + std::to_string(p)));
    long v;
    while (in >> v) seen.insert(v);
  }
  // Four times 50 numbers, counted with repeats. Together with the loop below this shows that 1 to
  // 200 were each given out once, with no gap.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProcs * kEach));
  for (long i = 1; i <= kProcs * kEach; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
  EXPECT_EQ(read_all(dir.path() / "data" / ".agent_id_seq"), std::to_string(kProcs * kEach));
}

}  // namespace
}  // namespace corvane::core
