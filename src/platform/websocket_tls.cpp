// The client socket over TLS: connecting. Its reading, writing and closing
// are compiled in websocket_tls_io.cpp, which keeps each file's compiler
// memory within bounds.
#include <boost/asio/ssl/context.hpp>

#include "platform/websocket_stream_open.hpp"

namespace corvane::platform::ws_detail {

boost::asio::ssl::context& tls_context() {
  static boost::asio::ssl::context ctx = [] {
    boost::asio::ssl::context c(boost::asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

template Task<void> BeastWebSocket<TlsStream>::open(Endpoints, WebSocketAddress, WebSocketOptions);

Task<std::shared_ptr<WebSocket>> open_tls(Endpoints endpoints, WebSocketAddress address, WebSocketOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_shared<BeastWebSocket<TlsStream>>(ex, tls_context());
  co_await conn->open(std::move(endpoints), std::move(address), std::move(options));
  co_return conn;
}

}  // namespace corvane::platform::ws_detail
