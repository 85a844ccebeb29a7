#pragma once
// Who a group message @-mentions. Pure functions of the text, the group and
// what each token names; no store is read here.
//
// A mention is "@" followed by a token that runs to the next white space or
// stop character (ASCII or full-width comma, colon, semicolon, "!", "?",
// closing brackets, the ideographic full stop and comma). Tokens are read
// lower-cased. Each token names at most one agent, as the one resolver
// (data::resolve_agent) finds it: a path or one of agent 1's spellings
// first, then the name of exactly one agent on record (compared
// case-insensitively), so a name never captures a mention of another agent;
// a token that names no agent names the member whose nickname it is, when
// exactly one member has it. A few words (see is_group_all_word) address
// every member.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "org/group_records.hpp"

namespace corvane::org {

// The @-mention tokens of a text, lower-cased, left to right.
std::vector<std::string> group_mention_tokens(const std::string& text);
// Words that address every member.
bool is_group_all_word(const std::string& lowered_token);

struct GroupMentions {
  bool all = false;
  std::set<std::string> agents;  // agent paths
};

// What the one resolver found for each token: the agent's path, or nothing.
// A token missing from the map names no agent.
using MentionTargets = std::map<std::string, std::optional<std::string>>;

// The member a lower-cased token names (muted ones included); null when none.
const GroupMember* group_mention_member(const std::string& lowered_token, const Group& group,
                                        const MentionTargets& found);

// The members a message's tokens mention, muted ones included. Tokens after
// an all-word are not read.
GroupMentions group_mentions_of(const std::vector<std::string>& tokens, const Group& group,
                                const MentionTargets& found);

// The active (not muted) member a token names; null when none.
const GroupMember* group_mentioned_member(const std::string& lowered_token, const Group& group,
                                          const MentionTargets& found);

}  // namespace corvane::org
