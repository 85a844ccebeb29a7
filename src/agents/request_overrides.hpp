#pragma once
// What one request changes about the shared agents: the model client of the
// chosen model-chain entry, the persona (prompt, path, name, description) and
// the folders and execution mode of the agent it speaks for.
//
// One MainAgent serves every session at once, so these choices cannot live on
// the agent. They travel as a plain value inside AgentContext; a task that a
// request starts receives a copy, so it keeps the values it was started with
// and concurrent requests never see each other's. Folder, mode and model
// client are held in the tools layer's own per-request value, which the
// dispatcher and the execution engine take as they are.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/request_context.hpp"

namespace corvane::llm {
class LLMClient;
}

namespace corvane::agents {

struct RequestOverrides {
  // Model client, working folder, knowledge folder, execution mode and the
  // owning session, exactly as the tools layer reads them.
  tools::RequestContext request;
  // Persona of the agent this request speaks for; nullopt: not overridden.
  std::optional<std::string> agent_prompt;
  std::optional<std::string> agent_path;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_desc;
  // The turn's own user row, stored by the caller before the turn: the
  // history replay leaves that row out (the turn sends the message itself),
  // wherever it sits and whatever the store cut from its text.
  std::optional<std::string> own_user_row;
  // The conversation generation the turn writes into (the memory store's
  // conversation_generation, read when the turn began): every row the turn
  // stores carries it, so the store drops what it writes after a clear.
  // Unset: rows are written whatever the generation.
  std::optional<std::int64_t> conversation_generation;
  // The turn comes from the service's own users (the web chat, the console).
  // Only such a turn takes the messages sent to its agent through the API
  // without a session; a chat-platform or group turn never does.
  bool owner_channel = false;
  // A later model of the turn's chain answers when this attempt fails: a
  // model answer without any text is then a failed attempt, not the turn's
  // reply.
  bool backup_follows = false;
  // The chain's later models, in order. Once a tool of the turn ran, the
  // turn is never run again from its start: a model call that fails, or an
  // answer without any text, hands the turn as it stands (its tool results
  // included) to the next of these.
  std::vector<std::shared_ptr<llm::LLMClient>> backup_models;
  // Whether the model of this attempt takes pictures. The conversation's
  // earlier pictures are shown again only to one that does; one that takes
  // none reads each as its "[Attached: ...]" line (a picture sent to it is
  // refused by many servers, and would fail every later turn). Unset: as
  // the configured model's input modes say.
  std::optional<bool> model_reads_images;

  const std::shared_ptr<llm::LLMClient>& llm() const { return request.llm_client; }
  const std::string& work_dir() const { return request.work_dir; }
  const std::string& knowledge_dir() const { return request.knowledge_dir; }
  const std::string& execution_mode() const { return request.execution_mode; }

  // The agent path when one is set and non-empty.
  std::optional<std::string> speaking_agent_path() const {
    if (agent_path && !agent_path->empty()) return agent_path;
    return std::nullopt;
  }

  // Copies with one slot replaced, for building a request's value in one go.
  RequestOverrides with_llm(std::shared_ptr<llm::LLMClient> client) const {
    RequestOverrides o = *this;
    o.request.llm_client = std::move(client);
    return o;
  }
  RequestOverrides with_agent_path(std::string path) const {
    RequestOverrides o = *this;
    o.agent_path = std::move(path);
    return o;
  }

  // The tools layer's value for one call: the request's own, with the session
  // filled in when the caller has not set one.
  tools::RequestContext to_request_context(const std::string& session_id = {}) const {
    tools::RequestContext rc = request;
    if (rc.session_id.empty()) rc.session_id = session_id;
    return rc;
  }
};

// Sets slots of a RequestOverrides for a scope and puts the previous values
// back when the scope ends, however it ends (return, exception, cancellation
// unwinding the coroutine frame). For callers that change a value they were
// handed instead of making a copy.
class OverrideScope {
 public:
  explicit OverrideScope(RequestOverrides& target) : target_(&target), saved_(target) {}
  ~OverrideScope() {
    if (target_) *target_ = std::move(saved_);
  }
  OverrideScope(const OverrideScope&) = delete;
  OverrideScope& operator=(const OverrideScope&) = delete;

  RequestOverrides& operator*() const { return *target_; }
  RequestOverrides* operator->() const { return target_; }

 private:
  RequestOverrides* target_;
  RequestOverrides saved_;
};

}  // namespace corvane::agents
