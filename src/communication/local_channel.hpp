#pragma once
// In-process delivery between channels of this process through a broker of
// per-agent queues (touched only from the loop). The broker's owner (the
// application) builds it and installs it for as long as it lives.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "communication/message.hpp"
#include "platform/task_group.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/process_view.hpp"

namespace corvane::communication {

using MessageCallback = std::function<platform::Task<void>(Message)>;

// The per-agent queues of one process.
class LocalBroker {
 public:
  struct Entry {
    std::shared_ptr<platform::AsyncQueue<Message>> queue = std::make_shared<platform::AsyncQueue<Message>>();
    std::vector<MessageCallback> callbacks;
    double last_active = 0;
    int receivers = 0;  // running receiver tasks on this queue
  };
  std::map<std::string, Entry> entries;
};
using LocalBrokerView = platform::ProcessView<LocalBroker>;

class LocalChannel {
 public:
  static constexpr double _MAX_IDLE_SECONDS = 3600;

  LocalChannel(std::string agent_id, std::string ed_seed, std::string ed_public,
               const platform::Clock* clock = nullptr);
  // Cancels the receiver; off the loop thread it also waits for it. On the
  // loop thread, await stop() first.
  ~LocalChannel();
  LocalChannel(const LocalChannel&) = delete;
  LocalChannel& operator=(const LocalChannel&) = delete;

  // Throws std::runtime_error when the recipient has no queue.
  platform::Task<Message> send(std::string to_agent, std::string content, std::string msg_type = "text");
  void on_message(MessageCallback cb);
  void start();
  platform::Task<void> stop();
  bool running() const { return static_cast<bool>(receiver_); }

  // Over the installed broker; registering throws std::logic_error when no
  // owner installed one, the others find nothing.
  static void register_agent(const std::string& agent_id, const platform::Clock* clock = nullptr);
  static void unregister_agent(const std::string& agent_id);
  // Removes agents idle for more than `max_idle_seconds` (0: the default) that
  // have no running receiver; returns how many.
  static std::size_t cleanup_idle(double max_idle_seconds = 0, const platform::Clock* clock = nullptr);
  static bool has_queue(const std::string& agent_id);

 private:
  platform::Task<void> receive_loop();

  std::string agent_id_;
  std::string seed_;
  std::string public_key_;
  const platform::Clock* clock_;
  // The broker installed when the channel was made; kept while the channel lives.
  std::shared_ptr<LocalBroker> broker_;
  platform::TaskHandle receiver_;
  // Last member: the receiver ends before the state it uses goes.
  platform::TaskGroup tasks_{"local channel"};
};

}  // namespace corvane::communication
