#pragma once
// Chat records keep the agents whose text they are (their origin, as the
// memory store keeps it: paths joined by ","; empty for a person's words).
// A turn acts for whoever started it and whoever hands text into it while it
// runs; the records it replays are material its model reads, never its
// starters: a user record of other agents' words is shown marked as theirs,
// never as the person's. Only a record an older store kept with no origin,
// left by an agent other than the conversation's owner, still binds the turn
// that replays it (its words cannot be told from that agent's own input).

#include <string>
#include <string_view>
#include <vector>

#include "llm/message.hpp"
#include "tools/request_context.hpp"

namespace corvane::agents {

// Metadata keys the history loader sets on a replayed record: its origin as
// read (for a record with none, the agent whose number it carries), whether
// the store kept none, and whether such a record was written before its
// conversation had an owner.
inline constexpr const char* kRowOrigin = "origin";
inline constexpr const char* kRowOriginUnrecorded = "origin_unrecorded";
inline constexpr const char* kRowBeforeOwner = "before_owner";

// The agents a stored origin names besides `agent` (the turn's own agent).
tools::TurnStarters origin_besides(std::string_view stored, std::string_view agent);

// Whose words a replayed record is, for a turn of `agent`.
struct RowWords {
  // The agents besides `agent` whose words it holds.
  tools::TurnStarters writers;
  // Whether they bind the turn: a record with no recorded origin whose
  // writer is not the conversation's owner (a user record written before
  // the conversation had an owner is a person's words instead).
  bool binds = false;
};
RowWords row_words(std::string_view stored, std::string_view role, bool unrecorded, bool before_owner,
                   std::string_view agent);

// The stored origin of the rows a turn writes: its agent and its starters.
std::string turn_rows_origin(std::string_view agent, const tools::TurnStarters& started_by);

// A user text of other agents' words, marked as theirs.
std::string marked_as_sent_by(const tools::TurnStarters& senders, const std::string& text);

// The replayed messages (metadata as the history loader sets it): user
// messages of other agents' words are marked as theirs, and the writers of
// the records that bind (row_words) join the request's `started_by` (and,
// when they did not start the turn, its `bound_by_rows`).
void read_replayed_words(std::vector<llm::Message>& history, std::string_view agent, tools::RequestContext& request);

}  // namespace corvane::agents
