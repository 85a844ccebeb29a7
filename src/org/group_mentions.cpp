#include "org/group_mentions.hpp"

#include "platform/text.hpp"

namespace corvane::org {

namespace text = platform::text;

namespace {

// Characters that end a mention token besides whitespace.
bool group_mention_stop(char32_t c) {
  switch (c) {
    case U',': case U'，': case U'。': case U'：': case U':': case U'；': case U';': case U'！': case U'!':
    case U'？': case U'?': case U'、': case U'）': case U'》': case U'」': case U')':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> group_mention_tokens(const std::string& s) {
  std::vector<std::string> out;
  std::u32string u = text::to_u32(s);
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (u[i] != U'@') continue;
    std::size_t j = i + 1;
    while (j < u.size() && !text::is_space(u[j]) && !group_mention_stop(u[j])) ++j;
    if (j > i + 1) {
      out.push_back(text::lower(text::from_u32(u.substr(i + 1, j - i - 1))));
      i = j - 1;
    }
  }
  return out;
}

bool is_group_all_word(const std::string& t) {
  return t == "all" || t == "allperson" || t == "所有人" || t == "大家";
}

const GroupMember* group_mention_member(const std::string& token, const Group& group, const MentionTargets& found) {
  if (auto it = found.find(token); it != found.end() && it->second) return group.get_member(*it->second);
  // A token no agent answers to may be one member's nickname in this group.
  const GroupMember* named = nullptr;
  for (const auto& m : group.members) {
    if (m.nickname.empty() || text::lower(text::strip(m.nickname)) != token) continue;
    if (named) return nullptr;  // a nickname two members share names neither
    named = &m;
  }
  return named;
}

GroupMentions group_mentions_of(const std::vector<std::string>& tokens, const Group& group,
                                const MentionTargets& found) {
  GroupMentions m;
  for (const auto& token : tokens) {
    if (is_group_all_word(token)) {
      m.all = true;
      break;
    }
    if (const GroupMember* member = group_mention_member(token, group, found)) m.agents.insert(member->agent_path);
  }
  return m;
}

const GroupMember* group_mentioned_member(const std::string& token, const Group& group, const MentionTargets& found) {
  const GroupMember* m = group_mention_member(token, group, found);
  return m && !m->muted ? m : nullptr;
}

}  // namespace corvane::org
