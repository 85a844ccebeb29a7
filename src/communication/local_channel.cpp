/*
 * Passes signed messages between agents through a broker that keeps a queue and a callback list
 * for each agent id. A channel registers its agent when built, send pushes onto the target's
 * queue, and start spawns the loop that pops the agent's own queue and awaits its callbacks one
 * after another. Channels reach each other only when they share a broker. stop ends the loop and
 * takes the agent's entry away.
 */
#include "communication/local_channel.hpp"

#include <map>
#include <vector>

#include "platform/logger.hpp"

namespace corvane::communication {

namespace {

std::shared_ptr<spdlog::logger> local_log() { return platform::get_logger("corvane.communication"); }

}  // namespace

// Registering a known id again keeps its queue and callbacks and just renews the time.
void LocalBroker::register_agent(const std::string& agent_id, const platform::Clock* clock) {
  entries_[agent_id].last_active = epoch_seconds(clock);
}

void LocalBroker::unregister_agent(const std::string& agent_id) { entries_.erase(agent_id); }

LocalBroker::Entry* LocalBroker::find(const std::string& agent_id) {
  auto it = entries_.find(agent_id);
  return it == entries_.end() ? nullptr : &it->second;
}

void LocalBroker::stamp(const std::string& agent_id, const platform::Clock* clock) {
  if (auto* e = find(agent_id)) e->last_active = epoch_seconds(clock);
}

// A limit of zero or less means the default. An entry goes only when nobody receives on it, its
// queue is empty and it has been idle longer than the limit: with 60 seconds, one idle for exactly
// 60 stays.
std::size_t LocalBroker::cleanup_idle(double max_idle_seconds, const platform::Clock* clock) {
  double limit = max_idle_seconds > 0 ? max_idle_seconds : _MAX_IDLE_SECONDS;
  double now = epoch_seconds(clock);
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A queue still holding undelivered messages is kept for its agent.
    if (it->second.receivers == 0 && it->second.queue->empty() && now - it->second.last_active > limit) {
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed) local_log()->debug("LocalChannel: cleaned {} idle agent queues", removed);
  return removed;
}

LocalChannel::LocalChannel(std::shared_ptr<LocalBroker> broker, std::string agent_id, std::string ed_seed,
                           std::string ed_public, const platform::Clock* clock)
    : broker_(broker ? std::move(broker) : std::make_shared<LocalBroker>()),
      agent_id_(std::move(agent_id)),
      seed_(std::move(ed_seed)),
      public_key_(std::move(ed_public)),
      clock_(clock) {
  broker_->register_agent(agent_id_, clock_);
}

LocalChannel::~LocalChannel() = default;

// The target need only be registered, not started: the message waits in its queue. An unknown
// target throws.
platform::Task<Message> LocalChannel::send(std::string to_agent, std::string content, std::string msg_type) {
  Message m = Message::make(agent_id_, to_agent, std::move(content), std::move(msg_type), clock_);
  sign_message(m, seed_);
  broker_->stamp(agent_id_, clock_);
  auto* target = broker_->find(to_agent);
  if (!target) throw std::runtime_error("LocalChannel: agent '" + to_agent + "' has no queue");
  target->queue->push(m);
  co_return m;
}

void LocalChannel::on_message(MessageCallback cb) { broker_->entry(agent_id_).callbacks.push_back(std::move(cb)); }

void LocalChannel::start() {
  // A second start while the loop runs does nothing, so one channel never has two loops.
  if (receiver_ && !receiver_.done()) return;
  if (!broker_->find(agent_id_)) return;
  receiver_ = tasks_.spawn("local-channel " + agent_id_, receive_loop());
}

platform::Task<void> LocalChannel::receive_loop() {
  auto* own = broker_->find(agent_id_);
  if (!own) co_return;
  // The shared pointer keeps the queue alive if the entry is erased during a wait; `own` could
  // then dangle and is not used past the first one.
  auto queue = own->queue;
  ++own->receivers;
  // Lowers the count on every exit, cancellation included. The queue comparison spares a newer
  // entry under the same id, which never counted this loop.
  struct ReceiverCount {
    std::shared_ptr<LocalBroker> broker;
    std::shared_ptr<platform::AsyncQueue<Message>> queue;
    std::string id;
    ~ReceiverCount() {
      auto* e = broker->find(id);
      if (e && e->queue == queue) --e->receivers;
    }
  } count{broker_, queue, agent_id_};
  for (;;) {
    std::optional<Message> msg;
    try {
      // The timeout lets an idle loop renew its agent's activity time about once a second.
      msg = co_await queue->pop_for(std::chrono::seconds(1));
    } catch (const boost::system::system_error&) {
      throw;  // cancellation ends the task
    }
    broker_->stamp(agent_id_, clock_);
    if (!msg) continue;
    // Copy: a callback may add or remove callbacks while we iterate.
    std::vector<MessageCallback> callbacks;
    if (auto* e = broker_->find(agent_id_); e && e->queue == queue) callbacks = e->callbacks;
    for (auto& cb : callbacks) {
      try {
        co_await cb(*msg);
      } catch (const boost::system::system_error& e) {
        // Cancellation must get through for stop to end the loop; other errors are logged and the
        // next callback still runs.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        local_log()->error("LocalChannel callback error: {}", e.what());
      } catch (const std::exception& e) {
        local_log()->error("LocalChannel callback error: {}", e.what());
      }
    }
  }
}

platform::Task<void> LocalChannel::stop() {
  // The loop ends before the entry goes; messages still queued go with it.
  co_await tasks_.stop();
  receiver_ = {};
  broker_->unregister_agent(agent_id_);
}

}  // namespace corvane::communication
