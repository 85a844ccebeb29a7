#pragma once
// Reading and writing of the client socket (see websocket_stream.hpp).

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
  auto guard = co_await write_mutex.scoped_lock();
  ws.binary(binary);
  co_await ws.async_write(boost::asio::buffer(data), boost::asio::use_awaitable);
}

}  // namespace corvane::platform::ws_detail
