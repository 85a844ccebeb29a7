// The WebSocket bridge "/api/vnc/ws": the browser's socket on the admin
// server's own origin (the server's middleware refuses foreign ones), relayed
// frame by frame to the loopback websockify, which accepts only the bridge's
// own Origin.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "desktop/http/vnc_routes.hpp"
#include "desktop/vnc_manager.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "platform/websocket_server.hpp"

namespace corvane::desktop {
namespace {

// Frames up to this size pass, either way.
constexpr std::size_t kBridgeMaxFrame = 16u << 20;

bool bridge_offers_binary(const std::string& header) {
  for (const auto& part : platform::text::split(header, ","))
    if (platform::text::strip(part) == "binary") return true;
  return false;
}

// Copies frames from `from` to `to` until `from` ends, then shuts `to` so the
// other direction ends too.
platform::Task<void> bridge_pump(platform::WebSocket& from, platform::WebSocket& to) {
  try {
    while (auto frame = co_await from.read_message()) {
      if (frame->binary) {
        co_await to.write_binary(std::move(frame->data));
      } else {
        co_await to.write(std::move(frame->data));
      }
    }
  } catch (...) {
    // One side closed or failed: this is the normal end of the relay; `to` is shut below.
  }
  to.abort();
}

platform::Task<void> bridge_session(platform::UpgradedConnection conn, int port, bool binary) {
  auto log = platform::get_logger("corvane.vnc");
  std::shared_ptr<platform::WebSocket> browser;
  try {
    platform::WebSocketAcceptOptions accept;
    if (binary) accept.headers = {{"Sec-WebSocket-Protocol", "binary"}};
    accept.max_message = kBridgeMaxFrame;
    browser = co_await platform::accept_websocket(std::move(conn), std::move(accept));
  } catch (const std::exception& e) {
    log->warn("VNC WebSocket proxy error: {}", e.what());
    co_return;
  }
  try {
    platform::WebSocketAddress address;
    address.host = "127.0.0.1";
    address.port = std::to_string(port);
    address.target = "/";
    platform::WebSocketOptions options;
    // No subprotocol offered: websockify refuses offers that do not overlap its own.
    options.headers = {{"Origin", kBridgeOrigin}};
    options.keep_alive_pings = false;
    options.connect_timeout = std::chrono::seconds(10);
    options.max_message = kBridgeMaxFrame;
    auto upstream = co_await platform::open_websocket(std::move(address), std::move(options));
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (bridge_pump(*browser, *upstream) && bridge_pump(*upstream, *browser));
  } catch (const std::exception& e) {
    log->warn("VNC WebSocket proxy error: {}", e.what());
  }
  co_await browser->close();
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
  bool binary = bridge_offers_binary(request.header_or("Sec-WebSocket-Protocol"));
  DesktopResponse r;
  r.upgrade = [port, binary](platform::UpgradedConnection conn) { return bridge_session(std::move(conn), port, binary); };
  co_return r;
}

}  // namespace corvane::desktop
