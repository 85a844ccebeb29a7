/*
 * Calls the speech route handlers directly with hand-built requests and checks the status, the
 * JSON answer and what reached the services behind them. Transcription runs the real recognizer
 * against a local HTTP server; synthesis uses a counting voice and a fake clock; the voice-text
 * optimizer is tested first as a stub behind its route, then for real against a fake model server.
 * Most calls go through `respond`, which runs the coroutine to its end and turns a thrown client
 * error into its response.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "llm/llm_client.hpp"
#include "llm/message.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "speech/http/speech_routes.hpp"
#include "speech/http/voice_optimize.hpp"
#include "speech/stt.hpp"
#include "speech/tts.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"
#include "web/handler_toolkit.hpp"
#include "speech_test_util.hpp"
#include "chat/model_chain.hpp"

namespace corvane::speech {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using platform::run_until_complete;
using platform::ServerRequest;
using platform::ServerResponse;

ServerRequest json_request(const Json& body) {
  ServerRequest r;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = platform::json::dumps(body);
  return r;
}

// Writes each part after a "--XyZ" line and closes the body with "--XyZ--", so no part's data may
// contain that boundary. Only the part named "audio" gets a file name and content type, as an
// uploaded recording would; the others are plain form fields.
ServerRequest multipart_request(const std::vector<std::pair<std::string, std::string>>& parts) {
  ServerRequest r;
  r.method = "POST";
  r.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  for (const auto& [name, data] : parts) {
    r.body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name == "audio") r.body += "; filename=\"blob\"\r\nContent-Type: audio/webm";
    r.body += "\r\n\r\n" + data + "\r\n";
  }
  r.body += "--XyZ--\r\n";
  return r;
}

// The parse result is dereferenced directly, so the body must be valid JSON; this is why several
// tests assert the status first.
Json body_of(const ServerResponse& r) { return *platform::json::parse(r.body); }

// Runs a handler; a refusal it throws becomes the answer the server makes of it.
ServerResponse respond(platform::Task<ServerResponse> handler) {
  try {
    return run_until_complete(std::move(handler));
  } catch (const web::ClientError& e) {
    return e.response();
  }
}

class SpeechRoutesTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    // The text is padded with spaces so that the tests can see it trimmed.
    whisper_.route("POST", "/v1/audio/transcriptions", FakeResponse::json(Json{{"text", " 打开浏览器 "}}));
    whisper_.start();
  }
  // The endpoint's cascade over the real engine set, with the fake provider configured.
  std::shared_ptr<SpeechRecognizer> recognizer(bool with_key) {
    auto base = whisper_.base_url() + "/v1";
    auto creds = [with_key, base] { return with_key ? SttCredentials{"sk-x", base} : SttCredentials{}; };
    // Only the Whisper engine can answer here. The two local engines have no runtime and point
    // into a temporary home without models, and the web engine has default settings. Without a key
    // the Whisper engine drops out too, which leaves the cascade with nothing to run.
    std::vector<std::shared_ptr<SttEngine>> engines = {
        std::make_shared<LocalModelEngine>(LocalModelEngine::Kind::sensevoice, home() / "models/sensevoice", nullptr),
        std::make_shared<LocalModelEngine>(LocalModelEngine::Kind::vosk, home() / "models/vosk/vosk-model-cn", nullptr),
        std::make_shared<WhisperApiEngine>(creds),
        std::make_shared<WebSpeechEngine>(WebSpeechSettings{}, false),
    };
    return std::make_shared<SpeechRecognizer>(platform::system_command_runner(), engines);
  }
  FakeHttpServer whisper_;
};

TEST_F(SpeechRoutesTest, VoiceSttAnswersTheEngineTextOr503) {
  SpeechDeps deps;
  deps.recognizer = recognizer(true);

  auto req = multipart_request({{"audio", "WEBMBYTES"}, {"format", "webm"}});
  auto res = respond(handle_voice_stt(deps, req));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body_of(res), (Json{{"text", "打开浏览器"}, {"engine", "llm_api"}}));
  // The name sent on is built from the `format` field; the uploaded part itself was called "blob".
  EXPECT_EQ(whisper_.last_request().multipart()[0].filename, "audio.webm");
  EXPECT_EQ(whisper_.last_request().multipart()[0].data, "WEBMBYTES");

  // JSON form: base64 audio, format defaulting to "wav".
  auto jreq = json_request(Json{{"audio", "UklGRg=="}});
  res = respond(handle_voice_stt(deps, jreq));
  ASSERT_EQ(res.status, 200) << res.body;
  // The provider gets the decoded bytes, not the base64 text.
  EXPECT_EQ(whisper_.last_request().multipart()[0].data, "RIFF");
  EXPECT_EQ(whisper_.last_request().multipart()[0].filename, "audio.wav");

  // No engine: 503 with available false, never 500.
  SpeechDeps none;
  none.recognizer = recognizer(false);
  auto again = multipart_request({{"audio", "WEBMBYTES"}});
  res = respond(handle_voice_stt(none, again));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(body_of(res)["available"], false);
  // rfind with position 0 is a prefix test, so the rest of the message is free to vary.
  EXPECT_EQ(body_of(res)["error"].get<std::string>().rfind("No usable speech-to-text engine was found.", 0), 0u);
}

TEST_F(SpeechRoutesTest, VoiceSttRejectsMissingOrBrokenAudio) {
  SpeechDeps deps;
  deps.recognizer = recognizer(true);
  struct Case {
    const char* name;
    ServerRequest request;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({"multipart without audio", multipart_request({{"format", "webm"}}), 400});
  cases.push_back({"multipart with empty audio", multipart_request({{"audio", ""}}), 400});
  cases.push_back({"json without audio", json_request(Json{{"format", "wav"}}), 400});
  cases.push_back({"bad base64", json_request(Json{{"audio", "@@@"}}), 400});
  ServerRequest junk;
  junk.body = "not json";
  cases.push_back({"not json", junk, 400});
  for (auto& c : cases) {
    auto res = respond(handle_voice_stt(deps, c.request));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
  }
  auto empty = multipart_request({{"audio", ""}});
  EXPECT_EQ(body_of(respond(handle_voice_stt(deps, empty)))["error"], "No audio data received");
  // No request at the provider shows that all these bodies were refused before an engine was
  // asked.
  EXPECT_EQ(whisper_.request_count(), 0u);
}

// Echoes its text, so the response shows what preprocessing made of the input. The counter goes up
// before the failure is thrown, so failed calls count as well and a test can tell whether the
// service was reached at all.
class CountingVoice final : public SpeechService {
 public:
  std::string name() const override { return "counting"; }
  bool available(std::string*) const override { return true; }
  platform::Task<std::string> synthesize_chunk(std::string text, std::string, std::string) override {
    ++calls;
    if (fail) throw SpeechConnectionError("down");
    co_return "MP3:" + text;
  }
  int calls = 0;
  bool fail = false;
};

TEST_F(SpeechRoutesTest, TtsAnswersMp3AndBacksOffAfterFailures) {
  platform::FakeClock clock;
  auto voice = std::make_shared<CountingVoice>();
  SpeechDeps deps;
  // The route and TextToSpeech share one clock, so advancing it moves both.
  deps.clock = &clock;
  deps.tts = std::make_shared<TextToSpeech>(voice, TtsCache(home() / ".corvane/corvane_tts_cache"), clock);

  auto req = json_request(Json{{"text", "**Hi** there"}});
  auto res = respond(handle_tts(deps, req));
  ASSERT_EQ(res.status, 200) << res.body;
  // The Markdown asterisks are gone before the text reaches the voice.
  EXPECT_EQ(res.body, "MP3:Hi there");
  EXPECT_EQ(res.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(res.header("Cache-Control"), "public, max-age=86400");

  for (const Json& bad : {Json{{"text", "x"}, {"voice", "../../x"}}, Json{{"text", "x"}, {"speed", "fast"}}}) {
    auto bad_req = json_request(bad);
    EXPECT_EQ(respond(handle_tts(deps, bad_req)).status, 400) << bad.dump();
  }
  // A fenced code block is dropped whole, which leaves nothing to speak; that is the caller's
  // error, hence 400 and not 503.
  auto code_only = json_request(Json{{"text", "```\nx\n```"}});
  res = respond(handle_tts(deps, code_only));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(body_of(res)["error"], "Text is empty after preprocessing, cannot synthesize voice");

  // A failing service: 503 temporary, then the route refuses for 2 s.
  voice->fail = true;
  // Uses text not synthesized before, so that audio cached by the first request cannot answer in
  // place of the failing service.
  auto other = json_request(Json{{"text", "new text"}});
  // Waits on the fake clock end only when something advances it. This helper does so while the
  // handler sleeps; a plain respond() would never get past such a wait.
  res = test::run_with_fake_time(clock, handle_tts(deps, other));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(body_of(res)["temporary"], true);
  // Remembered to prove that the next request is refused by the route itself: the answer is again
  // 503, but the count must not move.
  const int calls = voice->calls;
  res = respond(handle_tts(deps, other));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(body_of(res)["retry_after"], 2);
  EXPECT_EQ(voice->calls, calls);
  // Exactly the announced 2 seconds is enough for the route to try again, and one success sets the
  // failure count back to zero.
  clock.advance(std::chrono::seconds(2));
  voice->fail = false;
  res = respond(handle_tts(deps, other));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(deps.tts_state.consecutive_failures, 0);

  EXPECT_EQ(body_of(handle_tts_voices()).size(), 18u);
}

TEST(SpeechVoiceOptimize, RequestShapesAndAnswers) {
  std::vector<VoiceOptimizeRequest> seen;
  std::optional<std::string> answer = "\"Open the browser.\"";
  bool throws = false;
  SpeechDeps deps;
  // Stands in for the model call. It records the request as the route has normalized it, then
  // throws or returns whatever the test has set at that moment, because everything is captured by
  // reference.
  deps.optimize_text = [&](VoiceOptimizeRequest r) -> platform::Task<std::optional<std::string>> {
    seen.push_back(r);
    if (throws) throw std::runtime_error("no agent table");
    co_return answer;
  };
  auto call = [&](const Json& body) {
    auto req = json_request(body);
    return respond(handle_voice_optimize(deps, req));
  };
  // The id may arrive as `sid`, and the agent path is put in front of it: "2" and "abc" give
  // "2_abc". The text is trimmed, and the quotes around the optimizer's answer are removed.
  auto res = call(Json{{"text", " open browser "}, {"sid", "abc"}, {"agent_path", "2"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(body_of(res), (Json{{"optimized", "Open the browser."}, {"raw", "open browser"}}));
  EXPECT_EQ(seen.back().session_id, "2_abc");
  // An id that already starts with its agent path is kept, so "1_s" does not become "1_1_s". The
  // empty agent path falls back to "1", and without any id the session part is "web_voice".
  call(Json{{"text", "x"}, {"session_id", "1_s"}, {"agent_path", ""}});
  EXPECT_EQ(seen.back().agent_path, "1");
  EXPECT_EQ(seen.back().session_id, "1_s");
  call(Json{{"text", "x"}});
  EXPECT_EQ(seen.back().session_id, "1_web_voice");

  // Without an answer the user's own text comes back as the optimized text, so the caller still
  // has something to use.
  answer = std::nullopt;
  EXPECT_EQ(body_of(call(Json{{"text", "keep me"}}))["optimized"], "keep me");
  answer = "'single'";
  EXPECT_EQ(body_of(call(Json{{"text", "x"}}))["optimized"], "single");

  EXPECT_EQ(call(Json{{"mode", "x"}}).status, 400);
  auto junk = ServerRequest();
  junk.body = "{";
  EXPECT_EQ(body_of(respond(handle_voice_optimize(deps, junk)))["error"], "invalid JSON");
  // An exception differs from a missing answer: it becomes a 500 instead of falling back to the
  // raw text.
  throws = true;
  EXPECT_EQ(call(Json{{"text", "x"}}).status, 500);
}

TEST(SpeechVoiceOptimize, ContextAndModelCall) {
  ChatRows rows;
  // Even numbers are user rows and odd ones assistant rows, m0 to m9. The tool row and the empty
  // row added after them must be left out without using up places.
  for (int i = 0; i < 10; ++i) rows.emplace_back(i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  rows.emplace_back("tool", "ignored");
  rows.emplace_back("user", "");
  auto context = voice_optimize_context(rows);
  // Of the ten usable rows the last eight remain, in their old order: m2 to m9.
  ASSERT_EQ(context.size(), 8u);
  EXPECT_EQ(context.front(), "[User] m2");
  EXPECT_EQ(context.back(), "[Assistant] m9");

  corvane::test::FakeModelServer model;
  model.enqueue(corvane::test::ModelReply::say("“Tidy.”"));
  auto cfg = std::make_shared<core::AppConfig>();
  cfg->llm.base_url = model.openai_base_url();
  cfg->llm.api_key = "sk-m";
  cfg->llm.model = "m1";
  llm::LLMSettings shared_settings;
  shared_settings.base_url = model.openai_base_url();
  shared_settings.api_key = "sk-m";
  auto shared = std::make_shared<llm::LLMClient>(shared_settings);
  chat::ChatServices chat;
  chat.models = chat::model_access([cfg] { return cfg; }, [shared] { return shared; });
  chat.records = chat::agent_records([](const std::string&) { return std::optional<Json>(); });
  VoiceOptimizeServices vo;
  // Held as a plain pointer, so `chat` has to outlive the optimizer.
  vo.chat = &chat;
  // The optimizer asks for 10 rows although the context above keeps 8, which leaves some room for
  // rows the filter drops.
  vo.recent_rows = [&](const std::string&, const std::string&, int limit) {
    EXPECT_EQ(limit, 10);
    return rows;
  };
  auto optimize = make_voice_optimizer(vo);
  VoiceOptimizeRequest req{"open browser", "1", "1_web_voice"};
  auto out = run_until_complete(optimize(req));
  ASSERT_TRUE(out);
  // The model's text comes back untouched, curly quotes included; the stripping of straight quotes
  // seen in the test above happens in the route.
  EXPECT_EQ(*out, "“Tidy.”");
  const Json sent = model.last_request().json();
  // The low temperature belongs to this request alone; the shared client is checked below to still
  // hold 0.8.
  EXPECT_DOUBLE_EQ(sent["temperature"].get<double>(), 0.3);
  EXPECT_EQ(sent["max_tokens"], 1024);
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  const std::string user = sent["messages"][1]["content"];
  // The transcribed text follows the instruction directly, and the conversation context appears
  // elsewhere in the same user message.
  EXPECT_EQ(user.rfind("Please optimize the following voice-transcribed text:\n\nopen browser", 0), 0u);
  EXPECT_NE(user.find("[Assistant] m9"), std::string::npos);
  EXPECT_EQ(shared->temperature, 0.8);  // the shared client is never changed

  // A client error is not retried, so the failure comes back at once.
  model.enqueue(corvane::test::ModelReply::fail(400, "broken"));
  VoiceOptimizeRequest again{"x", "1", "1_web_voice"};
  // A failed model call gives an empty result rather than an exception, so the route would answer
  // with the raw text.
  EXPECT_FALSE(run_until_complete(optimize(again)));
}

}  // namespace
}  // namespace corvane::speech
