/*
 * Keeps the lists of agents that a turn answers to, filters them by whose rights matter, and
 * converts them to and from stored text. Names go in through add_starter, which brings them to one
 * spelling and drops duplicates, so the filters can compare them. A request carries two such
 * lists, started_by and bound_by_rows; own_starters subtracts the second from the first.
 */
#include "tools/turn_origin.hpp"

#include <algorithm>

#include "data/permissions.hpp"
#include "platform/text.hpp"

namespace corvane::tools {

namespace {

std::string canonical_starter(std::string_view agent) {
  const std::string a(platform::text::strip(agent));
  if (a == "default" || a == "main_agent") return data::kMainAgentPath;
  return a;
}

}  // namespace

void add_starter(TurnStarters& into, std::string_view agent) {
  std::string a = canonical_starter(agent);
  if (a.empty() || a == kPersonSetter || a == "system") return;
  if (std::find(into.begin(), into.end(), a) != into.end()) return;
  into.push_back(std::move(a));
}

void add_starters(TurnStarters& into, const TurnStarters& more) {
  for (const auto& a : more) add_starter(into, a);
}

TurnStarters starters_besides(const TurnStarters& starters, std::string_view agent) {
  // An empty agent stands for the main agent: starters "1" and "3" with an empty agent leave only
  // "3".
  const std::string self = canonical_starter(agent.empty() ? std::string_view(data::kMainAgentPath) : agent);
  TurnStarters out;
  for (const auto& a : starters)
    if (canonical_starter(a) != self) add_starter(out, a);
  return out;
}

TurnStarters starters_narrowing(const TurnStarters& starters, std::string_view agent) {
  TurnStarters out;
  for (const auto& a : starters_besides(starters, agent))
    if (!data::same_agent(a, data::kMainAgentPath) && !data::same_agent(a, agent)) out.push_back(a);
  return out;
}

std::string starters_text(const TurnStarters& starters) { return platform::text::join(starters, ", "); }

namespace {
bool named_in(const TurnStarters& list, const std::string& agent) {
  for (const auto& a : list)
    if (data::same_agent(a, agent)) return true;
  return false;
}
}  // namespace

TurnStarters own_starters(const RequestContext& request) {
  TurnStarters out;
  for (const auto& a : request.started_by)
    if (!named_in(request.bound_by_rows, a)) out.push_back(a);
  return out;
}

void add_handed_in(RequestContext& request, const TurnStarters& agents) {
  add_starters(request.started_by, agents);
  // Needed even when add_starters added nothing: an agent already in started_by but also bound by
  // rows would otherwise stay hidden from own_starters.
  std::erase_if(request.bound_by_rows, [&](const std::string& a) { return named_in(agents, a); });
}

std::string narrowing_named(const RequestContext& request, const TurnStarters& agents) {
  const bool several = agents.size() > 1;
  std::string out = std::string(several ? "Agents " : "Agent ") + starters_text(agents);
  // One agent bound only by rows is enough to choose the other wording for the whole list, so it
  // is not said to have started the turn.
  const bool started = std::none_of(agents.begin(), agents.end(),
                                    [&](const std::string& a) { return named_in(request.bound_by_rows, a); });
  if (started) return out + ", who started this turn,";
  return out + (several ? ", whose words earlier messages of this conversation hold,"
                        : ", whose words an earlier message of this conversation holds,");
}

std::string stored_setters(const TurnStarters& setters) {
  TurnStarters clean;
  add_starters(clean, setters);
  return platform::text::join(clean, ",");
}

std::string stored_person_setter() { return kPersonSetter; }

TurnStarters setters_from_stored(std::string_view stored) {
  TurnStarters out;
  // Reading cleans up as well: "default, 3,3" gives "1" and "3".
  for (const auto& part : platform::text::split(std::string(stored), ",")) add_starter(out, part);
  return out;
}

}  // namespace corvane::tools
