/*
 * Turns an upgraded HTTP connection into a WebSocket: the socket moves into a new stream, which is
 * set up first and then answers the request that the HTTP server has already read.
 */
#include "platform/websocket_server.hpp"

#include "platform/http_server_upgrade.hpp"
#include "platform/websocket_stream.hpp"

namespace corvane::platform {

Task<std::shared_ptr<WebSocket>> accept_websocket(UpgradedConnection connection, WebSocketAcceptOptions options) {
  namespace websocket = boost::beast::websocket;
  auto& in = *connection.impl();
  // The stream type of a plain client: its reading, writing and closing are
  // compiled once, in websocket_plain.cpp.
  auto conn = std::make_shared<ws_detail::BeastWebSocket<ws_detail::PlainStream>>(std::move(in.socket));
  conn->keep = connection.impl();
  conn->ws.read_message_max(options.max_message);
  auto headers = std::move(options.headers);
  // Beast calls this while it builds the answer, so it must be set before async_accept. set()
  // replaces a field of the same name, so the last duplicate wins.
  conn->ws.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    for (const auto& [name, value] : headers) res.set(name, value);
  }));
  for (const auto& field : in.request) conn->peer_headers.emplace_back(field.name_string(), field.value());
  co_await conn->ws.async_accept(in.request, boost::asio::use_awaitable);
  co_return conn;
}

}  // namespace corvane::platform
