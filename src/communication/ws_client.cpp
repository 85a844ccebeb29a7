/*
 * Opens WebSocket connections over plain TCP or TLS and hides both behind one coroutine interface.
 * The opener splits the address, resolves the host, connects, adds the TLS handshake for wss, sets
 * the stream options and finishes with the WebSocket handshake, so the caller gets a socket ready
 * for use. Writes and the close handshake share one mutex; reads don't take it. A failure while
 * opening reaches the caller as an exception.
 */
#include "communication/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>

#include "platform/async.hpp"

namespace corvane::communication {

namespace {

namespace ws_asio = boost::asio;
namespace ws_beast = boost::beast;
namespace ws_proto = boost::beast::websocket;
using ws_tcp = boost::asio::ip::tcp;

// Stream is the layer under the WebSocket: a tcp_stream, or an ssl_stream around one.
// get_lowest_layer finds the TCP stream in both, so shutting down needs no separate branch.
template <class Stream>
class RelaySocketImpl final : public RelaySocket {
 public:
  template <class... Args>
  explicit RelaySocketImpl(Args&&... args) : ws(std::forward<Args>(args)...) {}

  platform::Task<std::optional<std::string>> read() override {
    for (;;) {
      // A fresh buffer on each pass keeps the bytes of a skipped binary message out of the next
      // text message.
      ws_beast::flat_buffer buffer;
      try {
        co_await ws.async_read(buffer, ws_asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        // Beast reports this code after a close handshake. Other errors, such as a reset
        // connection, go on to the caller.
        if (e.code() == ws_proto::error::closed) co_return std::nullopt;
        throw;
      }
      if (ws.got_text()) co_return ws_beast::buffers_to_string(buffer.data());
    }
  }

  platform::Task<void> write(std::string text) override {
    if (closed_) throw std::runtime_error("socket is closed");
    // Beast allows one outstanding async_write per stream, so the guard is held until the whole
    // message is out. The text lives in the coroutine frame, which keeps the buffer valid
    // meanwhile.
    auto guard = co_await write_mutex.scoped_lock();
    ws.text(true);
    co_await ws.async_write(ws_asio::buffer(text), ws_asio::use_awaitable);
  }

  platform::Task<void> close() override {
    if (closed_) co_return;
    // Set before the first suspension, so a second close() returns at once and a later write() is
    // refused while the handshake still runs.
    closed_ = true;
    try {
      // The limit spans the wait for the mutex as well as the peer's answer, because
      // close_handshake() does both.
      if (ws.is_open()) co_await platform::with_timeout(close_handshake(), std::chrono::seconds(5));
    } catch (...) {
      // The peer is gone; the socket is closed either way.
    }
    shut();
  }

  void abort() override {
    closed_ = true;
    shut();
  }

  ws_proto::stream<Stream> ws;
  platform::AsyncMutex write_mutex;

 private:
  platform::Task<void> close_handshake() {
    auto guard = co_await write_mutex.scoped_lock();
    co_await ws.async_close(ws_proto::close_reason(ws_proto::close_code::normal), ws_asio::use_awaitable);
  }
  void shut() {
    // The error-code overloads don't throw, so both steps run even when the connection is already
    // down.
    boost::system::error_code ec;
    ws_beast::get_lowest_layer(ws).socket().shutdown(ws_tcp::socket::shutdown_both, ec);
    ws_beast::get_lowest_layer(ws).socket().close(ec);
  }
  bool closed_ = false;
};

ws_asio::ssl::context& relay_tls_context() {
  // Built once, on the first TLS connection, and shared by later ones.
  static ws_asio::ssl::context ctx = [] {
    ws_asio::ssl::context c(ws_asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ws_asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

template <class Ws>
void relay_socket_options(Ws& ws) {
  ws_proto::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  // Beast pings after half the idle time and drops the peer when the other
  // half passes without traffic: a ping every 30 s, 10 s more to answer.
  t.idle_timeout = std::chrono::seconds(40);
  t.keep_alive_pings = true;
  ws.set_option(t);
  // That is 16,777,216 bytes; a longer message makes the read fail.
  ws.read_message_max(16 * 1024 * 1024);
}

}  // namespace

platform::Task<std::shared_ptr<RelaySocket>> open_relay_socket(std::string url) {
  bool tls = false;
  std::string rest;
  if (url.starts_with("wss://")) {
    tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    throw std::runtime_error("unsupported relay address: " + url);
  }
  // "h:90/ws" gives "h:90" and "/ws". Without a slash, substr takes everything and the target
  // becomes "/".
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostport, port = tls ? "443" : "80";
  // An IPv6 literal contains colons itself, so the brackets must be handled first. In "[::1]:90"
  // the bracket closes at index 4, the host is "::1" and the port starts at index 6.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    host = hostport.substr(1, close - 1);
    if (close != std::string::npos && close + 1 < hostport.size() && hostport[close + 1] == ':')
      port = hostport.substr(close + 2);
  } else if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) throw std::runtime_error("no host in relay address: " + url);

  auto ex = co_await ws_asio::this_coro::executor;
  ws_tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, port, ws_asio::use_awaitable);
  std::string host_header = host + ":" + port;
  if (tls) {
    auto conn = std::make_shared<RelaySocketImpl<ws_beast::ssl_stream<ws_beast::tcp_stream>>>(ex, relay_tls_context());
    auto& ws = conn->ws;
    ws_beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    co_await ws_beast::get_lowest_layer(ws).async_connect(endpoints, ws_asio::use_awaitable);
    // The name goes out in the first TLS message, so it must be set before the handshake.
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str()))
      throw std::runtime_error("cannot set the TLS server name");
    ws.next_layer().set_verify_callback(ws_asio::ssl::host_name_verification(host));
    co_await ws.next_layer().async_handshake(ws_asio::ssl::stream_base::client, ws_asio::use_awaitable);
    // The TCP stream's own timer covered connecting and TLS; it must be off before the WebSocket
    // timeouts take over.
    ws_beast::get_lowest_layer(ws).expires_never();
    relay_socket_options(ws);
    co_await ws.async_handshake(host_header, target, ws_asio::use_awaitable);
    co_return conn;
  }
  auto conn = std::make_shared<RelaySocketImpl<ws_beast::tcp_stream>>(ex);
  auto& ws = conn->ws;
  ws_beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
  co_await ws_beast::get_lowest_layer(ws).async_connect(endpoints, ws_asio::use_awaitable);
  ws_beast::get_lowest_layer(ws).expires_never();
  relay_socket_options(ws);
  co_await ws.async_handshake(host_header, target, ws_asio::use_awaitable);
  co_return conn;
}

}  // namespace corvane::communication
