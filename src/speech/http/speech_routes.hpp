#pragma once
// The speech routes of the web server: dictation ("/api/voice-stt",
// "/api/voice-optimize") and read-aloud ("/api/tts", "/api/tts/voices").
// Handlers are plain functions over SpeechDeps so they can be called
// directly; install_speech_routes plugs them into the server by name.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class Clock;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::speech {

class SpeechRecognizer;
class TextToSpeech;

// The route's own brake after failed syntheses: requests are refused for
// min(2^failures, 30) seconds after the last failure.
struct TtsRouteState {
  int consecutive_failures = 0;
  std::chrono::steady_clock::time_point blocked_until{};
};

struct VoiceOptimizeRequest {
  std::string text;        // trimmed, not empty
  std::string agent_path;  // "1" when not given
  std::string session_id;  // of the context, already prefixed with the agent path
};

struct SpeechDeps {
  // The web endpoint's recogniser cascade (credentials read live).
  std::shared_ptr<SpeechRecognizer> recognizer;
  std::shared_ptr<TextToSpeech> tts;
  platform::Clock* clock = nullptr;  // null: the system clock
  TtsRouteState tts_state;
  // Tidies dictated text with the agent's model; nullopt or empty when the
  // model gave nothing. Throws for a failure outside the model call (500).
  // Unset: "/api/voice-optimize" stays unanswered (501).
  std::function<platform::Task<std::optional<std::string>>(VoiceOptimizeRequest)> optimize_text;
};

platform::Task<platform::ServerResponse> handle_voice_stt(SpeechDeps& deps, platform::ServerRequest& request);
platform::Task<platform::ServerResponse> handle_voice_optimize(SpeechDeps& deps, platform::ServerRequest& request);
platform::Task<platform::ServerResponse> handle_tts(SpeechDeps& deps, platform::ServerRequest& request);
platform::ServerResponse handle_tts_voices();

// Strips one pair of matching double or single quotes around a model's answer.
std::string strip_wrapping_quotes(std::string text);

// Loads the configured engines off the loop (model folders, programs, endpoints)
// and logs which are ready. Start-up runs it in the background.
platform::Task<void> preload_speech(SpeechDeps& deps);

// Registers every speech handler the deps can serve; `deps` must outlive the server.
void install_speech_routes(web::APIServer& server, SpeechDeps& deps);

}  // namespace corvane::speech
