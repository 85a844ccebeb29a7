#pragma once
// The record that carries one request through an agent: inputs from the
// caller, results the agent writes, texts queued for the running turn, and
// the request's overrides. Agents are shared by every session; everything
// that belongs to one request lives here.

#include <cstdint>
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

// A text handed to a running turn, which its loop adds to the conversation
// before its next model call.
struct InjectedText {
  std::string text;
  // The loop stores it as the session's user row when it takes it; false:
  // whoever handed it in stored it already (an interrupt) or it belongs to
  // another record (a group's message).
  bool store = false;
  // The agents whose text it is (with those that started their turns): the
  // turn that takes it acts with no more than each of them holds. Empty: a
  // person's, or the service's own.
  std::vector<std::string> origin = {};
  // Who handed it in follows what becomes of it by this number (a clear
  // that drops it says so); 0: nobody follows it.
  std::uint64_t ticket = 0;
  bool operator==(const InjectedText&) const = default;
};

// Set to true in AgentContext::working_memory beside "final_response" when
// the final response is a failure (no model answered, or an attempt a later
// model of its chain takes over): its text is then the service's own, and
// the text itself never decides that.
inline constexpr const char* kFinalFailed = "final_failed";
// Set to true beside "final_response" when a tool of the turn ran: a model
// chain then never runs the turn again on a later model from its start (the
// loop already handed it to the later models as it stood).
inline constexpr const char* kToolsRan = "tools_ran";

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
  // iteration (a text handed in during its last model call gets one more).
  std::vector<InjectedText> pending_injected_messages;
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
