#pragma once
// One streamed agent turn of the web chat: stores the user's attachments and
// reads attached files into the message, binds the agent's folders and
// execution mode for this turn only, runs the main agent's tool-calling loop
// while every event goes to the client as a frame, then decides the reply and
// writes the fallback reply row and the tool-log row.
//
// The main agent is reached through MainAgentPort, which the application
// implements over its MainAgent (tests use a fake).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_context.hpp"
#include "agents/base_agent.hpp"
#include "agents/main_agent.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "chat/model_chain.hpp"

namespace corvane::data {
class MemoryManager;
}

namespace corvane::chat {

using agents::AgentEventCallback;

class MainAgentPort {
 public:
  virtual ~MainAgentPort() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual bool has_executor() const = 0;
  virtual bool has_context_builder() const = 0;
  // The memory store; null when the agent has none.
  virtual std::shared_ptr<data::MemoryManager> memory() const = 0;
  // The main agent's own number in the memory store (its rows carry it).
  virtual std::int64_t agent_number() const { return 1; }

  // ---- running turns: stop, inject and the clean-up reach them only here.
  // The running turn of a session. The context stays valid until unregister.
  virtual void register_context(const std::string& session_id, agents::AgentContext* context) = 0;
  virtual void unregister_context(const std::string& session_id) = 0;
  // The sessions whose turn is registered as running.
  virtual std::vector<std::string> running_sessions() const = 0;
  bool running(const std::string& session_id) const;
  // Puts a text into the session's running turn (its next step reads it);
  // false when none of that session runs.
  virtual bool inject_message(const std::string& session_id, const std::string& text) = 0;
  // The same for a text agents sent (`origin`: the sender and the agents
  // that started its turn): the turn that takes it acts with no more than
  // they hold. A port that cannot tell the turn so takes no such text.
  virtual bool inject_message_from(const std::string& session_id, const std::string& text,
                                   const std::vector<std::string>& origin) {
    return origin.empty() && inject_message(session_id, text);
  }
  // The same for a text whose sender follows what becomes of it by `ticket`
  // (a clear that drops it reports the ticket); a port that keeps no
  // tickets takes it as a plain text.
  virtual bool inject_followed(const std::string& session_id, const std::string& text, std::uint64_t /*ticket*/) {
    return inject_message(session_id, text);
  }
  // Drops the texts handed to the session's running turn that it has not
  // read yet (its conversation was cleared after they came): the ticket of
  // each (0 for a text nobody follows).
  virtual std::vector<std::uint64_t> drop_injected(const std::string& /*session_id*/) { return {}; }
  // Cuts the history of every running turn to its last `keep` entries.
  virtual void trim_running_histories(std::size_t keep) = 0;
  // Marks the session's turn stopped: its loop ends at its next step. The
  // mark stays until the session's next turn starts or it is discarded.
  virtual void cancel(const std::string& session_id) = 0;
  // Drops a stop mark left over for the session.
  virtual void discard_cancel(const std::string& session_id) = 0;
  // Stop marks held now, and dropping them all.
  virtual std::size_t cancel_marks() const = 0;
  virtual void clear_cancel_marks() = 0;

  // One plain turn over `context` (its overrides name the agent, prompt and
  // model client): the context afterwards, final reply in
  // working_memory["final_response"], texts handed in too late for the turn
  // in pending_injected_messages; working_memory[agents::kFinalFailed] tells
  // a failure. Errors of the loop propagate.
  virtual platform::Task<agents::AgentContext> process(agents::AgentContext context) = 0;
  // The tool-calling loop over `context`, in place: final reply in
  // working_memory["final_response"]. Errors of the loop propagate.
  virtual platform::Task<void> process_turn(agents::AgentContext& context, agents::TurnArgs args) = 0;

  // Execution events of the session's current (or last) turn, in order:
  // {"type": "tool_call", "tool_name", "arguments"} and
  // {"type": "tool_result", "tool_name", "success", "summary"}.
  virtual void clear_execution_events(const std::string& session_id) = 0;
  virtual std::vector<Json> execution_events(const std::string& session_id) = 0;
};

// Decodes standard base64, blanks and line breaks passed over; nullopt for
// any other character, a bad length or bad padding.
std::optional<std::string> decode_base64(std::string_view text);

// The tool-log lines of a turn's execution events.
std::vector<std::string> tool_log_lines(const std::vector<Json>& events);

// The reply text of a turn from the loop's final response, the streamed text
// fragments and the reasoning parts ((kind, text), kind "reasoning_delta" or
// "v2_reasoning").
std::string decide_reply(const std::string& final_response, const std::vector<std::string>& fragments,
                         const std::vector<std::pair<std::string, std::string>>& reasoning);

// One streamed agent turn. `overrides` carries the attempt's model client.
// Texts handed to the turn while it runs are answered by it, also those
// that come during its last model call.
platform::Task<TurnReply> stream_process_message(ChatServices& services, StreamTurnRequest request,
                                                  agents::FrameSink& sink, agents::RequestOverrides overrides);

}  // namespace corvane::chat
