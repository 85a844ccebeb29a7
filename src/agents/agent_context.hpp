#pragma once
// The record that carries one request through an agent: inputs from the
// caller, results the agent writes, texts queued for the running turn, and
// the request's overrides. Agents are shared by every session; everything
// that belongs to one request lives here.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/request_overrides.hpp"
#include "llm/message.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::agents {

// Receives each event of an agent's turn ({"type", ...fields}).
using AgentEventCallback = std::function<platform::Task<void>(const Json& event)>;

struct AgentContext {
  std::string task_id;
  std::string session_id = "default";
  std::string user_message;
  // The text stored as this turn's user row when it differs from
  // user_message (attached file text is appended to the message only), so
  // the history replay recognises the row and does not send it twice.
  std::optional<std::string> stored_user_message;
  std::vector<llm::Message> conversation_history;
  Json working_memory = Json::object();
  Json metadata = Json::object();
  // Reserved for callers; nothing in the runtime reads it.
  std::map<std::string, std::function<void(const Json&)>> callbacks;
  // Texts queued for the running turn, injected as user messages at its next
  // iteration.
  std::vector<std::string> pending_injected_messages;
  RequestOverrides overrides;

  // A fresh context for work this request starts (a sub-agent call, a
  // background task): same task, session and overrides, nothing else.
  AgentContext child() const {
    AgentContext c;
    c.task_id = task_id;
    c.session_id = session_id;
    c.overrides = overrides;
    return c;
  }
};

}  // namespace corvane::agents
