#pragma once
// In-process delivery between channels of one broker of per-agent queues
// (touched only from the loop). Channels reach each other when they were
// given the same broker.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "communication/message.hpp"
#include "platform/task_group.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace corvane::communication {

using MessageCallback = std::function<platform::Task<void>(Message)>;

class LocalBroker {
 public:
  static constexpr double _MAX_IDLE_SECONDS = 3600;

  struct Entry {
    std::shared_ptr<platform::AsyncQueue<Message>> queue = std::make_shared<platform::AsyncQueue<Message>>();
    std::vector<MessageCallback> callbacks;
    double last_active = 0;
    int receivers = 0;  // running receiver tasks on this queue
  };

  void register_agent(const std::string& agent_id, const platform::Clock* clock = nullptr);
  void unregister_agent(const std::string& agent_id);
  // Removes agents idle for more than `max_idle_seconds` (0: the default) that
  // have no running receiver and no undelivered message; returns how many.
  std::size_t cleanup_idle(double max_idle_seconds = 0, const platform::Clock* clock = nullptr);
  bool has_queue(const std::string& agent_id) const { return entries_.count(agent_id) > 0; }

  // The agent's entry, or null.
  Entry* find(const std::string& agent_id);
  Entry& entry(const std::string& agent_id) { return entries_[agent_id]; }
  void stamp(const std::string& agent_id, const platform::Clock* clock);

 private:
  std::map<std::string, Entry> entries_;
};

class LocalChannel {
 public:
  static constexpr double _MAX_IDLE_SECONDS = LocalBroker::_MAX_IDLE_SECONDS;

  LocalChannel(std::shared_ptr<LocalBroker> broker, std::string agent_id, std::string ed_seed, std::string ed_public,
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
  LocalBroker& broker() const { return *broker_; }

 private:
  platform::Task<void> receive_loop();

  std::shared_ptr<LocalBroker> broker_;
  std::string agent_id_;
  std::string seed_;
  std::string public_key_;
  const platform::Clock* clock_;
  platform::TaskHandle receiver_;
  // Last member: the receiver ends before the state it uses goes.
  platform::TaskGroup tasks_{"local channel"};
};

}  // namespace corvane::communication
