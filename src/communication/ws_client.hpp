#pragma once
// A small WebSocket client (plain or TLS) for the relay channel; Beast stays
// in ws_client.cpp.
#include <memory>
#include <optional>
#include <string>

#include "platform/task.hpp"

namespace corvane::communication {

class RelaySocket {
 public:
  virtual ~RelaySocket() = default;
  // Next text message; nullopt when the peer closed.
  virtual platform::Task<std::optional<std::string>> read() = 0;
  // Whole frames; writes from several tasks are serialised.
  virtual platform::Task<void> write(std::string text) = 0;
  // Close handshake (at most 5 s, failures ignored), then the socket is shut.
  virtual platform::Task<void> close() = 0;
  // Shuts the socket at once; a pending read ends with an error.
  virtual void abort() = 0;
};

// Opens "ws://" or "wss://" host[:port]/path with protocol pings (every 30 s,
// 10 s to answer).
platform::Task<std::shared_ptr<RelaySocket>> open_relay_socket(std::string url);

}  // namespace corvane::communication
