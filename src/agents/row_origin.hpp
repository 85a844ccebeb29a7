#pragma once
// Chat records keep the agents whose text they are (their origin, as the
// memory store keeps it: paths joined by ","; empty for a person's words).
// A turn that replays a record another agent's text left takes that agent
// as one of its starters, as if it had started the turn, and a user record
// of another agent's words is shown as that agent's, never as the person's.

#include <string>
#include <string_view>
#include <vector>

#include "llm/message.hpp"
#include "tools/request_context.hpp"

namespace corvane::agents {

// The agents a stored origin names besides `agent` (the turn's own agent).
tools::TurnStarters origin_besides(std::string_view stored, std::string_view agent);

// The stored origin of the rows a turn writes: its agent and its starters.
std::string turn_rows_origin(std::string_view agent, const tools::TurnStarters& started_by);

// A user text of other agents' words, marked as theirs.
std::string marked_as_sent_by(const tools::TurnStarters& senders, const std::string& text);

// For replayed messages whose metadata carries "origin" (the record's stored
// origin): every agent it names besides `agent` joins `started_by`, and user
// messages of those agents' words are marked as theirs.
void take_replayed_origins(std::vector<llm::Message>& history, std::string_view agent,
                           tools::TurnStarters& started_by);

}  // namespace corvane::agents
