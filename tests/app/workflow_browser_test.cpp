// Workflow browser steps over the controlled browser's pool on a host without
// a display: the steps run on headless Chromium (real, on a loopback page), and
// without Chromium browser-open fails and says why (the remote desktop's
// Firefox cannot serve the steps).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app/workflow_browser.hpp"
#include "browser/login_browser.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "browser/stealth_test_peer.hpp"
#include "desktop/display_manager.hpp"
#include "platform/async.hpp"
#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_stealth_host.hpp"
#include "support/named_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

const char* const kWorkflowChromium = "/usr/bin/chromium";

class WorkflowStepsLauncher final : public browser::BrowserLauncher {
 public:
  pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>&) override {
    starts.push_back(argv);
    return 4242;
  }
  bool has_exited(pid_t) override { return true; }
  void terminate(pid_t) override {}
  std::vector<std::vector<std::string>> starts;
};

class WorkflowBrowserTest : public corvane::test::TempHomeTest {
 protected:
  WorkflowBrowserTest() : profiles(home() / ".corvane" / "browser_profiles") {
    commands.otherwise(platform::FakeCommandRunner::result(0, "777\n"));  // every helper command succeeds
  }

  std::shared_ptr<corvane::test::FakeStealthHost> host(bool with_chromium) {
    auto h = std::make_shared<corvane::test::FakeStealthHost>();
    if (with_chromium) h->chromium = kWorkflowChromium;
    h->container_args = true;
    h->profile_manager = &profiles;
    h->command_runner = &commands;
    h->browser_launcher = with_chromium ? &chromium_launcher : &launcher;
    h->policy = [] {
      platform::outbound::Policy p;
      p.allow_loopback = true;
      return p;
    };
    hosts.push_back(h);
    return h;
  }

  // Waits in tens of milliseconds between launch tries, none after the script.
  static browser::StealthSettings quick() {
    browser::StealthSettings s;
    s.retry_wait_unit = std::chrono::milliseconds(10);
    s.settle_wait = std::chrono::milliseconds(0);
    return s;
  }

  int display_requests() const {
    int n = 0;
    for (const auto& h : hosts) n += h->display_requests;
    return n;
  }

  std::string open_error(const workflow::BrowserOpener& opener, const std::string& url) {
    try {
      platform::run_until_complete(opener(url, "wf", "agents/a"));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(opened)";
  }

  browser::BrowserProfileManager profiles;
  platform::FakeCommandRunner commands;
  WorkflowStepsLauncher launcher;
  browser::BrowserLauncher chromium_launcher;  // real processes
  std::vector<std::shared_ptr<corvane::test::FakeStealthHost>> hosts;
};

TEST_F(WorkflowBrowserTest, WithoutADisplayTheStepsRunOnHeadlessChromium) {
  if (!fs::exists(kWorkflowChromium)) GTEST_SKIP() << "Chromium is not installed at " << kWorkflowChromium;
  corvane::test::FakeHttpServer server;
  server.route("GET", "/list",
               corvane::test::FakeResponse::text(
                   "<html><head><title>Steps</title></head><body><li class=\"x\">one</li><li class=\"x\">two</li>"
                   "</body></html>",
                   200, "text/html; charset=utf-8"));
  server.start();
  browser::BrowserPool pool(host(true), quick());
  auto opener = workflow_browser_opener(pool);
  std::shared_ptr<workflow::WorkflowPage> page;
  try {
    page = platform::run_until_complete(opener(server.url("/list"), "wf", "agents/a"));
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  auto items = page->find_all(".x");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].text, "two");
  EXPECT_EQ(page->evaluate("document.title"), "Steps");
  auto b = pool.get_stealth_browser("wf");
  EXPECT_FALSE(b->firefox_mode());
  EXPECT_TRUE(b->headless());
  EXPECT_EQ(display_requests(), 0);
  page->close();
  EXPECT_FALSE(b->is_busy());
  pool.close_stealth_browser("");
}

TEST_F(WorkflowBrowserTest, WithoutADisplayOrChromiumBrowserOpenFailsWithTheReason) {
  browser::BrowserPool pool(host(false), quick());
  auto opener = workflow_browser_opener(pool);
  EXPECT_EQ(open_error(opener, "http://127.0.0.1:9/"),
            "No Chrome or Chromium found. Install one, or set the CHROME_PATH environment variable to it.");
  EXPECT_TRUE(launcher.starts.empty());  // no Firefox on the remote desktop
  EXPECT_EQ(display_requests(), 0);
  auto b = pool.get_stealth_browser("wf");
  EXPECT_FALSE(b->is_busy());  // the run gave the browser back

  // A profile whose browser already runs as Firefox on the remote desktop.
  corvane::test::NamedProcess firefox({"firefox", "--profile", (home() / "ff").string()});
  browser::StealthBrowserTestPeer::set_firefox(*b, true, (home() / "ff").string(),
                                               browser::process_stamp(firefox.pid()));
  EXPECT_EQ(open_error(opener, "http://127.0.0.1:9/"),
            "The browser of profile wf runs as Firefox on the remote desktop, which scripted browser steps cannot "
            "work with (they need Chromium); close it and run the steps again");
  EXPECT_FALSE(b->is_busy());
}

}  // namespace
}  // namespace corvane::app
