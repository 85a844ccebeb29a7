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

#include "platform/task.hpp"

namespace corvane::llm {
class LLMClient;
}

namespace corvane::tools {

class OpenedFolder;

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

// A file a turn sends, as the chat the turn answers is to receive it.
struct ChatFile {
  std::string path;  // the copy in the uploads store
  std::string name;  // the name it is shown by
};
// Sends a file to the chat a turn answers: nullopt once the chat has it,
// else why it does not.
using ChatFileSender = std::function<platform::Task<std::optional<std::string>>(ChatFile file)>;

struct RequestContext {
  // Working folder of the request's runs: the workspace of the agent the
  // request is for; empty: none, and the engine refuses its runs.
  std::string work_dir;
  // `work_dir` as the service opened and checked it, when it did (the
  // exchange folder of a turn other agents started): whatever runs in the
  // folder or writes there is handed this descriptor, never the name again,
  // so a link put in its place since leads nowhere. Null: `work_dir` is the
  // agent's own workspace (or a folder a person set), opened when used.
  std::shared_ptr<const OpenedFolder> work_folder;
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
  // Set for a turn that answers a chat platform's message: a file the turn
  // sends goes to that chat through it, and the tool says whether it
  // arrived. Unset: the file reaches its reader as the stored copy the web
  // chat shows.
  ChatFileSender send_file_to_chat;

  // Whether `allowed_tools` lets the request use `tool`.
  bool tool_allowed(const std::string& tool) const {
    if (!allowed_tools) return true;
    for (const auto& name : *allowed_tools)
      if (name == tool) return true;
    return false;
  }
};

}  // namespace corvane::tools
