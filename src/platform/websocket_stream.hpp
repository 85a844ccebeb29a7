#pragma once
// The client socket behind platform::WebSocket, for the websocket_*.cpp files
// only: Beast's WebSocket and TLS templates cost a gigabyte of compiler memory
// per stream type, so each stream type's instantiation is spread over its own
// files. The members are defined in websocket_stream_io.hpp (reading,
// writing, closing) and websocket_stream_open.hpp (connecting); a .cpp
// includes one or both and instantiates them for one stream type.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/async.hpp"
#include "platform/websocket_client.hpp"
#include "platform/websocket_connect.hpp"

namespace corvane::platform::ws_detail {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The shared client context: system trust store, the peer's certificate verified.
boost::asio::ssl::context& tls_context();

template <class Stream>
class BeastWebSocket final : public WebSocket {
 public:
  template <class... Args>
  explicit BeastWebSocket(Args&&... args) : ws(std::forward<Args>(args)...) {}

  Task<std::optional<WebSocketMessage>> read_message() override;
  Task<void> write(std::string text) override { return send(std::move(text), false); }
  Task<void> write_binary(std::string data) override { return send(std::move(data), true); }
  Task<void> close_with(int code) override;
  void abort() override;
  bool is_open() const override { return !closed_ && ws.is_open(); }
  int close_code() const override { return close_code_; }
  const HttpHeaders& handshake_headers() const override { return peer_headers; }

  // TCP connect (and TLS), then the WebSocket handshake; failures throw
  // WebSocketOpenError (a cancellation its own error).
  Task<void> open(Endpoints endpoints, WebSocketAddress address, WebSocketOptions options);

  // What must live as long as the socket (a server connection's place in the
  // server's caps); declared first, so it goes after the socket.
  std::shared_ptr<void> keep;
  boost::beast::websocket::stream<Stream> ws;
  AsyncMutex write_mutex;
  HttpHeaders peer_headers;

 private:
  Task<void> send(std::string data, bool binary);
  Task<void> close_handshake(int code);
  void shut();
  bool closed_ = false;
  int close_code_ = 0;
};

}  // namespace corvane::platform::ws_detail
