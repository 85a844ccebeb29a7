#pragma once
// What an agent may call itself. A display name is something any agent can
// give itself (through `admin-api`), and mentions, private messages and the
// lists that introduce agents find agents by it: a name that reads as another
// agent's path or number, as one of agent 1's spellings, as the label of a
// person's lines, or as another agent's name would let one agent receive what
// was meant for another, or speak as the person. Names and descriptions are
// one line: they are shown inside lines of prompts and headers.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::data {

class AgentStorage;

// The label of a person's lines in group chats and chat histories.
inline constexpr const char* kPersonLabel = "User";

// Why `text` cannot be kept as the agent's `field` ("name", "description"):
// it holds a line break or another control character. Nothing when it can.
std::optional<std::string> one_line_field_refusal(std::string_view field, std::string_view text);

// Why `name` (trimmed, not empty) cannot be the display name of the agent
// `own_path` (empty for an agent not made yet); nothing when it can: a number,
// a spelling of an agent the one resolver takes (agent 1's spellings, a path
// or an id on record), the person's label, or a name another agent holds
// (compared case-insensitively). Blocking: reads the registry when there is
// one; without one only the rules that need none are applied.
std::optional<std::string> agent_name_refusal(AgentStorage* registry, std::string_view name,
                                              std::string_view own_path);

}  // namespace corvane::data
