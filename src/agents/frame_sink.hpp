#pragma once
// The response stream of a chat turn as an agent sees it: the web server's
// event-stream response, or a proxy of the group and Ovix runtimes. The
// runtimes above implement it; agents only write complete event frames.

#include <string>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::agents {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Bytes of one or more complete frames. May throw when the client is gone;
  // agents treat that as "nobody is listening" and carry on.
  virtual platform::Task<void> write(std::string bytes) = 0;
};

// "data: " + the event as one line of JSON (non-ASCII kept) + a blank line.
std::string chat_event_frame(const Json& event);

}  // namespace corvane::agents
