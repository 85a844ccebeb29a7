#pragma once
// The local speech service: espeak-ng speaks the chunk as WAV and ffmpeg
// encodes it as MP3. Both are child processes with argument lists (no shell);
// the text goes in on standard input.
#include <string>

#include "speech/tts.hpp"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::speech {

// espeak-ng voice for a service voice name ("zh-CN-XiaoxiaoNeural" ->
// "cmn+f3"): the language part picks the espeak language, the table's
// female voices get a female variant. Unknown or odd names give "cmn".
std::string espeak_voice_for(std::string_view voice);
// Words per minute for a rate such as "+25%" (espeak's normal pace is 175).
int espeak_words_per_minute(std::string_view rate);

class EspeakSpeechService final : public SpeechService {
 public:
  explicit EspeakSpeechService(platform::CommandRunner& runner);

  std::string name() const override { return "espeak-ng"; }
  bool available(std::string* why) const override;
  platform::Task<std::string> synthesize_chunk(std::string text, std::string voice, std::string rate) override;

  // espeak-ng's WAV for the chunk (what the MP3 is encoded from).
  platform::Task<std::string> speak_wav(std::string text, std::string voice, std::string rate);

 private:
  platform::CommandRunner& runner_;
};

}  // namespace corvane::speech
