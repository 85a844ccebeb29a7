#pragma once
// The notification hub: clients watching sessions (the notification stream)
// get a small notice when a session has new messages and
// reload the messages then, instead of polling. Each open stream owns one
// bounded queue entered under every session it watches; a broadcast never
// waits for a client.
//
// Threading: the loop thread only.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/http_server.hpp"  // StreamSink
#include "platform/json.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::chat {

class NotifyHub {
 public:
  static constexpr std::size_t kQueueCapacity = 20;
  static constexpr std::chrono::seconds kKeepalive{25};

  struct Subscriber {
    std::vector<std::string> sids;
    std::deque<Json> notices;
    platform::AsyncEvent ready;
    std::size_t dropped = 0;
  };

  explicit NotifyHub(platform::Clock& clock) : clock_(clock) {}

  std::shared_ptr<Subscriber> subscribe(std::vector<std::string> sids);
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // Queues {"type", "sid", "message_count", "timestamp"} for every subscriber
  // of the session; a full queue loses its oldest notice.
  void broadcast_message_notify(const std::string& sid, long long message_count,
                                 const std::string& event_type = "new_message");
  std::size_t subscriber_count(const std::string& sid) const;

  // The body of a notification stream over `sids`: "connected", then the
  // sessions' notices and a keepalive when nothing came for a while.
  std::function<platform::Task<void>(platform::StreamSink&)> watch(std::vector<std::string> sids);

  platform::Clock& clock() const { return clock_; }

 private:
  platform::Clock& clock_;
  std::map<std::string, std::vector<std::shared_ptr<Subscriber>>> subscribers_;
};

// The ids of a "sid" parameter: split at commas, trimmed, empty parts dropped.
std::vector<std::string> split_sid_list(const std::string& text);

}  // namespace corvane::chat
