// The controlled browser on a host without a display of its own: it is shown
// on the real remote desktop (Xvfb, x11vnc and websockify of this test, on a
// display and ports of their own) as Chromium driven over its DevTools port,
// not headless, and it reads the pages it opens: a page of a fake server on
// 127.0.0.1, reached through the browser's guard proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "browser/login_browser.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/browser_records.hpp"
#include "browser/stealth/chromium_controller.hpp"
#include "browser/stealth/stealth_browser.hpp"
#include "desktop/display_manager.hpp"
#include "desktop/vnc_manager.hpp"
#include "platform/async.hpp"
#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_stealth_host.hpp"
#include "support/temp_home.hpp"

namespace corvane::browser {
namespace {

namespace fs = std::filesystem;
using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;

int desk_free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A variable of a running process's environment.
std::string desk_environ_value(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(start, end - start);
    if (entry.rfind(key + "=", 0) == 0) return entry.substr(key.size() + 1);
    start = end + 1;
  }
  return {};
}

TEST(StealthRemoteDesktop, WithoutADisplayChromiumOnTheRemoteDesktopOpensAndReadsThePage) {
  for (const char* program : {"Xvfb", "x11vnc", "websockify", "chromium"})
    if (!platform::find_executable(program)) GTEST_SKIP() << program << " not installed";
  corvane::test::TempHome home;
  corvane::test::TempDir dir("corvane-desk-browser");
  desktop::SystemDesktopHost machine(platform::system_command_runner(), dir.path() / "desktop", dir.path());
  desktop::VncOptions o;
  // A display and ports of this run's own (the next free ones when taken).
  o.display = ":" + std::to_string(300 + ::getpid() % 400);
  o.x11vnc_port = desk_free_port();
  o.novnc_port = desk_free_port();
  auto vnc = std::make_shared<desktop::VNCManager>(machine, o);
  desktop::DisplayManagerOptions display_options;
  display_options.vnc = [vnc] { return vnc; };
  display_options.set_env = [](const std::string&, const std::string&) {};  // never this process's environment
  desktop::DisplayManager display(machine, display_options);

  FakeHttpServer server;
  server.route("GET", "/desk",
               FakeResponse::text("<html><head><title>Desk page</title></head><body><p>Seen on the remote "
                                  "desktop</p></body></html>",
                                  200, "text/html; charset=utf-8"));
  server.start();
  BrowserLauncher launcher;
  BrowserProfileManager profiles(dir.path() / "browser_profiles");
  auto host = std::make_shared<corvane::test::FakeStealthHost>();
  host->chromium = platform::find_executable("chromium")->string();
  host->container_args = true;
  host->browser_launcher = &launcher;
  host->profile_manager = &profiles;
  host->display_provider = [&display] { return display.ensure_display(); };
  host->on_kill_stale_chrome = [&display](const std::string& folder) { display.kill_stale_chrome(folder); };
  host->policy = [] {
    platform::outbound::Policy p;
    p.allow_loopback = true;  // the fake server's pages
    return p;
  };
  StealthSettings quick;
  quick.retry_wait_unit = std::chrono::milliseconds(10);
  quick.settle_wait = std::chrono::milliseconds(0);
  auto run = [](platform::Task<tools::SkillResult> task) { return platform::run_until_complete(std::move(task)); };

  {
    StealthBrowser b("desk", false, std::nullopt, false, host, quick);
    auto r = run(b.start());
    if (b.firefox_mode()) run(b.close());  // nothing of it outlives the test
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.message, "Anti-detection browser started (Profile: desk)");
    ASSERT_FALSE(b.firefox_mode());
    EXPECT_TRUE(b.vnc_used());
    EXPECT_FALSE(b.headless());
    ASSERT_TRUE(vnc->is_running());
    // Shown on the remote desktop, where a person can see and use it.
    auto process = find_debug_port_process(b.debug_port());
    ASSERT_TRUE(process);
    EXPECT_EQ(desk_environ_value(process->pid, "DISPLAY"), vnc->display());
    EXPECT_EQ(desk_environ_value(process->pid, "XAUTHORITY"), vnc->xauthority_file().string());
    for (const auto& a : process->args) EXPECT_EQ(a.rfind("--headless", 0), std::string::npos) << a;
    const auto stamp = process_stamp(process->pid);
    ASSERT_TRUE(stamp);

    r = run(b.navigate(server.url("/desk"), 0));
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["title"], "Desk page");
    EXPECT_FALSE(server.requests_to("/desk").empty());
    r = run(b.get_content());
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_NE(r.output.find("Seen on the remote desktop"), std::string::npos) << r.output;

    r = run(b.close());
    EXPECT_EQ(r.message, "Browser closed");
    // A guard only: the browser ends as soon as it has closed.
    for (int i = 0; i < 6000 && still_running(*stamp); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(still_running(*stamp));
  }
  vnc->stop();
  EXPECT_FALSE(vnc->is_running());
}

}  // namespace
}  // namespace corvane::browser
