/*
 * Exercises the folder and log endpoints over HTTP against the fixture's server, and calls some of
 * the log helpers directly. Tests lay files under the fixture's root or the log folder, send
 * requests, then compare the JSON answers with what is really on disk. Routes are installed only
 * after the base set-up, because they need the running server. The log tail is checked against a
 * simple reader that loads whole files, and the stream test moves fake time from a coroutine while
 * the client waits.
 */
#include "admin/workdir_logs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "admin_test_support.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "support/outside_links.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parent folders are made first because an ofstream does not create them, and a failed open would
// pass silently. Binary mode keeps bytes such as "\r\n" as given, and an existing file is
// replaced.
void workdir_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each 1 ms wait moves the fake clock by 500 ms, so five fake seconds take about ten rounds. The
// stop flag is shared, so it stays valid for the coroutine even after the test lets go of its own
// copy.
platform::Task<void> workdir_drive_clock(platform::FakeClock& clock, std::shared_ptr<bool> stop) {
  while (!*stop) {
    co_await platform::sleep_for(1ms);
    // The flag may have been set during the sleep, so it is read again before the clock is
    // touched.
    if (*stop) break;
    clock.advance(500ms);
  }
}

class WorkdirRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    admin::install_workdir_logs_routes(*server, deps);
    global = core->config_mgr().data_dir() / "agents" / "1" / "workspace";
  }
  admin::WorkdirLogsDeps deps;
  fs::path global;
};

TEST_F(WorkdirRoutes, SettingRefusesSystemFolders) {
  // The last two cases show that the path is judged after its ".." steps are resolved:
  // "/usr/lib/../share" means /usr/share, and the long relative one climbs to the root, where
  // further parent steps stay, before entering usr/local.
  for (const char* bad : {"/etc", "/etc/x", "/usr/lib/../share", "../../../../../../../../../usr/local"}) {
    auto res = admin_call(port(), "PUT", "/api/workdir", Json{{"path", bad}});
    EXPECT_EQ(res.status, 403) << bad << " " << res.body;
  }
  EXPECT_EQ(admin_call(port(), "PUT", "/api/workdir", Json{{"path", ""}}).status, 400);
  EXPECT_FALSE(admin::workdir_blocked_roots().empty());

  // The folder does not exist yet and has a space in its name; a successful PUT must create it.
  const fs::path mine = root() / "my work";
  auto ok = admin_call(port(), "PUT", "/api/workdir", Json{{"path", mine.string()}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(fs::is_directory(mine));
  // Reading the file here, before the explicit save below, shows that the PUT itself wrote the
  // setting.
  auto stored = Json::parse(*platform::fs::read_file(core->config_mgr().config_file()));
  EXPECT_EQ(stored["workspace"], mine.string());
  // Other saves keep it; GET still reports the global folder.
  core->config_mgr().save();
  stored = Json::parse(*platform::fs::read_file(core->config_mgr().config_file()));
  EXPECT_EQ(stored["workspace"], mine.string());
  EXPECT_EQ(admin_call(port(), "GET", "/api/workdir").json()["path"], global.string());
}

TEST_F(WorkdirRoutes, ListingDownloadAndDeleteStayInside) {
  admin_call(port(), "GET", "/api/workdir");
  workdir_write(global / "b.txt", "bee");
  workdir_write(global / "a" / "inner.md", "# hi");
  workdir_write(root() / "secret.txt", "outside");
  // This sibling's name begins with "workspace", so a check that only compared path text by prefix
  // would let it through.
  workdir_write(global.parent_path() / "workspace2" / "x.txt", "sibling");
  // The link lies inside the workspace but leads out of it, so containment has to hold after links
  // are resolved, not just for the written path.
  fs::create_directory_symlink(root(), global / "escape");

  Json flat = admin_call(port(), "GET", "/api/workdir/files").json();
  // The three entries are a, b.txt and the link escape. The assertion stops the test before the
  // indexing below could run past the end.
  ASSERT_GE(flat.size(), 3u) << flat.dump();
  EXPECT_EQ(flat[0]["name"], "a");
  EXPECT_EQ(flat[0]["type"], "dir");
  EXPECT_EQ(flat[0]["size"], 0);
  EXPECT_EQ(flat[1]["path"], "b.txt");
  EXPECT_EQ(flat[1]["size"], 3);
  // A time such as "2025-01-01 10:00:00" has 10 + 1 + 8 = 19 characters.
  EXPECT_EQ(flat[1]["modified"].get<std::string>().size(), 19u);
  // Slashes around the requested path are ignored, and results are named from the workspace, not
  // from the listed folder: "a/inner.md" rather than "inner.md".
  Json deep = admin_call(port(), "GET", "/api/workdir/files?path=/a/&recursive=1").json();
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0]["path"], "a/inner.md");
  EXPECT_EQ(admin_call(port(), "GET", "/api/workdir/files?path=missing").json(), Json::array());

  for (const char* bad : {"../", "../workspace2", "escape", "escape/secret.txt"})
    EXPECT_EQ(admin_call(port(), "GET", std::string("/api/workdir/files?path=") + bad).status, 403) << bad;
  // The encoded slashes decode to "../workspace2/x.txt", so the check must apply to the decoded
  // path.
  EXPECT_EQ(admin_call(port(), "GET", "/api/workdir/download/..%2Fworkspace2%2Fx.txt").status, 403);
  EXPECT_EQ(admin_call(port(), "GET", "/api/workdir/download/escape/secret.txt").status, 403);
  EXPECT_EQ(admin_call(port(), "DELETE", "/api/workdir/delete/escape").status, 403);
  EXPECT_EQ(admin_call(port(), "DELETE", "/api/workdir/delete/..%2F..%2Fsecret.txt").status, 403);
  // "." is the workspace itself, which may be listed but not deleted. In the next case "%2F" is
  // only a slash and names nothing, hence 400 instead of 403.
  EXPECT_EQ(admin_call(port(), "DELETE", "/api/workdir/delete/.").status, 403);
  EXPECT_EQ(admin_call(port(), "DELETE", "/api/workdir/delete/%2F").status, 400);
  // The status codes alone would not show that nothing was removed before the refusal, so the disk
  // is checked too.
  EXPECT_TRUE(fs::exists(root() / "secret.txt"));
  EXPECT_TRUE(fs::exists(global));

  auto file = admin_call(port(), "GET", "/api/workdir/download/a/inner.md");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "# hi");
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=\"inner.md\"");
  EXPECT_EQ(admin_call(port(), "GET", "/api/workdir/download/nope.txt").status, 404);
  // A folder cannot be downloaded and is answered like a missing file.
  EXPECT_EQ(admin_call(port(), "GET", "/api/workdir/download/a").status, 404);

  // The folder still holds inner.md, so deletion has to be recursive. Deleting it again further
  // down gives 404, not a second success.
  auto del = admin_call(port(), "DELETE", "/api/workdir/delete/a");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json(), (Json{{"ok", true}, {"deleted", "a"}}));
  EXPECT_FALSE(fs::exists(global / "a"));
  EXPECT_EQ(admin_call(port(), "DELETE", "/api/workdir/delete/a").status, 404);
}

// Links are listed as links, named by their own place and described by
// themselves: no size or times of what they point to, and no walk through a
// link to a folder.
TEST_F(WorkdirRoutes, ListingShowsLinksWithoutFollowingThem) {
  admin_call(port(), "GET", "/api/workdir");
  OutsideLinks::lay(global, root() / "outside");
  fs::create_symlink("/etc/passwd", global / "passwd");

  Json deep = admin_call(port(), "GET", "/api/workdir/files?recursive=1").json();
  EXPECT_FALSE(OutsideLinks::leaks(deep.dump())) << deep.dump(2);
  std::vector<std::string> paths;
  for (const auto& e : deep) {
    paths.push_back(e["path"].get<std::string>());
    EXPECT_NE(e["size"], OutsideLinks::kOutsideSize) << e.dump();
    EXPECT_EQ(e["path"].get<std::string>().find(".."), std::string::npos) << e.dump();
  }
  // The real folder sub has no entry of its own in a recursive listing, only its contents. The
  // linked folder out_dir appears as a single entry with nothing beneath it, and the order is by
  // path.
  EXPECT_EQ(paths, (std::vector<std::string>{"inside.md", "out_dir", "out_file.md", "passwd", "sub/in_link.md",
                                             "sub/out_nested.md"}));
  for (const auto& e : deep) {
    if (e["path"] == "inside.md") continue;
    EXPECT_EQ(e["type"], "link") << e.dump();
    EXPECT_EQ(e["size"], 0) << e.dump();
  }

  // The link's own times, not its target's.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  // The target is aged by 400 days while the links were made moments ago, so the two dates cannot
  // coincide and a listing that described the target would be noticed.
  fs::last_write_time(root() / "outside" / "secret.md", when);
  Json flat = admin_call(port(), "GET", "/api/workdir/files").json();
  std::map<std::string, Json> by_name;
  for (const auto& e : flat) by_name[e["name"].get<std::string>()] = e;
  // Indexing a map with a missing key would add a null entry, so presence is asserted before the
  // lookups.
  ASSERT_TRUE(by_name.count("out_file.md") && by_name.count("out_dir") && by_name.count("sub")) << flat.dump(2);
  EXPECT_EQ(by_name["out_file.md"]["type"], "link");
  EXPECT_EQ(by_name["out_dir"]["type"], "link");
  EXPECT_EQ(by_name["sub"]["type"], "dir");
  // The file clock may have another epoch and tick than the system clock, so the time is converted
  // and cast before formatting. Only the date, the first ten characters, is compared.
  const std::string target_day = platform::time::format_local(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(when)),
      "%Y-%m-%d");
  EXPECT_NE(by_name["out_file.md"]["modified"].get<std::string>().substr(0, 10), target_day) << flat.dump(2);
}

TEST_F(WorkdirRoutes, AgentFoldersAndTheListingLimit) {
  auto unknown = admin_call(port(), "GET", "/api/workdir/files?agent=nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "Agent 'nobody' does not exist");
  // Taken as a folder name, ".." would lead out of the agents folder; it is answered as an unknown
  // agent.
  EXPECT_EQ(admin_call(port(), "GET", "/api/workdir/files?agent=..").status, 404);

  const fs::path agent_dir = server->data_dir() / "agents" / "7";
  fs::create_directories(agent_dir);
  // The agent's folder exists but its workspace does not: listing creates it and returns an empty
  // array.
  EXPECT_EQ(admin_call(port(), "GET", "/api/workdir/files?agent=7").json(), Json::array());
  EXPECT_TRUE(fs::is_directory(agent_dir / "workspace"));

  // Zero padding makes name order equal number order. Since directories are read in no fixed
  // order, getting exactly f000 to f499 shows that entries are sorted before the cut at 500.
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    std::ofstream(agent_dir / "workspace" / name) << "x";
  }
  Json many = admin_call(port(), "GET", "/api/workdir/files?agent=7").json();
  ASSERT_EQ(many.size(), 500u);
  EXPECT_EQ(many[0]["name"], "f000");
  EXPECT_EQ(many[499]["name"], "f499");
}

TEST_F(WorkdirRoutes, LogTailFiltersByLevel) {
  const fs::path logs = core->config_mgr().logs_dir();
  workdir_write(logs / "corvane.log.1", "[2025-01-01 10:00:00] ERROR corvane.x - old failure\n");
  // Both files are written within moments, so the rotated one is set an hour back to make it
  // clearly the older; its lines are expected first.
  fs::last_write_time(logs / "corvane.log.1", fs::file_time_type::clock::now() - 1h);
  // The first line has ERROR only in its message and must not match that level, while "plain ERROR
  // text" has no "] " prefix and matches on the word anywhere. Empty and blank lines are dropped.
  workdir_write(logs / "corvane.log",
                "[2025-01-01 10:00:01] INFO corvane.x - ERROR mentioned later\n\n"
                "   \n[2025-01-01 10:00:02] ERROR corvane.x - new failure\nplain ERROR text\n"
                "[2025-01-01 10:00:03] WARNING corvane.x - careful\n");
  workdir_write(logs / "notes.txt", "ERROR not a log\n");

  Json errors = admin_call(port(), "GET", "/api/logs?level=error").json();
  EXPECT_EQ(errors, (Json::array({"[2025-01-01 10:00:00] ERROR corvane.x - old failure",
                                  "[2025-01-01 10:00:02] ERROR corvane.x - new failure", "plain ERROR text"})));
  Json last2 = admin_call(port(), "GET", "/api/logs?lines=2").json();
  EXPECT_EQ(last2, (Json::array({"plain ERROR text", "[2025-01-01 10:00:03] WARNING corvane.x - careful"})));
  EXPECT_EQ(admin_call(port(), "GET", "/api/logs?lines=0").json(), Json::array());
  EXPECT_EQ(admin_call(port(), "GET", "/api/logs?lines=-1").status, 400);
  // One answer holds at most 10,000 lines, and the refusal says so.
  EXPECT_EQ(admin_call(port(), "GET", "/api/logs?lines=10000").status, 200);
  auto too_many = admin_call(port(), "GET", "/api/logs?lines=1000000");
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.json()["error"], "lines must be a whole number from 0 to 10000");
  EXPECT_EQ(admin::iter_log_files(logs).size(), 2u);
}

// The tail as a read of every file whole gives it.
std::vector<std::string> logs_whole_read(const fs::path& folder, std::size_t wanted, const std::string& level) {
  std::vector<std::string> kept;
  for (const auto& file : admin::iter_log_files(folder)) {
    // Invalid bytes are replaced over the whole text before it is split, so a reader working in
    // chunks must reach the same replacements.
    const std::string clean = platform::text::sanitize_utf8(*platform::fs::read_file(file));
    std::size_t pos = 0;
    while (pos < clean.size()) {
      auto nl = clean.find('\n', pos);
      // A last line without a newline runs to the end of the text; pos then becomes size + 1,
      // which ends the loop.
      if (nl == std::string::npos) nl = clean.size();
      std::string line = clean.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (platform::text::strip(line).empty()) continue;
      if (!level.empty()) {
        const auto at = line.find("] ");
        // With a "] " present, the level must follow it directly and be followed by a space. For
        // "[2025-01-01 10:00:01] INFO corvane.x", at is 20, and the six characters from 22, "INFO
        // c", differ from "ERROR ".
        const bool match = at == std::string::npos
                               ? line.find(level) != std::string::npos
                               : line.compare(at + 2, level.size() + 1, level + " ") == 0;
        if (!match) continue;
      }
      kept.push_back(line);
    }
  }
  // The size test keeps the unsigned subtraction from wrapping when fewer lines were kept than
  // wanted; a wanted of 0 clears the list.
  if (kept.size() > wanted) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(wanted));
  return kept;
}

TEST_F(WorkdirRoutes, LogTailFromTheEndEqualsAWholeRead) {
  const fs::path logs = root() / "tail-logs";
  std::string big;
  // Every third line is an ERROR, every fifth ends in "\r\n" and every eleventh is followed by a
  // blank one. At roughly 50 bytes a line the file exceeds 64 KiB, so even the largest chunk needs
  // several reads.
  for (int i = 0; i < 3000; ++i)
    big += "[2025-01-01 10:00:00] " + std::string(i % 3 ? "INFO" : "ERROR") + " corvane.x - line " +
           std::to_string(i) + (i % 5 ? "\n" : "\r\n") + (i % 11 ? "" : "  \n");
  workdir_write(logs / "corvane.log.2", big);
  fs::last_write_time(logs / "corvane.log.2", fs::file_time_type::clock::now() - 2h);
  // The unfinished last line must not be joined to the first line of the next file.
  workdir_write(logs / "corvane.log.1", "bad \xff\xfe bytes ERROR\n\n\nno newline at the end");
  fs::last_write_time(logs / "corvane.log.1", fs::file_time_type::clock::now() - 1h);
  workdir_write(logs / "corvane.log", "\n[2025-01-01 10:00:01] ERROR corvane.x - newest\nplain\n");
  // Written last and empty, this file offers no lines at the newest end of the tail.
  workdir_write(logs / "empty.log", "");
  // A chunk of one byte puts a boundary everywhere, also between "\r" and "\n". Among the counts
  // below, 0 asks for nothing and 100000 for more lines than exist.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{64 * 1024}}) {
    for (std::size_t wanted : {0, 1, 3, 5, 200, 2500, 100000}) {
      for (const std::string level : {"", "ERROR", "INFO"}) {
        EXPECT_EQ(admin::log_tail(logs, wanted, level, chunk), logs_whole_read(logs, wanted, level))
            << chunk << " " << wanted << " " << level;
      }
    }
  }
}

TEST_F(WorkdirRoutes, LogStreamSendsFilesThenAppendedText) {
  const fs::path logs = core->config_mgr().logs_dir();
  workdir_write(logs / "corvane.log", "first line\n");
  TestClient client(port());
  auto head = client.send_for_stream(RawRequest("GET", "/api/logs/stream"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("X-Accel-Buffering"), "no");
  // A blank line ends an event, and each log line is sent as a JSON string, hence the quotes.
  std::string body = client.read_stream_until([](const std::string& b) { return b.find("\n\n") != std::string::npos; });
  EXPECT_EQ(body, "data: \"first line\"\n\n");

  { std::ofstream(logs / "corvane.log", std::ios::app) << "second line\n"; }
  auto stop = std::make_shared<bool>(false);
  platform::spawn("log-clock", workdir_drive_clock(clock, stop));
  // The returned text holds everything since the stream began, so a file sent twice would show up
  // as a repeated "first line".
  body = client.read_stream_until([](const std::string& b) { return b.find("second line") != std::string::npos; });
  // Only the appended text, not the whole file again.
  EXPECT_EQ(body, "data: \"first line\"\n\ndata: \"second line\"\n\n");
  // The clock driver is left running after the close because the poll depends on fake time; the
  // waits below give it about twenty rounds of 500 ms.
  client.close();
  // The stream notices the departure at its next poll.
  for (int i = 0; i < 20; ++i) platform::run_until_complete(platform::sleep_for(1ms));
  *stop = true;
}

}  // namespace
}  // namespace corvane::test
