/*
 * Brings recordings into the single WAV form the recognisers take by piping them through ffmpeg,
 * and reads and writes that WAV by hand. convert_to_wav names the input format, runs ffmpeg, reads
 * its output with parse_pcm_wav and wraps the samples again with make_wav. A missing program, a
 * failed run or an unreadable result is reported in the returned value, together with the
 * untouched input, rather than thrown.
 */
#include "speech/audio_convert.hpp"

#include <cstdint>
#include <cstring>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::speech {

namespace {

// WAV numbers are stored lowest byte first, so the loop starts at the highest: the bytes 80 3E 00
// 00 give 0x3E80, which is 16000. The caller must make sure that four bytes are there.
std::uint32_t wav_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t wav_u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
void wav_put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void wav_put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

}  // namespace

// Looks at the length and the two tags alone, so parse_pcm_wav can still refuse data that passes
// here.
bool is_valid_wav(std::string_view data) {
  return data.size() >= 44 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WAVE";
}

std::string wav_header_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < data.size() && i < 12; ++i) {
    // Where char is signed, a byte above 0x7F would give a negative table index without the cast.
    auto b = static_cast<unsigned char>(data[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Walks the chunks by their sizes and skips unknown ones, so a LIST chunk before the data does no
// harm. The format chunk must come before the data chunk. The samples point into wav, which must
// outlive the result.
std::optional<PcmWav> parse_pcm_wav(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return std::nullopt;
  PcmWav out;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= wav.size()) {
    const std::string_view id = wav.substr(pos, 4);
    // 64 bits keep the sum in the comparison with wav.size() below from wrapping when the size is
    // near 0xFFFFFFFF.
    std::uint64_t size = wav_u32(wav, pos + 4);
    const std::size_t body = pos + 8;
    if (id == "fmt ") {
      // Longer format chunks are accepted: the fields used lie in the first 16 bytes, and the rest
      // is skipped by size.
      if (size < 16 || body + 16 > wav.size()) return std::nullopt;
      if (wav_u16(wav, body) != 1) return std::nullopt;  // PCM only
      out.channels = wav_u16(wav, body + 2);
      out.sample_rate = static_cast<int>(wav_u32(wav, body + 4));
      out.bits = wav_u16(wav, body + 14);
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return std::nullopt;
      // Streamed writers leave the size open (0 or 0xFFFFFFFF): the data runs to the end.
      if (size == 0 || body + size > wav.size()) size = wav.size() - body;
      out.samples = wav.substr(body, static_cast<std::size_t>(size));
      return out;
    }
    // Chunks are padded to an even length, and size leaves the pad byte out: a 5-byte body moves
    // pos on by 6.
    pos = body + static_cast<std::size_t>(size) + (size & 1);
  }
  return std::nullopt;
}

std::string make_wav(std::string_view samples, int sample_rate) {
  std::string out;
  out.reserve(44 + samples.size());
  out += "RIFF";
  // The RIFF size does not count its own tag and size field: 44 - 8 = 36, plus the samples.
  wav_put32(out, static_cast<std::uint32_t>(36 + samples.size()));
  out += "WAVEfmt ";
  wav_put32(out, 16);
  wav_put16(out, 1);  // PCM
  wav_put16(out, 1);  // mono
  wav_put32(out, static_cast<std::uint32_t>(sample_rate));
  // Bytes per second, at two bytes a sample: 16000 gives 32000. The block size after it is 2 for
  // the same reason.
  wav_put32(out, static_cast<std::uint32_t>(sample_rate * 2));
  wav_put16(out, 2);
  wav_put16(out, 16);
  out += "data";
  wav_put32(out, static_cast<std::uint32_t>(samples.size()));
  out.append(samples);
  return out;
}

bool is_stt_wav(std::string_view wav) {
  auto pcm = parse_pcm_wav(wav);
  return pcm && pcm->channels == 1 && pcm->sample_rate == kSttSampleRate && pcm->bits == 16;
}

std::optional<std::string> ffmpeg_input_format(std::string_view format) {
  static const std::pair<const char*, const char*> kFormats[] = {
      {"wav", "wav"}, {"wave", "wav"}, {"webm", "webm"}, {"mkv", "matroska"}, {"ogg", "ogg"},
      {"oga", "ogg"}, {"opus", "ogg"}, {"mp3", "mp3"}, {"mpeg", "mp3"}, {"flac", "flac"},
      {"aac", "aac"}, {"m4a", "mov"}, {"mp4", "mov"}, {"amr", "amr"}, {"3gp", "mov"},
  };
  // Case is ignored, but the whole name must match: "WebM" is found, "audio/webm" is not.
  const std::string f = platform::text::ascii_lower(format);
  for (const auto& [name, demuxer] : kFormats)
    if (f == name) return std::string(demuxer);
  return std::nullopt;
}

platform::Task<WavConversion> convert_to_wav(platform::CommandRunner& runner, std::string data, std::string format,
                                             bool min_duration) {
  WavConversion out;
  if (!platform::find_executable("ffmpeg")) {
    out.problem = "no ffmpeg program found on the search path";
    out.wav = std::move(data);
    co_return out;
  }
  platform::ProcessOptions opts;
  // Only the pipe may be opened: playlists and concat lists inside the data
  // must not make ffmpeg read local files or fetch URLs.
  opts.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-protocol_whitelist", "pipe"};
  const auto demuxer = ffmpeg_input_format(format.empty() ? "webm" : format);
  if (demuxer) {
    // ffmpeg applies an option to the file named after it, so this -f describes the input and the
    // later "-f wav" the output.
    opts.argv.push_back("-f");
    opts.argv.push_back(*demuxer);
  }
  for (const char* a : {"-i", "pipe:0", "-vn", "-map_metadata", "-1", "-ac", "1", "-ar", "16000", "-sample_fmt", "s16",
                        "-f", "wav", "pipe:1"})
    opts.argv.emplace_back(a);
  opts.inherit_env = true;
  // Copied, not moved: the failure branches below still hand data back.
  opts.stdin_data = data;
  opts.timeout = std::chrono::seconds(60);
  // 512 MiB is over four and a half hours at 32000 bytes per second.
  opts.output_cap = 512u << 20;
  auto r = co_await runner.run(std::move(opts));
  std::optional<PcmWav> pcm;
  // The samples in pcm point into r.out, so r must stay unchanged until make_wav has copied them.
  if (r.ok()) pcm = parse_pcm_wav(r.out);
  if (!r.ok() || !pcm) {
    std::string err = platform::text::strip(r.started ? r.err : r.error);
    if (err.size() > 300) err = platform::text::truncate(err, 300);
    out.problem = "audio conversion failed" + (err.empty() ? std::string() : ": " + err);
    out.wav = std::move(data);
    co_return out;
  }
  // One second is 16000 * 2 = 32000 bytes, so the 0.1 s limit lies at 3200 bytes.
  const double seconds = static_cast<double>(pcm->samples.size()) / (kSttSampleRate * 2);
  if (min_duration && seconds < 0.1) {
    out.problem = "audio shorter than 0.1 s";
    out.wav = std::move(data);
    co_return out;
  }
  // A clean header with exact sizes: ffmpeg leaves them open when writing to a pipe.
  out.wav = make_wav(pcm->samples);
  out.converted = true;
  co_return out;
}

}  // namespace corvane::speech
