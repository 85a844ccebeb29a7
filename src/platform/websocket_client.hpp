#pragma once
// A WebSocket client (ws:// or wss://) for the platforms that push events
// over one: extra handshake headers (bearer tokens), protocol keep-alive
// pings or an idle time-out, a cap on the frame size. Pings from the peer are
// answered by the socket itself. Beast stays in the websocket_*.cpp files.

#include <boost/system/system_error.hpp>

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
  // With pings: a ping after ping_interval of silence, the peer dropped after
  // twice that. Without: a read fails with a time-out once the peer was
  // silent for idle_timeout (zero: never).
  bool keep_alive_pings = true;
  std::chrono::seconds ping_interval{30};
  std::chrono::seconds idle_timeout{0};
  // Each of the TCP connect (with the TLS handshake) and the WebSocket handshake.
  std::chrono::seconds connect_timeout{30};
  // The handshake's Host header; default "host:port".
  std::optional<std::string> host_header;
  std::size_t max_message = 10485760;
};

// Where to connect: the pieces of a ws:// or wss:// address.
struct WebSocketAddress {
  bool tls = false;
  std::string host;  // an IPv6 address without brackets
  std::string port;
  std::string target = "/";  // path and query
};

// Throws std::runtime_error for an address that is not ws:// or wss://.
WebSocketAddress parse_websocket_address(const std::string& url);

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

// Opening failed at `step` (a cancelled open throws the plain
// operation_aborted error instead).
class WebSocketOpenError : public boost::system::system_error {
 public:
  enum class Step { resolve, connect, tls, handshake };
  WebSocketOpenError(Step step, const boost::system::error_code& ec) : boost::system::system_error(ec), step(step) {}
  Step step;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text message (binary ones are skipped); nullopt when the peer
  // closed the connection. Throws on a broken connection.
  Task<std::optional<std::string>> read();
  // The next message, text or binary; nullopt when the peer closed.
  virtual Task<std::optional<WebSocketMessage>> read_message() = 0;
  // One whole frame; writes from several tasks are serialised.
  virtual Task<void> write(std::string text) = 0;
  virtual Task<void> write_binary(std::string data) = 0;
  // Close handshake (at most 5 s, failures ignored), then the socket is shut.
  Task<void> close() { return close_with(1000); }
  // The same with another close code.
  virtual Task<void> close_with(int code) = 0;
  // Shuts the socket at once; a pending read ends with an error.
  virtual void abort() = 0;
  // Neither closed here nor by the peer, nor broken.
  virtual bool is_open() const = 0;
  // The code of the peer's close frame once read() returned nullopt; 0 before.
  virtual int close_code() const { return 0; }
  // The other side's handshake headers: the server's answer for a client, the
  // upgrade request for a server (a subprotocol chosen or offered).
  virtual const HttpHeaders& handshake_headers() const = 0;
};

// An error of a read or write that ran out of time (the idle time-out).
bool websocket_timed_out(const boost::system::error_code& ec);

Task<std::shared_ptr<WebSocket>> open_websocket(std::string url, WebSocketOptions options);
Task<std::shared_ptr<WebSocket>> open_websocket(WebSocketAddress address, WebSocketOptions options);

}  // namespace corvane::platform
