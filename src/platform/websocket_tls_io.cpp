// The client socket over TLS: reading and writing (see websocket_tls.cpp).
#include "platform/websocket_stream_io.hpp"

namespace corvane::platform::ws_detail {

template Task<std::optional<WebSocketMessage>> BeastWebSocket<TlsStream>::read_message();
template Task<void> BeastWebSocket<TlsStream>::send(std::string, bool);

}  // namespace corvane::platform::ws_detail
