#pragma once
// Speech input: a recording becomes text. Engines are tried in a fixed order
// and the first that yields text wins: SenseVoice and Vosk (local models),
// the model provider's Whisper-compatible transcription endpoint, and the
// Google Web Speech service. An engine whose runtime, model, credentials or
// endpoint is missing reports itself unavailable and is skipped; nothing is
// downloaded or installed at run time.
//
// Threading: the loop thread. Blocking work (model loads) goes through
// platform::offload.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/task.hpp"
#include "speech/audio_convert.hpp"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::speech {

// One recording as the cascade sees it, with its WAV conversions made once
// and shared by the engines that need them.
class SttAudio {
 public:
  SttAudio(platform::CommandRunner& runner, std::string data, std::string format);
  const std::string& data() const { return data_; }
  const std::string& format() const { return format_; }
  // convert_to_wav of the data, made on first use for each `min_duration`.
  platform::Task<WavConversion> wav(bool min_duration);

 private:
  platform::CommandRunner& runner_;
  std::string data_;
  std::string format_;
  std::optional<WavConversion> wav_min_, wav_any_;
};

class SttEngine {
 public:
  virtual ~SttEngine() = default;
  // "sensevoice", "vosk", "llm_api" or "speech_recognition".
  virtual std::string label() const = 0;
  // Whether the engine can run at all; `why` says what is missing.
  virtual bool available(std::string* why) const = 0;
  // Whether load() does blocking work (a model load) that belongs off the loop.
  virtual bool needs_loading() const { return false; }
  // Preparation (model load); blocking when needs_loading(). False with `why`
  // when the engine cannot be used.
  virtual bool load(std::string* why) { return available(why); }
  // The recognised text, or nullopt to let the next engine try. May throw;
  // the cascade logs and skips the engine.
  virtual platform::Task<std::optional<std::string>> recognise(SttAudio& audio) = 0;
};

// A local recogniser library behind the offline engines: loads a model from
// a folder and recognises 16 kHz mono 16-bit WAV. No such library is part of
// this build; the engines report themselves unavailable without one.
class LocalRecognizerRuntime {
 public:
  virtual ~LocalRecognizerRuntime() = default;
  // Blocking.
  virtual bool load_model(const std::filesystem::path& model_dir, std::string* why) = 0;
  // Blocking.
  virtual std::string recognise_wav(const std::string& wav) = 0;
};

// SenseVoice ("sensevoice") or Vosk ("vosk"): a model folder and a runtime.
class LocalModelEngine final : public SttEngine {
 public:
  enum class Kind { sensevoice, vosk };
  LocalModelEngine(Kind kind, std::filesystem::path model_dir, std::shared_ptr<LocalRecognizerRuntime> runtime);

  std::string label() const override;
  bool available(std::string* why) const override;
  bool needs_loading() const override { return true; }
  // Thread-safe: start-up preloads on a worker while a request may load too.
  bool load(std::string* why) override;
  platform::Task<std::optional<std::string>> recognise(SttAudio& audio) override;
  const std::filesystem::path& model_dir() const { return model_dir_; }

 private:
  Kind kind_;
  std::filesystem::path model_dir_;
  std::shared_ptr<LocalRecognizerRuntime> runtime_;
  std::mutex load_mu_;
  std::atomic<bool> loaded_{false};  // the model stays loaded for the life of the process
};

// Removes SenseVoice's "<|...|>" language, emotion and event markers, trims.
std::string strip_sensevoice_tags(std::string_view text);

// Folders of the local models under the program's "models" folder.
std::filesystem::path sensevoice_model_dir(const std::filesystem::path& models_dir);
std::filesystem::path vosk_model_dir(const std::filesystem::path& models_dir);

struct SttCredentials {
  std::string api_key;
  std::string base_url;
};

// The configured provider's Whisper-compatible endpoint ("llm_api").
class WhisperApiEngine final : public SttEngine {
 public:
  // Asked at every request (the endpoint reads the live configuration).
  explicit WhisperApiEngine(std::function<SttCredentials()> credentials);

  std::string label() const override { return "llm_api"; }
  bool available(std::string* why) const override;
  platform::Task<std::optional<std::string>> recognise(SttAudio& audio) override;

 private:
  std::function<SttCredentials()> credentials_;
};
// base + "/audio/transcriptions" when it ends with "/v1", else base + "/v1/audio/transcriptions".
std::string whisper_transcription_url(std::string_view base_url);
// Content type of "audio.<format>" ("audio/wav" when the format is unknown).
std::string audio_content_type(std::string_view format);

// Google Web Speech ("speech_recognition"); needs a configured endpoint and key.
struct WebSpeechSettings {
  std::string endpoint;  // empty: the engine is unavailable
  std::string key;
  std::string language = "zh-CN";
};
class WebSpeechEngine final : public SttEngine {
 public:
  // `min_duration`: whether the 0.1 s rule applies to its WAV conversion.
  WebSpeechEngine(WebSpeechSettings settings, bool min_duration);
  std::string label() const override { return "speech_recognition"; }
  bool available(std::string* why) const override;
  platform::Task<std::optional<std::string>> recognise(SttAudio& audio) override;

 private:
  WebSpeechSettings settings_;
  bool min_duration_;
};

struct SttOutcome {
  std::string text;
  std::string engine;
};

// Result of transcribe(): success with output and engine, or error.
struct SttResult {
  bool success = false;
  std::string output;
  std::string engine;
  std::string error;
};

class SpeechRecognizer {
 public:
  SpeechRecognizer(platform::CommandRunner& runner, std::vector<std::shared_ptr<SttEngine>> engines);

  // Runs the cascade; nullopt when no engine produced text.
  platform::Task<std::optional<SttOutcome>> recognise(std::string data, std::string format);

  // The service form: bytes (winning over a path) or a file path ("~"
  // expanded); the format defaults to the file's extension. Never throws.
  // `language` is accepted for callers; each engine's language is fixed.
  platform::Task<SttResult> transcribe(std::string audio_path, std::optional<std::string> audio_data,
                                       std::string audio_format, std::string language);

  // Loads every engine off the loop; returns the labels of the usable ones.
  platform::Task<std::vector<std::string>> preload();

  const std::vector<std::shared_ptr<SttEngine>>& engines() const { return engines_; }

 private:
  platform::CommandRunner& runner_;
  std::vector<std::shared_ptr<SttEngine>> engines_;
};

// The five-line failure text of transcribe().
std::string no_stt_engine_message();
// The endpoint's 503 text.
std::string no_usable_stt_engine_message();

}  // namespace corvane::speech
