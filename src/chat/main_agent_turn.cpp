/*
 * Lets the chat runtime drive one main agent through a port, and runs a plain chat turn over that
 * port. The port's methods forward to the agent or work directly on the state it shares: the
 * contexts of running turns and the cancel marks, both keyed by session id. A context has to be
 * registered before it shows up as running or can be trimmed or have its pending messages dropped.
 */
#include "chat/main_agent_turn.hpp"

#include "agents/context_builder.hpp"
#include "agents/main_agent.hpp"

namespace corvane::chat {

bool MainAgentPort::running(const std::string& session_id) const {
  // Asks the port's own running_sessions(), so both answers always follow the same idea of what is
  // running.
  for (const auto& sid : running_sessions())
    if (sid == session_id) return true;
  return false;
}

std::string MainAgentConversationPort::name() const { return agent_->name; }
std::string MainAgentConversationPort::description() const { return agent_->description; }
bool MainAgentConversationPort::has_executor() const { return agent_->executor != nullptr; }
bool MainAgentConversationPort::has_context_builder() const { return agent_->context_builder != nullptr; }
std::shared_ptr<data::MemoryManager> MainAgentConversationPort::memory() const { return agent_->memory; }
std::int64_t MainAgentConversationPort::agent_number() const { return agent_->agent_id; }

// Keeps a bare pointer without owning it: the context must outlive its entry, so unregister it
// before it is destroyed. Registering the same session again replaces the earlier pointer.
void MainAgentConversationPort::register_context(const std::string& session_id, agents::AgentContext* context) {
  agent_->active_contexts[session_id] = context;
}
void MainAgentConversationPort::unregister_context(const std::string& session_id) {
  agent_->active_contexts.erase(session_id);
}

std::vector<std::string> MainAgentConversationPort::running_sessions() const {
  std::vector<std::string> out;
  // An entry whose pointer is null does not count as a running session.
  for (const auto& [sid, context] : agent_->active_contexts)
    if (context) out.push_back(sid);
  return out;
}

bool MainAgentConversationPort::inject_message(const std::string& session_id, const std::string& text) {
  return agent_->inject_message(session_id, text);
}

bool MainAgentConversationPort::inject_message_from(const std::string& session_id, const std::string& text,
                                                    const std::vector<std::string>& origin) {
  return agent_->inject_message(session_id, text, origin);
}

bool MainAgentConversationPort::inject_followed(const std::string& session_id, const std::string& text,
                                                std::uint64_t ticket) {
  // The origin list stays empty here; the ticket identifies the message to the caller, and
  // drop_injected returns the tickets of messages still pending.
  return agent_->inject_message(session_id, text, {}, ticket);
}

// Empties the queue of messages the running turn has not taken yet and returns their tickets in
// queue order, one per message, so the tickets must be read before the clear. A session without a
// running context gives an empty list.
std::vector<std::uint64_t> MainAgentConversationPort::drop_injected(const std::string& session_id) {
  std::vector<std::uint64_t> out;
  auto it = agent_->active_contexts.find(session_id);
  if (it == agent_->active_contexts.end() || !it->second) return out;
  for (const auto& text : it->second->pending_injected_messages) out.push_back(text.ticket);
  it->second->pending_injected_messages.clear();
  return out;
}

void MainAgentConversationPort::trim_running_histories(std::size_t keep) {
  for (auto& [sid, context] : agent_->active_contexts) {
    // This test also protects the erase below: with a history shorter than keep, end() minus keep
    // would point before begin().
    if (!context || context->conversation_history.size() <= keep) continue;
    auto& history = context->conversation_history;
    // Drops the oldest entries and keeps the newest: 50 entries with keep at 20 lose the first 30.
    // A keep of 0 empties the history.
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

// Only leaves a mark for the agent under the session id; it neither touches the context nor checks
// that the session is running. discard_cancel takes one mark back, clear_cancel_marks all of them.
void MainAgentConversationPort::cancel(const std::string& session_id) { agent_->cancelled_sessions_.insert(session_id); }
void MainAgentConversationPort::discard_cancel(const std::string& session_id) {
  agent_->cancelled_sessions_.erase(session_id);
}
std::size_t MainAgentConversationPort::cancel_marks() const { return agent_->cancelled_sessions_.size(); }
void MainAgentConversationPort::clear_cancel_marks() { agent_->cancelled_sessions_.clear(); }

platform::Task<agents::AgentContext> MainAgentConversationPort::process(agents::AgentContext context) {
  co_return co_await agent_->process(std::move(context));
}

// Works in the caller's context in place, unlike process, which takes one over and returns the
// finished one. The caller must keep the context alive until the turn has ended.
platform::Task<void> MainAgentConversationPort::process_turn(agents::AgentContext& context, agents::TurnArgs args) {
  co_await agent_->process_turn(context, std::move(args));
}

void MainAgentConversationPort::clear_execution_events(const std::string& session_id) {
  agent_->clear_execution_events(session_id);
}

std::vector<Json> MainAgentConversationPort::execution_events(const std::string& session_id) {
  return agent_->get_execution_events(session_id);
}

// Runs one message to its end and reduces the finished context to a reply. A missing agent or a
// missing final text becomes a failure reply instead of an exception.
platform::Task<TurnReply> run_plain_turn(std::shared_ptr<MainAgentPort> agent, std::string message,
                                         std::string session_id, agents::RequestOverrides overrides) {
  if (!agent) co_return TurnReply::failure("⚠️ Corvane not initialized");
  agents::AgentContext context;
  // An empty id leaves the context with the id it was constructed with.
  if (!session_id.empty()) context.session_id = session_id;
  context.user_message = std::move(message);
  // Copies the id the context ended up with, so the request and the context name the same session;
  // it has to happen before overrides is moved away.
  overrides.request.session_id = context.session_id;
  context.overrides = std::move(overrides);
  agents::AgentContext done = co_await agent->process(std::move(context));
  auto it = done.working_memory.find("final_response");
  // A final response that is absent or not a string counts as a failed turn.
  if (it == done.working_memory.end() || !it->is_string()) co_return TurnReply::failure("⚠️ Failed to generate response");
  TurnReply reply;
  reply.text = it->get<std::string>();
  // A turn can deliver text and still have failed, so the flag is read separately from the text.
  reply.failed = platform::json::truthy(done.working_memory, agents::kFinalFailed);
  reply.tools_ran = platform::json::truthy(done.working_memory, agents::kToolsRan);
  co_return reply;
}

}  // namespace corvane::chat
