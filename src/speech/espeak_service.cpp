/*
 * Speaks text with two child processes in a row: espeak-ng writes WAV to its standard output, and
 * ffmpeg turns that into MP3. synthesize_chunk drives both and gets the WAV from speak_wav, which
 * can also be called by itself. Voice and rate strings are first mapped to espeak arguments, with
 * defaults for odd input. A failed run is thrown as a runtime_error whose text comes from
 * espeak_failure.
 */
#include "speech/espeak_service.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::speech {

namespace {

constexpr std::size_t kEspeakOutputCap = 256u << 20;  // a 3000-character chunk is a few MB of WAV
constexpr std::chrono::seconds kEspeakTimeout{60};

// The name becomes an espeak-ng argument, so slashes, dots, blanks and "+" are kept out.
bool espeak_name_is_plain(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string espeak_failure(const char* program, const platform::ProcessResult& r) {
  // The exit code is reported last, as it says little about a process that never started or ran
  // out of time.
  if (!r.started) return std::string(program) + " could not be started: " + r.error;
  if (r.timed_out) return std::string(program) + " timed out";
  std::string err = platform::text::strip(r.err);
  if (err.size() > 300) err = platform::text::truncate(err, 300);
  return std::string(program) + " failed (exit " + std::to_string(r.exit_code) + ")" + (err.empty() ? "" : ": " + err);
}

}  // namespace

std::string espeak_voice_for(std::string_view voice) {
  if (!espeak_name_is_plain(voice)) return "cmn";
  std::string lang(voice);
  // "xx-YY-NameNeural": the language is the first two parts.
  auto first = lang.find('-');
  // "zh-CN-XiaoxiaoNeural" is cut to "zh-CN"; "en" and "en-US" have fewer than two hyphens and
  // stay whole.
  if (first != std::string::npos) {
    auto second = lang.find('-', first + 1);
    if (second != std::string::npos) lang = lang.substr(0, second);
  }
  lang = platform::text::ascii_lower(lang);
  std::string base;
  // espeak has its own names for Mandarin (cmn) and Cantonese (yue). Other languages pass in lower
  // case, such as "en-us".
  if (lang == "zh-cn" || lang == "zh-tw" || lang == "zh") base = "cmn";
  else if (lang == "zh-hk") base = "yue";
  else base = lang;
  // The full name is compared, case included, so a voice that differs from the table's id in case
  // gets no female variant.
  for (const auto& v : available_voices()) {
    if (voice == v.id && platform::text::contains(v.desc, "female")) return base + "+f3";
  }
  return base;
}

int espeak_words_per_minute(std::string_view rate) {
  int percent = 0;
  std::string_view s = rate;
  int sign = 1;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  if (!s.empty() && s.back() == '%') s.remove_suffix(1);
  // Four digits at most keep the product below within int: 175 * (100 + 9999) is under two
  // million.
  if (s.empty() || s.size() > 4) return 175;
  for (char c : s) {
    if (c < '0' || c > '9') return 175;
    percent = percent * 10 + (c - '0');
  }
  // "+25%" gives 175 * 125 / 100 = 218, rounded down. "-80%" gives 35 and is raised to 80; "+200%"
  // gives 525 and is cut to 450.
  int wpm = 175 * (100 + sign * percent) / 100;
  return std::clamp(wpm, 80, 450);
}

EspeakSpeechService::EspeakSpeechService(platform::CommandRunner& runner) : runner_(runner) {}

// why may be null and is left alone when both programs are found. If both are missing, it names
// espeak-ng.
bool EspeakSpeechService::available(std::string* why) const {
  if (!platform::find_executable("espeak-ng")) {
    if (why) *why = "the espeak-ng program is not installed";
    return false;
  }
  if (!platform::find_executable("ffmpeg")) {
    if (why) *why = "the ffmpeg program is not installed";
    return false;
  }
  return true;
}

platform::Task<std::string> EspeakSpeechService::speak_wav(std::string text, std::string voice, std::string rate) {
  platform::ProcessOptions opts;
  // "-b 1" declares the text as UTF-8, and "--stdout" sends the WAV to the pipe instead of playing
  // it.
  opts.argv = {"espeak-ng", "--stdout", "-b", "1", "-v", espeak_voice_for(voice), "-s",
               std::to_string(espeak_words_per_minute(rate))};
  opts.inherit_env = true;
  opts.stdin_data = std::move(text);
  opts.timeout = kEspeakTimeout;
  opts.output_cap = kEspeakOutputCap;
  auto r = co_await runner_.run(std::move(opts));
  if (!r.ok()) throw std::runtime_error(espeak_failure("espeak-ng", r));
  co_return std::move(r.out);
}

platform::Task<std::string> EspeakSpeechService::synthesize_chunk(std::string text, std::string voice,
                                                                  std::string rate) {
  std::string wav = co_await speak_wav(std::move(text), std::move(voice), std::move(rate));
  // 44 bytes are a bare WAV header: nothing was spoken, so the result is empty and ffmpeg is not
  // started.
  if (wav.size() <= 44) co_return std::string();
  platform::ProcessOptions opts;
  opts.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "wav",
               "-protocol_whitelist", "pipe", "-i", "pipe:0", "-vn", "-ac", "1", "-b:a", "64k", "-f", "mp3",
               "pipe:1"};
  opts.inherit_env = true;
  opts.stdin_data = std::move(wav);
  // Each of the two runs has its own 60 s, so one chunk can take up to two minutes.
  opts.timeout = kEspeakTimeout;
  opts.output_cap = kEspeakOutputCap;
  auto r = co_await runner_.run(std::move(opts));
  if (!r.ok()) throw std::runtime_error(espeak_failure("ffmpeg", r));
  co_return std::move(r.out);
}

}  // namespace corvane::speech
