// Upgrade requests: a handler takes the connection over (a WebSocket here),
// and WebSockets from other machines or other sites are refused first.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/async.hpp"
#include "platform/http_server_upgrade.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class UpgradeTest : public ServerTest {};

TEST_F(UpgradeTest, HandlerTakesTheConnectionOver) {
  server->set_handler("handle_vnc_websocket", [](web::Request&) -> platform::Task<web::Response> {
    web::Response r;
    r.upgrade = [](platform::UpgradedConnection conn) -> platform::Task<void> {
      auto& in = *conn.impl();
      websocket::stream<tcp::socket> ws(std::move(in.socket));
      co_await ws.async_accept(in.request, asio::use_awaitable);
      beast::flat_buffer b;
      co_await ws.async_read(b, asio::use_awaitable);
      ws.text(true);
      co_await ws.async_write(asio::buffer("echo: " + beast::buffers_to_string(b.data())), asio::use_awaitable);
    };
    co_return r;
  });
  auto client = [](std::uint16_t port) -> platform::Task<std::string> {
    websocket::stream<tcp::socket> ws(platform::loop());
    co_await ws.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/api/vnc/ws", asio::use_awaitable);
    co_await ws.async_write(asio::buffer(std::string("hello")), asio::use_awaitable);
    beast::flat_buffer b;
    co_await ws.async_read(b, asio::use_awaitable);
    co_return beast::buffers_to_string(b.data());
  };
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
  remote.emplace_back("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(http_call(port(), {"GET", "/anything", remote}).status, 401);
  auto cross = upgrade;
  cross.emplace_back("Origin", "http://attacker.example");
  EXPECT_EQ(http_call(port(), {"GET", "/api/vnc/ws", cross}).status, 403);
}

}  // namespace
}  // namespace corvane::test
