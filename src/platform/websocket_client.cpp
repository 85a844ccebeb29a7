/*
 * Opens client WebSockets: an address is split into its parts, its host is resolved, and the
 * endpoints go to the TLS or the plain opener. The overload for a URL parses it and hands over to
 * the one for a ready address. A failed lookup is thrown with its step, while a cancellation keeps
 * its own error.
 */
#include "platform/websocket_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

#include "platform/websocket_connect.hpp"

namespace corvane::platform {

WebSocketAddress parse_websocket_address(const std::string& url) {
  WebSocketAddress a;
  std::string rest;
  if (url.starts_with("wss://")) {
    a.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    throw std::runtime_error("not a WebSocket address");
  }
  auto slash = rest.find_first_of("/?");
  std::string hostport = rest.substr(0, slash);
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (a.target.starts_with("?")) a.target = "/" + a.target;
  a.host = hostport;
  a.port = a.tls ? "443" : "80";
  if (!hostport.empty() && hostport.front() == '[') {
    // The brackets keep the colons of an IPv6 address apart from the one before the port:
    // [::1]:8080 gives host ::1 and port 8080.
    auto close = hostport.find(']');
    a.host = hostport.substr(1, close - 1);
    if (close != std::string::npos && close + 1 < hostport.size() && hostport[close + 1] == ':')
      a.port = hostport.substr(close + 2);
  } else if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
    a.host = hostport.substr(0, colon);
    a.port = hostport.substr(colon + 1);
  }
  if (a.host.empty()) throw std::runtime_error("no host in the WebSocket address");
  return a;
}

Task<std::optional<std::string>> WebSocket::read() {
  for (;;) {
    auto message = co_await read_message();
    if (!message) co_return std::nullopt;
    if (!message->binary) co_return std::move(message->data);
  }
}

Task<std::shared_ptr<WebSocket>> open_websocket(std::string url, WebSocketOptions options) {
  WebSocketAddress address = parse_websocket_address(url);
  co_return co_await open_websocket(std::move(address), std::move(options));
}

Task<std::shared_ptr<WebSocket>> open_websocket(WebSocketAddress address, WebSocketOptions options) {
  // The parser checks this too, but a caller can also pass an address it filled in itself.
  if (address.host.empty()) throw std::runtime_error("no host in the WebSocket address");
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(ex);
  ws_detail::Endpoints endpoints;
  boost::system::error_code ec;
  try {
    endpoints = co_await resolver.async_resolve(address.host, address.port, boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  // Tested before the general case, so a cancelled open is not reported as a failed resolve.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw WebSocketOpenError(WebSocketOpenError::Step::resolve, ec);
  if (address.tls) co_return co_await ws_detail::open_tls(std::move(endpoints), std::move(address), std::move(options));
  co_return co_await ws_detail::open_plain(std::move(endpoints), std::move(address), std::move(options));
}

}  // namespace corvane::platform
