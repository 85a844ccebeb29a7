#pragma once
// Speech output: a reply text becomes one MP3. The text is cleaned and cut
// into chunks; each chunk is looked up in the disk cache or synthesised by the
// speech service (three attempts, growing waits), all under one time cap.
//
// Threading: the loop thread; waits go through the given Clock.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "speech/tts_cache.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::speech {

inline constexpr const char* DEFAULT_VOICE = "zh-CN-XiaoxiaoNeural";
inline constexpr const char* DEFAULT_SPEED = "+25%";
inline constexpr std::chrono::seconds SYNTHESIS_TIMEOUT{60};
inline constexpr int TTS_ATTEMPTS = 3;

struct VoiceInfo {
  const char* id;
  const char* name;
  const char* desc;
};
const std::vector<VoiceInfo>& available_voices();
// [{"id", "name", "desc"}, ...] in table order.
Json available_voices_json();

// The service could not be reached.
class SpeechConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The service did not answer in time.
class SpeechTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something that turns one chunk of text into MP3 audio.
class SpeechService {
 public:
  virtual ~SpeechService() = default;
  // Shown in failure texts ("Cannot connect to <name> service ...").
  virtual std::string name() const = 0;
  // Whether its runtime or endpoint is there at all; `why` tells what is missing.
  virtual bool available(std::string* why) const = 0;
  // The chunk's audio (empty when the service produced none). Throws
  // SpeechConnectionError, SpeechTimeoutError or any other exception.
  virtual platform::Task<std::string> synthesize_chunk(std::string text, std::string voice, std::string rate) = 0;
};

struct TtsResult {
  enum class Status {
    ok,            // audio holds every chunk
    empty_text,    // nothing speakable after clean-up (a client error)
    unavailable,   // the service cannot be used now (temporary)
    incomplete,    // some chunks produced no audio; `audio` holds the others
  };
  Status status = Status::ok;
  std::string audio;
  std::string error;
  std::size_t chunks = 0;
  std::vector<std::size_t> missing_chunks;  // chunk numbers from 0
  bool ok() const { return status == Status::ok; }
};

struct TtsOptions {
  std::chrono::milliseconds total_timeout = SYNTHESIS_TIMEOUT;
};

class TextToSpeech {
 public:
  TextToSpeech(std::shared_ptr<SpeechService> service, TtsCache cache, platform::Clock& clock,
               TtsOptions options = TtsOptions());

  platform::Task<TtsResult> synthesize(std::string text, std::string voice, std::string speed);

  SpeechService& service() { return *service_; }
  const TtsCache& cache() const { return cache_; }

 private:
  std::shared_ptr<SpeechService> service_;
  TtsCache cache_;
  platform::Clock& clock_;
  TtsOptions options_;
};

}  // namespace corvane::speech
