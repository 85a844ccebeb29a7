#include "data/session_owners.hpp"

#include <algorithm>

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

// The agent a part names by its shape, when no agent on record has it.
std::string shaped(const std::string& part) { return agent_path_shaped(part) ? part : std::string(); }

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

// The receiver a "<sender>_<receiver>_..." id names by shape: the part after
// a sender on record or shaped like a path.
std::string shaped_receiver(const IdParts& parts, const AgentLookup& lookup) {
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string sender = id_parts_joined(parts, 0, i);
    if (looked_up(lookup, sender).empty() && !agent_path_shaped(sender)) continue;
    if (agent_path_shaped(parts[i])) return parts[i];
  }
  return {};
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

bool agent_path_shaped(std::string_view text) {
  if (text.empty()) return false;
  for (const auto& segment : platform::text::split(text, "/")) {
    if (segment.empty() || segment.front() == '0') return false;
    for (char c : segment)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

SessionIdForm session_id_form(std::string_view sid, const AgentLookup& lookup) {
  SessionIdForm out;
  // `agent` names an agent on record; `by_shape` one the id names by the
  // shape of its path alone.
  auto form = [&out](SessionIdKind kind, std::string pattern, std::string agent, std::string by_shape = {}) {
    out.kind = kind;
    out.pattern = std::move(pattern);
    out.agent = std::move(agent);
    if (!out.agent.empty())
      out.reserved_for.push_back(out.agent);
    else if (!by_shape.empty())
      out.reserved_for.push_back(std::move(by_shape));
    return out;
  };
  if (sid.starts_with("private_")) {
    const IdParts parts = parts_after(sid, "private_");
    return form(SessionIdKind::private_message, "private_...", receiver_of(parts, lookup),
                shaped_receiver(parts, lookup));
  }
  if (sid.starts_with("reminder_") || sid.starts_with("ovix_pv_") || sid.starts_with("ovix_grp_")) {
    const bool reminder = sid.starts_with("reminder_");
    const std::string_view prefix = reminder ? "reminder_" : sid.starts_with("ovix_pv_") ? "ovix_pv_" : "ovix_grp_";
    const IdParts parts = parts_after(sid, prefix);
    const SessionIdKind kind = reminder                      ? SessionIdKind::reminder
                               : prefix == "ovix_pv_" ? SessionIdKind::ovix_private
                                                      : SessionIdKind::ovix_group;
    const std::size_t keep = reminder ? 0 : 1;
    return form(kind, std::string(prefix) + "...", leading_agent(parts, keep, lookup),
                parts.size() > keep ? shaped(parts.front()) : std::string());
  }
  if (sid.starts_with("cli_")) return form(SessionIdKind::console, "cli_...", kMainAgentPath);
  if (sid.starts_with("group_")) {
    const IdParts parts = parts_after(sid, "group_");
    return form(SessionIdKind::group_member, "group_...", trailing_agent(parts, lookup),
                parts.size() >= 2 ? shaped(parts.back()) : std::string());
  }
  if (auto pattern = platform_pattern(sid)) return form(SessionIdKind::chat_platform, *pattern, kMainAgentPath);
  // "<agent>_...": the path its first part has the shape of, and every
  // prefix that names an agent on record.
  const IdParts parts = platform::text::split(sid, "_");
  if (parts.size() >= 2 && agent_path_shaped(parts.front())) {
    out.reserved_for.push_back(parts.front());
    const std::string word = id_parts_joined(parts, 1, parts.size());
    for (const char* fixed : kAgentSessionWords) out.fixed_word = out.fixed_word || word == fixed;
  }
  std::string on_record;
  for (std::size_t end = 1; end < parts.size(); ++end) {
    std::string agent = looked_up(lookup, id_parts_joined(parts, 0, end));
    if (agent.empty()) continue;
    on_record = agent;
    if (std::find(out.reserved_for.begin(), out.reserved_for.end(), agent) == out.reserved_for.end())
      out.reserved_for.push_back(std::move(agent));
  }
  if (out.reserved_for.empty()) return out;
  out.kind = SessionIdKind::agent_prefixed;
  out.pattern = "<agent>_...";
  out.agent = std::move(on_record);
  return out;
}

}  // namespace corvane::data
