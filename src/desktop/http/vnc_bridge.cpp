// The WebSocket bridge "/api/vnc/ws": the browser's socket on the admin
// server's own origin (the server's middleware refuses foreign ones), relayed
// frame by frame to the loopback websockify, which accepts only the bridge's
// own Origin.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "desktop/http/vnc_routes.hpp"
#include "desktop/vnc_manager.hpp"
#include "platform/async.hpp"
#include "platform/http_server_upgrade.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using BridgeSocket = websocket::stream<tcp::socket>;

bool bridge_offers_binary(const std::string& header) {
  for (const auto& part : platform::text::split(header, ","))
    if (platform::text::strip(part) == "binary") return true;
  return false;
}

// Copies frames from `from` to `to` until `from` ends, then closes `to` so the
// other direction ends too.
platform::Task<void> bridge_pump(BridgeSocket& from, BridgeSocket& to) {
  try {
    beast::flat_buffer buf;
    for (;;) {
      co_await from.async_read(buf, asio::use_awaitable);
      to.text(from.got_text());
      to.binary(!from.got_text());
      co_await to.async_write(buf.data(), asio::use_awaitable);
      buf.consume(buf.size());
    }
  } catch (...) {
    // One side closed or failed: this is the normal end of the relay; `to` is closed below.
  }
  beast::error_code ec;
  beast::get_lowest_layer(to).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(to).close(ec);
}

platform::Task<void> bridge_session(platform::UpgradedConnection conn, int port) {
  auto log = platform::get_logger("corvane.vnc");
  auto& in = *conn.impl();
  BridgeSocket browser(std::move(in.socket));
  try {
    bool binary = bridge_offers_binary(std::string(in.request[beast::http::field::sec_websocket_protocol]));
    browser.set_option(websocket::stream_base::decorator([binary](websocket::response_type& res) {
      if (binary) res.set(beast::http::field::sec_websocket_protocol, "binary");
    }));
    browser.binary(true);
    co_await browser.async_accept(in.request, asio::use_awaitable);
  } catch (const std::exception& e) {
    log->warn("VNC WebSocket proxy error: {}", e.what());
    co_return;
  }
  try {
    auto executor = co_await asio::this_coro::executor;
    BridgeSocket upstream(executor);
    websocket::stream_base::timeout to = websocket::stream_base::timeout::suggested(beast::role_type::client);
    to.handshake_timeout = std::chrono::seconds(10);
    upstream.set_option(to);
    upstream.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, kBridgeOrigin); }));
    co_await upstream.next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), asio::use_awaitable);
    // No subprotocol offered: websockify refuses offers that do not overlap its own.
    co_await upstream.async_handshake("127.0.0.1:" + std::to_string(port), "/", asio::use_awaitable);
    upstream.binary(true);
    using namespace asio::experimental::awaitable_operators;
    co_await (bridge_pump(browser, upstream) && bridge_pump(upstream, browser));
  } catch (const std::exception& e) {
    log->warn("VNC WebSocket proxy error: {}", e.what());
  }
  beast::error_code ec;
  if (browser.is_open()) {
    try {
      co_await browser.async_close(websocket::close_code::normal, asio::use_awaitable);
    } catch (...) {
      // The browser is already gone; the socket is closed either way.
    }
  }
  beast::get_lowest_layer(browser).close(ec);
}

}  // namespace

platform::Task<DesktopResponse> handle_vnc_websocket(DesktopDeps& deps, DesktopRequest& request) {
  auto* vnc = &deps.vnc();
  bool running = co_await platform::offload([vnc] { return vnc->is_running(); });
  if (!running || !request.is_websocket_upgrade()) {
    co_return DesktopResponse::text(running ? "WebSocket upgrade required" : "VNC service not running",
                                    running ? 400 : 503);
  }
  int port = vnc->novnc_port();
  DesktopResponse r;
  r.upgrade = [port](platform::UpgradedConnection conn) { return bridge_session(std::move(conn), port); };
  co_return r;
}

}  // namespace corvane::desktop
