#pragma once
// The two ways a client socket is opened, each compiled in its own file
// (websocket_plain.cpp, websocket_tls.cpp); internal to the WebSocket client.

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "platform/websocket_client.hpp"

namespace corvane::platform::ws_detail {

using Endpoints = boost::asio::ip::tcp::resolver::results_type;

Task<std::shared_ptr<WebSocket>> open_plain(Endpoints endpoints, WebSocketAddress address, WebSocketOptions options);
Task<std::shared_ptr<WebSocket>> open_tls(Endpoints endpoints, WebSocketAddress address, WebSocketOptions options);

}  // namespace corvane::platform::ws_detail
