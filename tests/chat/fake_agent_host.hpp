#pragma once
// The application side of a turn, as a test scripts it: each part a function
// the test sets; unset, an agent has no knowledge folder and no context, and
// the plain turn fails with "no reply".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/request_overrides.hpp"
#include "chat/model_chain.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::chat::testing {

struct FakeAgentHost : AgentHost {
  // A turn that answers with its text.
  using Turn = std::function<platform::Task<std::string>(std::string message, std::string session_id,
                                                         agents::RequestOverrides overrides)>;
  // A turn that may also fail (its reply says so).
  using ReplyTurn = std::function<platform::Task<TurnReply>(std::string message, std::string session_id,
                                                            agents::RequestOverrides overrides)>;
  std::function<std::filesystem::path(const std::string& agent_path)> knowledge;
  std::function<std::string(const std::string& agent_path, const std::optional<Json>& record,
                            const std::string& message)>
      context;
  Turn turn;
  ReplyTurn reply_turn;  // set: used instead of `turn`

  std::filesystem::path knowledge_dir(const std::string& agent_path) override {
    return knowledge ? knowledge(agent_path) : std::filesystem::path();
  }
  std::string chat_context(const std::string& agent_path, const std::optional<Json>& record,
                           const std::string& message) override {
    return context ? context(agent_path, record, message) : std::string();
  }
  platform::Task<TurnReply> process_message(std::string message, std::string session_id,
                                            agents::RequestOverrides overrides) override {
    if (reply_turn) co_return co_await reply_turn(std::move(message), std::move(session_id), std::move(overrides));
    if (!turn) co_return TurnReply::failure("⚠️ no reply");
    std::string text = co_await turn(std::move(message), std::move(session_id), std::move(overrides));
    co_return TurnReply::answer(std::move(text));
  }
};

inline std::shared_ptr<FakeAgentHost> fake_host(FakeAgentHost::Turn turn = {}) {
  auto host = std::make_shared<FakeAgentHost>();
  host->turn = std::move(turn);
  return host;
}

inline std::shared_ptr<FakeAgentHost> fake_reply_host(FakeAgentHost::ReplyTurn turn) {
  auto host = std::make_shared<FakeAgentHost>();
  host->reply_turn = std::move(turn);
  return host;
}

}  // namespace corvane::chat::testing
