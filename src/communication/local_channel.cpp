#include "communication/local_channel.hpp"

#include <map>
#include <vector>

#include "platform/logger.hpp"

namespace corvane::communication {

namespace {

struct LocalBrokerEntry {
  std::shared_ptr<platform::AsyncQueue<Message>> queue = std::make_shared<platform::AsyncQueue<Message>>();
  std::vector<MessageCallback> callbacks;
  double last_active = 0;
  int receivers = 0;  // running receiver tasks on this queue
};

std::map<std::string, LocalBrokerEntry>& local_broker() {
  static std::map<std::string, LocalBrokerEntry> broker;
  return broker;
}

std::shared_ptr<spdlog::logger> local_log() { return platform::get_logger("corvane.communication"); }

void local_stamp(const std::string& id, const platform::Clock* clock) {
  auto it = local_broker().find(id);
  if (it != local_broker().end()) it->second.last_active = epoch_seconds(clock);
}

}  // namespace

LocalChannel::LocalChannel(std::string agent_id, std::string ed_seed, std::string ed_public,
                           const platform::Clock* clock)
    : agent_id_(std::move(agent_id)), seed_(std::move(ed_seed)), public_key_(std::move(ed_public)), clock_(clock) {
  register_agent(agent_id_, clock_);
}

LocalChannel::~LocalChannel() = default;

void LocalChannel::register_agent(const std::string& agent_id, const platform::Clock* clock) {
  local_broker()[agent_id].last_active = epoch_seconds(clock);
}

void LocalChannel::unregister_agent(const std::string& agent_id) { local_broker().erase(agent_id); }

bool LocalChannel::has_queue(const std::string& agent_id) { return local_broker().count(agent_id) > 0; }

std::size_t LocalChannel::cleanup_idle(double max_idle_seconds, const platform::Clock* clock) {
  double limit = max_idle_seconds > 0 ? max_idle_seconds : _MAX_IDLE_SECONDS;
  double now = epoch_seconds(clock);
  std::size_t removed = 0;
  auto& broker = local_broker();
  for (auto it = broker.begin(); it != broker.end();) {
    if (it->second.receivers == 0 && now - it->second.last_active > limit) {
      it = broker.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed) local_log()->debug("LocalChannel: cleaned {} idle agent queues", removed);
  return removed;
}

platform::Task<Message> LocalChannel::send(std::string to_agent, std::string content, std::string msg_type) {
  Message m = Message::make(agent_id_, to_agent, std::move(content), std::move(msg_type), clock_);
  sign_message(m, seed_);
  local_stamp(agent_id_, clock_);
  auto it = local_broker().find(to_agent);
  if (it == local_broker().end()) throw std::runtime_error("LocalChannel: agent '" + to_agent + "' has no queue");
  it->second.queue->push(m);
  co_return m;
}

void LocalChannel::on_message(MessageCallback cb) { local_broker()[agent_id_].callbacks.push_back(std::move(cb)); }

void LocalChannel::start() {
  if (receiver_ && !receiver_.done()) return;
  auto it = local_broker().find(agent_id_);
  if (it == local_broker().end()) return;
  receiver_ = tasks_.spawn("local-channel " + agent_id_, receive_loop());
}

platform::Task<void> LocalChannel::receive_loop() {
  auto it = local_broker().find(agent_id_);
  if (it == local_broker().end()) co_return;
  auto queue = it->second.queue;
  ++it->second.receivers;
  struct ReceiverCount {
    std::shared_ptr<platform::AsyncQueue<Message>> queue;
    std::string id;
    ~ReceiverCount() {
      auto e = local_broker().find(id);
      if (e != local_broker().end() && e->second.queue == queue) --e->second.receivers;
    }
  } count{queue, agent_id_};
  for (;;) {
    std::optional<Message> msg;
    try {
      msg = co_await queue->pop_for(std::chrono::seconds(1));
    } catch (const boost::system::system_error&) {
      throw;  // cancellation ends the task
    }
    local_stamp(agent_id_, clock_);
    if (!msg) continue;
    // Copy: a callback may add or remove callbacks while we iterate.
    std::vector<MessageCallback> callbacks;
    if (auto e = local_broker().find(agent_id_); e != local_broker().end() && e->second.queue == queue)
      callbacks = e->second.callbacks;
    for (auto& cb : callbacks) {
      try {
        co_await cb(*msg);
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        local_log()->error("LocalChannel callback error: {}", e.what());
      } catch (const std::exception& e) {
        local_log()->error("LocalChannel callback error: {}", e.what());
      }
    }
  }
}

platform::Task<void> LocalChannel::stop() {
  co_await tasks_.stop();
  receiver_ = {};
  unregister_agent(agent_id_);
}

}  // namespace corvane::communication
