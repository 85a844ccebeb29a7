#pragma once
// The per-chunk audio cache of speech output: one MP3 file per synthesised
// chunk, keyed by engine, voice, rate and the chunk's text (switching the
// engine must not play the other engine's audio). It lives in a private
// folder of the user (0700), so other users can neither read what was spoken
// nor plant audio in it. Entries never expire.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::speech {

class TtsCache {
 public:
  // `dir` is created (0700) on the first write.
  explicit TtsCache(std::filesystem::path dir);

  // ~/.corvane/corvane_tts_cache
  static std::filesystem::path default_dir();

  // engine + "_" + voice + "_" + speed + "_" + 16 hex digits of the text's
  // MD5 + ".mp3"; any character of engine, voice or speed outside
  // [A-Za-z0-9+%-] becomes "_", so no name can leave the folder.
  static std::string file_name(std::string_view engine, std::string_view voice, std::string_view speed,
                               std::string_view text);

  std::filesystem::path path_for(std::string_view engine, std::string_view voice, std::string_view speed,
                                 std::string_view text) const;
  // The cached audio; nullopt when there is none (or it is empty).
  std::optional<std::string> get(std::string_view engine, std::string_view voice, std::string_view speed,
                                 std::string_view text) const;
  // Writes atomically; throws on failure (callers only log it).
  void put(std::string_view engine, std::string_view voice, std::string_view speed, std::string_view text,
           std::string_view audio) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace corvane::speech
