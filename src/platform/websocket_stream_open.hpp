/*
 * Takes a client stream from resolved endpoints to a finished WebSocket handshake: TCP connect,
 * then TLS if the stream type has it, then the upgrade request. Each step passes its own error to
 * fail_open, which records where it failed. Time limits start as a deadline on the TCP layer and
 * then move into Beast's WebSocket timeouts, which also govern the open connection.
 */
#pragma once
// Connecting the client socket (see websocket_stream.hpp).

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <type_traits>

#include "platform/websocket_stream.hpp"

namespace corvane::platform::ws_detail {

// A failed step's error as WebSocketOpenError; a cancellation stays itself.
[[noreturn]] inline void fail_open(WebSocketOpenError::Step step, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw WebSocketOpenError(step, ec);
}

template <class Stream>
Task<void> BeastWebSocket<Stream>::open(Endpoints endpoints, WebSocketAddress address, WebSocketOptions options) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = boost::beast::websocket;
  using Step = WebSocketOpenError::Step;
  auto& lowest = beast::get_lowest_layer(ws);
  // One deadline spans the TCP connect and the TLS handshake, and the WebSocket handshake then
  // gets the full time anew: with 10 s, opening can take up to 20 s.
  lowest.expires_after(options.connect_timeout);
  boost::system::error_code ec;
  try {
    co_await lowest.async_connect(endpoints, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec) fail_open(Step::connect, ec);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The server name goes out in the first handshake message, so it must be set before
    // async_handshake.
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), address.host.c_str()))
      fail_open(Step::tls, boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    // The context checks the certificate chain; this adds the check that the certificate is for
    // this host.
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(address.host));
    try {
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (ec) fail_open(Step::tls, ec);
  }
  // The TCP deadline must be lifted here, or it would later cut a healthy connection.
  lowest.expires_never();

  websocket::stream_base::timeout t{};
  t.handshake_timeout = options.connect_timeout;
  if (options.keep_alive_pings) {
    // Beast pings after half the idle time and drops a peer that stays
    // silent for the other half.
    t.idle_timeout = options.ping_interval * 2;
    t.keep_alive_pings = true;
  } else {
    // Zero or less means no idle limit.
    t.idle_timeout = options.idle_timeout.count() > 0 ? std::chrono::steady_clock::duration(options.idle_timeout)
                                                      : websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  ws.set_option(t);
  ws.read_message_max(options.max_message);
  auto headers = std::move(options.headers);
  // The decorator runs after Beast has filled in its own fields, and set replaces a field of the
  // same name. Of two equal names in the list, the last wins.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // Without an override the Host field carries the port, even a default one.
  std::string host = options.host_header ? *options.host_header : address.host + ":" + address.port;
  websocket::response_type response;
  try {
    co_await ws.async_handshake(response, host, address.target, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec) fail_open(Step::handshake, ec);
  for (const auto& field : response) peer_headers.emplace_back(field.name_string(), field.value());
}

}  // namespace corvane::platform::ws_detail
