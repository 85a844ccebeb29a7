#pragma once
// The inside of an upgraded connection, for the WebSocket code only: this
// header pulls in Beast, so keep it out of widely included headers.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http_server.hpp"

namespace corvane::platform {

struct UpgradedConnection::Impl {
  explicit Impl(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  // The connection's places in the server's caps, given back when this goes
  // (declared first, so after the socket closed). Code that moves the socket
  // elsewhere keeps the UpgradedConnection as long as the socket lives.
  std::shared_ptr<void> slot;
  boost::asio::ip::tcp::socket socket;
  // Bytes read past the request header (a client may send frames at once).
  boost::beast::flat_buffer buffer;
  // The upgrade request (its body, if any, is in the ServerRequest).
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace corvane::platform
