// The remote-desktop page of the built program opened from another machine
// with ?token=, as a person would open it: headless Chromium behind nginx
// (from the distribution, on loopback), which either says who the caller is
// (X-Forwarded-For, the service trusting local callers) or says nothing, the
// service then asking every caller for the token
// (web.local_callers_need_token). The page signs in, is opened again
// without the token, loads its client files and connects to the desktop;
// none of its requests carries the token, and without signing in its files
// are refused.
//
// The page runs in a frame of a small test page on the same address (served
// by the test through the same nginx), which watches the client's status and
// holds its own load, and so Chromium's screenshot, until it reads
// "Connected".
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/version.hpp"
#include "program_support.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RemoteDesktopPage : public WebProgramTest {
 protected:
  void SetUp() override {
    WebProgramTest::SetUp();
    for (const char* program : {"Xvfb", "x11vnc", "websockify", "chromium"})
      if (!platform::find_executable(program)) GTEST_SKIP() << program << " not installed";
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx not installed";
    const fs::path source = core::program_folder_for(corvane_program().parent_path());
    if (!fs::exists(source / "data" / "novnc" / "lib" / "rfb.js")) GTEST_SKIP() << "noVNC library not fetched (make novnc)";
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
    const int display = 300 + ::getpid() % 400;
    base_env_ = {"CORVANE_VNC_DISPLAY=:" + std::to_string(display),
                 "CORVANE_VNC_PORT=" + std::to_string(free_loopback_port()),
                 "CORVANE_VNC_WS_PORT=" + std::to_string(free_loopback_port())};
  }

  void TearDown() override {
    stop_nginx();
    WebProgramTest::TearDown();
  }

  std::string token() const {
    return std::string(platform::text::strip(platform::fs::read_file(tmp_ / ".corvane" / "api_token").value_or("")));
  }

  // nginx on a loopback port in front of the service, the test page's
  // folder "/harness/" going to `harness`; `forwarded`: it names the caller.
  void start_nginx(const FakeHttpServer& harness, bool forwarded) {
    stop_nginx();
    const fs::path dir = tmp_ / "nginx";
    fs::create_directories(dir / "logs");
    front_ = free_loopback_port();
    access_log_ = dir / "logs" / "access.log";
    fs::remove(access_log_);
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "logs" / "error.log").string() << ";\n"
         << "events {}\nhttp {\n"
         << "  log_format uris '$request_uri $http_referer';\n"
         << "  access_log " << access_log_.string() << " uris;\n"
         << "  client_body_temp_path " << (dir / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
         << "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
         << "  server {\n    listen 127.0.0.1:" << front_ << ";\n"
         << "    location /harness/ { proxy_pass " << harness.base_url()
         << "; proxy_http_version 1.1; proxy_buffering off; proxy_read_timeout 600s; }\n"
         << "    location / { proxy_pass http://127.0.0.1:" << port_
         << "; proxy_http_version 1.1; proxy_buffering off; proxy_read_timeout 600s;"
         << " proxy_set_header Host $http_host; proxy_set_header Upgrade $http_upgrade;"
         << " proxy_set_header Connection $connection_upgrade;"
         << (forwarded ? " proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;" : "") << " }\n"
         << "  }\n}\n";
    conf.close();
    nginx_ = start_program({"/usr/sbin/nginx", "-p", dir.string(), "-e", (dir / "logs" / "error.log").string(), "-c",
                            (dir / "nginx.conf").string()},
                           {"PATH=/usr/sbin:/usr/bin:/bin"}, dir / "output.txt");
    ASSERT_GT(nginx_, 0);
    ASSERT_TRUE(eventually([&] { return through("/api/vnc/status").status != 0; }, 60s))
        << platform::fs::read_file(dir / "logs" / "error.log").value_or("");
  }
  void stop_nginx() {
    if (nginx_ <= 0) return;
    ::kill(nginx_, SIGTERM);
    ::waitpid(nginx_, nullptr, 0);
    nginx_ = -1;
  }

  platform::HttpResponse through(const std::string& path) const {
    platform::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(front_) + path;
    r.timeout = 120s;  // a safety net only
    return platform::http_request_sync(std::move(r));
  }

  // What nginx logged: each request's URI and Referer.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::istringstream in(platform::fs::read_file(access_log_).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::vector<std::string> base_env_;
  pid_t nginx_ = -1;
  int front_ = 0;
  fs::path access_log_;
};

TEST_F(RemoteDesktopPage, OpenedWithTheTokenFromAnotherMachineItLoadsConnectsAndKeepsTheTokenOutOfItsRequests) {
  for (const bool need_token : {false, true}) {
    SCOPED_TRACE(need_token ? "every caller presents the token" : "nginx names the caller");
    extra_env_ = base_env_;
    if (need_token) extra_env_.push_back("CORVANE_LOCAL_CALLERS_NEED_TOKEN=1");
    first_request_ = [&] { return call_api("GET", "/api/status", nullptr, 2s).status == 200; };
    FakeModelServer model;
    start(model);
    Leftovers leftovers;
    auto started = call_api("POST", "/api/vnc/start", Json::object(), 600s);
    ASSERT_EQ(started.status, 200) << started.body;
    const Json status = Json::parse(started.body);
    ASSERT_TRUE(status.value("success", false)) << started.body << output();
    for (const char* key : {"xvfb", "x11vnc", "websockify"})
      if (status["status"][key]["pid"].is_number_integer()) leftovers.note(status["status"][key]["pid"].get<int>());

    // The test page: the remote-desktop page in a frame, opened with the token.
    FakeHttpServer harness;
    auto hold = std::make_shared<FakeStreamFeed>();
    harness.route("GET", "/harness/page.html",
                  FakeResponse::text(R"(<!doctype html><html><body><div id="seen"></div>
<iframe src="/vnc/vnc.html?token=)" + token() + R"(" width="780" height="560"></iframe>
<script>
var timer = setInterval(function(){
  try {
    var s = frames[0].document.getElementById('status-text').textContent;
    document.getElementById('seen').textContent = s;
    if (s === 'Connected') { clearInterval(timer); fetch('/harness/connected'); }
  } catch (e) {}
}, 100);
</script>
<img src="/harness/hold" width="1" height="1">
</body></html>)",
                                     200, "text/html; charset=utf-8"));
    harness.route("GET", "/harness/connected", FakeResponse::text("ok"));
    harness.route("GET", "/harness/hold", FakeResponse::from_feed(hold));
    harness.start();
    start_nginx(harness, !need_token);

    // Without signing in, the page's files are refused.
    EXPECT_EQ(through("/vnc/lib/rfb.js").status, 401);

    const fs::path picture = tmp_ / (need_token ? "page-token.png" : "page-forwarded.png");
    platform::ProcessResult shot;
    std::thread browser([&] {
      platform::ProcessOptions p;
      p.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--user-data-dir=" + (tmp_ / (need_token ? "chromium-token" : "chromium")).string(),
                "--window-size=800,600", "--timeout=330000", "--screenshot=" + picture.string(),
                "http://127.0.0.1:" + std::to_string(front_) + "/harness/page.html"};
      p.env = {{"HOME", tmp_.path().string()}, {"PATH", "/usr/bin:/bin"}};
      p.timeout = 400s;  // a safety net only
      shot = platform::run_process_sync(p);
    });
    // A guard only: a client that connects reports it at once, however busy the machine.
    const bool connected =
        eventually([&] { return !harness.requests_to("/harness/connected").empty(); }, 300s);
    hold->finish();
    browser.join();
    EXPECT_TRUE(connected) << "the page never reported Connected\n" << shot.err;
    EXPECT_TRUE(fs::exists(picture)) << shot.err;
    if (const char* keep = std::getenv("CORVANE_KEEP_SCREENSHOT"); keep && fs::exists(picture))
      fs::copy_file(picture, std::string(keep) + "-" + picture.filename().string(), fs::copy_options::overwrite_existing);

    // It loaded its client files; only its first request carried the token.
    const auto lines = logged();
    int files = 0, with_token = 0;
    for (const auto& line : lines) {
      if (line.starts_with("/vnc/lib/")) ++files;
      if (line.find("token=") == std::string::npos) continue;
      ++with_token;
      EXPECT_TRUE(line.starts_with("/vnc/vnc.html?token=")) << line;
    }
    EXPECT_GT(files, 40);
    EXPECT_EQ(with_token, 1) << platform::text::join(lines, "\n");
    stop_nginx();
    stop();
  }
}

}  // namespace
}  // namespace corvane::test
