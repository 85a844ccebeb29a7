/*
 * Tests speech recognition from its helper functions up to the process-wide service. A
 * SpeechRecognizer asks its engines in the order given and takes the first text it gets; an engine
 * that throws or returns nothing is passed over. The engines that use HTTP talk to a local fake
 * server, and the local model engine gets a fake runtime, so neither a network service nor a model
 * is needed. Tests that depend on converted audio run the real ffmpeg and are skipped where it is
 * not installed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "speech/audio_convert.hpp"
#include "speech/espeak_service.hpp"
#include "speech/speech_settings.hpp"
#include "speech/stt.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace corvane::speech {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using platform::run_until_complete;

std::string tone_wav(int sample_rate, int channels, double seconds) {
  // A plain PCM WAV with a square wave, written by hand so the test controls its format.
  const int frames = static_cast<int>(sample_rate * seconds);
  std::string samples;
  for (int i = 0; i < frames; ++i) {
    // The sign flips every 20 frames, so one wave takes 40: 400 Hz at a sample rate of 16000. All
    // channels carry the same value.
    const short v = (i / 20) % 2 ? 8000 : -8000;
    for (int c = 0; c < channels; ++c) {
      // WAV samples are 16-bit with the low byte first: 8000 is 0x1F40 and is stored as 40 1F.
      samples += static_cast<char>(v & 0xFF);
      samples += static_cast<char>((v >> 8) & 0xFF);
    }
  }
  std::string wav = make_wav(samples, sample_rate);
  // make_wav writes mono headers: patch channels, byte rate and block align.
  wav[22] = static_cast<char>(channels);
  // Two bytes per sample: 44100 Hz stereo gives 176400, or 0x0002B110, written low byte first into
  // the four bytes from offset 28.
  const int byte_rate = sample_rate * channels * 2;
  for (int i = 0; i < 4; ++i) wav[28 + i] = static_cast<char>((byte_rate >> (8 * i)) & 0xFF);
  // The block align is the size of one frame, 4 bytes for stereo. It fits in the low byte, so the
  // high byte after it can stay as it is.
  wav[32] = static_cast<char>(channels * 2);
  return wav;
}

// An engine with a fixed outcome: a text, no result, or an exception. It ignores the audio, so the
// cascade can be tested with arbitrary bytes, and it counts a call before throwing, so failed
// attempts are included.
class FixedEngine final : public SttEngine {
 public:
  FixedEngine(std::string label, std::optional<std::string> text, bool throws = false)
      : label_(std::move(label)), text_(std::move(text)), throws_(throws) {}
  std::string label() const override { return label_; }
  bool available(std::string*) const override { return true; }
  platform::Task<std::optional<std::string>> recognise(SttAudio&) override {
    ++calls;
    if (throws_) throw std::runtime_error("engine broke");
    co_return text_;
  }
  int calls = 0;

 private:
  std::string label_;
  std::optional<std::string> text_;
  bool throws_;
};

// A local runtime that records what it was given.
class FakeRuntime final : public LocalRecognizerRuntime {
 public:
  explicit FakeRuntime(std::string answer) : answer_(std::move(answer)) {}
  bool load_model(const std::filesystem::path&, std::string*) override {
    ++loads;
    return true;
  }
  std::string recognise_wav(const std::string& wav) override {
    seen = wav;
    return answer_;
  }
  // Shows whether an engine keeps its model between recordings or loads it again.
  int loads = 0;
  std::string seen;

 private:
  std::string answer_;
};

TEST(SttPieces, UrlTagsAndTypes) {
  struct UrlCase {
    const char* base;
    const char* url;
  };
  for (const auto& c : std::vector<UrlCase>{
           {"https://api.example.com/v1/", "https://api.example.com/v1/audio/transcriptions"},
           {"https://api.example.com/v1", "https://api.example.com/v1/audio/transcriptions"},
           {"https://host/api", "https://host/api/v1/audio/transcriptions"},
           {"http://127.0.0.1:8081", "http://127.0.0.1:8081/v1/audio/transcriptions"},
           {"http://127.0.0.1:8081///", "http://127.0.0.1:8081/v1/audio/transcriptions"},
       })
    EXPECT_EQ(whisper_transcription_url(c.base), c.url) << c.base;

  // Only the <|...|> form counts as a tag, so "<b>" stays. Text made of nothing but tags becomes
  // empty, which the engine treats as no result.
  EXPECT_EQ(strip_sensevoice_tags("<|zh|><|NEUTRAL|><|Speech|><|woitn|>你好 "), "你好");
  EXPECT_EQ(strip_sensevoice_tags("<|en|><|EMO_UNKNOWN|>"), "");
  EXPECT_EQ(strip_sensevoice_tags("a <b> c"), "a <b> c");

  // The lookup ignores case, and an unknown format falls back to audio/wav.
  EXPECT_EQ(audio_content_type("webm"), "video/webm");
  EXPECT_EQ(audio_content_type("MP3"), "audio/mpeg");
  EXPECT_EQ(audio_content_type("xyz"), "audio/wav");
  // "concat" is a real ffmpeg input format, but one that opens other files listed in its input. It
  // is not among the accepted names, so there is no value to hand to ffmpeg.
  EXPECT_EQ(ffmpeg_input_format("concat"), std::nullopt);
  EXPECT_EQ(ffmpeg_input_format("OGG"), "ogg");

  EXPECT_FALSE(is_valid_wav("RIFF"));
  EXPECT_EQ(wav_header_hex("RIFF\x01\x02"), "524946460102");
  // The recognizers want 16 kHz mono; the second file differs in both rate and channel count.
  EXPECT_TRUE(is_stt_wav(tone_wav(16000, 1, 0.2)));
  EXPECT_FALSE(is_stt_wav(tone_wav(44100, 2, 0.2)));
}

TEST(SttConvert, ResamplesToSixteenKilohertzMono) {
  if (!platform::find_executable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  auto& runner = platform::system_command_runner();
  auto conv = run_until_complete(convert_to_wav(runner, tone_wav(44100, 2, 0.5), "wav", true));
  ASSERT_TRUE(conv.converted) << conv.problem;
  ASSERT_TRUE(is_stt_wav(conv.wav));
  auto pcm = parse_pcm_wav(conv.wav);
  // `samples` is counted in bytes, and 16000 samples of 2 bytes make 32000 bytes a second, so half
  // a second is about 16000 bytes. The tolerance leaves room for the resampler's edges.
  EXPECT_NEAR(static_cast<double>(pcm->samples.size()) / 32000.0, 0.5, 0.02);

  // Under 0.1 s the input comes back unchanged under the rule, converted without it.
  const std::string short_wav = tone_wav(44100, 2, 0.05);
  auto kept = run_until_complete(convert_to_wav(runner, short_wav, "wav", true));
  EXPECT_FALSE(kept.converted);
  EXPECT_EQ(kept.wav, short_wav);
  // The last argument switches the minimum-length rule; the same recording is converted once the
  // rule is off.
  auto forced = run_until_complete(convert_to_wav(runner, short_wav, "wav", false));
  EXPECT_TRUE(forced.converted);

  // Garbage stays as it was, with a reason.
  auto bad = run_until_complete(convert_to_wav(runner, "not audio at all", "webm", true));
  EXPECT_FALSE(bad.converted);
  EXPECT_EQ(bad.wav, "not audio at all");
  EXPECT_FALSE(bad.problem.empty());
}

TEST(SttCascade, OrderFailuresAndLocalEngines) {
  auto& runner = platform::system_command_runner();
  // Two kinds of failure stand before the working engine, an exception and an empty result. Both
  // must lead to the next engine without ending the whole recognition.
  auto broken = std::make_shared<FixedEngine>("sensevoice", std::nullopt, true);
  auto silent = std::make_shared<FixedEngine>("vosk", std::nullopt);
  auto api = std::make_shared<FixedEngine>("llm_api", "hello");
  auto google = std::make_shared<FixedEngine>("speech_recognition", "never");
  SpeechRecognizer rec(runner, {broken, silent, api, google});
  auto out = run_until_complete(rec.recognise("bytes", "webm"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "hello");
  EXPECT_EQ(out->engine, "llm_api");
  // The cascade stops at the first text, so later engines are not even started.
  EXPECT_EQ(google->calls, 0);

  // When the last engine has failed too, the caller gets an empty result and no exception.
  SpeechRecognizer none(runner, {silent});
  EXPECT_FALSE(run_until_complete(none.recognise("bytes", "wav")));
}

TEST(SttCascade, LocalEngineSeesConvertedAudioAndSkipsTagOnlyText) {
  if (!platform::find_executable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  corvane::test::TempDir models;
  std::filesystem::create_directories(models / "sensevoice");
  // A placeholder is enough, since the fake runtime accepts any path without reading it.
  std::ofstream(models / "sensevoice" / "model.bin") << "x";
  auto& runner = platform::system_command_runner();

  // Stripping leaves nothing of this answer, so it must not count as a success with empty text;
  // the cascade goes on to the next engine.
  auto tags_only = std::make_shared<FakeRuntime>("<|zh|><|NEUTRAL|>");
  auto sv = std::make_shared<LocalModelEngine>(LocalModelEngine::Kind::sensevoice, models / "sensevoice", tags_only);
  auto next = std::make_shared<FixedEngine>("vosk", "next engine");
  SpeechRecognizer rec(runner, {sv, next});
  auto out = run_until_complete(rec.recognise(tone_wav(44100, 2, 0.3), "wav"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->engine, "vosk");
  // The input was 44.1 kHz stereo, so this proves that the audio was converted before the runtime
  // saw it.
  EXPECT_TRUE(is_stt_wav(tags_only->seen));
  EXPECT_EQ(tags_only->loads, 1);

  // The model stays loaded; text around the tags is the result.
  auto talking = std::make_shared<FakeRuntime>("<|zh|>你好<|Speech|>");
  // The same engine object handles both recordings below, which is what lets the load count show
  // that the model is kept.
  auto sv2 = std::make_shared<LocalModelEngine>(LocalModelEngine::Kind::sensevoice, models / "sensevoice", talking);
  SpeechRecognizer rec2(runner, {sv2});
  EXPECT_EQ(run_until_complete(rec2.recognise(tone_wav(16000, 1, 0.3), "wav"))->text, "你好");
  EXPECT_EQ(run_until_complete(rec2.recognise(tone_wav(16000, 1, 0.3), "wav"))->engine, "sensevoice");
  EXPECT_EQ(talking->loads, 1);

  // Without a model folder the engine is unavailable and never loads.
  auto absent = std::make_shared<FakeRuntime>("x");
  LocalModelEngine vosk(LocalModelEngine::Kind::vosk, models / "vosk" / "vosk-model-cn", absent);
  std::string why;
  EXPECT_FALSE(vosk.available(&why));
  EXPECT_NE(why.find("model not found"), std::string::npos);
}

TEST(SttWhisper, PostsTheRecordingToTheProviderEndpoint) {
  FakeHttpServer srv;
  srv.route("POST", "/v1/audio/transcriptions", FakeResponse::json(Json{{"text", "  你好世界 "}}));
  srv.start();
  // The base URL already ends in "/v1/", so only the audio path may be added. The callback refers
  // to `srv`, which must therefore outlive this engine and the copy given to the recognizer.
  WhisperApiEngine engine([&] { return SttCredentials{"sk-test", srv.base_url() + "/v1/"}; });
  SpeechRecognizer rec(platform::system_command_runner(), {std::make_shared<WhisperApiEngine>(engine)});
  auto out = run_until_complete(rec.recognise("RAWBYTES", "webm"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "你好世界");
  EXPECT_EQ(out->engine, "llm_api");

  const auto req = srv.last_request();
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  const auto parts = req.multipart();
  // The order is file, model, language. The language is "zh" although this call does not name one.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "audio.webm");
  EXPECT_EQ(parts[0].content_type, "video/webm");
  EXPECT_EQ(parts[0].data, "RAWBYTES");
  EXPECT_EQ(parts[1].data, "whisper-1");
  EXPECT_EQ(parts[2].data, "zh");

  // Error status and empty text both skip the engine.
  srv.route("POST", "/v1/audio/transcriptions", FakeResponse::json(Json{{"error", "no"}}, 401));
  EXPECT_FALSE(run_until_complete(rec.recognise("RAW", "webm")));
  // Routing the same path again replaces the earlier answer, so one server can play several
  // outcomes in turn.
  srv.route("POST", "/v1/audio/transcriptions", FakeResponse::json(Json{{"text", "  "}}));
  EXPECT_FALSE(run_until_complete(rec.recognise("RAW", "webm")));
  // A client-chosen format cannot inject into the file name.
  srv.route("POST", "/v1/audio/transcriptions", FakeResponse::json(Json{{"text", "ok"}}));
  // The unknown format is replaced as a whole by "wav" rather than escaped, so the request still
  // goes out and succeeds.
  EXPECT_TRUE(run_until_complete(rec.recognise("RAW", "x\"; name=\"model")));
  EXPECT_EQ(srv.last_request().multipart()[0].filename, "audio.wav");

  // An empty key alone makes the engine unavailable, even with a base URL set.
  WhisperApiEngine no_key([] { return SttCredentials{"", "http://127.0.0.1:1"}; });
  EXPECT_FALSE(no_key.available(nullptr));
}

TEST(SttWebSpeech, SendsPcmAndReadsTheTranscript) {
  if (!platform::find_executable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  FakeHttpServer srv;
  // The answer is one JSON document per line. The first has an empty result list, so the reader
  // has to go on to the second line to find the transcript.
  srv.route("POST", "/speech-api/v2/recognize",
            FakeResponse::text("{\"result\":[]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"你好\"}],"
                               "\"final\":true}],\"result_index\":0}\n"));
  srv.start();
  WebSpeechSettings s;
  s.endpoint = srv.url("/speech-api/v2/recognize");
  s.key = "k1";
  SpeechRecognizer rec(platform::system_command_runner(), {std::make_shared<WebSpeechEngine>(s, false)});
  auto out = run_until_complete(rec.recognise(tone_wav(44100, 2, 0.3), "wav"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "你好");
  EXPECT_EQ(out->engine, "speech_recognition");
  const auto req = srv.last_request();
  EXPECT_EQ(req.query_param("lang"), "zh-CN");
  EXPECT_EQ(req.query_param("key"), "k1");
  EXPECT_EQ(req.header("Content-Type"), "audio/l16; rate=16000");
  // The body holds 16-bit samples at 16 kHz, 32000 bytes a second, so 0.3 s is about 9600 bytes.
  // The unconverted stereo input would be 52920.
  EXPECT_NEAR(static_cast<double>(req.body.size()) / 32000.0, 0.3, 0.02);

  WebSpeechEngine unset(WebSpeechSettings{}, true);
  EXPECT_FALSE(unset.available(nullptr));
}

class SttTranscribeTest : public corvane::test::TempHomeTest {};

TEST_F(SttTranscribeTest, ServiceFormInputsAndFailureText) {
  SpeechSettings settings;
  settings.models_dir = home() / "models";
  auto& runner = platform::system_command_runner();
  // Empty credentials and a models folder that does not exist leave this recognizer without a
  // usable engine, so the calls on it can only end in failure texts.
  SpeechRecognizer rec(runner, make_stt_engines(settings, [] { return SttCredentials{}; }, true));

  // The message repeats the path as the caller wrote it, with "~" not expanded.
  auto missing = run_until_complete(rec.transcribe("~/nope.wav", std::nullopt, "", "zh"));
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error, "File not found: ~/nope.wav");

  // Opening the stream for writing creates the file with no bytes in it. A file that exists but is
  // empty gives the same message as no input at all.
  std::ofstream(home() / "empty.wav").flush();
  auto empty = run_until_complete(rec.transcribe((home() / "empty.wav").string(), std::nullopt, "", "zh"));
  EXPECT_EQ(empty.error, "No audio data received");

  auto nothing = run_until_complete(rec.transcribe("", std::nullopt, "", "zh"));
  EXPECT_EQ(nothing.error, "No audio data received");

  // Here the recording is passed as bytes with its format, in place of a path.
  auto none = run_until_complete(rec.transcribe("", std::string("RIFFxxxx"), "wav", "zh"));
  EXPECT_FALSE(none.success);
  const auto lines = platform::text::split(none.error, "\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "No speech-to-text engine is available. To turn speech input on:");
  // Only what this installation can do is offered.
  EXPECT_EQ(none.error.find("Install"), std::string::npos);

  // The Whisper engine of the service uses the credentials given at start-up.
  FakeHttpServer srv;
  srv.route("POST", "/v1/audio/transcriptions", FakeResponse::json(Json{{"text", "from file"}}));
  srv.start();
  // No format is given below, so it comes from the file's extension, in lower case: "clip.OGG" is
  // sent as "audio.ogg". The "~" path is found in the temporary home.
  std::ofstream(home() / "clip.OGG") << "OGGDATA";
  SpeechRecognizer with_api(runner, make_stt_engines(settings, [&] { return SttCredentials{"k", srv.base_url()}; },
                                                      true));
  auto ok = run_until_complete(with_api.transcribe("~/clip.OGG", std::nullopt, "", "en"));
  ASSERT_TRUE(ok.success) << ok.error;
  EXPECT_EQ(ok.output, "from file");
  EXPECT_EQ(ok.engine, "llm_api");
  EXPECT_EQ(srv.last_request().multipart()[0].filename, "audio.ogg");

  // preload() answers with the labels of the engines that are ready, here only the one with
  // credentials.
  auto ready = run_until_complete(with_api.preload());
  EXPECT_EQ(ready, std::vector<std::string>{"llm_api"});
}

// The process's transcription service belongs to its owner: the credentials
// set at start-up reach its Whisper engine, and without an owner there is none.
TEST_F(SttTranscribeTest, TheInstalledServiceUsesTheCredentialsSetAtStartUp) {
  // Has to come before the installation below, since it checks the state without an owner.
  EXPECT_THROW(stt_service(), std::logic_error);
  FakeHttpServer srv;
  srv.route("POST", "/v1/audio/transcriptions", FakeResponse::json(Json{{"text", "from the service"}}));
  srv.start();
  // The service is installed for as long as this object lives. It comes before the settings and
  // credentials, and the free function transcribe() then works without being handed a recognizer.
  platform::ProcessView<SttService>::Installation owner(std::make_shared<SttService>());
  SpeechSettings settings;
  settings.models_dir = home() / "models";
  set_stt_service_settings(settings);
  set_llm_config("k", srv.base_url());
  std::ofstream(home() / "clip.ogg") << "OGGDATA";
  auto r = run_until_complete(transcribe((home() / "clip.ogg").string(), std::nullopt, "", "en"));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "from the service");
  EXPECT_EQ(srv.last_request().header("Authorization"), "Bearer k");
}

}  // namespace
}  // namespace corvane::speech
