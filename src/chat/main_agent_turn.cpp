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

platform::Task<void> MainAgentAdapter::process_v2(agents::AgentContext& context, std::string agent_name,
                                                  std::string agent_description, std::string override_prompt,
                                                  AgentEventCallback on_event, agents::FrameSink* stream_response,
                                                  agents::DeltaCallback on_text_delta, std::string agent_path) {
  agents::TurnArgs args;
  args.agent_name = std::move(agent_name);
  args.agent_description = std::move(agent_description);
  args.agent_override_prompt = std::move(override_prompt);
  args.stream_callback = std::move(on_event);
  args.stream_response = stream_response;
  args.text_delta_callback = std::move(on_text_delta);
  args.agent_path = std::move(agent_path);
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
