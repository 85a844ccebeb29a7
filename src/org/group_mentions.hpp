#pragma once
// Who a group message @-mentions. Pure functions of the text, the group and
// the members' configured names; no store is read here.
//
// A mention is "@" followed by a token that runs to the next white space or
// stop character (ASCII or full-width comma, colon, semicolon, "!", "?",
// closing brackets, the ideographic full stop and comma). Tokens are
// compared lower-cased and whole against a member's agent path, configured
// name or nickname. A few words (see is_group_all_word) address every member.

#include <map>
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

// Whether a lower-cased token names the member: its agent path, its
// configured name (`name`, "" when it has none) or its nickname.
bool group_mention_names(const std::string& lowered_token, const GroupMember& member, const std::string& name);

// The members a message's tokens mention, muted ones included; `names` maps
// agent paths to configured names. Tokens after an all-word are not read.
GroupMentions group_mentions_of(const std::vector<std::string>& tokens, const Group& group,
                                const std::map<std::string, std::string>& names);

// The first active (not muted) member a token names; null when none.
const GroupMember* group_mentioned_member(const std::string& lowered_token, const Group& group,
                                          const std::map<std::string, std::string>& names);

}  // namespace corvane::org
