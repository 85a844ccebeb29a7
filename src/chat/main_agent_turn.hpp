#pragma once
// The chat runtime's port over the application's MainAgent, and the plain
// turn through a main agent's port.

#include <memory>
#include <string>

#include "chat/streamed_agent_turn.hpp"

namespace corvane::agents {
class MainAgent;
}

namespace corvane::chat {

// The MainAgent as the conversation runtime's port.
class MainAgentConversationPort final : public MainAgentPort {
 public:
  explicit MainAgentConversationPort(std::shared_ptr<agents::MainAgent> agent) : agent_(std::move(agent)) {}

  std::string name() const override;
  std::string description() const override;
  bool has_executor() const override;
  bool has_context_builder() const override;
  std::shared_ptr<data::MemoryManager> memory() const override;
  std::int64_t agent_number() const override;
  void register_context(const std::string& session_id, agents::AgentContext* context) override;
  void unregister_context(const std::string& session_id) override;
  std::vector<std::string> running_sessions() const override;
  bool inject_message(const std::string& session_id, const std::string& text) override;
  bool inject_message_from(const std::string& session_id, const std::string& text,
                           const std::vector<std::string>& origin) override;
  bool inject_followed(const std::string& session_id, const std::string& text, std::uint64_t ticket) override;
  std::vector<std::uint64_t> drop_injected(const std::string& session_id) override;
  void trim_running_histories(std::size_t keep) override;
  void cancel(const std::string& session_id) override;
  void discard_cancel(const std::string& session_id) override;
  std::size_t cancel_marks() const override;
  void clear_cancel_marks() override;
  platform::Task<agents::AgentContext> process(agents::AgentContext context) override;
  platform::Task<void> process_turn(agents::AgentContext& context, agents::TurnArgs args) override;
  void clear_execution_events(const std::string& session_id) override;
  std::vector<Json> execution_events(const std::string& session_id) override;

 private:
  std::shared_ptr<agents::MainAgent> agent_;
};

// One plain turn through the port's process with the request's overrides:
// the final reply; failed with "⚠️ Failed to generate response" when it set
// none, or "⚠️ Corvane not initialized" without an agent.
platform::Task<TurnReply> run_plain_turn(std::shared_ptr<MainAgentPort> agent, std::string message,
                                         std::string session_id, agents::RequestOverrides overrides);

}  // namespace corvane::chat
