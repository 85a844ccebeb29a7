/*
 * Runs one worker coroutine per queue, with the queue's worker flag as the state that the methods
 * share. push fills a queue and starts a worker when the flag is down; run empties it from the
 * front and takes the entry away at the end. Clears and stops reach only messages still in a
 * queue, since run takes a message out before handing it to the bot.
 */
#include "chatbot/conversation_queues.hpp"

#include <spdlog/logger.h>

#include <utility>

#include "platform/task_group.hpp"

namespace corvane::chatbot {

ConversationQueues::ConversationQueues(BaseChatBot& bot, platform::TaskGroup& tasks, std::string name)
    : bot_(bot), tasks_(tasks), name_(std::move(name)) {}

void ConversationQueues::push(ChatMessage message) {
  if (bot_.hold_for_stop_notice(message)) return;
  const std::string session_id = bot_.generate_session_id(message);
  Queue& queue = queues_[session_id];
  queue.waiting.push_back(std::move(message));
  if (queue.worker) {
    bot_.logger()->info("A message of {} waits for that conversation's earlier one", session_id);
    return;
  }
  // Set before the spawn, so that another push, even one ahead of the worker's first step, only
  // queues its message.
  queue.worker = true;
  tasks_.spawn(name_, run(session_id));
}

platform::Task<void> ConversationQueues::run(std::string session_id) {
  // However the worker ends (drained, cancelled by the adapter's stop), the
  // conversation's next message starts a new one.
  struct Forget {
    ConversationQueues& queues;
    const std::string& session_id;
    // Messages left behind by a cancelled worker stay queued with the flag down; the next push
    // starts a worker that answers them first.
    ~Forget() {
      auto it = queues.queues_.find(session_id);
      if (it == queues.queues_.end()) return;
      it->second.worker = false;
      if (it->second.waiting.empty()) queues.queues_.erase(it);
    }
  } forget{*this, session_id};
  for (;;) {
    // Looked up again each round, because a clear may have emptied the queue while handle_message
    // was suspended.
    auto it = queues_.find(session_id);
    if (it == queues_.end() || it->second.waiting.empty()) co_return;
    ChatMessage message = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
    co_await bot_.handle_message(std::move(message));
  }
}

void ConversationQueues::conversation_cleared(const std::string& session_id) {
  auto it = queues_.find(session_id);
  if (it == queues_.end()) return;
  std::vector<ChatMessage> dropped;
  std::deque<ChatMessage> kept;
  for (auto& message : it->second.waiting) {
    if (bot_.is_user_allowed(message.user_id))
      dropped.push_back(std::move(message));
    else
      kept.push_back(std::move(message));
  }
  it->second.waiting = std::move(kept);
  // An empty queue whose worker still runs is kept: that worker erases it when it ends.
  if (!it->second.worker && it->second.waiting.empty()) queues_.erase(it);
  if (dropped.empty()) return;
  bot_.logger()->info("{} waiting messages of {} went with its clear", dropped.size(), session_id);
  tasks_.spawn(name_ + "_cleared", tell_cleared(std::move(dropped)));
}

platform::Task<void> ConversationQueues::tell_cleared(std::vector<ChatMessage> dropped) {
  co_await bot_.tell_senders(std::move(dropped), kClearedNote);
}

std::vector<ChatMessage> ConversationQueues::take_waiting() {
  std::vector<ChatMessage> out;
  // Order holds within a conversation; the conversations themselves follow the map's sorting by
  // session id, not arrival.
  for (auto& [session_id, queue] : queues_) {
    for (auto& message : queue.waiting) out.push_back(std::move(message));
    queue.waiting.clear();
  }
  return out;
}

void ConversationQueues::clear() {
  for (auto it = queues_.begin(); it != queues_.end();) {
    it->second.waiting.clear();
    if (it->second.worker)
      ++it;
    else
      it = queues_.erase(it);
  }
}

std::size_t ConversationQueues::waiting() const {
  std::size_t n = 0;
  for (const auto& [sid, queue] : queues_) n += queue.waiting.size();
  return n;
}

}  // namespace corvane::chatbot
