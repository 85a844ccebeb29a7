/*
 * Stores and finds audio chunks as files whose names are computed from the engine, voice, speed
 * and text. get() and put() both go through path_for(), so equal arguments lead to the same file.
 * Nothing is kept in memory but the folder, so entries outlast the process.
 */
#include "speech/tts_cache.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "platform/fs.hpp"

namespace corvane::speech {

namespace {

// Writes the high half of each byte first, so 0x3F gives "3f"; MD5's 16 bytes become 32 digits.
std::string tts_cache_md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Works byte by byte: "+25%" passes unchanged, while a character of three UTF-8 bytes becomes
// three underscores.
std::string tts_cache_safe_part(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '+' || c == '%';
    out += ok ? c : '_';
  }
  return out;
}

}  // namespace

TtsCache::TtsCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::filesystem::path TtsCache::default_dir() {
  return platform::fs::home_dir() / ".corvane" / "corvane_tts_cache";
}

std::string TtsCache::file_name(std::string_view engine, std::string_view voice, std::string_view speed,
                                std::string_view text) {
  return tts_cache_safe_part(engine) + "_" + tts_cache_safe_part(voice) + "_" + tts_cache_safe_part(speed) + "_" +
         tts_cache_md5_hex(text).substr(0, 16) + ".mp3";
}

std::filesystem::path TtsCache::path_for(std::string_view engine, std::string_view voice, std::string_view speed,
                                         std::string_view text) const {
  return dir_ / file_name(engine, voice, speed, text);
}

std::optional<std::string> TtsCache::get(std::string_view engine, std::string_view voice, std::string_view speed,
                                         std::string_view text) const {
  auto data = platform::fs::read_file(path_for(engine, voice, speed, text));
  // An empty file counts as a miss, so the caller synthesises the chunk again.
  if (!data || data->empty()) return std::nullopt;
  return data;
}

void TtsCache::put(std::string_view engine, std::string_view voice, std::string_view speed, std::string_view text,
                   std::string_view audio) const {
  // The folder has to exist before the write. Mode 0600 limits the file to its owner.
  platform::fs::create_private_dir(dir_);
  platform::fs::atomic_write(path_for(engine, voice, speed, text), audio, 0600);
}

}  // namespace corvane::speech
