// The Firefox fallback: its files (session store, cookie database), the key
// names, and the operations as X input and child processes (recorded by fakes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>
#include <csignal>
#include <map>
#include <thread>

#include "browser/login_browser.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/firefox_files.hpp"
#include "desktop/display_manager.hpp"
#include "browser/stealth/stealth_browser.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "browser/stealth/stealth_skills.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "stealth_test_peer.hpp"
#include "support/fake_stealth_host.hpp"
#include "support/named_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::browser {
namespace {

namespace fs = std::filesystem;

void firefox_write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

Json firefox_session(const std::vector<std::vector<std::pair<int, std::vector<std::string>>>>& windows) {
  Json doc = {{"windows", Json::array()}};
  for (const auto& w : windows) {
    Json tabs = Json::array();
    for (const auto& [index, titles] : w) {
      Json entries = Json::array();
      for (const auto& t : titles) entries.push_back({{"url", "https://example.test/" + t}, {"title", t}});
      tabs.push_back({{"index", index}, {"entries", entries}});
    }
    doc["windows"].push_back({{"tabs", tabs}});
  }
  return doc;
}

TEST(StealthFirefoxFiles, SessionStoreGivesEachTabsCurrentEntryAndSkipsBadFiles) {
  corvane::test::TempDir dir;
  auto doc = firefox_session({{{1, {"a1"}}, {2, {"b1", "b2"}}}, {{1, {"c1", "c2"}}, {1, {"d1"}}}});
  EXPECT_EQ(mozlz4_decompress(mozlz4_compress(doc.dump())), doc.dump());
  EXPECT_FALSE(mozlz4_decompress("short"));
  EXPECT_FALSE(mozlz4_decompress(std::string("notmozlz4-and-more-bytes")));

  auto files = sessionstore_candidates({dir.path()});
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], dir.path() / "sessionstore-backups" / "recovery.jsonlz4");
  EXPECT_EQ(files[3], dir.path() / "sessionstore.jsonlz4");
  firefox_write(files[0], "plain text, not the mozLz4 layout");
  firefox_write(files[3], mozlz4_compress(doc.dump()));
  auto info = read_sessionstore_files(files);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->tabs.size(), 4u);
  EXPECT_EQ(info->url, "https://example.test/a1");
  EXPECT_EQ(info->title, "a1");
  EXPECT_EQ(info->tabs[1]["title"], "b2");
  EXPECT_EQ(info->tabs[2]["title"], "c1");
  EXPECT_FALSE(read_sessionstore_files({dir.path() / "none.jsonlz4"}));
}

TEST(StealthFirefoxFiles, CookiesComeFromACopyOfTheDatabase) {
  corvane::test::TempDir dir;
  const fs::path db_path = dir.path() / "cookies.sqlite";
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT)");
    db.exec("INSERT INTO moz_cookies (name, value, host, path) VALUES ('sid', 'v1', '.example.test', '/')");
  }
  Json cookies = read_firefox_cookies(db_path);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0], (Json{{"name", "sid"}, {"value", "v1"}, {"domain", ".example.test"}, {"path", "/"}}));
}

TEST(StealthFirefoxFiles, KeyNamesForXdotoolAndForPageEvents) {
  struct XCase {
    const char* in;
    const char* out;
  } xcases[] = {{"ctrl+Enter", "ctrl+Return"}, {"F5", "F5"}, {"Insert", "Insert"}, {"cmd + pagedown", "super+Page_Down"},
                {"space", "space"},            {"esc", "Escape"}, {"f13", "f13"}};
  for (const auto& c : xcases) EXPECT_EQ(xdotool_key_combo(c.in), c.out) << c.in;

  auto enter = parse_key_chord("Enter");
  EXPECT_EQ(enter.key, "Enter");
  EXPECT_FALSE(enter.any_modifier());
  auto combo = parse_key_chord("ctrl+shift+a");
  EXPECT_EQ(combo.key, "a");
  EXPECT_TRUE(combo.ctrl && combo.shift && !combo.alt && !combo.meta);
  auto ctrl = parse_key_chord("Ctrl");
  EXPECT_EQ(ctrl.key, "Enter");
  EXPECT_TRUE(ctrl.ctrl);
  EXPECT_EQ(parse_key_chord("f12").key, "F12");
  EXPECT_EQ(parse_key_chord("Up").key, "ArrowUp");
}

TEST(StealthFirefoxFiles, ScriptWrapping) {
  EXPECT_EQ(wrap_evaluate_script("return 1"), "(function(){\nreturn 1\n})()");
  EXPECT_EQ(wrap_evaluate_script("var a = 1;\nconst x = a + 1"), "(function() {\nvar a = 1;\nconst x = a + 1\nreturn x;\n})()");
  EXPECT_EQ(wrap_evaluate_script("const [a, b] = [1, 2]"), "(function() {\nconst [a, b] = [1, 2]\n})()");
  EXPECT_EQ(wrap_evaluate_script("1+1"), "1+1");
  EXPECT_EQ(wrap_evaluate_script("x = 1"), "(function() {\nx = 1\n})()");
  EXPECT_EQ(script_result_text(Json(true)), "True");
  EXPECT_EQ(script_result_text(Json("null")), "");
  EXPECT_EQ(script_result_text(Json(2.5)), "2.5");
  EXPECT_TRUE(is_browser_url("https://a.test") && is_browser_url("about:blank"));
  EXPECT_FALSE(is_browser_url("file:///etc/passwd") || is_browser_url("-profile") || is_browser_url("javascript:1"));
}

// "Starts" a sleeping stand-in that reads as the Firefox command line, so
// the started browser is a real process with its own id and start time.
// A start that names an address (a hand-off to the running Firefox) ends as
// `handoff_exit` says, or keeps running (nothing) until it is ended.
class FirefoxFakeLauncher final : public BrowserLauncher {
 public:
  pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) override {
    starts.push_back(argv);
    envs.push_back(env);
    standins.push_back(std::make_unique<corvane::test::NamedProcess>(argv));
    const pid_t pid = standins.back()->pid();
    if (is_browser_url(argv.back())) {
      handoffs.push_back(pid);
      if (handoff_exit) {
        standins.pop_back();  // it has done its work and ended
        ended[pid] = *handoff_exit;
      }
    }
    return pid;
  }
  bool has_exited(pid_t pid) override { return exited || ended.count(pid) > 0; }
  std::optional<int> exit_code(pid_t pid) override {
    auto it = ended.find(pid);
    return it == ended.end() ? std::nullopt : std::optional<int>(it->second);
  }
  void terminate(pid_t pid) override {
    ++terminations;
    if (std::find(handoffs.begin(), handoffs.end(), pid) == handoffs.end()) {
      exited = true;
      return;
    }
    // A hand-off ends for real (its stand-in with it).
    ::kill(pid, SIGTERM);
    ended[pid] = -SIGTERM;
  }
  std::vector<std::vector<std::string>> starts;
  std::vector<std::map<std::string, std::string>> envs;
  std::vector<std::unique_ptr<corvane::test::NamedProcess>> standins;
  std::optional<int> handoff_exit = 0;
  std::vector<pid_t> handoffs;
  std::map<pid_t, int> ended;
  bool exited = false;
  int terminations = 0;
};

class StealthFirefoxModeTest : public corvane::test::TempHomeTest {
 protected:
  StealthFirefoxModeTest() : profiles(home() / ".corvane" / "browser_profiles") {
    auto program = [](const char* name) {
      return [name](const platform::ProcessOptions& o) { return !o.argv.empty() && o.argv[0] == name; };
    };
    runner.on(program("xdotool"), [this](const platform::ProcessOptions&) {
      return platform::FakeCommandRunner::result(window_visible ? 0 : 1, window_visible ? "123\n" : "");
    });
    host->command_runner = &runner;
    host->browser_launcher = &launcher;
    host->profile_manager = &profiles;
    host->test_clock = &clock;
  }
  tools::SkillResult run(platform::Task<tools::SkillResult> t) {
    std::optional<tools::SkillResult> out;
    platform::spawn("ff-test", [](std::optional<tools::SkillResult>& o, platform::Task<tools::SkillResult> task)
                                   -> platform::Task<void> { o.emplace(co_await std::move(task)); }(out, std::move(t)));
    for (int i = 0; i < 200 && !out; ++i) {
      platform::run_until_complete(platform::sleep_for(std::chrono::milliseconds(2)));
      clock.advance(std::chrono::seconds(1));
    }
    return out ? *out : tools::SkillResult::failure("did not finish");
  }
  // Moves the fake clock only while the task sleeps on it, 100 ms at a time,
  // so the time it reads at the end is exactly where its waits ended.
  tools::SkillResult run_on_clock(platform::Task<tools::SkillResult> t) {
    std::optional<tools::SkillResult> out;
    platform::spawn("ff-clock-test",
                    [](std::optional<tools::SkillResult>& o, platform::Task<tools::SkillResult> task)
                        -> platform::Task<void> { o.emplace(co_await std::move(task)); }(out, std::move(t)));
    for (int i = 0; i < 20000 && !out; ++i) {
      platform::run_until_complete(platform::sleep_for(std::chrono::milliseconds(1)));
      if (!out && clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(100));
    }
    return out ? *out : tools::SkillResult::failure("did not finish");
  }
  std::vector<std::vector<std::string>> pgrep_calls() {
    std::vector<std::vector<std::string>> out;
    for (auto& a : runner.argvs())
      if (!a.empty() && a[0] == "pgrep") out.push_back(a);
    return out;
  }
  // A running stand-in for the Firefox this service started earlier.
  std::optional<ProcessStamp> running_firefox() {
    firefox = std::make_unique<corvane::test::NamedProcess>(std::vector<std::string>{"firefox", "--profile", "x"});
    return process_stamp(firefox->pid());
  }
  std::vector<std::vector<std::string>> xdotool_calls() {
    std::vector<std::vector<std::string>> out;
    for (auto& a : runner.argvs())
      if (!a.empty() && a[0] == "xdotool") out.push_back(a);
    return out;
  }

  std::unique_ptr<corvane::test::NamedProcess> firefox;
  bool window_visible = true;
  platform::FakeClock clock;
  platform::FakeCommandRunner runner;
  FirefoxFakeLauncher launcher;
  BrowserProfileManager profiles;
  std::shared_ptr<corvane::test::FakeStealthHost> host = std::make_shared<corvane::test::FakeStealthHost>();
};

// A Firefox that merely runs (the remote desktop's own, the user's) is never
// taken for the profile's: the service starts its own, records it by process
// id and start time, and a later instance takes over only that one, serving
// its guard proxy again.
TEST_F(StealthFirefoxModeTest, OnlyTheFirefoxTheServiceStartedIsTakenOver) {
  corvane::test::NamedProcess desktops_firefox({"/usr/lib/firefox-esr/firefox-esr", "--new-window"});
  const std::string folder = (profiles.root() / "mail").string();
  int proxy_port = 0;
  {
    StealthBrowser b("mail", false, std::nullopt, false, host);
    auto r = run(b.start());
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.message, "Firefox started on the remote desktop (profile: mail)");
    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_TRUE(pgrep_calls().empty());
    ASSERT_TRUE(b.guard());
    proxy_port = b.guard()->port();
    // Every request of the profile's Firefox goes to the guard proxy, loopback included.
    const std::string prefs = platform::fs::read_file(fs::path(folder) / "user.js").value_or("");
    for (const std::string& pref : std::vector<std::string>{
             "user_pref(\"network.proxy.type\", 1);", "user_pref(\"network.proxy.http\", \"127.0.0.1\");",
          "user_pref(\"network.proxy.http_port\", " + std::to_string(proxy_port) + ");",
          "user_pref(\"network.proxy.ssl_port\", " + std::to_string(proxy_port) + ");",
          "user_pref(\"network.proxy.allow_hijacking_localhost\", true);",
          "user_pref(\"network.proxy.no_proxies_on\", \"\");"})
      EXPECT_NE(prefs.find(pref), std::string::npos) << pref;
    EXPECT_TRUE(b.ensure_page());
  }
  // As after a restart of the service: the recorded Firefox is taken over
  // and its proxy port served again.
  StealthBrowser again("mail", false, std::nullopt, false, host);
  auto r = run(again.start());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Firefox is already running on the remote desktop (profile: mail)");
  EXPECT_EQ(r.data["reused"], true);
  EXPECT_EQ(launcher.starts.size(), 1u);
  ASSERT_TRUE(again.guard());
  EXPECT_EQ(again.guard()->port(), proxy_port);
  EXPECT_TRUE(again.ensure_page());
  // Started by the service, so ended with it; the desktop's own stays.
  r = run(again.close());
  EXPECT_EQ(r.message, "Browser closed");
  EXPECT_FALSE(process_stamp(launcher.standins[0]->pid()));
  EXPECT_TRUE(process_stamp(desktops_firefox.pid()));
  EXPECT_TRUE(pgrep_calls().empty());
}

// The service's Firefox ended by someone else (the remote desktop's stop):
// not counted as running, even while it is an unreaped zombie, and an ended
// child of the launcher is reaped at its next call.
TEST_F(StealthFirefoxModeTest, AFirefoxEndedBySomeoneElseIsNotCountedAsRunning) {
  StealthBrowser b("mail", false, std::nullopt, false, host);
  ASSERT_TRUE(run(b.start()).success);
  ASSERT_EQ(launcher.standins.size(), 1u);
  const int pid = launcher.standins[0]->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 500 && process_stamp(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_stamp(pid));  // a zombie is no running browser
  launcher.exited = true;             // as the launcher finds its child
  EXPECT_FALSE(b.ensure_page());
  launcher.exited = false;  // the next one runs
  StealthBrowser next("mail", false, std::nullopt, false, host);
  auto r = run(next.start());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Firefox started on the remote desktop (profile: mail)");
  EXPECT_EQ(launcher.starts.size(), 2u);

  BrowserLauncher real;
  const pid_t child = real.start({"sleep", "60"}, {});
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  const auto zombie = fs::path("/proc") / std::to_string(child);
  for (int i = 0; i < 500 && process_stamp(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(zombie));  // ended, not yet reaped
  real.start({"true"}, {});
  EXPECT_FALSE(fs::exists(zombie));
}

TEST_F(StealthFirefoxModeTest, AFirefoxTheServiceLaunchedIsEndedByCloseAndByThePool) {
  host->provided_display = desktop::DisplayInfo{":99", true, false, std::nullopt};
  {
    StealthBrowser b("mail", false, std::nullopt, false, host);
    auto r = run(b.start());
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_TRUE(b.vnc_used());
    EXPECT_TRUE(b.launched_firefox());
    r = run(b.close());
    EXPECT_EQ(r.message, "Browser closed");
    EXPECT_EQ(launcher.terminations, 1);  // on the remote desktop too
  }
  // The pool's close (the close tool, the service's stop) ends it as well.
  launcher.exited = false;
  BrowserPool pool(host);
  auto b = pool.get_stealth_browser("mail");
  ASSERT_TRUE(run(b->start()).success);
  ASSERT_EQ(launcher.starts.size(), 2u);
  StealthBrowserCloseSkill close_tool(&pool);
  Json params = {{"profile", "mail"}};
  ASSERT_TRUE(close_tool.validate_params(params).ok);
  auto r = platform::run_until_complete(close_tool.execute(params, tools::SkillCall{}));
  EXPECT_EQ(r.message, "Browser closed");
  EXPECT_EQ(launcher.terminations, 2);
  EXPECT_FALSE(b->launched_firefox());
}

TEST_F(StealthFirefoxModeTest, ManualWaitEndsAtItsTimeoutAndSaysSo) {
  // Chromium side without a tab, and Firefox mode with Firefox still open:
  // both end after exactly the timeout (not the next 3 s check) and fail.
  for (bool firefox : {false, true}) {
    StealthBrowser b("mail", false, std::nullopt, false, host);
    if (firefox) StealthBrowserTestPeer::set_firefox(b, true, (home() / "ffprofile").string(), running_firefox());
    const auto begin = clock.steady_now();
    auto r = run_on_clock(b.wait_for_manual("2FA", 2));
    EXPECT_FALSE(r.success) << firefox;
    EXPECT_EQ(r.error, "Timed out waiting for the user (2 seconds): 2FA") << firefox;
    EXPECT_EQ(clock.steady_now() - begin, std::chrono::seconds(2)) << firefox;
  }
  // Firefox closed by the user: the hand-over is complete.
  StealthBrowser b("mail", false, std::nullopt, false, host);
  StealthBrowserTestPeer::set_firefox(b, true, (home() / "ffprofile").string());
  auto r = run_on_clock(b.wait_for_manual("2FA", 60));
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "The user finished (2FA) after 3 seconds");
}

TEST_F(StealthFirefoxModeTest, LaunchesFirefoxOnTheProfileWhenNoneRuns) {
  host->chromium = std::nullopt;  // a host without Chromium
  StealthBrowser b("mail", true, std::nullopt, false, host);
  auto r = run(b.start());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Firefox started on the remote desktop (profile: mail)");
  ASSERT_EQ(launcher.starts.size(), 1u);
  const auto& argv = launcher.starts[0];
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[1], "--profile");
  EXPECT_EQ(argv[2], (profiles.root() / "mail").string());
  EXPECT_EQ(argv[7], "--no-remote");
  EXPECT_EQ(launcher.envs[0].at("G_SLICE"), "always-malloc");
}

// Once the remote desktop runs, this process has its display: a host with
// only Firefox starts it there again after a close, and for any other
// profile, instead of failing for want of a Chromium it never had.
TEST_F(StealthFirefoxModeTest, AHostWithOnlyFirefoxStartsItAgainOnceItHasADisplay) {
  host->chromium = std::nullopt;
  host->provided_display = desktop::DisplayInfo{":99", true, false, std::nullopt};
  StealthBrowser first("mail", false, std::nullopt, false, host);
  auto r = run(first.start());
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(launcher.starts.size(), 1u);
  host->display = true;  // the remote desktop gave this process its display
  struct Case {
    const char* what;
    std::string profile;
    bool close_first;
  };
  for (const auto& c : {Case{"again after a close", "mail", true}, Case{"another profile", "shop", false}}) {
    SCOPED_TRACE(c.what);
    if (c.close_first) {
      ASSERT_EQ(run(first.close()).message, "Browser closed");
    }
    launcher.exited = false;
    StealthBrowser next(c.profile, false, std::nullopt, false, host);
    const std::size_t before = launcher.starts.size();
    r = run(next.start());
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(launcher.starts.size(), before + 1);
    EXPECT_EQ(launcher.starts.back()[2], (profiles.root() / c.profile).string());
    EXPECT_TRUE(next.firefox_mode());
  }
}

TEST_F(StealthFirefoxModeTest, TermuxWithoutTheRemoteDesktopFailsWithItsOwnText) {
  host->termux = true;
  for (bool headless : {true, false}) {
    StealthBrowser b("mail", headless, std::nullopt, false, host);
    auto r = run(b.start());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, std::string("In a Termux/Ubuntu environment the browser runs only on the remote desktop, and "
                                   "the remote desktop did not start. ") +
                           (headless ? "Headless mode is unavailable in this environment."
                                     : "Start the remote desktop first, then use the browser."));
  }
  EXPECT_TRUE(launcher.starts.empty());
}

// On a host without Chromium the address goes to the running Firefox through
// a second Firefox, which hands it over and ends. One that cannot hand it over
// (the running Firefox does not answer) keeps running: the page was never
// asked for, the answer says so, and that second Firefox is ended.
TEST_F(StealthFirefoxModeTest, AnAddressTheRunningFirefoxDidNotTakeIsAFailure) {
  host->provided_display = desktop::DisplayInfo{":7", true, false, fs::path("/state/Xauthority-7")};
  host->policy = [] {
    platform::outbound::Policy p;
    p.allow_loopback = true;  // the addresses below are never asked for: the launcher is a stand-in
    return p;
  };
  const std::string inbox = "http://127.0.0.1:9/inbox", other = "http://127.0.0.1:9/other";
  StealthBrowser b("mail", false, std::nullopt, false, host);
  ASSERT_TRUE(run(b.start()).success);
  const std::string folder = (profiles.root() / "mail").string();

  launcher.handoff_exit = std::nullopt;  // shows "already running, but is not responding"
  auto r = run(b.navigate(inbox, 0));
  EXPECT_FALSE(r.success) << r.message;
  EXPECT_EQ(r.error,
            "Firefox on the remote desktop did not open " + inbox + ": the running Firefox could not be "
            "handed the address, so the page was not opened. Open the address in that Firefox by hand (on the "
            "remote desktop, /vnc/vnc.html), or install Chromium, which the browser then uses instead.");
  ASSERT_EQ(launcher.handoffs.size(), 1u);
  const pid_t stuck = launcher.handoffs[0];
  EXPECT_EQ(launcher.starts.back(),
            (std::vector<std::string>{launcher.starts.back()[0], "--profile", folder, inbox}));
  // On the browser's own display, where the running Firefox is.
  EXPECT_EQ(launcher.envs.back().at("DISPLAY"), ":7");
  EXPECT_EQ(launcher.envs.back().at("XAUTHORITY"), "/state/Xauthority-7");
  for (int i = 0; i < 6000 && process_stamp(stuck); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_stamp(stuck)) << "the hand-off that could not hand over still runs";
  EXPECT_TRUE(b.ensure_page());  // the browser itself runs on

  // A hand-off that ends with a failure says so; one that ends well opened the page.
  launcher.handoff_exit = 1;
  r = run(b.navigate(other, 0));
  EXPECT_EQ(r.error, "Firefox Open URL Failed (exit code: 1): " + other);
  launcher.handoff_exit = 0;
  r = run(b.navigate(inbox, 0));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Firefox Opened: " + inbox);
  EXPECT_EQ(run(b.close()).message, "Browser closed");
}

TEST_F(StealthFirefoxModeTest, InputGoesToTheFirefoxWindowAsXEvents) {
  StealthBrowser b("mail", false, std::nullopt, false, host);
  StealthBrowserTestPeer::set_firefox(b, true, (home() / "ffprofile").string(), running_firefox());
  auto r = run(b.fill("#q", "-rf text", true, 0));
  ASSERT_TRUE(r.success) << r.error;
  auto calls = xdotool_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"xdotool", "search", "--onlyvisible", "--class", "firefox"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"xdotool", "key", "--window", "123", "ctrl+a"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"xdotool", "type", "--window", "123", "--delay", "50", "--", "-rf text"}));

  r = run(b.press_key("ctrl+Enter", "", 0));
  EXPECT_EQ(r.message, "Firefox+VNC: Key pressed: ctrl+Enter");
  EXPECT_EQ(xdotool_calls().back().back(), "ctrl+Return");

  r = run(b.evaluate("1+1"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.rfind("Running JavaScript is not supported with Firefox on the remote desktop.", 0), 0u);

  window_visible = false;
  r = run(b.click("#go", 0));
  EXPECT_EQ(r.error, "Firefox on the remote desktop: no Firefox window found, so nothing was clicked. Check on the remote "
            "desktop that Firefox is open.");
}

TEST_F(StealthFirefoxModeTest, PageInformationFromScreenshotAndSessionStore) {
  const fs::path folder = home() / "ffprofile";
  firefox_write(folder / "sessionstore-backups" / "recovery.jsonlz4",
                mozlz4_compress(firefox_session({{{1, {"Inbox"}}}}).dump()));
  // The screen capture "succeeds" by leaving the file.
  runner.on([](const platform::ProcessOptions& o) { return !o.argv.empty() && o.argv[0] == "import"; },
            [](const platform::ProcessOptions& o) {
              std::ofstream(o.argv.back()) << "png";
              return platform::FakeCommandRunner::result(0);
            });
  StealthBrowser b("mail", false, std::nullopt, false, host);
  StealthBrowserTestPeer::set_firefox(b, true, folder.string(), running_firefox());
  auto r = run(b.get_content());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Firefox on the remote desktop, page: Inbox");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.output, "title: Inbox\nURL: https://example.test/Inbox\nTagpage:\n  [1] Inbox - https://example.test/Inbox\nScreenshot: " +
                          r.files[0]);
  EXPECT_EQ(r.data["mode"], "firefox_vnc");

  r = run(b.get_cookies());
  EXPECT_EQ(r.message, "Firefox Profile no cookies in.sqlite");
  // The service's own Firefox, taken over: ended with the instance.
  r = run(b.close());
  EXPECT_EQ(r.message, "Browser closed");
  EXPECT_FALSE(process_stamp(firefox->pid()));
}

}  // namespace
}  // namespace corvane::browser
