/*
 * Cleans a text, splits it into chunks and joins their audio in chunk order into one string. A
 * chunk's audio comes from the cache or from the speech service, and fresh audio is offered to the
 * cache before it is appended. One deadline spans all service calls and the waits between
 * attempts. Connection and timeout failures that outlast the attempts end the run and drop the
 * audio gathered so far, while an empty answer only leaves a gap recorded in missing_chunks. The
 * caller learns the outcome from the result's status and error text.
 */
#include "speech/tts.hpp"

#include <spdlog/spdlog.h>

#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "speech/tts_text.hpp"

namespace corvane::speech {

namespace {

const std::shared_ptr<spdlog::logger>& tts_log() {
  static const auto log = platform::get_logger("corvane.speech.tts");
  return log;
}

// timeout is reported by the service itself and is retried; capped means the overall deadline cut
// the call short, which ends the whole run.
enum class TtsAttemptOutcome { audio, empty, connection, timeout, other, capped };

// Waits between attempts: connection problems back off longer than an empty
// or failed answer.
std::chrono::milliseconds tts_retry_wait(TtsAttemptOutcome outcome, int attempt) {
  using std::chrono::milliseconds;
  // attempt counts from 0, so connection problems wait 2000 ms and then 4000 ms, the other
  // outcomes 1000 ms and then 2500 ms. No wait follows the third attempt, since synthesize()
  // leaves its loop first.
  if (outcome == TtsAttemptOutcome::connection || outcome == TtsAttemptOutcome::timeout)
    return milliseconds(2000 + 2000 * attempt);
  return milliseconds(1000 + 1500 * attempt);
}

}  // namespace

// The first entry is the voice DEFAULT_VOICE names. The table is for display: synthesize() passes
// its voice on without looking it up here.
const std::vector<VoiceInfo>& available_voices() {
  static const std::vector<VoiceInfo> kVoices = {
      {"zh-CN-XiaoxiaoNeural", "Xiaoxiao", "Gentle female (Default)"},
      {"zh-CN-YunxiNeural", "Yunxi", "Sunny male"},
      {"zh-CN-YunjianNeural", "Yunjian", "Mature male"},
      {"zh-CN-XiaoyiNeural", "Xiaoyi", "Lively female"},
      {"zh-CN-YunyangNeural", "Yunyang", "News male"},
      {"zh-CN-XiaochenNeural", "Xiaochen", "Steady male"},
      {"zh-CN-XiaohanNeural", "Xiaohan", "Gentle female2"},
      {"zh-CN-XiaomoNeural", "Xiaomo", "Intellectual female"},
      {"zh-CN-XiaoqiuNeural", "Xiaoqiu", "Friendly female"},
      {"zh-CN-XiaoxuanNeural", "Xiaoxuan", "Sweet female"},
      {"zh-CN-XiaoruiNeural", "Xiaorui", "Elegant female"},
      {"zh-CN-XiaoshuangNeural", "Xiaoshuang", "Child female"},
      {"zh-CN-XiaoyanNeural", "Xiaoyan", "Natural female"},
      {"zh-CN-XiaozhenNeural", "Xiaozhen", "Sweet female2"},
      {"zh-TW-HsiaoChenNeural", "HsiaoChen (Taiwan)", "Taiwanese female"},
      {"zh-TW-HsiaoYuNeural", "HsiaoYu (Taiwan)", "Taiwanese female2"},
      {"zh-HK-HiuGaaiNeural", "HiuGaai (Cantonese)", "Cantonese female"},
      {"zh-HK-HiuMaanNeural", "HiuMaan (Cantonese)", "Cantonese female2"},
  };
  return kVoices;
}

Json available_voices_json() {
  Json out = Json::array();
  for (const auto& v : available_voices()) out.push_back({{"id", v.id}, {"name", v.name}, {"desc", v.desc}});
  return out;
}

// The clock is held by reference and must outlive this object.
TextToSpeech::TextToSpeech(std::shared_ptr<SpeechService> service, TtsCache cache, platform::Clock& clock,
                           TtsOptions options)
    : service_(std::move(service)), cache_(std::move(cache)), clock_(clock), options_(options) {}

// The parameters are taken by value, so they live in the coroutine frame and stay valid across
// every suspension. status starts as ok and is changed only on the paths that fall short.
platform::Task<TtsResult> TextToSpeech::synthesize(std::string text, std::string voice, std::string speed) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  TtsResult result;
  const auto& log = tts_log();

  std::string why;
  // This comes before the cache lookup, so even a fully cached text is refused while the service
  // reports itself unavailable.
  if (!service_->available(&why)) {
    result.status = TtsResult::Status::unavailable;
    result.error = "Speech synthesis is unavailable: " + why;
    co_return result;
  }
  const std::string clean = preprocess_for_tts(text);
  if (clean.empty()) {
    result.status = TtsResult::Status::empty_text;
    result.error = "Text is empty after preprocessing, cannot synthesize voice";
    co_return result;
  }
  const std::vector<std::string> chunks = split_text(clean);
  result.chunks = chunks.size();
  const std::string service_name = service_->name();
  // Used only in messages; a cap of 1500 ms would be reported as 1 s.
  const long long cap_seconds = duration_cast<std::chrono::seconds>(options_.total_timeout).count();

  // A steady clock keeps the cap correct when the system time is changed.
  const auto deadline = clock_.steady_now() + options_.total_timeout;
  bool capped = false;
  std::size_t index = 0;
  for (; index < chunks.size() && !capped; ++index) {
    const std::string& chunk = chunks[index];
    if (clock_.steady_now() >= deadline) {
      capped = true;
      break;
    }
    // The service name is part of the key, so a hit is audio made by this same service. A hit uses
    // up no attempt.
    if (auto hit = cache_.get(service_name, voice, speed, chunk)) {
      log->debug("TTS cache hit: {}", TtsCache::file_name(service_name, voice, speed, chunk));
      result.audio += *hit;
      continue;
    }
    bool got = false;
    for (int attempt = 0; attempt < TTS_ATTEMPTS && !got; ++attempt) {
      // Computed anew for each attempt, because earlier calls and waits have used up part of the
      // shared time.
      const auto remaining = deadline - clock_.steady_now();
      if (remaining <= platform::Duration::zero()) {
        capped = true;
        break;
      }
      TtsAttemptOutcome outcome = TtsAttemptOutcome::audio;
      std::string audio;
      std::string failure;
      try {
        auto call = service_->synthesize_chunk(chunk, voice, speed);
        // An empty optional means the remaining time ran out, whereas an empty string inside it
        // means the service answered without audio. The two lead to different outcomes.
        auto answer = co_await platform::with_timeout(std::move(call), remaining);
        if (!answer)
          outcome = TtsAttemptOutcome::capped;
        else if (answer->empty())
          outcome = TtsAttemptOutcome::empty;
        else
          audio = std::move(*answer);
      } catch (const SpeechConnectionError& e) {
        // The handlers only record what happened, since C++ forbids co_await inside a catch block
        // and the retry wait has to come later. The two speech errors must be caught before
        // std::exception, their base class, or they would be treated as other failures.
        outcome = TtsAttemptOutcome::connection;
        failure = e.what();
      } catch (const SpeechTimeoutError& e) {
        outcome = TtsAttemptOutcome::timeout;
        failure = e.what();
      } catch (const std::exception& e) {
        outcome = TtsAttemptOutcome::other;
        failure = e.what();
      }

      const bool last = attempt + 1 == TTS_ATTEMPTS;
      switch (outcome) {
        case TtsAttemptOutcome::capped:
          capped = true;
          break;
        case TtsAttemptOutcome::audio:
          // A failed cache write costs only a later hit; the audio is still used for this result.
          try {
            cache_.put(service_name, voice, speed, chunk, audio);
          } catch (const std::exception& e) {
            log->debug("TTS cache write failed: {}", e.what());
          }
          result.audio += audio;
          got = true;
          break;
        case TtsAttemptOutcome::empty:
          log->warn("TTS chunk {} produced empty audio (retry {}/{})", index, attempt + 1, TTS_ATTEMPTS);
          break;
        case TtsAttemptOutcome::connection:
        case TtsAttemptOutcome::timeout:
          log->warn("TTS chunk {} attempt {}/{}: {}", index, attempt + 1, TTS_ATTEMPTS, failure);
          // After the last attempt the service counts as unreachable, so the remaining chunks are
          // not tried. The partial audio is cleared, which leaves an unavailable result without
          // any.
          if (last) {
            result.status = TtsResult::Status::unavailable;
            result.audio.clear();
            result.error = outcome == TtsAttemptOutcome::connection
                               ? "Cannot connect to " + service_name + " service, network error: " + failure +
                                     ". Please check the network connection."
                               : service_name + " service response timeout: " + failure + ". Please retry later.";
            co_return result;
          }
          break;
        case TtsAttemptOutcome::other:
          log->warn("TTS chunk {} failed (retry {}/{}): {}", index, attempt + 1, TTS_ATTEMPTS, failure);
          if (last) {
            log->error("TTS chunk {} failed after {} attempts: {}", index, TTS_ATTEMPTS, failure);
            // A failure on the first chunk ends the run with the service's own message. On a later
            // chunk the run goes on, and the chunk is listed as missing.
            if (index == 0 && result.audio.empty()) {
              result.status = TtsResult::Status::unavailable;
              result.error = "Voice synthesis failed: " + failure +
                             ". Please check the network connection and retry later.";
              co_return result;
            }
          }
          break;
      }
      // Must come before the wait, otherwise a finished or given-up chunk would still be followed
      // by a pause.
      if (capped || got || last) break;
      auto wait = tts_retry_wait(outcome, attempt);
      const auto left = deadline - clock_.steady_now();
      // The wait never runs past the deadline: with 3 s left and a wait of 4 s it sleeps 3 s, and
      // the check at the start of the next attempt then ends the run.
      if (left < wait) wait = duration_cast<milliseconds>(left);
      co_await clock_.sleep_for(wait);
    }
    // Leaving by break skips the loop's ++index, so index still names the chunk that was cut off.
    if (capped) break;
    if (!got) result.missing_chunks.push_back(index);
  }

  if (capped) {
    log->warn("TTS synthesis timed out ({}s), text length: {} chars", cap_seconds, platform::text::length(clean));
    if (result.audio.empty()) {
      result.status = TtsResult::Status::unavailable;
      result.error = "Voice synthesis timed out after " + std::to_string(cap_seconds) +
                     "s: the network may be unstable or the service slow. Please check the network "
                     "connection and retry.";
      co_return result;
    }
    // Chunks from the cut-off one onwards have no audio. With 5 chunks and the cap reached at
    // index 2, this adds 2, 3 and 4 after any gaps noted earlier.
    for (; index < chunks.size(); ++index) result.missing_chunks.push_back(index);
  }
  // Reached without the cap when every chunk ended as a gap, for example when the service kept
  // returning empty audio.
  if (result.audio.empty()) {
    result.status = TtsResult::Status::unavailable;
    result.error =
        "Voice synthesis result is empty. Possible reasons: 1. the " + service_name +
        " service cannot be reached because of a network error; 2. the service is rate-limited or "
        "unavailable; 3. the text cannot be synthesised. Please check the network connection, confirm "
        "that the service is available and retry later.";
    co_return result;
  }
  if (!result.missing_chunks.empty()) {
    // Audio with a hole in it is not the reply the user asked to hear; the
    // chunks that did arrive are cached, so a retry only asks for the rest.
    result.status = TtsResult::Status::incomplete;
    result.error = "Voice synthesis incomplete: " + std::to_string(result.missing_chunks.size()) + " of " +
                   std::to_string(chunks.size()) + " parts produced no audio. Please retry later.";
    log->warn("{}", result.error);
  }
  co_return result;
}

}  // namespace corvane::speech
