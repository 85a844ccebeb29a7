#pragma once
// Tidying of dictated text by the agent's model: recognition errors fixed,
// punctuation added, spoken phrasing made written, meaning kept.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/task.hpp"
#include "speech/http/speech_routes.hpp"

namespace corvane::llm {
struct Message;
}
namespace corvane::chat {
struct ChatServices;
}

namespace corvane::speech {

// (role, content) rows of a session, oldest first.
using ChatRows = std::vector<std::pair<std::string, std::string>>;

// The context lines: of the user and assistant rows with content, the last
// eight, each "[User] ..." or "[Assistant] ...".
std::vector<std::string> voice_optimize_context(const ChatRows& rows);
// The system and user messages of the rewrite.
std::vector<llm::Message> voice_optimize_messages(const std::string& text, const std::vector<std::string>& context);

struct VoiceOptimizeServices {
  chat::ChatServices* chat = nullptr;  // configuration, shared client, agent records
  // The most recent `limit` rows of the session, when it is the conversation
  // of `agent` (the dictation's agent): another agent's words are never read
  // as its conversation so far. May throw (the context is then empty).
  std::function<ChatRows(const std::string& session_id, const std::string& agent, int limit)> recent_rows;
};

// SpeechDeps::optimize_text over the agent's model chain.
std::function<platform::Task<std::optional<std::string>>(VoiceOptimizeRequest)> make_voice_optimizer(
    VoiceOptimizeServices services);

}  // namespace corvane::speech
