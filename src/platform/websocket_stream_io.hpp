/*
 * Member templates that carry whole messages over a connected Beast stream and end it, either with
 * a closing handshake or at once. send and close_handshake take the same write mutex, so a close
 * frame never overlaps a data write, while read_message takes no lock. closed_ is set before the
 * closing work starts, so new sends are refused from then on, and both ways of closing finish in
 * shut.
 */
#pragma once
// Reading, writing and closing of the client socket (see websocket_stream.hpp).

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <stdexcept>

#include "platform/websocket_stream.hpp"

namespace corvane::platform::ws_detail {

template <class Stream>
Task<std::optional<WebSocketMessage>> BeastWebSocket<Stream>::read_message() {
  boost::beast::flat_buffer buffer;
  try {
    co_await ws.async_read(buffer, boost::asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // A close by the peer is a normal end: its code is kept and nullopt returned. Other errors go
    // on to the caller.
    if (e.code() == boost::beast::websocket::error::closed) {
      close_code_ = static_cast<int>(ws.reason().code);
      co_return std::nullopt;
    }
    throw;
  }
  WebSocketMessage message;
  message.binary = !ws.got_text();
  message.data = boost::beast::buffers_to_string(buffer.data());
  co_return message;
}

template <class Stream>
Task<void> BeastWebSocket<Stream>::send(std::string data, bool binary) {
  if (closed_) throw std::runtime_error("socket is closed");
  // Beast allows one write at a time. data is a by-value parameter and so lives in the coroutine
  // frame until the write ends.
  auto guard = co_await write_mutex.scoped_lock();
  ws.binary(binary);
  co_await ws.async_write(boost::asio::buffer(data), boost::asio::use_awaitable);
}

template <class Stream>
Task<void> BeastWebSocket<Stream>::close_with(int code) {
  if (closed_) co_return;
  closed_ = true;
  try {
    // The five seconds cover the wait for the write mutex too, so a stuck send cannot hold up the
    // close.
    if (ws.is_open()) co_await platform::with_timeout(close_handshake(code), std::chrono::seconds(5));
  } catch (...) {
    // The peer is gone; the socket is closed either way.
  }
  shut();
}

template <class Stream>
void BeastWebSocket<Stream>::abort() {
  closed_ = true;
  shut();
}

template <class Stream>
Task<void> BeastWebSocket<Stream>::close_handshake(int code) {
  namespace websocket = boost::beast::websocket;
  auto guard = co_await write_mutex.scoped_lock();
  co_await ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), boost::asio::use_awaitable);
}

template <class Stream>
void BeastWebSocket<Stream>::shut() {
  // Errors are dropped on purpose: a socket that is already disconnected makes these calls fail,
  // which changes nothing.
  boost::system::error_code ec;
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace corvane::platform::ws_detail
