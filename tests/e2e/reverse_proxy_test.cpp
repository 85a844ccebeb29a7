// The built program behind nginx (from the distribution, started by the test
// on loopback), as the README's section on reverse proxies describes it: a bare
// proxy_pass sends no forwarding header, so every caller looks like this
// machine; web.local_callers_need_token makes every caller present the token;
// a Host the service does not know is refused with the setting that admits it.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "program_support.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReverseProxy : public WebProgramTest {
 protected:
  void TearDown() override {
    stop_nginx();
    WebProgramTest::TearDown();
  }

  // nginx on two loopback ports in front of the service: `plain_` passes the
  // service's own Host, `named_` a public name.
  void start_nginx() {
    stop_nginx();
    const fs::path dir = tmp_ / "nginx";
    fs::create_directories(dir / "logs");
    plain_ = free_loopback_port();
    named_ = free_loopback_port();
    const std::string upstream = "http://127.0.0.1:" + std::to_string(port_);
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "logs" / "error.log").string() << ";\n"
        << "events {}\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << (dir / "body").string() << ";\n"
        << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
        << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
        << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
        << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
        << "  server { listen 127.0.0.1:" << plain_ << "; location / { proxy_pass " << upstream << "; } }\n"
        << "  server { listen 127.0.0.1:" << named_ << "; location / { proxy_pass " << upstream
        << "; proxy_set_header Host corvane.example.test; } }\n}\n";
    nginx_ = start_program({"/usr/sbin/nginx", "-p", dir.string(), "-e", (dir / "logs" / "error.log").string(), "-c",
                            (dir / "nginx.conf").string()},
                           {"PATH=/usr/sbin:/usr/bin:/bin"}, dir / "output.txt");
    ASSERT_GT(nginx_, 0);
    ASSERT_TRUE(eventually([&] { return through(plain_, "GET", "/api/status", false).status != 0; }, 60s))
        << platform::fs::read_file(dir / "output.txt").value_or("") << platform::fs::read_file(dir / "logs" / "error.log").value_or("");
  }
  void stop_nginx() {
    if (nginx_ <= 0) return;
    ::kill(nginx_, SIGTERM);
    ::waitpid(nginx_, nullptr, 0);
    nginx_ = -1;
  }

  // A request through the proxy on `port`, with or without the token.
  platform::HttpResponse through(int port, const std::string& method, const std::string& path, bool token,
                                 const Json& body = nullptr) const {
    platform::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (!body.is_null()) r.set_json(body);
    if (token) r.set_header("X-API-Token", std::string(platform::text::strip(
                                              platform::fs::read_file(tmp_ / ".corvane" / "api_token").value_or(""))));
    r.timeout = 120s;
    return platform::http_request_sync(std::move(r));
  }

  pid_t nginx_ = -1;
  int plain_ = 0, named_ = 0;
  FakeModelServer model_;
};

TEST_F(ReverseProxy, EveryCallerPresentsTheTokenWhenTheSettingSaysSo) {
  const Json chat{{"message", "hello"}};
  // As installed: nginx's bare proxy_pass makes every caller this machine's,
  // as the README warns: the chat answers and the status hands out the token.
  start(model_);
  start_nginx();
  EXPECT_EQ(through(plain_, "POST", "/api/chat", false, chat).status, 200);
  EXPECT_NE(through(plain_, "GET", "/api/status", false).body.find("\"api_token\""), std::string::npos);
  stop();

  // With the setting, every caller presents the token, this machine's too.
  extra_env_ = {"CORVANE_LOCAL_CALLERS_NEED_TOKEN=1"};
  first_request_ = [&] { return call_api("GET", "/api/status", nullptr, 2s).status == 200; };
  start(model_);
  start_nginx();
  for (const int port : {plain_, port_}) {
    SCOPED_TRACE(port == port_ ? "direct" : "through nginx");
    EXPECT_EQ(through(port, "POST", "/api/chat", false, chat).status, 401);
    const auto status = through(port, "GET", "/api/status", false);
    EXPECT_EQ(status.status, 401) << status.body;
    EXPECT_EQ(status.body.find("\"api_token\""), std::string::npos) << status.body;
    EXPECT_EQ(through(port, "POST", "/api/chat", true, chat).status, 200);
  }

  // A Host the service does not know is refused, naming what admits it.
  const auto foreign = through(named_, "GET", "/api/status", true);
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_NE(foreign.body.find("public_url"), std::string::npos) << foreign.body;
  EXPECT_NE(foreign.body.find("https://corvane.example.test/"), std::string::npos) << foreign.body;
  stop();

  // Admitted by CORVANE_PUBLIC_URL.
  extra_env_.push_back("CORVANE_PUBLIC_URL=https://corvane.example.test");
  start(model_);
  start_nginx();
  EXPECT_EQ(through(named_, "GET", "/api/status", true).status, 200);
  stop();
}

}  // namespace
}  // namespace corvane::test
