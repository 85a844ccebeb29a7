/*
 * Turns recorded audio into text by trying a list of engines in order until one returns words.
 * SpeechRecognizer::transcribe obtains the bytes, from memory or a file, and hands them to
 * recognise, which wraps them in one SttAudio shared by the engines so that a WAV conversion can
 * be reused. An engine answers nullopt when it is not set up, cannot use the audio or hears
 * nothing, and the cascade moves on; an exception has the same effect. Preloading is a separate
 * path that warms engines up and reports which are ready.
 */
#include "speech/stt.hpp"

#include <spdlog/spdlog.h>

#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "platform/mime.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::speech {

namespace {

const std::shared_ptr<spdlog::logger>& stt_log() {
  static const auto log = platform::get_logger("corvane.speech.stt");
  return log;
}

std::string stt_trim(std::string_view s) { return platform::text::strip(s); }

}  // namespace

// ---- SttAudio ---------------------------------------------------------------

SttAudio::SttAudio(platform::CommandRunner& runner, std::string data, std::string format)
    : runner_(runner), data_(std::move(data)), format_(std::move(format)) {}

platform::Task<WavConversion> SttAudio::wav(bool min_duration) {
  // Each variant is converted at most once as long as the engines run one after another, because
  // the slot is filled only after the co_await; two overlapping calls would both convert. A
  // conversion with a problem is cached too, so later engines do not repeat it.
  auto& slot = min_duration ? wav_min_ : wav_any_;
  if (!slot) {
    auto done = co_await convert_to_wav(runner_, data_, format_, min_duration);
    if (!done.problem.empty()) {
      // The wording of the problem picks the log level: a text naming ffmpeg is a warning, the
      // rest is debug. Rewording those texts in convert_to_wav can change what operators see.
      if (done.problem.find("ffmpeg") != std::string::npos)
        stt_log()->warn("Audio conversion skipped: {}", done.problem);
      else
        stt_log()->debug("Audio kept as received: {}", done.problem);
    }
    slot = std::move(done);
  }
  co_return *slot;
}

// ---- local model engines ------------------------------------------------------

std::string strip_sensevoice_tags(std::string_view text) {
  // A tag ends at its own closing bar, since the middle part may not contain one, so words between
  // two tags survive. "<|zh|> hello" becomes "hello".
  static const platform::Regex kTag(R"(<\|[^|]*\|>)");
  return stt_trim(kTag.replace(text, ""));
}

std::filesystem::path sensevoice_model_dir(const std::filesystem::path& models_dir) {
  return models_dir / "sensevoice";
}

std::filesystem::path vosk_model_dir(const std::filesystem::path& models_dir) {
  return models_dir / "vosk" / "vosk-model-cn";
}

LocalModelEngine::LocalModelEngine(Kind kind, std::filesystem::path model_dir,
                                   std::shared_ptr<LocalRecognizerRuntime> runtime)
    : kind_(kind), model_dir_(std::move(model_dir)), runtime_(std::move(runtime)) {}

std::string LocalModelEngine::label() const { return kind_ == Kind::sensevoice ? "sensevoice" : "vosk"; }

bool LocalModelEngine::available(std::string* why) const {
  const char* name = kind_ == Kind::sensevoice ? "SenseVoice" : "Vosk";
  if (!runtime_) {
    if (why) *why = std::string(name) + " recogniser runtime is not installed";
    return false;
  }
  std::error_code ec;
  // The error_code overloads turn a missing folder into a plain false instead of an exception, and
  // is_empty is asked only once the folder is known to exist.
  if (!std::filesystem::is_directory(model_dir_, ec) || std::filesystem::is_empty(model_dir_, ec)) {
    // Models are never fetched at run time: an administrator puts them there.
    if (why) *why = std::string(name) + " model not found in " + model_dir_.string();
    return false;
  }
  return true;
}

bool LocalModelEngine::load(std::string* why) {
  // The lock is held through the whole load, so a second caller waits and then finds loaded_ set
  // rather than loading the model twice.
  std::lock_guard lock(load_mu_);
  if (loaded_) return true;
  if (!available(why)) return false;
  // A failed load leaves the slot empty, so the next request tries again.
  loaded_ = runtime_->load_model(model_dir_, why);
  return loaded_;
}

platform::Task<std::optional<std::string>> LocalModelEngine::recognise(SttAudio& audio) {
  const auto& log = stt_log();
  std::string why;
  if (!loaded_) {
    if (!available(&why)) {
      log->debug("{} skipped: {}", label(), why);
      co_return std::nullopt;
    }
    // Loading can block for a while, so it runs on the worker pool. The reference to why is good
    // because this frame waits for the job.
    auto load_job = [this, &why] { return load(&why); };
    const bool ok = co_await platform::offload(load_job);
    if (!ok) {
      log->warn("{} model load failed: {}", label(), why);
      co_return std::nullopt;
    }
  }
  // Offline recognisers only ever see 16 kHz mono 16-bit PCM.
  WavConversion conv = co_await audio.wav(true);
  // The conversion's problem field is not consulted: after a failed conversion the bytes may still
  // be the original upload, so the data itself is tested before it reaches the recogniser.
  if (!is_valid_wav(conv.wav) || !is_stt_wav(conv.wav)) {
    log->warn("{} skipped: invalid WAV data (size={}, header={})", label(), conv.wav.size(), wav_header_hex(conv.wav));
    co_return std::nullopt;
  }
  // The job holds its own share of the runtime, while wav is only referenced and has to stay in
  // this frame until the offload returns.
  auto runtime = runtime_;
  std::string wav = std::move(conv.wav);
  auto recognise_job = [runtime, &wav] { return runtime->recognise_wav(wav); };
  std::string raw = co_await platform::offload(recognise_job);
  std::string text = kind_ == Kind::sensevoice ? strip_sensevoice_tags(raw) : stt_trim(raw);
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

// ---- Whisper-compatible endpoint ----------------------------------------------

std::string whisper_transcription_url(std::string_view base_url) {
  // Trailing slashes go first so that the "/v1" test works. A base ending in "/v1/" yields
  // "/v1/audio/transcriptions", and one ending in "/api" yields "/api/v1/audio/transcriptions".
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/v1")) return base + "/audio/transcriptions";
  return base + "/v1/audio/transcriptions";
}

std::string audio_content_type(std::string_view format) {
  // The type is looked up through a made-up file name such as "audio.mp3"; an extension the table
  // does not know falls back to audio/wav.
  return platform::mime::type_for("audio." + std::string(format), "audio/wav");
}

WhisperApiEngine::WhisperApiEngine(std::function<SttCredentials()> credentials)
    : credentials_(std::move(credentials)) {}

bool WhisperApiEngine::available(std::string* why) const {
  const SttCredentials c = credentials_ ? credentials_() : SttCredentials{};
  if (c.api_key.empty() || c.base_url.empty()) {
    if (why) *why = "no model API key and base URL configured";
    return false;
  }
  return true;
}

platform::Task<std::optional<std::string>> WhisperApiEngine::recognise(SttAudio& audio) {
  const auto& log = stt_log();
  // One copy serves both the check and the request, so credentials replaced in the meantime cannot
  // pair an old key with a new URL. A null callback counts as no credentials.
  const SttCredentials c = credentials_ ? credentials_() : SttCredentials{};
  if (c.api_key.empty() || c.base_url.empty()) {
    log->debug("llm_api skipped: no API key or base URL");
    co_return std::nullopt;
  }
  // Only the extension part of the file name comes from the client.
  std::string format = audio.format().empty() ? "wav" : platform::text::ascii_lower(audio.format());
  // The format becomes part of a multipart file name, so only short alphanumeric values pass.
  // "MP3" was lowered to "mp3" above and stays; "x-wav" becomes "wav". Only the label changes, the
  // audio bytes are sent as received.
  if (!platform::Regex("^[a-z0-9]{1,10}$").match(format)) format = "wav";
  platform::HttpRequest req;
  req.method = "POST";
  req.url = whisper_transcription_url(c.base_url);
  req.set_bearer(c.api_key);
  req.timeout = std::chrono::seconds(30);
  req.multipart.push_back({"file", "audio." + format, audio_content_type(format), audio.data()});
  req.multipart.push_back({"model", "", "", "whisper-1"});
  req.multipart.push_back({"language", "", "", "zh"});
  auto resp = co_await platform::http_request(std::move(req));
  // The transport error is tested before the status, which says something only when an answer
  // arrived.
  if (!resp.error.empty()) {
    log->debug("llm_api transcription failed: {}", resp.error);
    co_return std::nullopt;
  }
  if (resp.status != 200) {
    log->debug("llm_api transcription HTTP {}: {}", resp.status, platform::text::truncate(resp.body, 200));
    co_return std::nullopt;
  }
  auto doc = platform::json::parse(resp.body);
  // The type is checked before get, so an answer of another shape leads to the next engine and not
  // to a JSON exception.
  if (!doc || !doc->is_object() || !doc->contains("text") || !(*doc)["text"].is_string()) {
    log->debug("llm_api transcription answer has no text: {}", platform::text::truncate(resp.body, 200));
    co_return std::nullopt;
  }
  std::string text = stt_trim((*doc)["text"].get<std::string>());
  // Silence is treated like a failure: nullopt lets the next engine try.
  if (text.empty()) co_return std::nullopt;
  log->info("Speech recognised by the model API ({} chars)", platform::text::length(text));
  co_return text;
}

// ---- Google Web Speech -----------------------------------------------------------

WebSpeechEngine::WebSpeechEngine(WebSpeechSettings settings, bool min_duration)
    : settings_(std::move(settings)), min_duration_(min_duration) {}

bool WebSpeechEngine::available(std::string* why) const {
  if (settings_.endpoint.empty()) {
    if (why) *why = "no Google Web Speech endpoint configured";
    return false;
  }
  return true;
}

platform::Task<std::optional<std::string>> WebSpeechEngine::recognise(SttAudio& audio) {
  const auto& log = stt_log();
  std::string why;
  if (!available(&why)) {
    log->debug("speech_recognition skipped: {}", why);
    co_return std::nullopt;
  }
  WavConversion conv = co_await audio.wav(min_duration_);
  auto pcm = parse_pcm_wav(conv.wav);
  // The request carries bare samples without the WAV header, so the format must match audio/l16
  // exactly; the sample rate may vary, as it is stated in the Content-Type.
  if (!pcm || pcm->channels != 1 || pcm->bits != 16) {
    log->debug("speech_recognition skipped: audio could not be read as 16-bit mono WAV");
    co_return std::nullopt;
  }
  platform::HttpRequest req;
  req.method = "POST";
  std::string url = settings_.endpoint;
  // An endpoint that already has a query is extended: "?a=1" grows to "?a=1&client=chromium",
  // while one without a query gets its "?" here.
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "client=chromium&lang=" + settings_.language;
  if (!settings_.key.empty()) url += "&key=" + settings_.key;
  req.url = std::move(url);
  req.set_header("Content-Type", "audio/l16; rate=" + std::to_string(pcm->sample_rate));
  req.body = std::string(pcm->samples);
  req.timeout = std::chrono::seconds(30);
  auto resp = co_await platform::http_request(std::move(req));
  if (!resp.ok()) {
    log->warn("Google Web Speech request failed: {}",
              resp.error.empty() ? "HTTP " + std::to_string(resp.status) : resp.error);
    co_return std::nullopt;
  }
  // One JSON object per line; the first carries an empty result list.
  for (const auto& line : platform::text::split_lines(resp.body)) {
    auto doc = platform::json::parse(line);
    // Lines that do not parse, blank ones among them, are skipped, so one bad line does not lose
    // the transcript in a later one.
    if (!doc || !doc->is_object()) continue;
    auto res = doc->find("result");
    if (res == doc->end() || !res->is_array() || res->empty()) continue;
    const Json& first = (*res)[0];
    if (!first.is_object() || !first.contains("alternative") || !first["alternative"].is_array()) continue;
    // The first non-empty transcript wins, in the order given. A line with an empty result list,
    // followed by one whose alternatives are "" and "hello", returns "hello".
    for (const auto& alt : first["alternative"]) {
      if (alt.is_object() && alt.contains("transcript") && alt["transcript"].is_string()) {
        std::string text = stt_trim(alt["transcript"].get<std::string>());
        if (!text.empty()) {
          log->info("Speech recognised by Google Web Speech ({} chars)", platform::text::length(text));
          co_return text;
        }
      }
    }
  }
  log->debug("Google Web Speech could not understand the audio");
  co_return std::nullopt;
}

// ---- the cascade -------------------------------------------------------------------

SpeechRecognizer::SpeechRecognizer(platform::CommandRunner& runner, std::vector<std::shared_ptr<SttEngine>> engines)
    : runner_(runner), engines_(std::move(engines)) {}

platform::Task<std::optional<SttOutcome>> SpeechRecognizer::recognise(std::string data, std::string format) {
  // The audio lives in this frame and is lent to the engines by reference, so an engine must not
  // keep it after its task ends.
  SttAudio audio(runner_, std::move(data), std::move(format));
  for (const auto& engine : engines_) {
    std::optional<std::string> text;
    std::string failure;
    try {
      text = co_await engine->recognise(audio);
    } catch (const std::exception& e) {
      // One engine's exception does not end the cascade. If what() is empty the warning is
      // skipped, but text is still unset and the loop goes on all the same.
      failure = e.what();
    }
    if (!failure.empty()) {
      stt_log()->warn("{} transcription failed: {}", engine->label(), failure);
      continue;
    }
    if (text && !text->empty()) co_return SttOutcome{*text, engine->label()};
  }
  co_return std::nullopt;
}

platform::Task<SttResult> SpeechRecognizer::transcribe(std::string audio_path, std::optional<std::string> audio_data,
                                                       std::string audio_format, std::string language) {
  SttResult result;
  try {
    std::string data;
    // Data given by the caller beats the path even when it is empty: the path is then not tried
    // and the result is "No audio data received".
    if (audio_data) {
      data = std::move(*audio_data);
    } else if (!audio_path.empty()) {
      std::filesystem::path p = audio_path;
      // The slash after the tilde is cut off too, because joining an absolute path would replace
      // the home folder. "~/a.wav" appends "a.wav", and a lone "~" appends nothing.
      if (audio_path == "~" || audio_path.starts_with("~/"))
        p = platform::fs::home_dir() / audio_path.substr(audio_path.size() > 1 ? 2 : 1);
      p = std::filesystem::absolute(p);
      std::error_code ec;
      // Checking existence before reading is what gives a missing file and an unreadable one
      // different messages; both show the path as the caller wrote it.
      if (!std::filesystem::exists(p, ec)) {
        result.error = "File not found: " + audio_path;
        co_return result;
      }
      auto bytes = platform::fs::read_file(p);
      if (!bytes) {
        result.error = "Cannot read file: " + audio_path;
        co_return result;
      }
      data = std::move(*bytes);
      // A format named by the caller wins over the extension. For "note.MP3" without one, the dot
      // is erased and the rest lowered to "mp3".
      if (audio_format.empty()) {
        std::string ext = p.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        audio_format = platform::text::ascii_lower(ext);
      }
    }
    if (data.empty()) {
      result.error = "No audio data received";
      co_return result;
    }
    auto outcome = co_await recognise(std::move(data), std::move(audio_format));
    if (!outcome) {
      result.error = no_stt_engine_message();
      co_return result;
    }
    result.success = true;
    result.output = std::move(outcome->text);
    result.engine = std::move(outcome->engine);
  } catch (const std::exception& e) {
    // Standard exceptions end up in the result's error field, so callers test success instead of
    // catching them.
    result.success = false;
    result.error = e.what();
  }
  co_return result;
}

platform::Task<std::vector<std::string>> SpeechRecognizer::preload() {
  std::vector<std::shared_ptr<SttEngine>> heavy;
  std::vector<std::pair<std::string, std::string>> outcome;  // (label, why not) in engine order
  for (const auto& e : engines_) {
    if (e->needs_loading()) heavy.push_back(e);
  }
  // Named before the co_await: g++ 12 mishandles capturing temporaries there.
  auto load_heavy = [heavy] {
    std::vector<std::string> why_not;
    for (const auto& e : heavy) {
      std::string why;
      bool ok = false;
      try {
        ok = e->load(&why);
      } catch (const std::exception& ex) {
        why = ex.what();
      }
      // A failure without an explanation needs some text, otherwise the empty string would list
      // the engine as loaded.
      why_not.push_back(ok ? std::string() : (why.empty() ? "not usable" : why));
    }
    return why_not;
  };
  auto heavy_why = co_await platform::offload(load_heavy);
  std::size_t next_heavy = 0;
  for (const auto& e : engines_) {
    std::string why;
    if (e->needs_loading()) {
      // Reasons are matched by position, so needs_loading() must answer the same as in the first
      // pass. With a light engine followed by two heavy ones, the heavy ones take entries 0 and 1.
      why = heavy_why[next_heavy++];
    } else if (!e->load(&why) && why.empty()) {
      why = "not usable";
    }
    outcome.emplace_back(e->label(), why);
  }
  std::vector<std::string> labels;
  for (const auto& [label, why] : outcome) {
    if (why.empty()) {
      labels.push_back(label);
    } else {
      stt_log()->debug("Speech engine {} not loaded: {}", label, why);
    }
  }
  co_return labels;
}

// This is the error transcribe reports when the cascade ends without text.
std::string no_stt_engine_message() {
  return "No speech-to-text engine is available. To turn speech input on:\n"
         "1. Configure a model provider whose API offers Whisper-compatible transcription (used automatically)\n"
         "2. Or set \"web_speech_endpoint\" in speech.json in the configuration folder (a Google Web Speech "
         "endpoint; needs internet access)\n"
         "Local recognisers are not installed with this program.";
}

// Apart from the first sentence this repeats no_stt_engine_message, so a change to the set-up
// steps belongs in both.
std::string no_usable_stt_engine_message() {
  return "No usable speech-to-text engine was found. To turn speech input on:\n"
         "1. Configure a model provider whose API offers Whisper-compatible transcription (used automatically)\n"
         "2. Or set \"web_speech_endpoint\" in speech.json in the configuration folder (a Google Web Speech "
         "endpoint; needs internet access)\n"
         "Local recognisers are not installed with this program.";
}

}  // namespace corvane::speech
