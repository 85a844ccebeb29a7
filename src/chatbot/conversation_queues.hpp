#pragma once
// The messages an adapter receives, answered one conversation at a time:
// the messages of one conversation (the adapter's session id) one after the
// other, in the order they came; different conversations side by side. A
// message waits here while its conversation's earlier one is answered, so a
// clear of the conversation (conversation_cleared) takes the waiting ones
// with it, each sender told with kClearedNote (a sender the allow-list
// refuses is refused as before instead).
//
// Lives in its adapter, declared before the adapter's task group: the
// workers run in that group and end with it.
//
// Threading: the loop thread only.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "chatbot/base_chat_bot.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class TaskGroup;
}

namespace corvane::chatbot {

class ConversationQueues {
 public:
  // `bot` answers the messages (handle_message) and tells the dropped ones
  // (send_message); `name` names the workers' tasks.
  ConversationQueues(BaseChatBot& bot, platform::TaskGroup& tasks, std::string name);
  ConversationQueues(const ConversationQueues&) = delete;
  ConversationQueues& operator=(const ConversationQueues&) = delete;

  // Queues the message behind its conversation's earlier ones.
  void push(ChatMessage message);
  // The conversation was cleared: its waiting messages go, each sender told.
  void conversation_cleared(const std::string& session_id);
  // Takes every waiting message out, in order (the adapter stops: their
  // senders are to be told).
  std::vector<ChatMessage> take_waiting();
  // Forgets every waiting message (the adapter stops).
  void clear();
  // Messages waiting now, over all conversations.
  std::size_t waiting() const;

 private:
  struct Queue {
    std::deque<ChatMessage> waiting;
    bool worker = false;
  };
  platform::Task<void> run(std::string session_id);
  platform::Task<void> tell_cleared(std::vector<ChatMessage> dropped);

  BaseChatBot& bot_;
  platform::TaskGroup& tasks_;
  std::string name_;
  std::map<std::string, Queue> queues_;
};

}  // namespace corvane::chatbot
