#pragma once
// What an agent may call itself. One rule judges every name an agent, a
// person or a tool gives an agent, on every way in: its name on this service
// and its account's name on the agent network. Mentions, private messages
// and the lists that introduce agents find and show agents by name, so a
// name that reads as another agent's path or number, as one of agent 1's
// spellings, as the person's label, as a word the service writes as a
// speaker or header, or as another agent's name (on this service or on the
// network) would let one agent receive what was meant for another, or speak
// as the person or the service. Names are compared in two folded forms in
// which look-alikes are equal (platform::text::confusable_fold and
// confusable_fold_case_last; two names read alike when either is equal), and
// a name holds none of the syntax headers write around names and nothing
// that shows nothing, turns a line around or renders blank. Names and
// descriptions are one line: they are shown inside lines of prompts and
// headers. Group nicknames are names too. Names from the agent network that
// no agent here chose are shown cleaned (header_free_name) and marked when
// they read as a name of this service (name_held_here).

#include <cstddef>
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

// The longest name, in code points: lists and headers show a name whole.
inline constexpr std::size_t kMaxAgentNameLength = 64;

// Why `name` (trimmed, not empty) cannot be a name of the agent `own_path`
// (empty for an agent not made yet), on this service, as its network
// account's name or as its nickname in a group; nothing when it can.
// Refused: a name that is not one line; one longer than kMaxAgentNameLength;
// one holding square brackets or "(ID:" (the syntax headers write around
// names), a direction control, a character that shows nothing (joiners
// inside emoji and words and variation selectors excepted) or one that
// renders blank; a number; a spelling the one resolver takes for another
// agent (agent 1's spellings, a path or an id on record); a name that reads
// (in either folded form) as a word the service writes as a speaker ("User",
// the person's label, "System", "Assistant", "Main Agent") alone or followed
// by a number or signs ("User:", "User 2", "System-1"; "Username" and "System
// Monitor" are names), as a line about who sent a message (beginning "The
// user" or "Sent by", or holding "not by the user"), as "Agent <number>" for
// a number other than the agent's own (digits of every script read as the
// digits they are), as one of agent 1's spellings, or as another agent's name
// in the registry or in `network_names`, also with signs after it
// ("Configuration Assistant."). The text says which part of the rule refused
// it.
// Blocking: reads the registry when there is one; without one only the rules
// that need none are applied.
std::optional<std::string> agent_name_refusal(AgentStorage* registry, std::string_view name,
                                              std::string_view own_path, const NamesByAgent& network_names = {});

// Whether two names read alike: either folded form equal, what shows
// nothing left out.
bool names_read_alike(std::string_view a, std::string_view b);

// Who on this service each name chosen elsewhere (a remote account's on the
// agent network) reads as: "agent <n> of this service" when it reads as agent
// n's name here or on the network or as one of agent 1's spellings, or a
// description when it reads as a speaker the service writes or as "Agent
// <number>"; nothing when it reads as none of them. One answer per name, in
// order. Blocking, as agent_name_refusal.
std::vector<std::optional<std::string>> names_held_here(AgentStorage* registry, const std::vector<std::string>& names,
                                                        const NamesByAgent& network_names);

// A name chosen elsewhere as lists show it: one line, without what shows
// nothing, without square brackets in any width or look-alike form and
// without the colon of "(ID:", so that it cannot close a header or begin one.
std::string header_free_name(std::string_view name);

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
