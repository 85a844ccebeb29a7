/*
 * Loads the speech configuration, builds the recognition engines and the speech-output service
 * from it, and holds the transcription service of the process. Settings start as defaults and are
 * overlaid by speech.json. SttService builds its recogniser on first use and keeps it; the free
 * functions at the end forward to the installed instance. One mutex guards its credentials,
 * settings and recogniser pointer, so settings must arrive before the first transcription, while
 * credentials may change later.
 */
#include "speech/speech_settings.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/process_view.hpp"
#include "speech/espeak_service.hpp"
#include "speech/neural_voice_service.hpp"
#include "speech/tts_cache.hpp"

namespace corvane::speech {

namespace {

SttService& installed_stt_service() {
  return *platform::ProcessView<SttService>::required("transcription service");
}

std::string settings_text(const Json& doc, const char* key, const std::string& fallback) {
  // A key whose value is not a string counts as missing, so one wrong entry does not spoil the
  // others.
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

SpeechSettings load_speech_settings(const std::filesystem::path& config_dir, const std::filesystem::path& program_dir) {
  SpeechSettings s;
  s.models_dir = program_dir / "models";
  s.tts_cache_dir = TtsCache::default_dir();
  const auto file = config_dir / "speech.json";
  // A file that cannot be read returns the defaults without a log line; a warning is kept for one
  // that is there but malformed.
  auto text = platform::fs::read_file(file);
  if (!text) return s;
  auto doc = platform::json::parse(*text);
  if (!doc || !doc->is_object()) {
    platform::get_logger("corvane.speech")->warn("{} is not a JSON object; speech uses its defaults", file.string());
    return s;
  }
  s.tts_service = settings_text(*doc, "tts_service", s.tts_service);
  s.tts_endpoint = settings_text(*doc, "tts_endpoint", s.tts_endpoint);
  s.tts_endpoint_token = settings_text(*doc, "tts_endpoint_token", s.tts_endpoint_token);
  s.web_speech.endpoint = settings_text(*doc, "web_speech_endpoint", s.web_speech.endpoint);
  s.web_speech.key = settings_text(*doc, "web_speech_key", s.web_speech.key);
  return s;
}

std::vector<std::shared_ptr<SttEngine>> make_stt_engines(const SpeechSettings& settings,
                                                         std::function<SttCredentials()> credentials,
                                                         bool web_speech_min_duration) {
  // No local recogniser runtime ships with this build; the engines keep their
  // place in the order and report themselves unavailable.
  return {
      std::make_shared<LocalModelEngine>(LocalModelEngine::Kind::sensevoice, sensevoice_model_dir(settings.models_dir),
                                         nullptr),
      std::make_shared<LocalModelEngine>(LocalModelEngine::Kind::vosk, vosk_model_dir(settings.models_dir), nullptr),
      std::make_shared<WhisperApiEngine>(std::move(credentials)),
      std::make_shared<WebSpeechEngine>(settings.web_speech, web_speech_min_duration),
  };
}

std::shared_ptr<SpeechService> make_speech_service(const SpeechSettings& settings, platform::CommandRunner& runner) {
  // The match is exact: any other value, such as "Neural" or a misspelling, selects espeak.
  if (settings.tts_service == "neural") {
    NeuralVoiceSettings nv;
    nv.endpoint = settings.tts_endpoint;
    nv.token = settings.tts_endpoint_token;
    return std::make_shared<NeuralVoiceService>(nv);
  }
  return std::make_shared<EspeakSpeechService>(runner);
}

// New credentials reach a recogniser that already exists, because its Whisper engine asks for them
// through a callback on each request.
void SttService::set_llm_config(std::string api_key, std::string base_url) {
  std::lock_guard lock(mu_);
  credentials_ = {std::move(api_key), std::move(base_url)};
}

// Once recognizer() has built the engines, a later call changes the stored settings but not those
// engines.
void SttService::set_settings(SpeechSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

SpeechRecognizer& SttService::recognizer() {
  std::lock_guard lock(mu_);
  if (!recognizer_) {
    SpeechSettings settings = settings_ ? *settings_ : SpeechSettings{};
    // The callback takes mu_, which is not recursive and is held while the engines are built.
    // Engine constructors may therefore store it but not call it, or the thread would deadlock.
    auto creds = [this] {
      std::lock_guard inner(mu_);
      return credentials_;
    };
    recognizer_ = std::make_unique<SpeechRecognizer>(platform::system_command_runner(),
                                                     make_stt_engines(settings, creds, true));
  }
  // The reference stays valid after the lock is released, since recognizer_ is set once and not
  // replaced.
  return *recognizer_;
}

void set_llm_config(std::string api_key, std::string base_url) {
  installed_stt_service().set_llm_config(std::move(api_key), std::move(base_url));
}

void set_stt_service_settings(SpeechSettings settings) { installed_stt_service().set_settings(std::move(settings)); }

// The recogniser lives as long as the installed service: its owner keeps it
// past every transcription it starts.
SpeechRecognizer& stt_service() { return installed_stt_service().recognizer(); }

platform::Task<SttResult> transcribe(std::string audio_path, std::optional<std::string> audio_data,
                                     std::string audio_format, std::string language) {
  if (language.empty()) language = "zh";
  co_return co_await stt_service().transcribe(std::move(audio_path), std::move(audio_data), std::move(audio_format),
                                              std::move(language));
}

}  // namespace corvane::speech
