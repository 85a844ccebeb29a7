// The "/api/sites" routes through the admin server, with recording fake
// browsers (small scripts) started as real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>

#include "browser/browser_owner.hpp"
#include "browser/http/site_routes.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "browser/profiles/profile_skills.hpp"
#include "browser/sites/site_registry.hpp"
#include "browser/sites/site_skills.hpp"
#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/log_lines.hpp"
#include "support/temp_home.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"

namespace corvane::browser {
namespace {

namespace fs = std::filesystem;

// Options for the extra servers some tests build: like the fixture's own server, they write no
// token file.
web::ApiServerOptions no_token_file() {
  web::ApiServerOptions o;
  o.write_token_file = false;
  return o;
}

// The least an admin server needs from its application: a real configuration manager whose files
// lie under the temporary home, and fixed answers for the rest.
class SitesRoutesCore : public web::AppCore {
 public:
  explicit SitesRoutesCore(const fs::path& root) : program_(root / "program") {
    core::ConfigManager::Options o;
    o.config_dir = root / ".corvane";
    o.config_file = o.config_dir / "config.json";
    // Reports every environment variable as unset, so the settings of the machine running the
    // tests cannot leak into the configuration.
    o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    mgr_ = std::make_shared<core::ConfigManager>(o);
  }
  bool running() const override { return true; }
  void clear_running() override {}
  platform::Task<void> shutdown() override { co_return; }
  core::ConfigManager& config_mgr() override { return *mgr_; }
  std::shared_ptr<core::AppConfig> config() override { return mgr_->config_ptr(); }
  fs::path program_folder() const override { return program_; }

 private:
  fs::path program_;
  std::shared_ptr<core::ConfigManager> mgr_;
};

// Stands in for the remote desktop. A test sets ok to choose whether a start succeeds and reads
// starts to see how often one was attempted.
class SitesFakeDesktop : public RemoteDesktop {
 public:
  bool is_running() override { return running; }
  platform::Task<RemoteDesktopStart> start() override {
    ++starts;
    // A successful start leaves the desktop running, so the next open must find it up and not
    // start it again; a failed one leaves it down.
    running = ok;
    RemoteDesktopStart r;
    r.success = ok;
    r.message = ok ? "started" : "no Xvnc";
    co_return r;
  }
  std::string display() override { return ":7"; }
  // The fake browsers write these values to their .env file, which lets a test check that the
  // whole environment reached the process.
  std::map<std::string, std::string> display_env() override {
    return {{"DISPLAY", ":7"}, {"XAUTHORITY", "/state/Xauthority-7"}, {"XDG_SESSION_TYPE", "x11"}};
  }
  bool running = false, ok = true;
  int starts = 0;
};

struct SitesReply {
  int status = 0;
  Json body;
};

// Serves the routes from a real registry, real profiles and a real launcher over a temporary home.
// The remote desktop and the command runner are fakes, and the browsers are shell scripts in
// bin(), so what a route starts can be read back from files.
class SitesRoutesTest : public corvane::test::TempHomeTest {
 protected:
  SitesRoutesTest()
      : registry(home() / ".corvane" / "sites"),
        profiles(home() / ".corvane" / "browser_profiles", &registry),
        core(home()) {
    registry.set_profile_manager(&profiles);
    fs::create_directories(bin());
    commands.otherwise(platform::FakeCommandRunner::result(1));  // pgrep finds nothing
    deps.sites = &registry;
    deps.profiles = &profiles;
    // Asked through the member at call time, so a test can switch to a headless host without
    // installing the routes again.
    deps.is_desktop = [this] { return desktop; };
    deps.commands = &commands;
    deps.launcher = &launcher;
    deps.remote_desktop = &vnc;
    // Browsers are looked for in bin() and in a map of variables held by the test, not in the real
    // environment; a browser installed on the machine must not be picked up.
    deps.search.path_list = bin().string();
    deps.search.use_env_map = true;
    deps.startup_check = std::chrono::milliseconds(200);  // a browser that is still up by then is up
    // Records the name in place of closing a pooled browser. The name is taken by value, so the
    // coroutine owns its copy.
    deps.close_stealth_browser = [this](std::string name) -> platform::Task<void> {
      closed.push_back(name);
      co_return;
    };
    web::ApiServerOptions opts;
    opts.write_token_file = false;
    server = std::make_unique<web::APIServer>(core, opts);
    // Tests that change deps after this point build a new server and install the routes again for
    // the change to count.
    install_browser_routes(*server, deps);
  }
  // Ends the scripts that are still waiting, so that no process outlives its test. The pid files
  // hold one line per start, and a pid that has already ended makes kill fail without harm to the
  // loop.
  ~SitesRoutesTest() override {
    for (auto& f : fs::directory_iterator(bin()))
      if (f.path().extension() == ".pid") {
        for (const auto& line : platform::text::split_lines(platform::fs::read_file(f.path()).value_or("")))
          if (!platform::text::strip(line).empty()) ::kill(std::stoi(line), SIGKILL);
      }
  }

  fs::path bin() const { return home() / "bin"; }
  // A browser that records its arguments (one per line) and its pid, then waits.
  void fake_browser(const std::string& name) {
    // The script replaces itself with sleep, which keeps the pid it has just recorded; killing
    // that pid therefore ends the browser itself and leaves no child behind. Arguments are stored
    // one per line and closed by a line "==", so a call with "--profile" and "/x" is stored as
    // three lines. The files are appended to, which keeps the calls of one test in sequence.
    const fs::path p = bin() / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << "d=$(dirname \"$0\")\n"
                     // The argument record comes last: a test that saw it finds the rest written.
                     << "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY SESSION=$XDG_SESSION_TYPE MOZ=$MOZ_FAKE_NO_SANDBOX\" >> \"$d/"
                     << name << ".env\"\n"
                     << "echo $$ >> \"$d/" << name << ".pid\"\n"
                     // One write per call: two browsers started together must not interleave.
                     << "rec=$(printf '%s\\n' \"$@\" ==)\n"
                     << "printf '%s\\n' \"$rec\" >> \"$d/" << name << ".args\"\n"
                     << "exec sleep 20\n";
    // A newly written file is not executable, and the launcher could not start it without this.
    fs::permissions(p, fs::perms::owner_all);
  }
  // The argument lists of the calls so far (waits for `calls` of them).
  std::vector<std::vector<std::string>> args_of(const std::string& name, std::size_t calls) {
    // Reads the file from the start on every round, up to 200 times with 10 ms between them, about
    // two seconds. A record counts once its "==" has arrived, so a half-written one is not
    // returned. When time runs out the shorter list is returned, and the caller's check on the
    // size reports it.
    const fs::path p = bin() / (name + ".args");
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      std::vector<std::string> cur;
      for (const auto& line : platform::text::split_lines(platform::fs::read_file(p).value_or(""))) {
        if (line == "==") {
          out.push_back(cur);
          cur.clear();
        } else {
          cur.push_back(line);
        }
      }
      if (out.size() >= calls) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  // Hands a request straight to the server's handler and waits for the answer, without a socket.
  SitesReply call(const std::string& method, const std::string& path, const std::string& body = {}) {
    platform::ServerRequest req;
    req.method = method;
    req.target = path;
    // Without a question mark the position is npos and substr yields the whole target. The path
    // stays percent-encoded, so "Shop%20Site" is decoded on the server's side.
    auto q = path.find('?');
    req.path = path.substr(0, q);
    if (q != std::string::npos) req.query = path.substr(q + 1);
    req.body = body;
    req.remote_address = "127.0.0.1";
    req.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
    auto resp = platform::run_until_complete(server->handle(req));
    SitesReply r;
    r.status = resp.status;
    // A body that is not JSON becomes null, which makes the comparison in the test fail instead of
    // ending the run.
    r.body = platform::json::parse(resp.body).value_or(Json());
    return r;
  }
  // The folder comes from the profile manager itself, so the expected browser arguments follow its
  // layout.
  fs::path folder(const std::string& name) { return profiles.get_profile(name).profile_dir; }

  SiteRegistry registry;
  BrowserProfileManager profiles;
  SitesRoutesCore core;
  SitesFakeDesktop vnc;
  platform::FakeCommandRunner commands;
  BrowserLauncher launcher;  // real processes: the fake browsers in bin()
  BrowserDeps deps;
  // Declared after the registry, the profiles, the core, the fakes and the launcher, so it is
  // destroyed before the objects its routes point to.
  std::unique_ptr<web::APIServer> server;
  std::vector<std::string> closed;
  bool desktop = true;
};

// The routes are given the registry and the profiles they serve: without
// either they are not installed, whatever the process has installed.
TEST_F(SitesRoutesTest, TheRoutesAreNotInstalledWithoutTheirObjects) {
  BrowserOwner installed;
  // Each copy lacks one pointer and is otherwise complete, so the exception can be traced to that
  // pointer.
  BrowserDeps no_sites = deps;
  no_sites.sites = nullptr;
  BrowserDeps no_profiles = deps;
  no_profiles.profiles = nullptr;
  for (BrowserDeps* partial : {&no_sites, &no_profiles}) {
    web::APIServer other(core, no_token_file());
    EXPECT_THROW(install_browser_routes(other, *partial), std::invalid_argument);
  }
}

TEST_F(SitesRoutesTest, SiteRoutesAgreeWithTheTools) {
  auto listed = call("GET", "/api/sites");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["sites"].size(), 20u);
  // Compared as a whole object, so an additional field in the summary would fail too.
  EXPECT_EQ(listed.body["summary"], (Json{{"total", 20}, {"builtin_count", 20}, {"custom_count", 0}}));
  EXPECT_EQ(call("GET", "/api/sites?category=ai_chat").body["sites"].size(), 8u);
  EXPECT_EQ(call("GET", "/api/sites/categories").body["Social media"]["count"], 4);

  // The outer spaces are trimmed and the inner one becomes an underscore, which gives shop_site.
  auto added = call("POST", "/api/sites", R"({"name": " Shop Site ", "login_url": "https://shop.example/"})");
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(added.body["site"]["name"], "shop_site");
  SiteManageListSkill list(&registry);
  // The tool reads the same registry directly, so a difference between the two totals would lie in
  // the route.
  auto tool = platform::run_until_complete(list.execute(Json::object(), tools::SkillCall()));
  EXPECT_EQ(call("GET", "/api/sites").body["summary"]["total"], tool.data["summary"]["total"]);
  EXPECT_EQ(tool.data["summary"]["custom_count"], 1);

  auto one = call("GET", "/api/sites/shop_site");
  EXPECT_EQ(one.body["profile"]["initialized"], false);
  // The site answers to the name it was added by, too.
  EXPECT_EQ(call("GET", "/api/sites/Shop%20Site").body["name"], "shop_site");
  EXPECT_EQ(call("GET", "/api/sites/nope").body, (Json{{"error", "Website 'nope' does not exist"}}));

  // Each row is compared with the entire body, so an answer carrying more than the message fails.
  // In the row with "..%2Fx" the name is checked after decoding, as the message shows. Renaming a
  // site counts as no change at all, since the name is not an updatable field.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } errors[] = {
      {"POST", "/api/sites", "{nope", 400, "Invalid JSON request body"},
      {"POST", "/api/sites", R"({"name": "  "})", 400, "Website name cannot be empty"},
      {"POST", "/api/sites", R"({"name": "../x"})", 400,
       "Website name can only include letters, numbers, underscores and hyphens"},
      // A name too long for a file name is refused as such, never with the
      // file system's error (which carries the data folder's path).
      {"POST", "/api/sites", R"({"name": ")" + std::string(300, 'n') + R"("})", 400,
       "Website name is too long (at most 64 characters)"},
      {"POST", "/api/sites", R"({"name": "x", "login_url": "-x"})", 400,
       "The login URL must begin with http:// or https://"},
      // Fields of the wrong type are refused by name, never stored as given.
      {"POST", "/api/sites", R"({"name": "x", "login_url": 5})", 400, "login_url must be a text"},
      {"POST", "/api/sites", R"({"name": "x", "urls": "notalist"})", 400,
       "urls must be an object of names and addresses"},
      {"POST", "/api/sites", R"({"name": "x", "urls": {"search": 1}})", 400, "urls.search must be a text"},
      {"PUT", "/api/sites/gmail", R"({"tips": "one"})", 400, "tips must be a list of texts"},
      {"PUT", "/api/sites/gmail", R"({"enabled": "no"})", 400, "enabled must be true or false"},
      {"PUT", "/api/sites/gmail", R"({"name": "x"})", 400, "No updatable fields"},
      {"PUT", "/api/sites/nope", R"({"tips": []})", 404, "Website 'nope' does not exist"},
      {"DELETE", "/api/sites/gmail", "", 400, "Cannot delete website 'gmail' (built-in websites cannot be deleted)"},
      {"DELETE", "/api/sites/nope", "", 404, "Website 'nope' does not exist"},
      {"POST", "/api/sites/nope/init-profile", "", 404, "Website 'nope' does not exist"},
      {"DELETE", "/api/sites/profiles/..%2Fx", "", 400, "Invalid profile name: ../x"},
      {"POST", "/api/sites/nope/open-browser", "", 404, "Website 'nope' does not exist"},
  };
  for (const auto& c : errors) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, (Json{{"error", c.error}})) << c.method << " " << c.path;
  }

  auto upd = call("PUT", "/api/sites/gmail", R"({"enabled": false, "junk": 1})");
  ASSERT_EQ(upd.status, 200);
  EXPECT_EQ(upd.body["site"]["enabled"], false);
  // Unknown fields beside a valid one are dropped without an error; a request made up of nothing
  // usable is refused above.
  EXPECT_FALSE(upd.body["site"].contains("junk"));
  EXPECT_EQ(call("DELETE", "/api/sites/gmail").status, 400);
  // 20 table entries and the added shop make 21. The overridden and disabled gmail is in neither
  // count, so 19 and 1 add up to 20.
  EXPECT_EQ(call("GET", "/api/sites").body["summary"],
            (Json{{"total", 21}, {"builtin_count", 19}, {"custom_count", 1}}));

  auto init = call("POST", "/api/sites/shop_site/init-profile");
  EXPECT_EQ(init.body, (Json{{"ok", true}, {"initialized", {"shop_site"}}}));
  auto profs = call("GET", "/api/sites/profiles");
  ASSERT_EQ(profs.body["profiles"].size(), 1u);
  EXPECT_EQ(profs.body["profiles"][0]["login_url"], "https://shop.example/");
  EXPECT_TRUE(profs.body["total_size_mb"].is_number());

  // Deleting the site removes its profile, closing its pooled browsers first.
  EXPECT_EQ(call("DELETE", "/api/sites/Shop%20Site").body, (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(profiles.root() / "shop_site"));
  // One entry also shows that the refused deletions above had closed nothing.
  EXPECT_EQ(closed, (std::vector<std::string>{"shop_site"}));
  // Deleting a profile that does not exist succeeds, so the request can be repeated.
  EXPECT_EQ(call("DELETE", "/api/sites/profiles/never").body, (Json{{"ok", true}}));
}

// The listing answers one page (with the number of matching rows) and looks
// only at the profile folders of the rows it answers.
TEST_F(SitesRoutesTest, SiteListingIsPaged) {
  // Two digits with a leading zero make the names sort in the order of their numbers; with the 20
  // built-in sites they give 50 rows.
  for (int i = 0; i < 30; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "shop%02d", i);
    registry.add_site(Json{{"name", name}, {"login_url", "https://shop.example/"}});
  }
  // Taken before the profile below exists, so this copy shows the rows without it; the loop
  // corrects the one row that differs.
  const Json all = registry.list_sites();
  ASSERT_EQ(all.size(), 50u);
  profiles.create_profile(all[16]["name"].get<std::string>()).ensure_dirs();
  fs::create_directories(folder(all[16]["name"].get<std::string>()) / "Default");

  auto page = call("GET", "/api/sites?limit=10&offset=15");
  ASSERT_EQ(page.status, 200) << page.body.dump();
  ASSERT_EQ(page.body["sites"].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    Json expected = all[15 + i];
    // Row 16 of the full list is row 1 of a page that starts at 15, and it is the one with a
    // profile.
    expected["has_profile"] = i == 1;
    EXPECT_EQ(page.body["sites"][i], expected) << i;
  }
  EXPECT_EQ(page.body["total"], 50);
  EXPECT_EQ(page.body["summary"], (Json{{"total", 50}, {"builtin_count", 20}, {"custom_count", 30}}));

  auto ai = call("GET", "/api/sites?category=ai_chat&limit=3&offset=6");
  // Of 8 matching rows an offset of 6 leaves 2, fewer than the limit of 3, while the total still
  // says 8.
  EXPECT_EQ(ai.body["sites"].size(), 2u);
  EXPECT_EQ(ai.body["total"], 8);
  // An offset equal to the total is a valid, empty page and not an error.
  EXPECT_EQ(call("GET", "/api/sites?offset=50").body["sites"], Json::array());
  EXPECT_EQ(call("GET", "/api/sites").body["sites"].size(), 50u);

  // 0 and 1001 lie just outside the accepted range; a text in place of a number gets the same
  // message as a number out of range.
  struct Case {
    const char* query;
    const char* error;
  } refused[] = {
      {"limit=0", "limit must be a whole number from 1 to 1000"},
      {"limit=1001", "limit must be a whole number from 1 to 1000"},
      {"offset=-1", "offset must be a whole number of at least 0"},
      {"offset=x", "offset must be a whole number of at least 0"},
  };
  for (const auto& c : refused) {
    auto r = call("GET", std::string("/api/sites?") + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, (Json{{"error", c.error}})) << c.query;
  }
}

TEST_F(SitesRoutesTest, DesktopLoginBrowserWithFirefoxArguments) {
  fake_browser("corvane-browser");
  const std::string dir = folder("github").string();
  const std::string url = registry.get_site("github")->at("login_url");
  auto first = call("POST", "/api/sites/github/open-browser");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["chrome_path"], (bin() / "corvane-browser").string());
  EXPECT_EQ(first.body["is_desktop"], true);
  EXPECT_EQ(first.body["novnc_url"], nullptr);
  EXPECT_EQ(first.body["message"], "Browser opened: please complete the GitHub login in Firefox");
  // Waiting for the argument record also makes the pid file readable, because the script writes
  // the pid first.
  ASSERT_EQ(args_of("corvane-browser", 1).size(), 1u);
  // At this point the file holds a single pid, that of the first browser; it has to be read before
  // the second start adds another.
  const int pid = std::stoi(*platform::fs::read_file(bin() / "corvane-browser.pid"));
  auto second = call("POST", "/api/sites/github/open-browser");
  ASSERT_EQ(second.status, 200);
  auto calls = args_of("corvane-browser", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--profile", dir, url}));
  // While the first browser runs on this profile, the second open asks for a new window.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--profile", dir, "--new-window", url}));

  // Close ends the browser this server started; the next open starts afresh.
  auto closed_reply = call("POST", "/api/sites/github/close-browser");
  EXPECT_EQ(closed_reply.body, (Json{{"ok", true}, {"site", "github"}, {"message", "Browser closed (github)"}}));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 only tests whether the pid exists. An ended child still counts as existing until it
    // has been reaped, hence the waitpid in the loop; ESRCH then confirms that it is gone.
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) {
      call("GET", "/api/sites/categories");  // lets nothing but time pass
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }
  EXPECT_TRUE(gone);
  auto pgrep = commands.argvs();
  ASSERT_FALSE(pgrep.empty());
  // Only this user's processes are looked for.
  EXPECT_EQ(std::vector<std::string>(pgrep.back().begin(), pgrep.back().begin() + 3),
            (std::vector<std::string>{"pgrep", "-u", std::to_string(::getuid())}));
  // pgrep reads its pattern as a regular expression, so the folder's special characters must be
  // escaped: "/.corvane" has to arrive as "/\.corvane". Unescaped, the dot would match any
  // character and the pattern could fit another folder.
  EXPECT_EQ(pgrep.back().back(), "user-data-dir=" + [&] {
    std::string s;
    for (char c : dir) {
      if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) s += '\\';
      s += c;
    }
    return s;
  }());
  call("POST", "/api/sites/github/open-browser");
  // With the earlier browser closed, the arguments are those of a first start again, without the
  // new window.
  EXPECT_EQ(args_of("corvane-browser", 3).at(2), (std::vector<std::string>{"--profile", dir, url}));
}

TEST_F(SitesRoutesTest, DesktopLoginBrowserWithChromiumAndOverrides) {
  fake_browser("chromium");
  // This one lies in the search folder too but is not found by its name; it is used once
  // CHROME_PATH points to it.
  fake_browser("mychrome");
  registry.add_site({{"name", "blank"}});  // no login address
  ASSERT_EQ(call("POST", "/api/sites/blank/open-browser").status, 200);
  // Waits for the first record before the second browser is started, which fixes the order of the
  // two in the file.
  ASSERT_EQ(args_of("chromium", 1).size(), 1u);
  ASSERT_EQ(call("POST", "/api/sites/kimi/open-browser").status, 200);
  auto calls = args_of("chromium", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--user-data-dir=" + folder("blank").string(), "--no-first-run",
                                                "--no-default-browser-check"}));
  // The "--" ends the options, so whatever follows is read as an address. The site without a login
  // address gets neither.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--user-data-dir=" + folder("kimi").string(), "--no-first-run",
                                                "--no-default-browser-check", "--", "https://www.kimi.com/"}));

  // The spaces around the path are deliberate: the value must be trimmed before it is used.
  deps.search.env["CHROME_PATH"] = " " + (bin() / "mychrome").string() + " ";
  server = std::make_unique<web::APIServer>(core, no_token_file());
  install_browser_routes(*server, deps);
  auto r = call("POST", "/api/sites/doubao/open-browser");
  EXPECT_EQ(r.body["chrome_path"], (bin() / "mychrome").string());
  EXPECT_EQ(r.body["message"], "Browser opened: please complete the Doubao login in Chrome");
  EXPECT_EQ(args_of("mychrome", 1).size(), 1u);

  // Nothing to start, with or without an address: the answer says nothing opened.
  fs::create_directories(home() / "empty");
  // An empty folder and no variables leave nothing to find, whatever the machine has installed.
  deps.search.path_list = (home() / "empty").string();
  deps.search.env.clear();
  server = std::make_unique<web::APIServer>(core, no_token_file());
  install_browser_routes(*server, deps);
  for (const std::string site : {"blank", "kimi"}) {
    SCOPED_TRACE(site);
    auto none = call("POST", "/api/sites/" + site + "/open-browser");
    // Finding no browser is reported in the body through ok, not through the status.
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body["ok"], false);
    EXPECT_EQ(none.body["chrome_path"], nullptr);
    EXPECT_TRUE(none.body["message"].get<std::string>().starts_with("No browser found on this host"));
  }

  // With only a URL opener, the address goes to it and the answer is ok.
  const fs::path opener_path = home() / "empty" / "xdg-open";
  // The opener is put into the folder that was empty a moment ago, so it is the sole candidate. It
  // exits at once with success, which has to count as opened.
  std::ofstream(opener_path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(opener_path, fs::perms::owner_all);
  server = std::make_unique<web::APIServer>(core, no_token_file());
  install_browser_routes(*server, deps);
  auto opener = call("POST", "/api/sites/kimi/open-browser");
  EXPECT_EQ(opener.body["ok"], true);
  EXPECT_EQ(opener.body["message"], "Browser opened: please complete the Kimi login in the system browser");
}

TEST_F(SitesRoutesTest, HeadlessLoginBrowserOnTheRemoteDesktop) {
  desktop = false;
  fake_browser("firefox");
  // Answers one kind of command, five words long and ending in "(firefox)", with exit code 0 and a
  // line of output; other commands keep the fixture's exit code 1.
  commands.on([](const platform::ProcessOptions& o) { return o.argv.size() == 5 && o.argv[4] == "(firefox)"; },
              [](const platform::ProcessOptions&) { return platform::FakeCommandRunner::result(0, "4194303\n"); });
  const std::string dir = folder("weibo").string();
  fs::create_directories(dir);
  // A lock file in the profile with no browser behind it; opening has to remove it, as checked
  // further down.
  std::ofstream(dir + "/.parentlock") << "";
  auto first = call("POST", "/api/sites/weibo/open-browser");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["vnc_started"], true);
  EXPECT_EQ(first.body["vnc_running"], true);
  EXPECT_EQ(first.body["novnc_url"], "/vnc/vnc.html?autoconnect=true&resize=remote");
  EXPECT_EQ(first.body["message"],
            "Browser opened: please complete the Weibo login through the remote desktop (the remote desktop was "
            "started automatically)");
  EXPECT_FALSE(first.body.contains("chrome_path"));
  EXPECT_FALSE(fs::exists(dir + "/.parentlock"));
  auto second = call("POST", "/api/sites/weibo/open-browser");
  // The fake has been running since the first open, so the second neither starts it nor claims to
  // have done so.
  EXPECT_EQ(second.body["vnc_started"], false);
  EXPECT_EQ(vnc.starts, 1);
  auto calls = args_of("firefox", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--profile", dir, "--no-remote", "https://passport.weibo.com/sso/signin"}));
  // The display's whole environment, its X cookie included.
  EXPECT_EQ(platform::text::split_lines(*platform::fs::read_file(bin() / "firefox.env"))[0],
            "DISPLAY=:7 XAUTHORITY=/state/Xauthority-7 SESSION=x11 MOZ=1");

  // Close ends the login browser on the remote desktop (answered once it has
  // ended) and reaches the pooled automation browser on a headless host.
  const auto started = platform::text::split_lines(*platform::fs::read_file(bin() / "firefox.pid"));
  ASSERT_EQ(started.size(), 2u);
  // The last line is the browser of the second open.
  const pid_t login = std::stoi(started.back());
  // Makes sure the process is alive beforehand; otherwise the check after closing would prove
  // nothing.
  ASSERT_EQ(::kill(login, 0), 0);
  auto closed_reply = call("POST", "/api/sites/weibo/close-browser");
  EXPECT_EQ(closed_reply.status, 200) << closed_reply.body.dump();
  EXPECT_EQ(closed_reply.body["message"], "Browser closed (weibo)");
  // Checked once and without waiting, as the reply is due only after the browser has ended. An
  // ended child that has not been reaped would still answer signal 0, so it must have been reaped
  // as well.
  EXPECT_NE(::kill(login, 0), 0) << "the login browser still runs";
  EXPECT_EQ(closed, (std::vector<std::string>{"weibo"}));

  // The desktop is down and cannot be started. The reason given by the fake, "no Xvnc", must
  // appear at the end of the error.
  vnc.running = false;
  vnc.ok = false;
  auto failed = call("POST", "/api/sites/weibo/open-browser");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"], "Failed to start the remote desktop (the login browser needs it): no Xvnc");

  deps.remote_desktop = nullptr;
  server = std::make_unique<web::APIServer>(core, no_token_file());
  install_browser_routes(*server, deps);
  // Without a remote desktop object a headless host cannot offer the login at all, which is told
  // apart from a failed start by 501 instead of 500.
  EXPECT_EQ(call("POST", "/api/sites/weibo/open-browser").status, 501);
}

// A browser that cannot open the display ends at once: the answer is its
// failure (not "Browser opened"), and what it printed is in the log.
TEST_F(SitesRoutesTest, ALoginBrowserThatDoesNotComeUpAnswersWithItsFailure) {
  desktop = false;
  // Already running, so the failure below can come only from the browser.
  vnc.running = true;
  // With the fixture's 200 ms a slow machine could still have the script running at the check and
  // take it for a browser that is up.
  deps.startup_check = std::chrono::seconds(20);  // ends as soon as the browser does
  server = std::make_unique<web::APIServer>(core, no_token_file());
  install_browser_routes(*server, deps);
  const fs::path p = bin() / "firefox";
  // The message goes to the error stream and the exit code is 1; the reply has to contain both,
  // with the display filled in as :7.
  std::ofstream(p) << "#!/bin/sh\necho \"Error: cannot open display: $DISPLAY\" >&2\nexit 1\n";
  fs::permissions(p, fs::perms::owner_all);
  // Set up before the request so that lines logged while it is handled are caught.
  corvane::test::LogLines logged("corvane.browser.routes", "%v", spdlog::level::trace, spdlog::level::info);
  auto r = call("POST", "/api/sites/weibo/open-browser");
  EXPECT_EQ(r.status, 500) << r.body.dump();
  EXPECT_EQ(r.body["error"],
            "The browser did not come up on the remote desktop (exit code 1): Error: cannot open display: :7");
  // The browser's output reader logs it, on a thread of its own; a guard only.
  bool seen = false;
  // Up to 6000 rounds of 10 ms, about a minute; the loop ends as soon as the line appears, so the
  // usual run is short.
  for (int i = 0; i < 6000 && !seen; ++i) {
    seen = logged.has("[login browser weibo] Error: cannot open display: :7");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << logged.text();
}

}  // namespace
}  // namespace corvane::browser
