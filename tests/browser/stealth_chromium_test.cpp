// The controlled browser against Debian's headless Chromium and pages served
// by a fake server on 127.0.0.1. One browser serves the whole suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <thread>

#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "browser/stealth/page_scripts.hpp"
#include "browser/stealth/stealth_skills.hpp"
#include "desktop/display_manager.hpp"
#include "platform/process.hpp"
#include "platform/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_stealth_host.hpp"
#include "support/route_rule_stub.hpp"
#include "support/temp_home.hpp"

namespace corvane::browser {
namespace {

namespace fs = std::filesystem;
using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;

const char* const kChromium = "/usr/bin/chromium";

const char* const kFormPage = R"HTML(<!doctype html><html><head><title>Form page</title></head><body>
<div id="top">Top</div>
<div><span>second child span</span></div>
<input id="name" value="old">
<textarea id="note"></textarea>
<div id="editor" contenteditable="true">draft</div>
<button id="go" onclick="document.title='clicked'">Go button</button>
<ul><li><div role="listitem" style="width:0;height:0;overflow:hidden;position:absolute">Inbox item</div></li></ul>
<div class="item">first item</div><div class="item">second item</div>
<script>
window.keys = [];
document.addEventListener('keydown', function (e) {
  window.keys.push([e.key, e.ctrlKey, e.shiftKey, e.altKey, e.metaKey].join(','));
});
</script>
</body></html>)HTML";

// What a program that drives browsers has of the machine: the launcher of
// the browsers and the display manager that ends a folder's leftover browsers.
struct ChromiumMachine {
  explicit ChromiumMachine(const fs::path& dir)
      : host(platform::system_command_runner(), dir / "desktop", dir), display(host) {}
  BrowserLauncher launcher;
  desktop::SystemDesktopHost host;
  desktop::DisplayManager display;
};

// A server without any display: headless starts run Chromium all the same,
// and nothing asks for the remote desktop.
std::shared_ptr<corvane::test::FakeStealthHost> chromium_host(BrowserProfileManager* profiles,
                                                              ChromiumMachine& machine) {
  auto h = std::make_shared<corvane::test::FakeStealthHost>();
  h->browser_launcher = &machine.launcher;
  h->on_kill_stale_chrome = [&machine](const std::string& folder) { machine.display.kill_stale_chrome(folder); };
  h->container_args = true;
  h->chromium = kChromium;
  h->profile_manager = profiles;
  // The pages come from a fake server on 127.0.0.1, also under the name
  // "pages.test", which only the guard's own lookup knows.
  h->policy = [] {
    platform::outbound::Policy p;
    p.allow_loopback = true;
    p.resolver = [](const std::string& host, std::string& error) {
      if (host == "pages.test") return std::vector<platform::outbound::IpAddress>{*platform::outbound::IpAddress::parse("127.0.0.1")};
      return platform::outbound::system_resolve(host, error);
    };
    return p;
  };
  return h;
}

// Waits in tens of milliseconds between launch tries, none after the script.
StealthSettings quick_start() {
  StealthSettings s;
  s.retry_wait_unit = std::chrono::milliseconds(10);
  s.settle_wait = std::chrono::milliseconds(0);
  return s;
}

class StealthChromiumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kChromium)) return;
    dir = new corvane::test::TempDir("corvane-cdp");
    profiles = new BrowserProfileManager(dir->path() / "browser_profiles");
    machine = new ChromiumMachine(dir->path());
    server = new FakeHttpServer();
    server->route("GET", "/form", FakeResponse::text(kFormPage, 200, "text/html; charset=utf-8"));
    server->route("GET", "/other", FakeResponse::text("<html><head><title>Other</title></head><body>other page</body></html>",
                                                      200, "text/html; charset=utf-8"));
    server->route("GET", "/long", [](const corvane::test::RecordedRequest&) {
      return FakeResponse::text("<html><body><p>" + std::string(25000, 'x') + "</p></body></html>", 200,
                                "text/html; charset=utf-8");
    });
    server->route("GET", "/cookie", [](const corvane::test::RecordedRequest&) {
      return FakeResponse::text("<html><body>cookie</body></html>", 200, "text/html; charset=utf-8")
          .with_header("Set-Cookie", "session=s3cret; Path=/");
    });
    server->start();
    suite_host = chromium_host(profiles, *machine);
    pool = new BrowserPool(suite_host, quick_start());
    tools::SkillCall call;
    call.agent_path = "agents/alice";
    StealthBrowserStartSkill start(pool, [] { return false; });
    Json params = {{"profile", "suite"}, {"headless", true}};
    start.validate_params(params);
    auto r = platform::run_until_complete(start.execute(params, call));
    start_error = r.success ? "" : r.error;
  }

  static void TearDownTestSuite() {
    if (pool) pool->close_stealth_browser("");
    delete pool;
    suite_host.reset();
    delete machine;
    delete server;
    delete profiles;
    delete dir;
    pool = nullptr;
  }

  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "Chromium is not installed at " << kChromium << "; browser tests skipped";
    ASSERT_TRUE(start_error.empty()) << start_error;
    browser = pool->get_stealth_browser("suite");
    // What an earlier test's pages had refused is not this test's to report.
    browser->take_refusals();
  }

  tools::SkillResult run(platform::Task<tools::SkillResult> task) { return platform::run_until_complete(std::move(task)); }

  tools::SkillResult tool(tools::Skill& skill, Json params, const std::string& agent = "agents/alice",
                          std::function<bool(const std::string&)> check = nullptr) {
    EXPECT_TRUE(skill.validate_params(params).ok);
    tools::SkillCall call;
    call.agent_path = agent;
    call.check_permission = std::move(check);
    call.route_rule = corvane::test::allowing_route_rule();
    return platform::run_until_complete(skill.execute(std::move(params), call));
  }

  void open(const std::string& path) {
    auto r = run(browser->navigate(server->url(path), 0));
    ASSERT_TRUE(r.success) << r.error;
  }

  std::string eval(const std::string& script) {
    auto r = run(browser->evaluate(script));
    EXPECT_TRUE(r.success) << r.error;
    return r.output;
  }

  // Checks grouped into a few tests: each test process (ctest runs one per
  // test) starts its own browser, so the groups keep the launches few.
  void StartsNavigatesEvaluatesAndHidesAutomation();
  void AntiDetectionScriptHidesWebdriverInTheCurrentDocument();
  void AnotherInstanceOnTheSameFolderAttachesToTheRunningBrowser();
  void EvaluateResultTexts();
  void ElementLookupForms();
  void ClickFillTypeAndKeys();
  void ContentHtmlAndScreenshot();
  void CookiesSaveClearLoadAndTheToolHidesValues();
  void ManualHandOverEndsWhenTheAddressChanges();
  void NavigateRefusesOtherSchemes();
  void WaitToolTakesItsTimeout();
  void EveryRequestOfThePagePassesTheGuard();

  static inline corvane::test::TempDir* dir = nullptr;
  static inline BrowserProfileManager* profiles = nullptr;
  static inline FakeHttpServer* server = nullptr;
  static inline BrowserPool* pool = nullptr;
  static inline std::shared_ptr<corvane::test::FakeStealthHost> suite_host;
  static inline ChromiumMachine* machine = nullptr;
  static inline std::string start_error;
  std::shared_ptr<StealthBrowser> browser;
};

void StealthChromiumTest::StartsNavigatesEvaluatesAndHidesAutomation() {
  StealthBrowserNavigateSkill navigate(pool);
  // The calling agent's network right decides: without it the page is never asked for.
  const std::size_t asked = server->requests_to("/form").size();
  auto r = tool(navigate, {{"url", server->url("/form")}, {"profile", "suite"}}, "agents/alice",
                [](const std::string& cap) { return cap != "network"; });
  EXPECT_EQ(r.error, "[Permission] Current Agent has no network permission, cannot use the browser");
  EXPECT_EQ(server->requests_to("/form").size(), asked);
  r = tool(navigate, {{"url", server->url("/form")}, {"profile", "suite"}}, "agents/alice",
           [](const std::string& cap) { return cap == "network"; });
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_GT(server->requests_to("/form").size(), asked);
  EXPECT_EQ(r.message, "Navigated to: " + server->url("/form"));
  EXPECT_EQ(r.data["title"], "Form page");
  EXPECT_EQ(r.data["url"], server->url("/form"));

  StealthBrowserEvalSkill evaluate(pool);
  r = tool(evaluate, {{"script", "1+1"}, {"profile", "suite"}});
  EXPECT_EQ(r.output, "2");
  EXPECT_EQ(r.message, "Script ran");
  // The anti-detection script ran in the document of the start; a new
  // document shows the browser's own values again until the next start.
  r = tool(evaluate, {{"script", "return navigator.webdriver === undefined"}, {"profile", "suite"}});
  EXPECT_TRUE(r.success) << r.error;

  // A second start on the running profile reuses it.
  StealthBrowserStartSkill start(pool, [] { return false; });
  r = tool(start, {{"profile", "suite"}, {"headless", true}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Anti-detection browser already running (Profile: suite)");
  EXPECT_EQ(r.data["reused"], true);
  EXPECT_FALSE(browser->is_busy());
  // Started headless on a host without a display: Chromium, not the Firefox fallback.
  EXPECT_FALSE(browser->firefox_mode());
  EXPECT_TRUE(browser->headless());
  EXPECT_EQ(suite_host->display_requests, 0);
}

void StealthChromiumTest::AntiDetectionScriptHidesWebdriverInTheCurrentDocument() {
  open("/other");
  browser->page()->run_js(page_scripts::anti_detection());
  EXPECT_EQ(eval("return navigator.webdriver === undefined"), "True");
  EXPECT_EQ(eval("return navigator.languages"), R"(["zh-CN", "zh", "en"])");
  EXPECT_EQ(eval("return navigator.plugins.length"), "5");
  EXPECT_EQ(eval("return typeof window.chrome.runtime"), "object");
}

void StealthChromiumTest::AnotherInstanceOnTheSameFolderAttachesToTheRunningBrowser() {
  BrowserPool other(chromium_host(profiles, *machine), quick_start());
  auto second = other.get_stealth_browser("suite", true);
  auto r = run(second->start());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["reused"], true);
  EXPECT_EQ(r.data["port"], browser->debug_port());
  EXPECT_EQ(r.message, "Anti-detection browser reused (Profile: suite, Port: " + std::to_string(browser->debug_port()) + ")");
  // Dropping the attached connection must not end the browser for the first pool.
  second.reset();
  EXPECT_TRUE(browser->ensure_page());
}

void StealthChromiumTest::EvaluateResultTexts() {
  open("/form");
  struct Case {
    const char* script;
    std::string expected;
  } cases[] = {
      {"const x = 1 + 1", "2"},
      {"document.title = 'changed'", "(The script ran but returned nothing. End the script with: return <value>;)"},
      {"return true", "True"},
      {"return {\"名\": [1, 2]}", "{\"名\": [1, 2]}"},
      {"let s = 'a\"b'\nlet t = s + '\\n'", "a\"b\n"},
      {"return null", "(The script ran but returned nothing. End the script with: return <value>;)"},
      {"[1, 2].map(x => x * 2)", "[2, 4]"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.script), c.expected) << c.script;
  auto bad = run(browser->evaluate("throw new Error('boom')"));
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.error.rfind("JS Execution failed: ", 0), 0u);
  EXPECT_NE(bad.error.find("boom"), std::string::npos);
}

void StealthChromiumTest::ElementLookupForms() {
  open("/form");
  auto& tab = *browser->page();
  struct Case {
    const char* locator;
    const char* expected_text;
  } cases[] = {
      {"#top", "Top"},        {"css:#go", "Go button"},       {"text:second child", "second child span"},
      {"text=first item", "first item"}, {"tag:button", "Go button"}, {"@id=go", "Go button"},
      {"@@class=item@@text():second", "second item"}, {".item", "first item"}, {"xpath://button", "Go button"},
      {"Go button", "Go button"},
  };
  for (const auto& c : cases) {
    auto el = tab.find(c.locator, std::chrono::milliseconds(500));
    ASSERT_TRUE(el) << c.locator;
    EXPECT_EQ(tab.text(*el), c.expected_text) << c.locator;
  }
  // Unprefixed CSS the locator syntax misses is found as CSS; the page's own
  // query yields a unique path.
  auto r = run(browser->wait_for("div[role=\"listitem\"]:first-child", 1));
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(eval("return " + page_scripts::unique_css_path("body > div:nth-of-type(2) > span")),
            "css:body > div:nth-child(2) > span:nth-child(1)");
  r = run(browser->wait_for("#missing", 0.2));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Wait timeout: #missing (0.2s)");
}

void StealthChromiumTest::ClickFillTypeAndKeys() {
  open("/form");
  auto r = run(browser->click("#go", 0));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Clicked: #go");
  EXPECT_EQ(eval("return document.title"), "clicked");

  r = run(browser->click("Inbox item", 0));  // no size: clicked by page script
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Clicked(JS): Inbox item (CLICKED:DIV#no-id)");

  r = run(browser->fill("#name", std::string(60, 'v'), true, 0));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Filled #name: " + std::string(50, 'v') + "...");
  EXPECT_EQ(eval("return document.getElementById('name').value"), std::string(60, 'v'));

  r = run(browser->type_text("#note", "a \"q\" \\ b\nc", true, 0, 0));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(eval("return document.getElementById('note').value"), "a \"q\" \\ b\nc");
  r = run(browser->type_text("#editor", "xyz", true, 5, 0));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(eval("return document.getElementById('editor').textContent"), "xyz");

  for (const char* key : {"Enter", "ctrl+shift+a", "Ctrl"}) ASSERT_TRUE(run(browser->press_key(key, "", 0)).success);
  EXPECT_EQ(eval("return window.keys"),
            R"(["Enter,false,false,false,false", "a,true,true,false,false", "Enter,true,false,false,false"])");
}

void StealthChromiumTest::ContentHtmlAndScreenshot() {
  open("/long");
  auto r = run(browser->get_content());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["text_length"], 25000);
  EXPECT_EQ(r.data["truncated"], true);
  EXPECT_EQ(r.output.size(), 10000u);
  r = run(browser->get_html());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_NE(r.output.find("<p>xxx"), std::string::npos);

  StealthBrowserScreenshotSkill shot(pool);
  r = tool(shot, {{"profile", "suite"}});
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(r.files.size(), 1u);
  std::ifstream png(r.files[0], std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  EXPECT_EQ(fs::path(r.files[0]).parent_path(), profiles->root() / "screenshots");
  {
    // Outside the service's folders, for an agent whose sandbox does not show the place.
    Json params = {{"profile", "suite"}, {"save_path", "/etc/corvane-shot.png"}};
    ASSERT_TRUE(shot.validate_params(params).ok);
    tools::SkillCall call;
    call.agent_path = "agents/alice";
    call.check_permission = [](const std::string&) { return true; };
    call.request.execution_mode = "sandbox";
    r = platform::run_until_complete(shot.execute(std::move(params), call));
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(fs::exists("/etc/corvane-shot.png"));
  }
  // Never as one of the service's own secret files, though inside its folder.
  const fs::path secret = browser_base_dir() / "shot-password.key";
  r = tool(shot, {{"profile", "suite"}, {"save_path", secret.string()}});
  EXPECT_FALSE(r.success);
  std::error_code ec;
  fs::remove(secret, ec);
}

void StealthChromiumTest::CookiesSaveClearLoadAndTheToolHidesValues() {
  open("/cookie");
  StealthBrowserCookieSkill cookies(pool);
  auto r = tool(cookies, {{"action", "get"}, {"profile", "suite"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Fetched 1 cookie(s)");
  EXPECT_EQ(r.data["cookies"][0]["name"], "session");
  EXPECT_FALSE(r.data["cookies"][0].contains("value"));
  EXPECT_EQ(run(browser->get_cookies()).data["cookies"][0]["value"], "s3cret");

  r = tool(cookies, {{"action", "save"}, {"profile", "suite"}});
  EXPECT_EQ(r.message, "Saved 1 cookie(s) to profile: suite");
  r = tool(cookies, {{"action", "clear"}, {"profile", "suite"}});
  EXPECT_EQ(r.message, "Cookies cleared");
  EXPECT_EQ(run(browser->get_cookies()).data["count"], 0);
  EXPECT_EQ(tool(cookies, {{"action", "load"}, {"profile", "suite"}}).message, "Profile no saved cookies in");
}

void StealthChromiumTest::ManualHandOverEndsWhenTheAddressChanges() {
  open("/form");
  // The address changes a few seconds after the wait has read where it
  // starts from (read at once; a navigation sooner than that could land
  // before the read on a busy machine, and the wait would see no change).
  // The wait ends as soon as it sees the change; the long limit is for a
  // machine so busy that the navigation itself takes seconds.
  eval("setTimeout(function () { location.href = '" + server->url("/other") + "'; }, 4000); return 1");
  auto r = run(browser->wait_for_manual("2FA", 120));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["new_url"], server->url("/other"));
  r = run(browser->wait_for_manual("2FA", 0));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Timed out waiting for the user (0 seconds): 2FA");
}

void StealthChromiumTest::WaitToolTakesItsTimeout() {
  open("/form");
  StealthBrowserWaitSkill wait(pool);
  auto r = tool(wait, {{"selector", "#missing"}, {"timeout", 1}, {"profile", "suite"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Wait timeout: #missing (1.0s)");
  r = tool(wait, {{"selector", "#go"}, {"timeout", 1}, {"profile", "suite"}});
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Element appeared: #go");
}

void StealthChromiumTest::NavigateRefusesOtherSchemes() {
  auto r = run(browser->navigate("file:///etc/passwd", 0));
  EXPECT_FALSE(r.success);
  // Internal addresses are refused before the browser is asked to go there.
  for (const char* url : {"http://169.254.169.254/latest/meta-data/", "http://0xa9fea9fe/", "http://10.0.0.1/"}) {
    r = run(browser->navigate(url, 0));
    EXPECT_FALSE(r.success) << url;
    EXPECT_TRUE(r.error.starts_with("Navigation refused: Refused: ")) << r.error;
  }
  // A page that redirects to an address the guard refuses (here a port this
  // service serves on) is left at once.
  FakeHttpServer own;
  own.route("GET", "/api/status", FakeResponse::text("<html><body>token</body></html>", 200, "text/html"));
  own.start();
  platform::outbound::protect_port(own.port());
  server->route("GET", "/bounce", FakeResponse::redirect(own.url("/api/status")));
  r = run(browser->navigate(server->url("/bounce"), 0));
  platform::outbound::release_port(own.port());
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.error.starts_with("Navigation refused after a redirect: ")) << r.error;
  EXPECT_EQ(eval("return location.href"), "about:blank");
}

// Whatever makes the browser send a request (a click, a script, a
// sub-resource, a worker, a service worker, a WebSocket, a popup, a
// redirect), the guard judges it: a page of the allowed fake server aims at
// a refused one (a port this service serves on), which no connection ever
// reaches, the page sees the request fail and the tool results say so.
void StealthChromiumTest::EveryRequestOfThePagePassesTheGuard() {
  FakeHttpServer inside;
  inside.set_default([](const corvane::test::RecordedRequest&) {
    return FakeResponse::text("<html><body>TOKEN-inside</body></html>", 200, "text/html");
  });
  inside.start();
  platform::outbound::protect_port(inside.port());
  const std::string in = inside.base_url();
  const std::string in_ws = "127.0.0.1:" + std::to_string(inside.port());
  auto page = [](const std::string& body) {
    return FakeResponse::text("<!doctype html><html><head><title>g</title></head><body>" + body + "</body></html>", 200,
                              "text/html; charset=utf-8");
  };
  auto script = [](const std::string& body) { return FakeResponse::text(body, 200, "text/javascript"); };
  server->route("GET", "/g/link", page("<a id=\"go\" href=\"" + in + "/api/status\">status</a>"));
  server->route("GET", "/g/sub", page("<img src=\"" + in + "/img.png\"><iframe src=\"" + in + "/frame\"></iframe>"));
  server->route("GET", "/g/worker", page("<script>new Worker('/g/worker.js')</script>"));
  server->route("GET", "/g/worker.js", script("fetch('" + in + "/from-worker').catch(function () {});"));
  server->route("GET", "/g/sw", page("<script>navigator.serviceWorker.register('/g/sw.js')</script>"));
  server->route("GET", "/g/sw.js",
                script("self.addEventListener('install', function (e) { e.waitUntil(fetch('" + in +
                       "/from-service-worker').catch(function () {})); });"));
  server->route("GET", "/g/bounce", FakeResponse::redirect(in + "/api/status"));

  StealthBrowserClickSkill click(pool);
  StealthBrowserEvalSkill evaluate(pool);
  StealthBrowserNavigateSkill navigate(pool);
  StealthBrowserGetContentSkill content(pool);
  auto go = [&](const std::string& path) { return tool(navigate, {{"url", server->url(path)}, {"profile", "suite"}}); };
  auto js = [&](const std::string& code) { return tool(evaluate, {{"script", code}, {"profile", "suite"}}); };
  struct Case {
    std::string what;
    std::function<tools::SkillResult()> act;
    std::string refused;  // the refused request's address
  } cases[] = {
      {"a click on a link", [&] { go("/g/link"); return tool(click, {{"selector", "#go"}, {"profile", "suite"}}); },
       in + "/api/status"},
      {"a script's navigation", [&] { return js("location.href = '" + in + "/api/status'"); }, in + "/api/status"},
      {"a synchronous XHR",
       [&] {
         return js("var x = new XMLHttpRequest(); x.open('POST', '" + in +
                   "/api/config/export', false); try { x.send('{}'); } catch (e) {} return 'status ' + x.status + x.responseText");
       },
       in + "/api/config/export"},
      {"sub-resources", [&] { return go("/g/sub"); }, in + "/img.png"},
      {"a worker's fetch", [&] { return go("/g/worker"); }, in + "/from-worker"},
      {"a service worker's fetch", [&] { return go("/g/sw"); }, in + "/from-service-worker"},
      {"a WebSocket", [&] { return js("new WebSocket('ws://" + in_ws + "/ws')\nreturn 1"); }, in_ws},
      {"a popup", [&] { return js("window.open('" + in + "/api/popup', 'g-popup')\nreturn 1"); }, in + "/api/popup"},
      {"a redirect", [&] { return go("/g/bounce"); }, in + "/api/status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(browser->guard());
    const auto before = browser->guard()->last_refusal();
    tools::SkillResult r = c.act();
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
      for (const auto& x : browser->guard()->refusals_after(before)) refused = refused || x.target.starts_with(c.refused);
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(refused) << "the guard never saw " << c.refused;
    auto read = tool(content, {{"profile", "suite"}});
    EXPECT_EQ(read.output.find("TOKEN-inside"), std::string::npos) << read.output;
    EXPECT_EQ(r.output.find("TOKEN-inside"), std::string::npos) << r.output;
    const std::string said = r.message + r.error + read.message + read.error;
    EXPECT_NE(said.find("The outbound guard refused"), std::string::npos) << said;
    EXPECT_NE(said.find("- " + c.refused), std::string::npos) << said;
  }
  // The popup goes, or it would stay in front of the tab the other tests use.
  js("window.open('', 'g-popup').close()\nreturn 1");
  EXPECT_EQ(inside.connection_count(), 0u);
  platform::outbound::release_port(inside.port());

  // The guard's lookup is the browser's: a name only the guard knows opens.
  auto r = tool(navigate, {{"url", "http://pages.test:" + std::to_string(server->port()) + "/other"}, {"profile", "suite"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["title"], "Other");
}

TEST_F(StealthChromiumTest, PagesReachNothingTheGuardRefuses) {
  EveryRequestOfThePagePassesTheGuard();
}

TEST_F(StealthChromiumTest, StartNavigateEvaluateAndAttach) {
  StartsNavigatesEvaluatesAndHidesAutomation();
  if (HasFatalFailure()) return;
  AntiDetectionScriptHidesWebdriverInTheCurrentDocument();
  if (HasFatalFailure()) return;
  AnotherInstanceOnTheSameFolderAttachesToTheRunningBrowser();
  if (HasFatalFailure()) return;
  EvaluateResultTexts();
  if (HasFatalFailure()) return;
  NavigateRefusesOtherSchemes();
  if (HasFatalFailure()) return;
}

TEST_F(StealthChromiumTest, ElementLookupAndInput) {
  ElementLookupForms();
  if (HasFatalFailure()) return;
  WaitToolTakesItsTimeout();
  if (HasFatalFailure()) return;
  ClickFillTypeAndKeys();
  if (HasFatalFailure()) return;
}

TEST_F(StealthChromiumTest, ContentScreenshotAndCookies) {
  ContentHtmlAndScreenshot();
  if (HasFatalFailure()) return;
  CookiesSaveClearLoadAndTheToolHidesValues();
  if (HasFatalFailure()) return;
}

TEST_F(StealthChromiumTest, ManualHandOver) {
  ManualHandOverEndsWhenTheAddressChanges();
  if (HasFatalFailure()) return;
}

// A browser on a folder whose name holds a blank is found again (by a new
// instance, as after a restart of the service) and attached, not replaced.
TEST_F(StealthChromiumTest, AFolderWithABlankIsAttachedAgain) {
  const std::string folder = (dir->path() / "my profile").string();
  auto host = chromium_host(profiles, *machine);
  StealthBrowser first("blank", true, folder, false, host, quick_start());
  auto r = run(first.start());
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_FALSE(r.data.contains("reused"));
  const int port = first.debug_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(first.find_existing_chrome_debug_port(folder), port);

  StealthBrowser again("blank", true, folder, false, host, quick_start());
  r = run(again.start());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["reused"], true);
  EXPECT_EQ(r.data["port"], port);
  EXPECT_EQ(host->stale_chrome_kills, 1);  // only for the first launch
  run(first.close());
}

}  // namespace
}  // namespace corvane::browser
