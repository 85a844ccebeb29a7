#include "speech/http/speech_routes.hpp"

#include <spdlog/spdlog.h>

#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/multipart.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "speech/stt.hpp"
#include "speech/tts.hpp"
#include "web/api_server.hpp"
#include "platform/json_response.hpp"

namespace corvane::speech {

namespace {

using platform::ServerRequest;
using platform::ServerResponse;

const std::shared_ptr<spdlog::logger>& speech_route_log() {
  static const auto log = platform::get_logger("corvane.speech.http");
  return log;
}

platform::Clock& speech_clock(SpeechDeps& deps) { return deps.clock ? *deps.clock : platform::system_clock(); }

std::string speech_json_string(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string strip_wrapping_quotes(std::string text) {
  if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') || (text.front() == '\'' && text.back() == '\'')))
    return text.substr(1, text.size() - 2);
  return text;
}

platform::Task<ServerResponse> handle_voice_stt(SpeechDeps& deps, ServerRequest& request) {
  std::string audio;
  std::string format;
  std::string failure;
  try {
    const std::string type = platform::text::ascii_lower(request.header_or("Content-Type"));
    if (type.starts_with("multipart/form-data")) {
      std::vector<platform::FormPart> parts;
      try {
        parts = platform::parse_multipart(request);
      } catch (const platform::MultipartError& e) {
        co_return platform::json_error(std::string("invalid multipart body: ") + e.what(), 400);
      }
      for (auto& part : parts) {
        if (part.name == "audio" && audio.empty()) audio = std::move(part.data);
        else if (part.name == "format" && format.empty()) format = platform::text::strip(part.data);
      }
    } else {
      auto doc = platform::json::parse(request.body);
      if (!doc || !doc->is_object()) co_return platform::json_error("invalid JSON", 400);
      auto b64 = speech_json_string(*doc, "audio");
      format = speech_json_string(*doc, "format");
      if (format.empty()) format = "wav";
      if (!b64.empty()) {
        // A data URL ("data:audio/webm;base64,....") carries the payload after
        // the comma; one without a comma fails as base64.
        std::string_view payload = b64;
        if (const auto comma = payload.find(','); payload.starts_with("data:") && comma != std::string_view::npos)
          payload.remove_prefix(comma + 1);
        auto bytes = platform::base64::decode(
            payload, {.alphabet = platform::base64::Alphabet::either, .skip_space = true, .padding_optional = true});
        if (!bytes) co_return platform::json_error("audio is not valid base64", 400);
        audio = std::move(*bytes);
      }
    }
    if (audio.empty()) co_return platform::json_error("No audio data received", 400);

    if (!deps.recognizer) {
      Json body = {{"error", no_usable_stt_engine_message()}, {"available", false}};
      co_return platform::json_response(body, 503);
    }
    auto outcome = co_await deps.recognizer->recognise(std::move(audio), std::move(format));
    if (!outcome) {
      Json body = {{"error", no_usable_stt_engine_message()}, {"available", false}};
      co_return platform::json_response(body, 503);
    }
    Json body = {{"text", outcome->text}, {"engine", outcome->engine}};
    co_return platform::json_response(body, 200);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  speech_route_log()->error("Voice STT failed: {}", failure);
  co_return platform::json_error(failure, 500);
}

platform::Task<ServerResponse> handle_voice_optimize(SpeechDeps& deps, ServerRequest& request) {
  auto doc = platform::json::parse(request.body);
  if (!doc || !doc->is_object()) co_return platform::json_error("invalid JSON", 400);
  VoiceOptimizeRequest req;
  req.text = platform::text::strip(speech_json_string(*doc, "text"));
  if (req.text.empty()) co_return platform::json_error("text is required", 400);
  req.agent_path = speech_json_string(*doc, "agent_path");
  if (req.agent_path.empty()) req.agent_path = "1";
  std::string sid = speech_json_string(*doc, "sid");
  if (sid.empty()) sid = speech_json_string(*doc, "session_id");
  if (sid.empty())
    req.session_id = req.agent_path + "_web_voice";
  else if (!sid.starts_with(req.agent_path + "_"))
    req.session_id = req.agent_path + "_" + sid;
  else
    req.session_id = sid;

  const std::string raw = req.text;
  std::optional<std::string> answer;
  std::string failure;
  try {
    answer = co_await deps.optimize_text(std::move(req));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    speech_route_log()->error("Voice optimize failed: {}", failure);
    co_return platform::json_error(failure, 500);
  }
  std::string optimized = raw;
  if (answer) {
    std::string tidy = strip_wrapping_quotes(platform::text::strip(*answer));
    if (!platform::text::strip(tidy).empty()) optimized = std::move(tidy);
  }
  Json body = {{"optimized", optimized}, {"raw", raw}};
  co_return platform::json_response(body, 200);
}

platform::Task<ServerResponse> handle_tts(SpeechDeps& deps, ServerRequest& request) {
  auto& clock = speech_clock(deps);
  auto& state = deps.tts_state;
  const auto now = clock.steady_now();
  if (state.consecutive_failures > 0 && now < state.blocked_until) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(state.blocked_until - now).count();
    Json body = {{"error", "Voice synthesis is temporarily unavailable, please retry later"},
                 {"temporary", true},
                 {"retry_after", left}};
    co_return platform::json_response(body, 503);
  }

  auto doc = platform::json::parse(request.body);
  if (!doc || !doc->is_object()) co_return platform::json_error("invalid JSON", 400);
  std::string text = speech_json_string(*doc, "text");
  if (platform::text::strip(text).empty()) co_return platform::json_error("text is required", 400);
  std::string voice = speech_json_string(*doc, "voice");
  if (voice.empty()) voice = DEFAULT_VOICE;
  std::string speed = speech_json_string(*doc, "speed");
  if (speed.empty()) speed = DEFAULT_SPEED;
  // Both end up in a service request and a cache file name: only the shapes
  // the service knows get that far.
  static const platform::Regex kVoiceShape(R"(^[A-Za-z0-9_-]{1,100}$)");
  static const platform::Regex kSpeedShape(R"(^[+-]?\d{1,3}%$)");
  if (!kVoiceShape.match(voice)) co_return platform::json_error("invalid voice", 400);
  if (!kSpeedShape.match(speed)) co_return platform::json_error("invalid speed", 400);

  TtsResult result;
  std::string failure;
  if (!deps.tts) {
    result.status = TtsResult::Status::unavailable;
    result.error = "Speech synthesis is not configured";
  } else {
    try {
      result = co_await deps.tts->synthesize(std::move(text), std::move(voice), std::move(speed));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  auto fail = [&](Json body) {
    state.consecutive_failures = std::min(state.consecutive_failures + 1, 16);
    const int wait = std::min(1 << state.consecutive_failures, 30);
    state.blocked_until = clock.steady_now() + std::chrono::seconds(wait);
    return platform::json_response(body, 503);
  };
  if (!failure.empty()) {
    speech_route_log()->error("TTS failed: {}", failure);
    co_return fail(Json{{"error", "Voice synthesis failed"}});
  }
  if (result.status == TtsResult::Status::empty_text) co_return platform::json_error(result.error, 400);
  if (result.status != TtsResult::Status::ok) {
    Json body = {{"error", result.error}, {"temporary", true}};
    co_return fail(body);
  }
  state.consecutive_failures = 0;
  ServerResponse res;
  res.status = 200;
  res.body = std::move(result.audio);
  res.set_header("Content-Type", "audio/mpeg");
  res.set_header("Cache-Control", "public, max-age=86400");
  co_return res;
}

ServerResponse handle_tts_voices() { return platform::json_response(available_voices_json(), 200); }

platform::Task<void> preload_speech(SpeechDeps& deps) {
  const auto& log = speech_route_log();
  std::vector<std::string> ready;
  if (deps.recognizer) ready = co_await deps.recognizer->preload();
  if (ready.empty())
    log->info("Speech input: no recognition engine is usable yet");
  else
    log->info("Speech input engines ready: {}", platform::text::join(ready, ", "));
  if (deps.tts) {
    std::shared_ptr<TextToSpeech> tts = deps.tts;
    auto probe = [tts] {
      std::string why;
      return tts->service().available(&why) ? std::string() : why;
    };
    const std::string why = co_await platform::offload(std::move(probe));
    if (why.empty())
      log->info("Speech output ready: {}", tts->service().name());
    else
      log->info("Speech output unavailable: {}", why);
  }
}

void install_speech_routes(web::APIServer& server, SpeechDeps& deps) {
  SpeechDeps* d = &deps;
  server.set_handler("handle_voice_stt", [d](ServerRequest& r) { return handle_voice_stt(*d, r); });
  if (deps.optimize_text)
    server.set_handler("handle_voice_optimize", [d](ServerRequest& r) { return handle_voice_optimize(*d, r); });
  server.set_handler("handle_tts", [d](ServerRequest& r) { return handle_tts(*d, r); });
  server.set_handler("handle_tts_voices", [](ServerRequest&) -> platform::Task<ServerResponse> {
    co_return handle_tts_voices();
  });
}

}  // namespace corvane::speech
