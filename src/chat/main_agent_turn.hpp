#pragma once
// The chat runtime's view of the application's MainAgent, and the plain turn
// (the application's process_message) over it.

#include <memory>
#include <string>

#include "chat/streamed_agent_turn.hpp"

namespace corvane::agents {
class MainAgent;
}

namespace corvane::chat {

class MainAgentAdapter : public MainAgentPort {
 public:
  explicit MainAgentAdapter(std::shared_ptr<agents::MainAgent> agent) : agent_(std::move(agent)) {}

  std::string name() const override;
  std::string description() const override;
  bool has_executor() const override;
  bool has_context_builder() const override;
  std::shared_ptr<data::MemoryManager> memory() const override;
  void register_context(const std::string& session_id, agents::AgentContext* context) override;
  void unregister_context(const std::string& session_id) override;
  void discard_cancel(const std::string& session_id) override;
  std::int64_t agent_number() const override;
  bool inject_message(const std::string& session_id, const std::string& text) override;
  platform::Task<agents::AgentContext> process(agents::AgentContext context) override;
  platform::Task<void> process_v2(agents::AgentContext& context, agents::TurnArgs args) override;
  void clear_execution_events(agents::AgentContext& context) override;
  std::vector<Json> execution_events(const agents::AgentContext& context) override;

  const std::shared_ptr<agents::MainAgent>& agent() const { return agent_; }

 private:
  std::shared_ptr<agents::MainAgent> agent_;
};

// One plain turn through MainAgent.process with the request's overrides: the
// final reply, "⚠️ Failed to generate response" when it set none, or
// "⚠️ Corvane not initialized" without an agent.
platform::Task<std::string> run_plain_turn(std::shared_ptr<agents::MainAgent> agent, std::string message,
                                           std::string session_id, agents::RequestOverrides overrides);
// The same through the main agent's port.
platform::Task<std::string> run_plain_turn(std::shared_ptr<MainAgentPort> agent, std::string message,
                                           std::string session_id, agents::RequestOverrides overrides);

}  // namespace corvane::chat
