#pragma once
// What a turn (or one attempt of a model chain) gives back: the reply text
// and whether it is a failure. A failure's text is the service's own ("All
// models failed to respond ...", "LLM call failed ...", "⚠️ ..."); a model's
// answer is never judged by how it begins, so an answer that starts with
// "⚠️" is an answer like any other.

#include <string>

namespace corvane::chat {

struct TurnReply {
  std::string text;
  // No model answered (or this attempt is one a later model takes over).
  bool failed = false;
  // A tool of the turn ran: a model chain never runs the turn again from its
  // start (a failure then is the turn's own).
  bool tools_ran = false;
  // The agent is switched off: no turn ran (ConversationRuntime::disabled_text).
  bool disabled = false;

  static TurnReply answer(std::string text) { return TurnReply{std::move(text), false}; }
  static TurnReply failure(std::string text) { return TurnReply{std::move(text), true}; }
};

}  // namespace corvane::chat
