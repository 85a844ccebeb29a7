#pragma once
// The server side of a WebSocket: a connection the HTTP server handed over
// after an upgrade request (ServerResponse::upgrade), answered with the
// handshake and then spoken to through the same platform::WebSocket a client
// gets. Beast stays in websocket_server.cpp.

#include <cstddef>
#include <memory>

#include "platform/http_server.hpp"
#include "platform/websocket_client.hpp"

namespace corvane::platform {

struct WebSocketAcceptOptions {
  HttpHeaders headers;  // set on the handshake answer (a chosen subprotocol)
  std::size_t max_message = 10485760;
};

// Answers the upgrade request; throws when the handshake fails. The server's
// hold on the connection is kept as long as the socket lives.
Task<std::shared_ptr<WebSocket>> accept_websocket(UpgradedConnection connection, WebSocketAcceptOptions options = {});

}  // namespace corvane::platform
