// Upgrade requests: a handler takes the connection over (a WebSocket here),
// and WebSockets from other machines or other sites are refused first.
#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "platform/websocket_server.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

class UpgradeTest : public ServerTest {};

TEST_F(UpgradeTest, HandlerTakesTheConnectionOver) {
  // The handler is put in by name, and the client reaches it through the /api/vnc/ws route. It
  // does not talk on the connection itself: it returns a response whose upgrade function is given
  // the connection afterwards.
  server->set_handler("handle_vnc_websocket", [](web::Request&) -> platform::Task<web::Response> {
    web::Response r;
    r.upgrade = [](platform::UpgradedConnection conn) -> platform::Task<void> {
      auto ws = co_await platform::accept_websocket(std::move(conn));
      auto in = co_await ws->read();
      co_await ws->write("echo: " + in.value_or("(closed)"));
    };
    co_return r;
  });
  auto client = [](std::uint16_t port) -> platform::Task<std::string> {
    auto ws = co_await platform::open_websocket("ws://127.0.0.1:" + std::to_string(port) + "/api/vnc/ws",
                                                platform::WebSocketOptions());
    co_await ws->write("hello");
    auto reply = co_await ws->read();
    co_return reply.value_or("(closed)");
  };
  // Client and server share one event loop, so both advance while this waits. The limit turns a
  // lost reply into a failure instead of a hang.
  auto reply = platform::run_until_complete(platform::with_timeout(client(port()), std::chrono::seconds(10)));
  EXPECT_EQ(reply, "echo: hello");
  EXPECT_EQ(server->port(), port());
}

TEST_F(UpgradeTest, ForeignWebSocketsAreRefused) {
  platform::HttpHeaders upgrade = {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto remote = upgrade;
  // The call itself comes from this machine. The forwarded address makes it count as remote, and
  // without a token it gets 401, here on a path other than the WebSocket's.
  remote.emplace_back("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(http_call(port(), {"GET", "/anything", remote}).status, 401);
  auto cross = upgrade;
  // No forwarded address this time: the foreign origin alone brings 403.
  cross.emplace_back("Origin", "http://attacker.example");
  EXPECT_EQ(http_call(port(), {"GET", "/api/vnc/ws", cross}).status, 403);
}

}  // namespace
}  // namespace corvane::test
