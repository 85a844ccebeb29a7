// The VNC password route and the desktop's WebSocket through the real admin
// server: the password needs the API token from every caller (loopback ones
// too) and a request of the page's own origin; the bridge refuses foreign
// origins.
#include <gtest/gtest.h>

#include "desktop/http/vnc_routes.hpp"
#include "desktop/vnc_manager.hpp"
#include "desktop_fakes.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

using platform::FakeCommandRunner;
using platform::HttpHeaders;
using platform::ProcessOptions;

class VncPasswordRouteTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    deps.program_dir = host.program_dir();
    deps.get_vnc_manager = [this] {
      if (!vnc) vnc = std::make_shared<desktop::VNCManager>(host);
      return vnc;
    };
    desktop::install_desktop_routes(*server, deps);
  }
  void run_stack() {
    host.leave_own_stack(5900, 6080, "Secret12");
  }
  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  FakeDesktopHost host;
  std::shared_ptr<desktop::VNCManager> vnc;
  desktop::DesktopDeps deps;
};

TEST_F(VncPasswordRouteTest, OnlyTokenHoldersOfThePagesOwnOriginGetThePassword) {
  HttpHeaders with_token = {{"X-API-Token", token()}};
  auto down = http_call(port(), {"POST", "/api/vnc/password", with_token});
  EXPECT_EQ(down.status, 503);

  run_stack();
  struct Case {
    const char* what;
    RawRequest request;
    int status;
  } cases[] = {
      // Loopback callers need the token here, unlike on the other desktop routes.
      {"no token", {"POST", "/api/vnc/password"}, 401},
      {"wrong token", {"POST", "/api/vnc/password", {{"X-API-Token", "nope"}}}, 401},
      {"foreign origin", {"POST", "/api/vnc/password", {{"X-API-Token", token()}, {"Origin", "http://attacker.example"}}}, 403},
      {"opaque origin", {"POST", "/api/vnc/password", {{"X-API-Token", token()}, {"Origin", "null"}}}, 403},
      {"other port", {"POST", "/api/vnc/password", {{"X-API-Token", token()}, {"Origin", "http://127.0.0.1:1"}}}, 403},
      {"GET", {"GET", "/api/vnc/password", {{"X-API-Token", token()}}}, 405},
      {"own origin", {"POST", "/api/vnc/password", {{"X-API-Token", token()}, {"Origin", own_origin()}}}, 200},
      {"no origin", {"POST", "/api/vnc/password", {{"Authorization", "Bearer " + token()}}}, 200},
  };
  for (auto& c : cases) {
    auto r = http_call(port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (r.status == 200) {
      EXPECT_EQ(r.json(), Json({{"password", "Secret12"}})) << c.what;
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(r.body.find("Secret12"), std::string::npos) << c.what;
    }
  }
  // The other desktop routes stay open to this machine without the token.
  EXPECT_EQ(http_get(port(), "/api/vnc/status").status, 200);
}

TEST_F(VncPasswordRouteTest, TheBridgeRefusesForeignOrigins) {
  run_stack();
  HttpHeaders upgrade = {{"Connection", "Upgrade"},
                         {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (const char* origin : {"http://attacker.example", "null", "http://localhost:6080"}) {
    HttpHeaders h = upgrade;
    h.emplace_back("Origin", origin);
    auto r = http_call(port(), {"GET", "/api/vnc/ws", h});
    EXPECT_EQ(r.status, 403) << origin;
  }
}

}  // namespace
}  // namespace corvane::test
