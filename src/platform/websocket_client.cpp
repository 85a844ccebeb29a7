#include "platform/websocket_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <stdexcept>

#include "platform/async.hpp"

namespace corvane::platform {

namespace {

namespace wsc_asio = boost::asio;
namespace wsc_beast = boost::beast;
namespace wsc_ws = boost::beast::websocket;
using wsc_tcp = boost::asio::ip::tcp;

template <class Stream>
class WebSocketImpl final : public WebSocket {
 public:
  template <class... Args>
  explicit WebSocketImpl(Args&&... args) : ws(std::forward<Args>(args)...) {}

  Task<std::optional<std::string>> read() override {
    for (;;) {
      wsc_beast::flat_buffer buffer;
      try {
        co_await ws.async_read(buffer, wsc_asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        if (e.code() == wsc_ws::error::closed) {
          close_code_ = static_cast<int>(ws.reason().code);
          co_return std::nullopt;
        }
        throw;
      }
      if (ws.got_text()) co_return wsc_beast::buffers_to_string(buffer.data());
    }
  }

  Task<void> write(std::string text) override {
    if (closed_) throw std::runtime_error("socket is closed");
    auto guard = co_await write_mutex.scoped_lock();
    ws.text(true);
    co_await ws.async_write(wsc_asio::buffer(text), wsc_asio::use_awaitable);
  }

  Task<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    try {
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

  int close_code() const override { return close_code_; }

  wsc_ws::stream<Stream> ws;
  platform::AsyncMutex write_mutex;

 private:
  Task<void> close_handshake() {
    auto guard = co_await write_mutex.scoped_lock();
    co_await ws.async_close(wsc_ws::close_reason(wsc_ws::close_code::normal), wsc_asio::use_awaitable);
  }
  void shut() {
    boost::system::error_code ec;
    wsc_beast::get_lowest_layer(ws).socket().shutdown(wsc_tcp::socket::shutdown_both, ec);
    wsc_beast::get_lowest_layer(ws).socket().close(ec);
  }
  bool closed_ = false;
  int close_code_ = 0;
};

wsc_asio::ssl::context& websocket_tls() {
  static wsc_asio::ssl::context ctx = [] {
    wsc_asio::ssl::context c(wsc_asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(wsc_asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

template <class Ws>
void websocket_setup(Ws& ws, const WebSocketOptions& options) {
  wsc_ws::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  // Beast pings after half the idle time and drops a peer that stays silent
  // for the other half.
  t.idle_timeout = options.ping_interval * 2;
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.read_message_max(options.max_message);
  auto headers = options.headers;
  ws.set_option(wsc_ws::stream_base::decorator([headers](wsc_ws::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

}  // namespace

Task<std::shared_ptr<WebSocket>> open_websocket(std::string url, WebSocketOptions options) {
  bool tls = false;
  std::string rest;
  if (url.starts_with("wss://")) {
    tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    throw std::runtime_error("not a WebSocket address");
  }
  auto slash = rest.find_first_of("/?");
  std::string hostport = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (target.starts_with("?")) target = "/" + target;
  std::string host = hostport, port = tls ? "443" : "80";
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    host = hostport.substr(1, close - 1);
    if (close != std::string::npos && close + 1 < hostport.size() && hostport[close + 1] == ':')
      port = hostport.substr(close + 2);
  } else if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) throw std::runtime_error("no host in the WebSocket address");

  auto ex = co_await wsc_asio::this_coro::executor;
  wsc_tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, port, wsc_asio::use_awaitable);
  std::string host_header = host + ":" + port;
  if (tls) {
    auto conn = std::make_shared<WebSocketImpl<wsc_beast::ssl_stream<wsc_beast::tcp_stream>>>(ex, websocket_tls());
    auto& ws = conn->ws;
    wsc_beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    co_await wsc_beast::get_lowest_layer(ws).async_connect(endpoints, wsc_asio::use_awaitable);
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str()))
      throw std::runtime_error("cannot set the TLS server name");
    ws.next_layer().set_verify_callback(wsc_asio::ssl::host_name_verification(host));
    co_await ws.next_layer().async_handshake(wsc_asio::ssl::stream_base::client, wsc_asio::use_awaitable);
    wsc_beast::get_lowest_layer(ws).expires_never();
    websocket_setup(ws, options);
    co_await ws.async_handshake(host_header, target, wsc_asio::use_awaitable);
    co_return conn;
  }
  auto conn = std::make_shared<WebSocketImpl<wsc_beast::tcp_stream>>(ex);
  auto& ws = conn->ws;
  wsc_beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
  co_await wsc_beast::get_lowest_layer(ws).async_connect(endpoints, wsc_asio::use_awaitable);
  wsc_beast::get_lowest_layer(ws).expires_never();
  websocket_setup(ws, options);
  co_await ws.async_handshake(host_header, target, wsc_asio::use_awaitable);
  co_return conn;
}

}  // namespace corvane::platform
