#pragma once
// Where speech finds its models, cache and services, and the process-wide
// transcription service.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/task.hpp"
#include "speech/stt.hpp"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::speech {

class SpeechService;

struct SpeechSettings {
  // The program folder's "models" (sensevoice/, vosk/vosk-model-cn/).
  std::filesystem::path models_dir;
  // The per-chunk audio cache (~/.corvane/corvane_tts_cache).
  std::filesystem::path tts_cache_dir;
  // "espeak-ng" (local) or "neural" (the online neural voice service).
  std::string tts_service = "espeak-ng";
  // WebSocket URL of the neural voice service (ws:// or wss://).
  std::string tts_endpoint;
  std::string tts_endpoint_token;  // sent as a bearer token when set
  WebSpeechSettings web_speech;
};

// Defaults, laid over by the optional file "speech.json" of the configuration
// folder: {"tts_service", "tts_endpoint", "tts_endpoint_token",
// "web_speech_endpoint", "web_speech_key"}. A broken file is logged and ignored.
SpeechSettings load_speech_settings(const std::filesystem::path& config_dir, const std::filesystem::path& program_dir);

// The four engines in cascade order. `credentials` feeds the Whisper-compatible
// engine; `web_speech_min_duration` applies the 0.1 s rule before Google Web
// Speech (the service form does, the web endpoint does not).
std::vector<std::shared_ptr<SttEngine>> make_stt_engines(const SpeechSettings& settings,
                                                         std::function<SttCredentials()> credentials,
                                                         bool web_speech_min_duration);

// The configured speech-output service.
std::shared_ptr<SpeechService> make_speech_service(const SpeechSettings& settings, platform::CommandRunner& runner);

// ---- the process's transcription service
// Built and installed by its owner (the application); the free functions
// below are views on the installed one and throw std::logic_error when no
// owner installed it.
class SttService {
 public:
  // Credentials of its Whisper-compatible engine.
  void set_llm_config(std::string api_key, std::string base_url);
  // Settings the engines are built from (before the first use).
  void set_settings(SpeechSettings settings);
  SpeechRecognizer& recognizer();

 private:
  std::mutex mu_;
  SttCredentials credentials_;
  std::optional<SpeechSettings> settings_;
  std::unique_ptr<SpeechRecognizer> recognizer_;
};

void set_llm_config(std::string api_key, std::string base_url);
void set_stt_service_settings(SpeechSettings settings);
SpeechRecognizer& stt_service();
// transcribe(audio_path, audio_data, audio_format, language) of the service.
platform::Task<SttResult> transcribe(std::string audio_path, std::optional<std::string> audio_data,
                                     std::string audio_format, std::string language);

}  // namespace corvane::speech
