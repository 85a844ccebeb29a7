#include "chat/main_agent_turn.hpp"

#include "agents/context_builder.hpp"
#include "agents/main_agent.hpp"

namespace corvane::chat {

std::string MainAgentAdapter::name() const { return agent_->name; }
std::string MainAgentAdapter::description() const { return agent_->description; }
bool MainAgentAdapter::has_executor() const { return agent_->executor != nullptr; }
bool MainAgentAdapter::has_context_builder() const { return agent_->context_builder != nullptr; }
std::shared_ptr<data::MemoryManager> MainAgentAdapter::memory() const { return agent_->memory; }

void MainAgentAdapter::register_context(const std::string& session_id, agents::AgentContext* context) {
  agent_->active_contexts[session_id] = context;
}
void MainAgentAdapter::unregister_context(const std::string& session_id) { agent_->active_contexts.erase(session_id); }
void MainAgentAdapter::discard_cancel(const std::string& session_id) { agent_->_cancelled_sessions.erase(session_id); }

std::int64_t MainAgentAdapter::agent_number() const { return agent_->agent_id; }

bool MainAgentAdapter::inject_message(const std::string& session_id, const std::string& text) {
  return agent_->inject_message(session_id, text);
}

platform::Task<agents::AgentContext> MainAgentAdapter::process(agents::AgentContext context) {
  co_return co_await agent_->process(std::move(context));
}

platform::Task<void> MainAgentAdapter::process_v2(agents::AgentContext& context, agents::TurnArgs args) {
  co_await agent_->process_v2(context, std::move(args));
}

void MainAgentAdapter::clear_execution_events(agents::AgentContext& context) {
  agent_->clear_execution_events(context.session_id);
}

std::vector<Json> MainAgentAdapter::execution_events(const agents::AgentContext& context) {
  return agent_->get_execution_events(context.session_id);
}

platform::Task<std::string> run_plain_turn(std::shared_ptr<agents::MainAgent> agent, std::string message,
                                           std::string session_id, agents::RequestOverrides overrides) {
  std::shared_ptr<MainAgentPort> port;
  if (agent) port = std::make_shared<MainAgentAdapter>(std::move(agent));
  co_return co_await run_plain_turn(std::move(port), std::move(message), std::move(session_id), std::move(overrides));
}

platform::Task<std::string> run_plain_turn(std::shared_ptr<MainAgentPort> agent, std::string message,
                                           std::string session_id, agents::RequestOverrides overrides) {
  if (!agent) co_return std::string("⚠️ Corvane not initialized");
  agents::AgentContext context;
  if (!session_id.empty()) context.session_id = session_id;
  context.user_message = std::move(message);
  overrides.request.session_id = context.session_id;
  context.overrides = std::move(overrides);
  agents::AgentContext done = co_await agent->process(std::move(context));
  auto it = done.working_memory.find("final_response");
  if (it == done.working_memory.end() || !it->is_string()) co_return std::string("⚠️ Failed to generate response");
  co_return it->get<std::string>();
}

}  // namespace corvane::chat
