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

const std::string& group_mention_name_of(const std::map<std::string, std::string>& names, const std::string& path) {
  static const std::string none;
  auto it = names.find(path);
  return it == names.end() ? none : it->second;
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

bool group_mention_names(const std::string& token, const GroupMember& member, const std::string& name) {
  if (token == text::lower(member.agent_path)) return true;
  if (!name.empty() && token == text::lower(name)) return true;
  return !member.nickname.empty() && token == text::lower(member.nickname);
}

GroupMentions group_mentions_of(const std::vector<std::string>& tokens, const Group& group,
                                const std::map<std::string, std::string>& names) {
  GroupMentions m;
  for (const auto& token : tokens) {
    if (is_group_all_word(token)) {
      m.all = true;
      break;
    }
    for (const auto& member : group.members)
      if (group_mention_names(token, member, group_mention_name_of(names, member.agent_path)))
        m.agents.insert(member.agent_path);
  }
  return m;
}

const GroupMember* group_mentioned_member(const std::string& token, const Group& group,
                                          const std::map<std::string, std::string>& names) {
  for (const auto& m : group.members) {
    if (m.muted) continue;
    if (group_mention_names(token, m, group_mention_name_of(names, m.agent_path))) return &m;
  }
  return nullptr;
}

}  // namespace corvane::org
