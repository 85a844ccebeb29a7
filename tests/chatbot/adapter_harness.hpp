#pragma once
// Runs one adapter on the test loop with a handler that records each message
// and answers it ("re: <text>" unless a reply is set), like the chat handler
// does: chat id, user id and the group flag of the message.
#include <memory>
#include <string>
#include <vector>

#include "chatbot/base_chat_bot.hpp"
#include "chatbot/chatbot_test_util.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"

namespace corvane::chatbot::test {

template <class Bot>
struct AdapterHarness {
  std::vector<ChatMessage> received;
  std::vector<bool> send_results;
  std::string reply;
  std::shared_ptr<Bot> bot;
  platform::TaskHandle runner;

  BotSettings settings(std::string token, Json config, std::vector<std::string> allowed = {"*"},
                       platform::Clock* clock = nullptr) {
    BotSettings s;
    s.token = std::move(token);
    s.allowed_users = std::move(allowed);
    s.config = std::move(config);
    s.clock = clock;
    s.message_handler = [this](ChatMessage m, ChatReplyTarget& target) -> platform::Task<void> {
      received.push_back(m);
      ChatResponse r;
      r.chat_id = m.chat_id;
      r.user_id = m.user_id;
      r.text = reply.empty() ? "re: " + m.text : reply;
      r.metadata = Json{{"is_group", m.is_group}};
      bool ok = co_await target.send_message(std::move(r));
      send_results.push_back(ok);
    };
    return s;
  }

  std::shared_ptr<Bot> make(BotSettings s) {
    bot = std::make_shared<Bot>(std::move(s));
    return bot;
  }

  // Starts the adapter in its runner task and waits until it runs.
  bool start() {
    runner = platform::spawn_cancellable("bot_test", bot->start());
    return run_until([&] { return bot->running() || runner.done(); }) && bot->running();
  }

  void stop() {
    if (bot) platform::run_until_complete(bot->stop());
    if (runner) run_until([&] { return runner.done(); });
    runner = platform::TaskHandle();
  }

  ~AdapterHarness() { stop(); }
};

}  // namespace corvane::chatbot::test
