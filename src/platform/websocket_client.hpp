#pragma once
// A WebSocket client (ws:// or wss://) for the platforms that push events
// over one: extra handshake headers (bearer tokens), protocol keep-alive
// pings, a cap on the frame size. Pings from the peer are answered by the
// socket itself. Beast stays in websocket_client.cpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "platform/task.hpp"

namespace corvane::platform {

struct WebSocketOptions {
  HttpHeaders headers;  // sent with the handshake
  std::chrono::seconds ping_interval{30};
  std::size_t max_message = 10485760;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text message; nullopt when the peer closed the connection.
  // Throws on a broken connection.
  virtual Task<std::optional<std::string>> read() = 0;
  // One whole text frame; writes from several tasks are serialised.
  virtual Task<void> write(std::string text) = 0;
  // Close handshake (at most 5 s, failures ignored), then the socket is shut.
  virtual Task<void> close() = 0;
  // Shuts the socket at once; a pending read ends with an error.
  virtual void abort() = 0;
  // The code of the peer's close frame once read() returned nullopt; 0 before.
  virtual int close_code() const { return 0; }
};

Task<std::shared_ptr<WebSocket>> open_websocket(std::string url, WebSocketOptions options);

}  // namespace corvane::platform
