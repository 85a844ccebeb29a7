// The client socket over TLS: reading, writing and closing (see websocket_tls.cpp).
#include "platform/websocket_stream_io.hpp"

namespace corvane::platform::ws_detail {

template Task<std::optional<WebSocketMessage>> BeastWebSocket<TlsStream>::read_message();
template Task<void> BeastWebSocket<TlsStream>::send(std::string, bool);
template Task<void> BeastWebSocket<TlsStream>::close_with(int);
template void BeastWebSocket<TlsStream>::abort();
template Task<void> BeastWebSocket<TlsStream>::close_handshake(int);
template void BeastWebSocket<TlsStream>::shut();

}  // namespace corvane::platform::ws_detail
