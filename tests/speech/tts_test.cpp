/*
 * Runs TextToSpeech against a scripted speech service, so that cleanup, chunking, caching, retries
 * and time limits can be checked without a network. A typical test queues the answers the service
 * should give, runs one or more syntheses on a fake clock, then compares the result with the calls
 * the service recorded. The cache lies under the fixture's home folder, so a second TextToSpeech
 * in the same test can reuse or miss earlier entries. The last test differs in that it runs the
 * real espeak command and is skipped where that is unavailable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <functional>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "speech/audio_convert.hpp"
#include "speech/espeak_service.hpp"
#include "speech/tts.hpp"
#include "speech/tts_cache.hpp"
#include "speech_test_util.hpp"
#include "support/temp_home.hpp"

namespace corvane::speech {
namespace {

using platform::Task;

// Answers each call with the next scripted step; the last step repeats.
class ScriptedSpeechService final : public SpeechService {
 public:
  using Step = std::function<std::string(const std::string& text)>;
  // Needs at least one step, because synthesize_chunk indexes with steps_.size() - 1. Fake time
  // moves only when both a clock and a non-zero per_call are given.
  explicit ScriptedSpeechService(std::vector<Step> steps, platform::FakeClock* clock = nullptr,
                                 std::chrono::seconds per_call = std::chrono::seconds(0))
      : steps_(std::move(steps)), clock_(clock), per_call_(per_call) {}

  std::string name() const override { return engine; }
  bool available(std::string* why) const override {
    if (!up && why) *why = "client missing";
    return up;
  }
  // Records the call before running the step, so an attempt whose step throws still counts in
  // calls. The exception then leaves through the coroutine and reaches whoever awaits it.
  Task<std::string> synthesize_chunk(std::string text, std::string voice, std::string rate) override {
    calls.push_back(text);
    voices.push_back(voice + "|" + rate);
    if (clock_ && per_call_.count() > 0) clock_->advance(per_call_);
    // The current call is already in calls, hence the - 1. With three steps, calls one to five use
    // indexes 0, 1, 2, 2, 2.
    const auto& step = steps_[std::min(calls.size() - 1, steps_.size() - 1)];
    co_return step(text);
  }

  bool up = true;
  std::string engine = "fake voice";
  std::vector<std::string> calls;
  std::vector<std::string> voices;

 private:
  std::vector<Step> steps_;
  platform::FakeClock* clock_;
  std::chrono::seconds per_call_;
};

ScriptedSpeechService::Step audio_of_text() {
  return [](const std::string& t) { return "MP3[" + t + "]"; };
}
ScriptedSpeechService::Step empty_audio() {
  return [](const std::string&) { return std::string(); };
}
ScriptedSpeechService::Step throws_connection() {
  return [](const std::string&) -> std::string { throw SpeechConnectionError("refused"); };
}
ScriptedSpeechService::Step throws_other() {
  return [](const std::string&) -> std::string { throw std::runtime_error("bad frame"); };
}

class TtsSynthesisTest : public corvane::test::TempHomeTest {
 protected:
  // Advances the fixture's clock_, so tts must have been built with that same clock. waited, when
  // given, receives the waiting time that the retry tests compare.
  TtsResult run(TextToSpeech& tts, std::string text, platform::Duration* waited = nullptr) {
    return test::run_with_fake_time(clock_, tts.synthesize(std::move(text), DEFAULT_VOICE, DEFAULT_SPEED), waited);
  }
  TtsCache cache() const { return TtsCache(home() / ".corvane" / "corvane_tts_cache"); }
  platform::FakeClock clock_;
};

TEST_F(TtsSynthesisTest, SameTextTwiceCallsTheServiceOnceAndCacheIsPrivate) {
  auto svc = std::make_shared<ScriptedSpeechService>(std::vector{audio_of_text()});
  TextToSpeech tts(svc, cache(), clock_);
  auto first = run(tts, "## **Hello** [world](http://x)");
  ASSERT_TRUE(first.ok()) << first.error;
  // Markup is gone by the time the service sees the text: the heading marks, the bold marks and
  // the link target are dropped.
  EXPECT_EQ(first.audio, "MP3[Hello world]");
  EXPECT_EQ(svc->voices[0], "zh-CN-XiaoxiaoNeural|+25%");
  auto second = run(tts, "## **Hello** [world](http://x)");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.audio, first.audio);
  EXPECT_EQ(svc->calls.size(), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(cache().dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // The key is built from the cleaned text, not from the Markdown that was passed in.
  const auto file = cache().path_for("fake voice", DEFAULT_VOICE, DEFAULT_SPEED, "Hello world");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(TtsSynthesisTest, AnotherEngineDoesNotPlayTheFirstEnginesCachedAudio) {
  auto first = std::make_shared<ScriptedSpeechService>(std::vector{audio_of_text()});
  // Only the engine name and the audio differ between the two services; text, voice, speed and
  // folder match, so the name alone must keep the entries apart.
  first->engine = "espeak-ng";
  TextToSpeech one(first, cache(), clock_);
  ASSERT_TRUE(run(one, "Hello").ok());

  auto second = std::make_shared<ScriptedSpeechService>(
      std::vector<ScriptedSpeechService::Step>{[](const std::string& t) { return "NEURAL[" + t + "]"; }});
  second->engine = "neural voice";
  TextToSpeech two(second, cache(), clock_);
  auto r = run(two, "Hello");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.audio, "NEURAL[Hello]");
  EXPECT_EQ(second->calls.size(), 1u);
  // Each engine then answers from its own entry.
  EXPECT_EQ(run(one, "Hello").audio, "MP3[Hello]");
  EXPECT_EQ(first->calls.size(), 1u);
}

TEST_F(TtsSynthesisTest, CacheFileNamesStayInsideTheFolder) {
  EXPECT_EQ(TtsCache::file_name("espeak-ng", "zh-CN-XiaoxiaoNeural", "+25%", "abc"),
            "espeak-ng_zh-CN-XiaoxiaoNeural_+25%_900150983cd24fb0.mp3");
  // Each name goes in as both engine and voice, so both fields of the file name are covered. The
  // list has separators, parent steps, a backslash and non-ASCII characters.
  for (const char* voice : {"../../etc/passwd", "a/b", "..", "x\\y", "名字"}) {
    const auto name = TtsCache::file_name(voice, voice, "-10%", "t");
    EXPECT_EQ(name.find('/'), std::string::npos) << voice;
    EXPECT_EQ(name.find(".."), std::string::npos) << voice;
    const auto p = cache().path_for(voice, voice, "-10%", "t");
    EXPECT_EQ(p.parent_path(), cache().dir()) << voice;
  }
}

TEST_F(TtsSynthesisTest, EmptyAfterCleanupAndMissingClient) {
  auto svc = std::make_shared<ScriptedSpeechService>(std::vector{audio_of_text()});
  TextToSpeech tts(svc, cache(), clock_);
  auto r = run(tts, "```\nonly code\n```");
  EXPECT_EQ(r.status, TtsResult::Status::empty_text);
  EXPECT_EQ(r.error, "Text is empty after preprocessing, cannot synthesize voice");
  svc->up = false;
  r = run(tts, "hello");
  EXPECT_EQ(r.status, TtsResult::Status::unavailable);
  EXPECT_NE(r.error.find("client missing"), std::string::npos);
  EXPECT_TRUE(svc->calls.empty());
}

TEST_F(TtsSynthesisTest, RetriesEmptyAudioWithGrowingWaits) {
  auto svc = std::make_shared<ScriptedSpeechService>(std::vector{empty_audio(), empty_audio(), audio_of_text()});
  TextToSpeech tts(svc, cache(), clock_);
  platform::Duration waited{};
  auto r = run(tts, "hello", &waited);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(svc->calls.size(), 3u);
  // 1 s, then 2.5 s.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 3500);
}

TEST_F(TtsSynthesisTest, ConnectionFailuresEndTheSynthesis) {
  auto svc = std::make_shared<ScriptedSpeechService>(std::vector{throws_connection()});
  TextToSpeech tts(svc, cache(), clock_);
  platform::Duration waited{};
  auto r = run(tts, "hello", &waited);
  EXPECT_EQ(r.status, TtsResult::Status::unavailable);
  // rfind with position 0 is a prefix test, so extra text after the reason is allowed.
  EXPECT_EQ(r.error.rfind("Cannot connect to fake voice service, network error: refused", 0), 0u) << r.error;
  EXPECT_TRUE(r.audio.empty());
  EXPECT_EQ(svc->calls.size(), 3u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 6000);  // 2 s + 4 s
}

TEST_F(TtsSynthesisTest, LostChunkIsReportedNotReturnedAsComplete) {
  // Three chunks; the second fails every attempt with an ordinary error.
  std::string text = std::string(2000, 'a') + "。" + std::string(2000, 'b') + "。" + std::string(2000, 'c') + "。";
  // One step per call: the first serves chunk 0, the next three are the attempts at chunk 1, and
  // the fifth serves chunk 2. The walk therefore goes on after a lost chunk.
  auto svc = std::make_shared<ScriptedSpeechService>(std::vector<ScriptedSpeechService::Step>{
      audio_of_text(), throws_other(), throws_other(), throws_other(), audio_of_text()});
  TextToSpeech tts(svc, cache(), clock_);
  auto r = run(tts, text);
  EXPECT_EQ(r.status, TtsResult::Status::incomplete);
  EXPECT_EQ(r.chunks, 3u);
  EXPECT_EQ(r.missing_chunks, std::vector<std::size_t>{1});
  EXPECT_NE(r.error.find("1 of 3"), std::string::npos) << r.error;

  // A retry asks only for the missing chunk; the others come from the cache.
  auto svc2 = std::make_shared<ScriptedSpeechService>(std::vector{audio_of_text()});
  // A different service object under the same engine name and folder, so the entries stored by the
  // incomplete run match.
  TextToSpeech again(svc2, cache(), clock_);
  auto r2 = run(again, text);
  ASSERT_TRUE(r2.ok()) << r2.error;
  EXPECT_EQ(svc2->calls.size(), 1u);
  EXPECT_EQ(svc2->calls[0].front(), 'b');
}

TEST_F(TtsSynthesisTest, FirstChunkFailingWithNothingGatheredIsUnavailable) {
  auto svc = std::make_shared<ScriptedSpeechService>(std::vector{throws_other()});
  TextToSpeech tts(svc, cache(), clock_);
  auto r = run(tts, "hello");
  EXPECT_EQ(r.status, TtsResult::Status::unavailable);
  EXPECT_EQ(r.error.rfind("Voice synthesis failed: bad frame", 0), 0u) << r.error;
}

TEST_F(TtsSynthesisTest, OverallCapStopsTheWalk) {
  // Each sentence is 2001 characters with its full stop. Two would make 4002, above the 3000 that
  // split_text allows, so each becomes its own chunk.
  std::string text = std::string(2000, 'a') + "。" + std::string(2000, 'b') + "。" + std::string(2000, 'c') + "。";
  // Each call takes 35 fake seconds: the third chunk would start after the cap.
  auto svc = std::make_shared<ScriptedSpeechService>(std::vector{audio_of_text()}, &clock_, std::chrono::seconds(35));
  TextToSpeech tts(svc, cache(), clock_);
  auto r = run(tts, text);
  EXPECT_EQ(r.status, TtsResult::Status::incomplete);
  // Counted from the start, the calls begin at 0 and 35 seconds; after the second the clock shows
  // 70, past the 60-second cap.
  EXPECT_EQ(svc->calls.size(), 2u);
  EXPECT_EQ(r.missing_chunks, std::vector<std::size_t>{2});
  EXPECT_EQ(r.audio, "MP3[" + std::string(2000, 'a') + "。]MP3[" + std::string(2000, 'b') + "。]");

  // Nothing gathered before the cap: unavailable, not an empty success.
  platform::FakeClock slow_clock;
  // One call of 61 seconds passes the cap by itself and brings no audio. A clock of its own is
  // used because clock_ has moved in the first half.
  auto slow = std::make_shared<ScriptedSpeechService>(std::vector{empty_audio()}, &slow_clock, std::chrono::seconds(61));
  TextToSpeech tts2(slow, TtsCache(home() / "other"), slow_clock);
  auto r2 = test::run_with_fake_time(slow_clock, tts2.synthesize("hello", DEFAULT_VOICE, DEFAULT_SPEED));
  EXPECT_EQ(r2.status, TtsResult::Status::unavailable);
  EXPECT_NE(r2.error.find("timed out after 60s"), std::string::npos) << r2.error;
}

TEST(TtsVoices, TableAndEspeakMapping) {
  const auto voices = available_voices_json();
  ASSERT_EQ(voices.size(), 18u);
  EXPECT_EQ(voices[0], (Json{{"id", "zh-CN-XiaoxiaoNeural"}, {"name", "Xiaoxiao"}, {"desc", "Gentle female (Default)"}}));
  EXPECT_EQ(voices[17]["id"], "zh-HK-HiuMaanNeural");

  EXPECT_EQ(espeak_voice_for("zh-CN-XiaoxiaoNeural"), "cmn+f3");
  EXPECT_EQ(espeak_voice_for("zh-CN-YunxiNeural"), "cmn");
  EXPECT_EQ(espeak_voice_for("zh-HK-HiuGaaiNeural"), "yue+f3");
  EXPECT_EQ(espeak_voice_for("en-US-SomeNeural"), "en-us");
  // Text that is not a known voice name falls back to cmn instead of being passed on.
  EXPECT_EQ(espeak_voice_for("-v; rm -rf /"), "cmn");
  // Scales a base of 175 and drops the fraction: +25% gives 218.75, so 218, and -50% gives 87.5,
  // so 87. Text that is not a percentage keeps the base, and +900% would be 1750 but stops at 450.
  EXPECT_EQ(espeak_words_per_minute("+25%"), 218);
  EXPECT_EQ(espeak_words_per_minute("-50%"), 87);
  EXPECT_EQ(espeak_words_per_minute("+0%"), 175);
  EXPECT_EQ(espeak_words_per_minute("fast"), 175);
  EXPECT_EQ(espeak_words_per_minute("+900%"), 450);
}

TEST(TtsEspeak, MakesWavAndMp3) {
  EspeakSpeechService svc(platform::system_command_runner());
  std::string why;
  if (!svc.available(&why)) GTEST_SKIP() << why;
  auto wav = platform::run_until_complete(svc.speak_wav("你好，世界。", DEFAULT_VOICE, DEFAULT_SPEED));
  ASSERT_TRUE(is_valid_wav(wav));
  auto pcm = parse_pcm_wav(wav);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->channels, 1);
  EXPECT_GT(pcm->samples.size(), 1000u);
  auto mp3 = platform::run_until_complete(svc.synthesize_chunk("Hello world.", "en-US-GuyNeural", "+0%"));
  ASSERT_GT(mp3.size(), 100u);
  // An MP3 begins with an ID3 tag or with a frame whose first byte is 0xFF. The cast matters where
  // char is signed, because that byte would then read as -1.
  EXPECT_TRUE(mp3.starts_with("ID3") || static_cast<unsigned char>(mp3[0]) == 0xFF);
}

}  // namespace
}  // namespace corvane::speech
