#pragma once
// Whose conversation a session id is. Every session of the memory store has
// one owner, recorded when the session is made (MemoryManager::record_owner)
// and kept through a clear or a deletion of its records. The forms of the ids
// the service gives the conversations it makes itself are read here: the
// access rule refuses an agent that would start one of them before the
// service does, and the owners of sessions stored before owners were
// recorded are taken from them once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::data {

// The registry path of the agent a reference names; nullopt when no agent on
// record has it. Blocking (it reads the registry).
using AgentLookup = std::function<std::optional<std::string>(std::string_view)>;

enum class SessionIdKind {
  none,             // an id the service never makes (a web chat's)
  private_message,  // "private_<sender>_<receiver>_<epoch>": the receiver's wake-up
  reminder,         // "reminder_<agent>_...": an alarm or reminder of the agent
  chat_platform,    // "<platform>_dm_<user>", "<platform>_group_<chat>": agent 1's
  console,          // "cli_...": agent 1's
  group_member,     // "group_<gid>_<agent>": the member's
  ovix_private,     // "ovix_pv_<agent>_<friend>": the account's agent's
  ovix_group,       // "ovix_grp_<agent>_<group>": likewise
  agent_prefixed,   // "<agent>_...": the agent's own (its voice input reads it)
};

// Whether `text` has the shape of an agent path the service hands out:
// decimal numbers without a leading zero, a child's joined to its parent's
// by "/" ("17", "3/5"). Such a path names an agent whether or not it is on
// record yet: paths are handed out in order, so the next ones are known.
bool agent_path_shaped(std::string_view text);

struct SessionIdForm {
  SessionIdKind kind = SessionIdKind::none;
  // The form as a refusal names it ("private_...", "<platform>_dm_...").
  std::string pattern;
  // The agent the id names, by registry path ("1" for the chat platforms and
  // the console); empty when it names none on record.
  std::string agent;
  // The agents whose conversations the service gives ids of this form, on
  // record or not yet (a part shaped like an agent path names that path):
  // for `agent_prefixed` every agent a prefix of the id names (paths may
  // hold "_"), shortest prefix first; else the one agent the form names.
  // Empty: the id names no agent, now or later.
  std::vector<std::string> reserved_for;
  // For `agent_prefixed`: the id is "<path>_<word>" of a path-shaped part
  // and a word the service gives an agent's own conversations
  // (kAgentSessionWords), so it is that path's also before the agent is on
  // record, for people too; other ids that merely begin with a number
  // ("2024_review") are kept only for an agent on record.
  bool fixed_word = false;
};

// The words after an agent's path and "_" of the ids kept for that agent's
// own conversations: the dictation's session ("web_voice"; the dictation
// puts the path and "_" before any id it is given) and "notes".
inline constexpr const char* kAgentSessionWords[] = {"web_voice", "notes"};

SessionIdForm session_id_form(std::string_view session_id, const AgentLookup& lookup);

}  // namespace corvane::data
