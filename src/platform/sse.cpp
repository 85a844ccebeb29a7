/*
 * Turns JSON events into text frames and passes them through one queue to a streamed HTTP
 * response. response() gives the server a stream function that runs pump(), which empties the
 * queue into the sink. close() and mark_gone() both close the queue, but the client-gone callback
 * runs only when mark_gone() comes first.
 */
#include "platform/sse.hpp"

namespace corvane::platform {

std::shared_ptr<SseChannel> SseChannel::create() { return std::shared_ptr<SseChannel>(new SseChannel()); }

std::string SseChannel::encode(const Json& event) {
  std::string out = "data: ";
  json::DumpOptions o;
  o.ensure_ascii = false;
  json::dump_to(out, event, o);
  out += "\n\n";
  return out;
}

bool SseChannel::send(const Json& event) {
  if (closed_ || gone_) return false;
  return queue_.push(encode(event));
}

bool SseChannel::send_frame(std::string frame) {
  if (closed_ || gone_) return false;
  return queue_.push(std::move(frame));
}

void SseChannel::close() {
  if (closed_) return;
  closed_ = true;
  queue_.close();
}

void SseChannel::mark_gone() {
  if (gone_) return;
  gone_ = true;
  queue_.close();
  if (on_gone_ && !closed_) {
    // Moved out before the call, so it cannot run twice and its captures are released afterwards.
    auto cb = std::move(on_gone_);
    on_gone_ = nullptr;
    cb();
  }
}

ServerResponse SseChannel::response() {
  ServerResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/event-stream"},
               {"Cache-Control", "no-cache"},
               {"Connection", "keep-alive"},
               {"X-Accel-Buffering", "no"}};
  auto self = shared_from_this();
  // The captured pointer keeps the channel alive while the stream function exists.
  r.stream = [self](StreamSink& sink) -> Task<void> { co_await self->pump(sink); };
  return r;
}

Task<void> SseChannel::pump(StreamSink& sink) {
  auto self = shared_from_this();
  sink.on_gone([self] { self->mark_gone(); });
  for (;;) {
    auto frame = co_await queue_.pop();
    if (!frame) break;  // closed and drained
    // Several queued frames go out in one write.
    std::string batch = std::move(*frame);
    while (auto more = queue_.try_pop()) batch += *more;
    if (!co_await sink.write(std::move(batch))) {
      mark_gone();
      break;
    }
  }
  // Drops the reference to the channel that the handler set above holds.
  sink.on_gone(nullptr);
}

}  // namespace corvane::platform
