#pragma once
// What an agent may call itself. One rule judges every name an agent, a
// person or a tool gives an agent, on every way in: its name on this service
// and its account's name on the agent network. Mentions, private messages
// and the lists that introduce agents find and show agents by name, so a
// name that reads as another agent's path or number, as one of agent 1's
// spellings, as the person's label, as a word the service writes as a
// speaker or header, or as another agent's name (on this service or on the
// network) would let one agent receive what was meant for another, or speak
// as the person or the service. Names are compared in a folded form in which
// look-alikes are equal (platform::text::confusable_fold), and a name holds
// none of the syntax headers write around names and nothing that shows
// nothing, turns a line around or renders blank. Names and descriptions are
// one line: they are shown inside lines of prompts and headers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::data {

class AgentStorage;

// The label of a person's lines in group chats and chat histories.
inline constexpr const char* kPersonLabel = "User";

// Names held besides the registry's, by agent path: each agent's account
// name on the agent network.
using NamesByAgent = std::vector<std::pair<std::string, std::string>>;

// Why `text` cannot be kept as the agent's `field` ("name", "description"):
// it holds a line break or another control character, or a direction
// control. Nothing when it can.
std::optional<std::string> one_line_field_refusal(std::string_view field, std::string_view text);

// Why `name` (trimmed, not empty) cannot be a name of the agent `own_path`
// (empty for an agent not made yet), on this service or as its network
// account's name; nothing when it can. Refused: a name that is not one line;
// one holding square brackets or "(ID:" (the syntax headers write around
// names), a direction control, a character that shows nothing (joiners
// inside emoji and words and variation selectors excepted) or one that
// renders blank; a number; a spelling the one resolver takes for another
// agent (agent 1's spellings, a path or an id on record); and a name whose
// folded form is that of the person's label, of a word the service writes as
// a speaker or header ("User", "System", "Assistant", "Main Agent", "Agent"
// with a number other than the agent's own), of agent 1's spellings, or of
// another agent's name in the registry or in `network_names`. The text says
// which part of the rule refused it. Blocking: reads the registry when there
// is one; without one only the rules that need none are applied.
std::optional<std::string> agent_name_refusal(AgentStorage* registry, std::string_view name,
                                              std::string_view own_path, const NamesByAgent& network_names = {});

// The name an agent's network account registers under: its stored name when
// the rule takes it, else that name with the agent's number after it
// ("Name (7)"), else "Agent-<path>". A stored name was accepted by the
// version that stored it; no agent is kept off the network for it. `note`
// gets why the stored name was not used (empty when it was). Blocking, as
// agent_name_refusal.
std::string network_registration_name(AgentStorage* registry, const std::string& path,
                                      const std::string& stored_name, const NamesByAgent& network_names,
                                      std::string* note = nullptr);

}  // namespace corvane::data
