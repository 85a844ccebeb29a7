#pragma once
// The online neural voice service, spoken to over a WebSocket: the client
// sends a "speech.config" message and an "ssml" message holding the chunk,
// voice and rate; the service answers with binary "audio" frames (MP3) and a
// "turn.end" text message. Text messages are header lines ("Path:...") and a
// body after a blank line; binary frames start with a two-byte big-endian
// header length, then the header lines, then the audio.
//
// The endpoint (ws:// or wss://) and an optional bearer token are settings:
// nothing is built in.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "speech/tts.hpp"

namespace corvane::speech {

struct NeuralVoiceSettings {
  std::string endpoint;  // empty: the service is unavailable
  std::string token;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds idle_timeout{30};  // no frame for this long: time-out
};

// The SSML document for one chunk (text escaped; voice and rate checked).
std::string neural_voice_ssml(std::string_view text, std::string_view voice, std::string_view rate);
// The "Path" header of a text message or of a binary frame's header block.
std::optional<std::string> neural_voice_path(std::string_view headers);

class NeuralVoiceService final : public SpeechService {
 public:
  explicit NeuralVoiceService(NeuralVoiceSettings settings);
  std::string name() const override { return "neural voice"; }
  bool available(std::string* why) const override;
  platform::Task<std::string> synthesize_chunk(std::string text, std::string voice, std::string rate) override;

 private:
  NeuralVoiceSettings settings_;
};

}  // namespace corvane::speech
