#pragma once
// A WebSocket client (ws:// or wss://) for the platforms that push events
// over one: extra handshake headers (bearer tokens), protocol keep-alive
// pings, a cap on the frame size. Pings from the peer are answered by the
// socket itself. Beast stays in chat_socket.cpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "platform/task.hpp"

namespace corvane::chatbot {

struct ChatSocketOptions {
  platform::HttpHeaders headers;  // sent with the handshake
  std::chrono::seconds ping_interval{30};
  std::size_t max_message = 10485760;
};

class ChatSocket {
 public:
  virtual ~ChatSocket() = default;
  // The next text message; nullopt when the peer closed the connection.
  // Throws on a broken connection.
  virtual platform::Task<std::optional<std::string>> read() = 0;
  // One whole text frame; writes from several tasks are serialised.
  virtual platform::Task<void> write(std::string text) = 0;
  // Close handshake (at most 5 s, failures ignored), then the socket is shut.
  virtual platform::Task<void> close() = 0;
  // Shuts the socket at once; a pending read ends with an error.
  virtual void abort() = 0;
};

platform::Task<std::shared_ptr<ChatSocket>> open_chat_socket(std::string url, ChatSocketOptions options);

}  // namespace corvane::chatbot
