/*
 * Turns web requests for dictation, text tidying and read-aloud into calls on the services in
 * SpeechDeps, and their results into JSON or MP3 answers. Bad input leaves a handler as a
 * ClientError, while failures of the services become 500 or 503 answers. The handlers share one
 * SpeechDeps, and handle_tts keeps its failure count there, so a failed synthesis makes later
 * requests wait as well. install_speech_routes ties the handlers to the server by name, and
 * preload_speech gets the engines ready and logs their state.
 */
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
#include "web/handler_toolkit.hpp"
#include "platform/json_response.hpp"

namespace corvane::speech {

namespace {

using platform::ServerRequest;
using platform::ServerResponse;

// The logger is fetched at the first call, not during static initialisation, and then reused.
const std::shared_ptr<spdlog::logger>& speech_route_log() {
  static const auto log = platform::get_logger("corvane.speech.http");
  return log;
}

platform::Clock& speech_clock(SpeechDeps& deps) { return deps.clock ? *deps.clock : platform::system_clock(); }

struct SttInput {
  std::string audio;
  std::string format;
};

// The audio of a recognition request: a multipart form with the parts
// "audio" and "format", or a JSON body with "audio" (base64, or a data URL)
// and "format" ("wav" when empty).
SttInput speech_stt_input(ServerRequest& request) {
  SttInput in;
  const std::string type = platform::text::ascii_lower(request.header_or("Content-Type"));
  // A prefix match, because the boundary parameter follows the type. The type was lowered first,
  // as media types ignore case.
  if (type.starts_with("multipart/form-data")) {
    std::vector<platform::FormPart> parts;
    try {
      parts = platform::parse_multipart(request);
    } catch (const platform::MultipartError& e) {
      throw web::ClientError(400, std::string("invalid multipart body: ") + e.what());
    }
    for (auto& part : parts) {
      // The first non-empty part of each name wins; repeats and unknown names are skipped.
      if (part.name == "audio" && in.audio.empty()) in.audio = std::move(part.data);
      else if (part.name == "format" && in.format.empty()) in.format = platform::text::strip(part.data);
    }
  } else {
    const Json body = web::required_json_body(request);
    const std::string b64 = web::text_field(body, "audio", "");
    in.format = web::text_field(body, "format", "");
    // Only JSON requests get this default. A form without a format leaves it empty for the
    // recogniser.
    if (in.format.empty()) in.format = "wav";
    if (!b64.empty()) {
      // A data URL ("data:audio/webm;base64,....") carries the payload after
      // the comma; one without a comma fails as base64.
      std::string_view payload = b64;
      if (const auto comma = payload.find(','); payload.starts_with("data:") && comma != std::string_view::npos)
        payload.remove_prefix(comma + 1);
      // URL-safe, line-wrapped and unpadded base64 all decode with these options.
      auto bytes = platform::base64::decode(
          payload, {.alphabet = platform::base64::Alphabet::either, .skip_space = true, .padding_optional = true});
      if (!bytes) throw web::ClientError(400, "audio is not valid base64");
      in.audio = std::move(*bytes);
    }
  }
  // Covers both kinds of body: a form without an audio part, and JSON whose audio is empty.
  if (in.audio.empty()) throw web::ClientError(400, "No audio data received");
  return in;
}

}  // namespace

std::string strip_wrapping_quotes(std::string text) {
  // A lone quote is both front and back. Without the size check, text.size() - 2 would wrap and
  // the quote would be lost.
  if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') || (text.front() == '\'' && text.back() == '\'')))
    return text.substr(1, text.size() - 2);
  return text;
}

platform::Task<ServerResponse> handle_voice_stt(SpeechDeps& deps, ServerRequest& request) {
  std::string failure;
  try {
    // Read before the recogniser is looked at, so a bad request gets its 400 even when no engine
    // is set up.
    SttInput input = speech_stt_input(request);
    if (!deps.recognizer) {
      Json body = {{"error", no_usable_stt_engine_message()}, {"available", false}};
      co_return web::json(body, 503);
    }
    auto outcome = co_await deps.recognizer->recognise(std::move(input.audio), std::move(input.format));
    // No outcome gets the same 503 as a missing recogniser, while an exception from an engine ends
    // as a 500 below.
    if (!outcome) {
      Json body = {{"error", no_usable_stt_engine_message()}, {"available", false}};
      co_return web::json(body, 503);
    }
    co_return web::json(Json{{"text", outcome->text}, {"engine", outcome->engine}});
  } catch (const web::ClientError&) {
    // This branch must stay ahead of the general one, so that bad input keeps its own status and
    // does not become a 500.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  speech_route_log()->error("Voice STT failed: {}", failure);
  co_return platform::json_error(failure, 500);
}

platform::Task<ServerResponse> handle_voice_optimize(SpeechDeps& deps, ServerRequest& request) {
  const Json body = web::required_json_body(request);
  VoiceOptimizeRequest req;
  req.text = platform::text::strip(web::required_text(body, "text"));
  // Another kind of value names no agent: refused, never read as agent 1.
  req.agent_path = web::given_text(body, "agent_path").value_or("");
  if (req.agent_path.empty()) req.agent_path = "1";
  // "sid" wins over "session_id". For agent "2", no id gives "2_web_voice", "abc" gives "2_abc",
  // and "2_abc" stays as it is. The underscore is part of the test, so "12_abc" does not pass as
  // an id of agent "1".
  std::string sid = web::given_text(body, "sid").value_or("");
  if (sid.empty()) sid = web::given_text(body, "session_id").value_or("");
  if (sid.empty())
    req.session_id = req.agent_path + "_web_voice";
  else if (!sid.starts_with(req.agent_path + "_"))
    req.session_id = req.agent_path + "_" + sid;
  else
    req.session_id = sid;

  // Copied before req is moved into the call: it is both the "raw" field of the answer and the
  // fallback for "optimized".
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
    // Trimmed first, as outer blanks would hide the quotes. An answer with nothing but blanks
    // between its quotes is dropped by the next test, and the raw text stands.
    std::string tidy = strip_wrapping_quotes(platform::text::strip(*answer));
    if (!platform::text::strip(tidy).empty()) optimized = std::move(tidy);
  }
  co_return web::json(Json{{"optimized", optimized}, {"raw", raw}});
}

platform::Task<ServerResponse> handle_tts(SpeechDeps& deps, ServerRequest& request) {
  auto& clock = speech_clock(deps);
  auto& state = deps.tts_state;
  const auto now = clock.steady_now();
  // Checked before the body is read, so a refused request costs neither parsing nor synthesis. The
  // steady clock keeps the wait unaffected by changes to the system time.
  if (state.consecutive_failures > 0 && now < state.blocked_until) {
    // Rounded up, so that retry_after is never 0 while requests are still refused: 0.2 s left
    // gives 1.
    const auto left = std::chrono::ceil<std::chrono::seconds>(state.blocked_until - now).count();
    Json body = {{"error", "Voice synthesis is temporarily unavailable, please retry later"},
                 {"temporary", true},
                 {"retry_after", left}};
    co_return web::json(body, 503);
  }

  const Json body = web::required_json_body(request);
  std::string text = web::required_text(body, "text");
  std::string voice = web::text_field(body, "voice", "");
  if (voice.empty()) voice = DEFAULT_VOICE;
  std::string speed = web::text_field(body, "speed", "");
  if (speed.empty()) speed = DEFAULT_SPEED;
  // Both end up in a service request and a cache file name: only the shapes
  // the service knows get that far.
  static const platform::Regex kVoiceShape(R"(^[A-Za-z0-9_-]{1,100}$)");
  static const platform::Regex kSpeedShape(R"(^[+-]?\d{1,3}%$)");
  // "1000%" and "25" without a percent sign are refused as a speed, and a voice with a slash or a
  // dot is refused too. These errors leave the failure count alone.
  if (!kVoiceShape.match(voice)) throw web::ClientError(400, "invalid voice");
  if (!kSpeedShape.match(speed)) throw web::ClientError(400, "invalid speed");

  TtsResult result;
  std::string failure;
  if (!deps.tts) {
    // Set as a result rather than answered here, so that a missing service goes through fail like
    // other failures and starts the wait.
    result.status = TtsResult::Status::unavailable;
    result.error = "Speech synthesis is not configured";
  } else {
    try {
      result = co_await deps.tts->synthesize(std::move(text), std::move(voice), std::move(speed));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  // The single place where failures are counted. The count rises before the wait is worked out, so
  // failures in a row give 2, 4, 8, 16 and then 30 seconds. The limit of 16 keeps the shift within
  // int.
  auto fail = [&](Json body) {
    state.consecutive_failures = std::min(state.consecutive_failures + 1, 16);
    const int wait = std::min(1 << state.consecutive_failures, 30);
    // The clock is read again because synthesis may have taken long: the wait runs from the
    // failure, not from the start of the request.
    state.blocked_until = clock.steady_now() + std::chrono::seconds(wait);
    return web::json(body, 503);
  };
  if (!failure.empty()) {
    // The exception's text goes to the log; the client gets a general message.
    speech_route_log()->error("TTS failed: {}", failure);
    co_return fail(Json{{"error", "Voice synthesis failed"}});
  }
  // Thrown instead of passed to fail: text with nothing to speak is the caller's mistake and must
  // not make other requests wait.
  if (result.status == TtsResult::Status::empty_text) throw web::ClientError(400, result.error);
  if (result.status != TtsResult::Status::ok) {
    Json body = {{"error", result.error}, {"temporary", true}};
    co_return fail(body);
  }
  // One success ends the row of failures. blocked_until can keep its old value, since the check at
  // the top also needs a count above zero.
  state.consecutive_failures = 0;
  ServerResponse res;
  res.status = 200;
  res.body = std::move(result.audio);
  res.set_header("Content-Type", "audio/mpeg");
  // 86400 seconds are one day, and "public" lets shared caches keep the audio too.
  res.set_header("Cache-Control", "public, max-age=86400");
  co_return res;
}

ServerResponse handle_tts_voices() { return web::json(available_voices_json()); }

platform::Task<void> preload_speech(SpeechDeps& deps) {
  const auto& log = speech_route_log();
  std::vector<std::string> ready;
  if (deps.recognizer) ready = co_await deps.recognizer->preload();
  // Also the case without a recogniser, where ready was never filled.
  if (ready.empty())
    log->info("Speech input: no recognition engine is usable yet");
  else
    log->info("Speech input engines ready: {}", platform::text::join(ready, ", "));
  if (deps.tts) {
    // The probe holds its own reference, so the service lives until the probe has finished off the
    // loop.
    std::shared_ptr<TextToSpeech> tts = deps.tts;
    auto probe = [tts] {
      std::string why;
      return tts->service().available(&why) ? std::string() : why;
    };
    // Checking availability can mean searching the disk for programs, as the espeak service does,
    // so it must not run on the loop.
    const std::string why = co_await platform::offload(probe);
    if (why.empty())
      log->info("Speech output ready: {}", tts->service().name());
    else
      log->info("Speech output unavailable: {}", why);
  }
}

void install_speech_routes(web::APIServer& server, SpeechDeps& deps) {
  // The handlers capture this pointer, not a copy, so that all requests see the same failure
  // count.
  SpeechDeps* d = &deps;
  server.set_handler("handle_voice_stt", [d](ServerRequest& r) { return handle_voice_stt(*d, r); });
  // Calling an empty std::function would throw, so the route is registered only when there is one
  // to call.
  if (deps.optimize_text)
    server.set_handler("handle_voice_optimize", [d](ServerRequest& r) { return handle_voice_optimize(*d, r); });
  server.set_handler("handle_tts", [d](ServerRequest& r) { return handle_tts(*d, r); });
  // handle_tts_voices returns a plain response; the coroutine wraps it in the Task a handler has
  // to return.
  server.set_handler("handle_tts_voices", [](ServerRequest&) -> platform::Task<ServerResponse> {
    co_return handle_tts_voices();
  });
}

}  // namespace corvane::speech
