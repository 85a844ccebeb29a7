#pragma once
// Server-sent events: one channel per streamed answer. Producers queue whole
// frames ("data: " + JSON + blank line, no event or id lines); the one pump
// that the HTTP server runs writes them in order, so frames never interleave
// however many tasks send. Producers never wait for the network: a frame sent
// after the client left is dropped and send() says so.
//
// Threading: the loop thread only.

#include <functional>
#include <memory>
#include <string>

#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"

namespace corvane::platform {

class SseChannel : public std::enable_shared_from_this<SseChannel> {
 public:
  static std::shared_ptr<SseChannel> create();

  // "data: " + the JSON text (non-ASCII kept) + "\n\n".
  static std::string encode(const Json& event);

  // Queues one event; false when the channel is closed or the client left.
  bool send(const Json& event);
  // Queues an already encoded frame (a replayed buffer, a comment line).
  bool send_frame(std::string frame);
  // Ends the answer once the queued frames are written.
  void close();

  bool closed() const { return closed_; }
  bool client_gone() const { return gone_; }
  std::size_t queued() const { return queue_.size(); }
  // Called once when the client leaves before close().
  void on_client_gone(std::function<void()> callback) { on_gone_ = std::move(callback); }

  // 200 "text/event-stream" answer whose body is this channel.
  ServerResponse response();
  // Writes queued frames to `sink` until close() or the client leaves.
  Task<void> pump(StreamSink& sink);

 private:
  SseChannel() = default;
  void mark_gone();

  AsyncQueue<std::string> queue_;
  bool closed_ = false;
  bool gone_ = false;
  std::function<void()> on_gone_;
};

}  // namespace corvane::platform
