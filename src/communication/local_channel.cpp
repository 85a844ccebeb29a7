#include "communication/local_channel.hpp"

#include <map>
#include <vector>

#include "platform/logger.hpp"

namespace corvane::communication {

namespace {

std::shared_ptr<LocalBroker> required_broker() { return LocalBrokerView::required("local message broker"); }

std::shared_ptr<spdlog::logger> local_log() { return platform::get_logger("corvane.communication"); }

void local_stamp(LocalBroker& broker, const std::string& id, const platform::Clock* clock) {
  auto it = broker.entries.find(id);
  if (it != broker.entries.end()) it->second.last_active = epoch_seconds(clock);
}

}  // namespace

LocalChannel::LocalChannel(std::string agent_id, std::string ed_seed, std::string ed_public,
                           const platform::Clock* clock)
    : agent_id_(std::move(agent_id)),
      seed_(std::move(ed_seed)),
      public_key_(std::move(ed_public)),
      clock_(clock),
      broker_(required_broker()) {
  broker_->entries[agent_id_].last_active = epoch_seconds(clock_);
}

LocalChannel::~LocalChannel() = default;

void LocalChannel::register_agent(const std::string& agent_id, const platform::Clock* clock) {
  required_broker()->entries[agent_id].last_active = epoch_seconds(clock);
}

void LocalChannel::unregister_agent(const std::string& agent_id) {
  if (auto broker = LocalBrokerView::get()) broker->entries.erase(agent_id);
}

bool LocalChannel::has_queue(const std::string& agent_id) {
  auto broker = LocalBrokerView::get();
  return broker && broker->entries.count(agent_id) > 0;
}

std::size_t LocalChannel::cleanup_idle(double max_idle_seconds, const platform::Clock* clock) {
  double limit = max_idle_seconds > 0 ? max_idle_seconds : _MAX_IDLE_SECONDS;
  double now = epoch_seconds(clock);
  std::size_t removed = 0;
  auto owned = LocalBrokerView::get();
  if (!owned) return 0;
  auto& broker = owned->entries;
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
  local_stamp(*broker_, agent_id_, clock_);
  auto it = broker_->entries.find(to_agent);
  if (it == broker_->entries.end()) throw std::runtime_error("LocalChannel: agent '" + to_agent + "' has no queue");
  it->second.queue->push(m);
  co_return m;
}

void LocalChannel::on_message(MessageCallback cb) { broker_->entries[agent_id_].callbacks.push_back(std::move(cb)); }

void LocalChannel::start() {
  if (receiver_ && !receiver_.done()) return;
  auto it = broker_->entries.find(agent_id_);
  if (it == broker_->entries.end()) return;
  receiver_ = tasks_.spawn("local-channel " + agent_id_, receive_loop());
}

platform::Task<void> LocalChannel::receive_loop() {
  auto broker = broker_;
  auto it = broker->entries.find(agent_id_);
  if (it == broker->entries.end()) co_return;
  auto queue = it->second.queue;
  ++it->second.receivers;
  struct ReceiverCount {
    std::shared_ptr<LocalBroker> broker;
    std::shared_ptr<platform::AsyncQueue<Message>> queue;
    std::string id;
    ~ReceiverCount() {
      auto e = broker->entries.find(id);
      if (e != broker->entries.end() && e->second.queue == queue) --e->second.receivers;
    }
  } count{broker, queue, agent_id_};
  for (;;) {
    std::optional<Message> msg;
    try {
      msg = co_await queue->pop_for(std::chrono::seconds(1));
    } catch (const boost::system::system_error&) {
      throw;  // cancellation ends the task
    }
    local_stamp(*broker, agent_id_, clock_);
    if (!msg) continue;
    // Copy: a callback may add or remove callbacks while we iterate.
    std::vector<MessageCallback> callbacks;
    if (auto e = broker->entries.find(agent_id_); e != broker->entries.end() && e->second.queue == queue)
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
  broker_->entries.erase(agent_id_);
}

}  // namespace corvane::communication
