#pragma once
// In-process delivery between channels of this process through a
// process-wide broker of per-agent queues (touched only from the loop).
#include <functional>
#include <memory>
#include <string>

#include "communication/message.hpp"
#include "platform/task_group.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace corvane::communication {

using MessageCallback = std::function<platform::Task<void>(Message)>;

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
  platform::TaskHandle receiver_;
  // Last member: the receiver ends before the state it uses goes.
  platform::TaskGroup tasks_{"local channel"};
};

}  // namespace corvane::communication
