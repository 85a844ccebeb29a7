#include "admin/tunnel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "admin_test_support.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::Task<void> tunnel_drive_clock(platform::FakeClock& clock, std::shared_ptr<bool> stop) {
  while (!*stop) {
    // Slow enough for a real child to start within the fake seconds.
    co_await platform::sleep_for(20ms);
    if (*stop) break;
    clock.advance(100ms);
  }
}

// A fake `pelto`: "tunnel" records its arguments and token, then fails for
// the token "bad" and otherwise keeps running; "status" prints an address.
void write_fake_pelto(const fs::path& bin) {
  fs::create_directories(bin);
  std::ofstream(bin / "pelto") << R"SH(#!/bin/sh
d="$(dirname "$0")"
case "$1" in
  tunnel)
    echo "$@" > "$d/args"
    echo "$PELTO_TOKEN" > "$d/token_seen"
    if [ "$PELTO_TOKEN" = "bad" ]; then echo "invalid token: rejected by server" >&2; exit 1; fi
    if [ "$PELTO_TOKEN" = "echoed-token" ]; then echo "token echoed-token refused" >&2; exit 1; fi
    exec sleep 30
    ;;
  status)
    echo "state: online"
    echo "  url: https://abc.pelto.io  "
    ;;
esac
)SH";
  ::chmod((bin / "pelto").c_str(), 0755);
}

class TunnelRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    bin = root() / "bin";
    write_fake_pelto(bin);
    deps.search_path = bin.string();
    admin::install_tunnel_routes(*server, deps);
    file = root() / ".corvane" / "tunnel_config.json";
  }
  void TearDown() override {
    deps.runtime.reset();
    for (int i = 0; i < 5; ++i) platform::run_until_complete(platform::sleep_for(10ms));
    ServerTest::TearDown();
  }
  // A request during which fake time runs, for the client's start-up wait.
  HttpReply timed_call(const std::string& method, const std::string& target) {
    auto stop = std::make_shared<bool>(false);
    platform::spawn("tunnel-clock", tunnel_drive_clock(clock, stop));
    auto reply = admin_call(port(), method, target);
    *stop = true;
    return reply;
  }
  fs::path bin, file;
  admin::TunnelDeps deps;
};

TEST_F(TunnelRoutes, SettingsAreStoredPrivatelyAndMasked) {
  Json got = admin_call(port(), "GET", "/api/tunnel").json();
  // No port set: the one this server listens on.
  EXPECT_EQ(got, (Json{{"code", 0},
                       {"data", {{"token", ""}, {"subdomain", ""}, {"local_port", port()}, {"tunnel_url", ""}, {"connected", false}}}}));

  auto empty = admin_call(port(), "POST", "/api/tunnel", Json{{"token", "  "}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json(), (Json{{"code", -1}, {"msg", "Token cannot be empty"}}));
  EXPECT_FALSE(fs::exists(file));

  auto saved = admin_call(port(), "POST", "/api/tunnel", Json{{"token", "abcdefgh"}, {"subdomain", "myhost"}, {"local_port", 9000}});
  EXPECT_EQ(saved.json(), (Json{{"code", 0}, {"msg", "Tunnel config saved: myhost.pelto.io"}}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  got = admin_call(port(), "GET", "/api/tunnel").json();
  EXPECT_EQ(got["data"]["token"], "****");
  EXPECT_EQ(got["data"]["tunnel_url"], "https://myhost.pelto.io");
  EXPECT_EQ(got["data"]["local_port"], 9000);

  // The masked form sent back keeps the stored token.
  admin_call(port(), "POST", "/api/tunnel", Json{{"token", "****"}, {"local_port", 9001}});
  EXPECT_EQ(admin::load_tunnel_config(file)["token"], "abcdefgh");
  EXPECT_EQ(admin::load_tunnel_config(file)["local_port"], 9001);

  EXPECT_EQ(admin_call(port(), "POST", "/api/tunnel", Json{{"token", "x"}, {"subdomain", "a/b"}}).json()["code"], -1);
  EXPECT_EQ(admin_call(port(), "POST", "/api/tunnel", Json{{"token", "x"}, {"local_port", 70000}}).json()["code"], -1);
  EXPECT_EQ(admin_call(port(), "POST", "/api/tunnel", Json{{"token", 5}}).json()["code"], -1);

  core->config_mgr().config().language = "zh-CN";
  EXPECT_EQ(admin_call(port(), "POST", "/api/tunnel", Json{{"token", ""}}).json()["msg"], "Token 不能为空");
}

TEST_F(TunnelRoutes, StartReportsFailureWithOutput) {
  EXPECT_EQ(admin_call(port(), "POST", "/api/tunnel/status").json(), (Json{{"code", -1}, {"msg", "Tunnel not configured"}}));
  admin_call(port(), "POST", "/api/tunnel", Json{{"token", "bad"}});
  auto res = timed_call("POST", "/api/tunnel/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json(), (Json{{"code", -1}, {"msg", "Tunnel failed to start: invalid token: rejected by server\n"}}));

  // A client that prints its token never puts it into an answer or the log.
  admin_call(port(), "POST", "/api/tunnel", Json{{"token", "echoed-token"}});
  EXPECT_EQ(timed_call("POST", "/api/tunnel/status").json()["msg"], "Tunnel failed to start: token **** refused\n");
}

TEST_F(TunnelRoutes, StartRunsTheClientWithTheTokenInItsEnvironment) {
  admin_call(port(), "POST", "/api/tunnel", Json{{"token", "secret-token-1"}});
  // Saved without a port, the settings follow the server's port.
  EXPECT_FALSE(platform::json::parse(platform::fs::read_file(file).value_or(""))->contains("local_port"));
  auto res = timed_call("POST", "/api/tunnel/status").json();
  EXPECT_EQ(res, (Json{{"code", 0}, {"msg", "Tunnel connected"}, {"data", {{"connected", true}, {"tunnel_url", ""}}}}));
  EXPECT_EQ(platform::fs::read_file(bin / "args").value_or(""), "tunnel --port " + std::to_string(port()) + "\n");
  EXPECT_EQ(platform::fs::read_file(bin / "token_seen").value_or(""), "secret-token-1\n");

  Json got = admin_call(port(), "GET", "/api/tunnel").json();
  EXPECT_TRUE(got["data"]["connected"].get<bool>());
  EXPECT_EQ(got["data"]["tunnel_url"], "url: https://abc.pelto.io");

  // A restart ends the earlier client first and starts a new one.
  auto first = deps.runtime;
  res = timed_call("POST", "/api/tunnel/status").json();
  EXPECT_EQ(res["code"], 0);
  EXPECT_NE(deps.runtime, first);
}

// A client running when the server stops starts again with the next server;
// one that ended by itself, or was never started, does not.
TEST_F(TunnelRoutes, TheClientStartsAgainWithTheServerWhenItRanAtTheStop) {
  const fs::path marker = root() / ".corvane" / "tunnel_running";
  auto resume = [this] {
    auto stop = std::make_shared<bool>(false);
    platform::spawn("tunnel-clock", tunnel_drive_clock(clock, stop));
    platform::run_until_complete(admin::resume_tunnel(*server, deps));
    *stop = true;
  };
  resume();  // never started: nothing runs
  EXPECT_FALSE(fs::exists(bin / "args"));

  admin_call(port(), "POST", "/api/tunnel", Json{{"token", "secret-token-1"}, {"local_port", 9100}});
  ASSERT_EQ(timed_call("POST", "/api/tunnel/status").json()["code"], 0);
  EXPECT_TRUE(fs::exists(marker));
  // The server stops: its client ends with it, and the mark stays.
  deps.runtime.reset();
  for (int i = 0; i < 20; ++i) platform::run_until_complete(platform::sleep_for(10ms));
  EXPECT_TRUE(fs::exists(marker));

  fs::remove(bin / "args");
  resume();
  EXPECT_EQ(platform::fs::read_file(bin / "args").value_or(""), "tunnel --port 9100\n");
  EXPECT_EQ(platform::fs::read_file(bin / "token_seen").value_or(""), "secret-token-1\n");
  EXPECT_TRUE(admin_call(port(), "GET", "/api/tunnel").json()["data"]["connected"].get<bool>());

  // A client that ends by itself (here: refused at its next start) is not
  // started again later.
  deps.runtime.reset();
  admin_call(port(), "POST", "/api/tunnel", Json{{"token", "bad"}});
  resume();
  EXPECT_FALSE(fs::exists(marker));
  fs::remove(bin / "args");
  resume();
  EXPECT_FALSE(fs::exists(bin / "args"));
}

TEST_F(TunnelRoutes, RefusalsBeforeStarting) {
  EXPECT_TRUE(admin::tunnel_unprotected_routes().empty());
  admin_call(port(), "POST", "/api/tunnel", Json{{"token", "tok"}});
  deps.unprotected_routes = [] { return std::vector<std::string>{"/hooks/open"}; };
  auto refused = admin_call(port(), "POST", "/api/tunnel/status").json();
  EXPECT_EQ(refused["code"], -1);
  EXPECT_NE(refused["msg"].get<std::string>().find("/hooks/open"), std::string::npos);
  EXPECT_FALSE(fs::exists(bin / "args"));

  deps.unprotected_routes = nullptr;
  deps.search_path = (root() / "empty").string();
  EXPECT_EQ(admin_call(port(), "POST", "/api/tunnel/status").json()["msg"],
            "pelto CLI not found. Please install: npm install -g pelto");
}

}  // namespace
}  // namespace corvane::test
