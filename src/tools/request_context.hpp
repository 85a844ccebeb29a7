#pragma once
// Per-request choices that reach the tools layer. The agent runtime fills one
// of these for every turn and hands a copy down (dispatcher, engine, skills);
// nothing here is shared state, so concurrent turns never see each other's
// folder, mode or model client.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::llm {
class LLMClient;
}

namespace corvane::tools {

// A permission check bound to one request's speaking agent (one of the six
// capability names in, allowed or not out), with the agent name refusal
// messages use. Agents build it; the dispatcher and the engine are handed it.
struct PermissionChecker {
  std::function<bool(const std::string& capability)> check;
  std::string agent_name;
};

// The agents whose input a turn took besides its own agent (the sender of a
// private message, the setter of an alarm or reminder, the authors of the
// mentions it answers, the author of a queued text), each named once by its
// path, in the order they came; empty: a person started the turn, or the
// agent itself. Every tool of the turn runs with no more than each of them
// holds, in the most confined of their execution modes (tools/turn_origin.hpp).
using TurnStarters = std::vector<std::string>;

struct RequestContext {
  // Working folder of the request's runs: the workspace of the agent the
  // request is for; empty: none, and the engine refuses its runs.
  std::string work_dir;
  // Knowledge folder of the request; empty: the dispatcher's default.
  std::string knowledge_dir;
  // "local" or "sandbox"; empty: the engine's own mode.
  std::string execution_mode;
  // Owner of the runs this request starts (the chat session); a stop of that
  // session ends only these runs.
  std::string session_id;
  // Model client of the request; null: the dispatcher's default client.
  std::shared_ptr<llm::LLMClient> llm_client;
  // When set, the only tools this request may be offered and may run (empty:
  // none), on top of the agent's own tool list; unset: the agent's list alone.
  std::optional<std::vector<std::string>> allowed_tools;
  // Every agent whose private message, mention, alarm, reminder, workflow
  // run or queued text this turn took; empty: a person started it (web,
  // console, chat platform) or the agent itself. The dispatcher runs every
  // tool of the turn with no more than each of them holds.
  TurnStarters started_by;
  // Of `started_by`, the agents there only because a replayed record an
  // older store kept with no origin holds their words: they bind the turn's
  // tools as its starters do, yet the turn's own rows do not name them and a
  // refusal does not call them its starters.
  TurnStarters bound_by_rows;
  // The work a later start of the service takes up again when a crash cuts
  // this request off (a group task's member turn, a private message's
  // wake-up): the commands the request starts stay on record under it, so
  // the rerun is told of them and does not start them again. Empty: no work
  // of that kind.
  std::string rerun_key;
  // The stored places (in the uploads store) of the files the conversation's
  // messages brought. A command run in a sandbox sees, read-only at the same
  // place, those of them the file rule hands the calling agent; the file
  // tools judge every path themselves.
  std::vector<std::string> attached_files;

  // Whether `allowed_tools` lets the request use `tool`.
  bool tool_allowed(const std::string& tool) const {
    if (!allowed_tools) return true;
    for (const auto& name : *allowed_tools)
      if (name == tool) return true;
    return false;
  }
};

}  // namespace corvane::tools
