#pragma once
// The origin of a turn: which agents' input it took besides its own agent's,
// and what that leaves it. A turn a person started (or the agent itself)
// has no starters; one woken by another agent's private message, alarm,
// reminder, mention or queued text names that agent, and a turn that took
// the words of several names each of them. The dispatcher runs every tool of
// such a turn with the rights all of them hold (the agent's own among them),
// and its commands in the most confined of their execution modes; where they
// may not reach the answering agent's files, in the light sandbox inside
// their exchange folder of its workspace (starter_reach.hpp).
//
// Alarms and reminders keep who set them in a text column; these helpers
// read and write that text.

#include <string>
#include <string_view>

#include "tools/request_context.hpp"

namespace corvane::tools {

// A stored setter that is a person (an alarm set through the routes).
inline constexpr const char* kPersonSetter = "user";

// Adds `agent` unless it is empty, a person ("user"), the service
// ("system") or named already; the main agent's other names ("default",
// "main_agent") are kept as "1".
void add_starter(TurnStarters& into, std::string_view agent);
void add_starters(TurnStarters& into, const TurnStarters& more);
// The starters other than `agent` itself: those whose rights bound its turn.
TurnStarters starters_besides(const TurnStarters& starters, std::string_view agent);
// The starters whose reach bounds what the turn reads and writes of `agent`'s
// own data (its files, memories, conversations, inbox and knowledge): every
// one but the agent itself and the main agent "1", which reads every
// agent's. Such a turn keeps its conversation and persona, and reaches of the
// agent's own only what each of these may reach too.
TurnStarters starters_narrowing(const TurnStarters& starters, std::string_view agent);
// "3, 5": for messages.
std::string starters_text(const TurnStarters& starters);
// The turn's own starters: `started_by` without the agents only replayed
// records bind (`bound_by_rows`). The rows a turn writes name these alone.
TurnStarters own_starters(const RequestContext& request);
// `agents` handed text into the running turn: they are its starters from now on.
void add_handed_in(RequestContext& request, const TurnStarters& agents);
// How a refusal names the agents that narrow the turn: "Agent 3, who started
// this turn," for its starters; an agent only an earlier record binds is
// named as that record's writer, never as one who started the turn.
std::string narrowing_named(const RequestContext& request, const TurnStarters& agents);

// The stored form: agent paths joined by ",", or kPersonSetter for a person.
std::string stored_setters(const TurnStarters& setters);
std::string stored_person_setter();
// The agents a stored text names; none for a person or an empty text.
TurnStarters setters_from_stored(std::string_view stored);

}  // namespace corvane::tools
