// The client socket over plain TCP.
#include "platform/websocket_stream_io.hpp"
#include "platform/websocket_stream_open.hpp"

namespace corvane::platform::ws_detail {

// Emits the class's members for plain TCP here; websocket_server.cpp includes only their
// declarations and links to these.
template class BeastWebSocket<PlainStream>;

}  // namespace corvane::platform::ws_detail

namespace corvane::platform {

// A time-out can come from Beast's own stream timer or from the operating system's TCP connection,
// each with its own code.
bool websocket_timed_out(const boost::system::error_code& ec) {
  return ec == boost::beast::error::timeout || ec == boost::asio::error::timed_out;
}

}  // namespace corvane::platform

namespace corvane::platform::ws_detail {

// The socket is returned only after open() succeeds; a failure leaves as its exception.
Task<std::shared_ptr<WebSocket>> open_plain(Endpoints endpoints, WebSocketAddress address, WebSocketOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_shared<BeastWebSocket<PlainStream>>(ex);
  co_await conn->open(std::move(endpoints), std::move(address), std::move(options));
  co_return conn;
}

}  // namespace corvane::platform::ws_detail
