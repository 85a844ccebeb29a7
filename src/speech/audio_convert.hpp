#pragma once
// Audio conversion for the recognisers: any container ffmpeg reads becomes
// WAV with one channel, 16000 samples per second and 16-bit samples.
#include <optional>
#include <string>
#include <string_view>

#include "platform/task.hpp"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::speech {

inline constexpr int kSttSampleRate = 16000;

// "RIFF" ... "WAVE" and at least a 44-byte header.
bool is_valid_wav(std::string_view data);
// The first 12 bytes in hexadecimal (for log lines about bad input).
std::string wav_header_hex(std::string_view data);

struct PcmWav {
  int channels = 0;
  int sample_rate = 0;
  int bits = 0;
  std::string_view samples;  // the data chunk (a view into the WAV)
};
// The format chunk and sample data of a PCM WAV; nullopt when it is not one.
std::optional<PcmWav> parse_pcm_wav(std::string_view wav);
// A plain 44-byte-header WAV around 16-bit mono samples.
std::string make_wav(std::string_view samples, int sample_rate = kSttSampleRate);
// Whether the WAV is already mono 16 kHz 16-bit PCM.
bool is_stt_wav(std::string_view wav);

// The ffmpeg demuxer for a container name the clients send ("webm", "ogg",
// "mp3", "wav", ...); nullopt lets ffmpeg probe the data. Names outside the
// list are never handed to ffmpeg, which has demuxers that open other files.
std::optional<std::string> ffmpeg_input_format(std::string_view format);

struct WavConversion {
  std::string wav;         // the converted audio, or the input when not converted
  bool converted = false;
  std::string problem;     // why it was not converted (empty when it was)
};

// Decodes `data` as `format` ("webm" when empty) and re-encodes it as 16 kHz
// mono 16-bit WAV. With `min_duration` set, audio shorter than 0.1 s is
// returned unchanged. Any failure returns the input unchanged with a reason.
platform::Task<WavConversion> convert_to_wav(platform::CommandRunner& runner, std::string data, std::string format,
                                             bool min_duration);

}  // namespace corvane::speech
