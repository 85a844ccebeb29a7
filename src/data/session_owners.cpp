#include "data/session_owners.hpp"

#include "data/permissions.hpp"
#include "platform/text.hpp"

namespace corvane::data {

namespace {

using IdParts = std::vector<std::string>;

std::string id_parts_joined(const IdParts& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += (i == from ? "" : "_") + parts[i];
  return out;
}

std::string looked_up(const AgentLookup& lookup, const std::string& reference) {
  if (reference.empty() || !lookup) return {};
  return lookup(reference).value_or("");
}

// The agent the longest leading run of `parts` names (at least `keep` parts
// left after it); empty when none does.
std::string leading_agent(const IdParts& parts, std::size_t keep, const AgentLookup& lookup) {
  for (std::size_t end = parts.size() >= keep ? parts.size() - keep : 0; end >= 1; --end)
    if (auto agent = looked_up(lookup, id_parts_joined(parts, 0, end)); !agent.empty()) return agent;
  return {};
}

// "<sender>_<receiver>[_<epoch>...]": the receiver, where a split names two
// agents on record; else the second part, when that names one.
std::string receiver_of(const IdParts& parts, const AgentLookup& lookup) {
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (looked_up(lookup, id_parts_joined(parts, 0, i)).empty()) continue;
    for (std::size_t j = i + 1; j <= parts.size(); ++j)
      if (auto to = looked_up(lookup, id_parts_joined(parts, i, j)); !to.empty()) return to;
  }
  return parts.size() >= 2 ? looked_up(lookup, parts[1]) : std::string();
}

// "<gid>_<agent>": the longest trailing run that names an agent, the group's
// id keeping one part at least.
std::string trailing_agent(const IdParts& parts, const AgentLookup& lookup) {
  for (std::size_t start = 1; start < parts.size(); ++start)
    if (auto agent = looked_up(lookup, id_parts_joined(parts, start, parts.size())); !agent.empty()) return agent;
  return {};
}

// "<platform>_dm_..." or "<platform>_group_...", the platform a word of
// lower-case letters and digits.
std::optional<std::string> platform_pattern(std::string_view sid) {
  std::size_t word = 0;
  while (word < sid.size() && ((sid[word] >= 'a' && sid[word] <= 'z') || (sid[word] >= '0' && sid[word] <= '9')))
    ++word;
  if (word == 0) return std::nullopt;
  const std::string_view rest = sid.substr(word);
  if (rest.starts_with("_dm_")) return std::string("<platform>_dm_...");
  if (rest.starts_with("_group_")) return std::string("<platform>_group_...");
  return std::nullopt;
}

IdParts parts_after(std::string_view sid, std::string_view prefix) {
  return platform::text::split(sid.substr(prefix.size()), "_");
}

}  // namespace

SessionIdForm session_id_form(std::string_view sid, const AgentLookup& lookup) {
  SessionIdForm out;
  auto form = [&out](SessionIdKind kind, std::string pattern, std::string agent) {
    out.kind = kind;
    out.pattern = std::move(pattern);
    out.agent = std::move(agent);
    return out;
  };
  if (sid.starts_with("private_"))
    return form(SessionIdKind::private_message, "private_...", receiver_of(parts_after(sid, "private_"), lookup));
  if (sid.starts_with("reminder_"))
    return form(SessionIdKind::reminder, "reminder_...", leading_agent(parts_after(sid, "reminder_"), 0, lookup));
  if (sid.starts_with("ovix_pv_"))
    return form(SessionIdKind::ovix_private, "ovix_pv_...", leading_agent(parts_after(sid, "ovix_pv_"), 1, lookup));
  if (sid.starts_with("ovix_grp_"))
    return form(SessionIdKind::ovix_group, "ovix_grp_...", leading_agent(parts_after(sid, "ovix_grp_"), 1, lookup));
  if (sid.starts_with("cli_")) return form(SessionIdKind::console, "cli_...", kMainAgentPath);
  if (sid.starts_with("group_"))
    return form(SessionIdKind::group_member, "group_...", trailing_agent(parts_after(sid, "group_"), lookup));
  if (auto pattern = platform_pattern(sid)) return form(SessionIdKind::chat_platform, *pattern, kMainAgentPath);
  // "<agent>_...": every prefix that names an agent on record.
  const IdParts parts = platform::text::split(sid, "_");
  for (std::size_t end = 1; end < parts.size(); ++end)
    if (auto agent = looked_up(lookup, id_parts_joined(parts, 0, end)); !agent.empty())
      out.prefix_agents.push_back(agent);
  if (!out.prefix_agents.empty()) {
    std::string last = out.prefix_agents.back();
    return form(SessionIdKind::agent_prefixed, "<agent>_...", std::move(last));
  }
  return out;
}

}  // namespace corvane::data
