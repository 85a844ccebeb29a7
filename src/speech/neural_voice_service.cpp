/*
 * Turns one chunk of text into MP3 audio by talking to a neural voice service over a WebSocket. A
 * chunk is checked and wrapped in SSML before a connection is opened, so a bad voice or rate costs
 * no network traffic. The exchange then sends the configuration and the SSML, and gathers audio
 * frames until the service marks the end of the turn. Socket errors are sorted into time-outs,
 * connection errors and cancellation, which callers see as different exceptions.
 */
#include "speech/neural_voice_service.hpp"

#include <boost/asio/error.hpp>

#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "platform/websocket_client.hpp"

namespace corvane::speech {

namespace {

std::string nv_message(std::string_view path, std::string_view content_type, std::string_view body) {
  std::string m = "X-RequestId:corvane\r\nContent-Type:";
  m += content_type;
  m += "\r\nPath:";
  m += path;
  m += "\r\n\r\n";
  m += body;
  return m;
}

// Reads frames until "turn.end"; returns the joined audio.
platform::Task<std::string> nv_exchange(platform::WebSocket& ws, const std::string& ssml) {
  const std::string config = nv_message(
      "speech.config", "application/json; charset=utf-8",
      R"({"context":{"synthesis":{"audio":{"outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}})");
  co_await ws.write(config);
  co_await ws.write(nv_message("ssml", "application/ssml+xml", ssml));

  std::string audio;
  for (;;) {
    auto message = co_await ws.read_message();
    if (!message) throw SpeechConnectionError("the service closed the connection before the end of the audio");
    const std::string& frame = message->data;
    if (!message->binary) {
      // A message without a blank line gives npos here, and substr then takes the whole frame as
      // header lines.
      const auto end = frame.find("\r\n\r\n");
      const auto path = neural_voice_path(std::string_view(frame).substr(0, end));
      if (path == "turn.end") break;
      continue;
    }
    if (frame.size() < 2) continue;
    // The casts keep bytes of 0x80 and above from turning negative where char is signed. Bytes
    // 0x00 0x80 give a header length of 128, so the headers fill offsets 2 to 129 and the audio
    // starts at 130.
    const std::size_t header_len =
        (static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]);
    if (2 + header_len > frame.size()) continue;
    const auto path = neural_voice_path(std::string_view(frame).substr(2, header_len));
    if (path == "audio") audio.append(frame, 2 + header_len, std::string::npos);
  }
  co_await ws.close();
  co_return audio;
}

struct NvUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

// ws[s]://host[:port][/path][?query]; IPv6 hosts in brackets.
std::optional<NvUrl> nv_parse_url(std::string_view url) {
  static const platform::Regex kUrl(R"(^(wss?)://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(?::(\d{1,5}))?(/[^#\s]*|\?[^#\s]*)?$)",
                                    platform::Regex::IgnoreCase);
  auto m = kUrl.match(url);
  if (!m) return std::nullopt;
  NvUrl out;
  out.tls = platform::text::ascii_lower(m->group(1)) == "wss";
  out.host = m->str(2);
  if (out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  out.port = m->matched(3) ? m->str(3) : (out.tls ? "443" : "80");
  out.target = m->matched(4) ? m->str(4) : "/";
  if (out.target.front() == '?') out.target = "/" + out.target;
  return out;
}

}  // namespace

std::string neural_voice_ssml(std::string_view text, std::string_view voice, std::string_view rate) {
  static const platform::Regex kVoice(R"(^[A-Za-z0-9_-]{1,100}$)");
  static const platform::Regex kRate(R"(^[+-]?\d{1,3}%$)");
  // Voice and rate go into single-quoted attributes without escaping, so these patterns are what
  // keeps quotes and angle brackets out. Widening them means escaping the values below.
  if (!kVoice.match(voice)) throw std::invalid_argument("invalid voice name");
  if (!kRate.match(rate)) throw std::invalid_argument("invalid speaking rate");
  std::string lang = "en-US";
  // The language is what stands before the second dash. In "de-DE-Test" the first dash is at 2,
  // the search resumes at 3 and finds 5, giving "de-DE". A name with fewer than two dashes keeps
  // "en-US".
  auto second = voice.find('-', voice.find('-') == std::string_view::npos ? 0 : voice.find('-') + 1);
  if (voice.find('-') != std::string_view::npos && second != std::string_view::npos) lang = voice.substr(0, second);
  return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='" + lang + "'><voice name='" +
         std::string(voice) + "'><prosody pitch='+0Hz' rate='" + std::string(rate) + "' volume='+0%'>" +
         platform::text::xml_escape(text) + "</prosody></voice></speak>";
}

std::optional<std::string> neural_voice_path(std::string_view headers) {
  for (const auto& line : platform::text::split(headers, "\r\n")) {
    // The header name matches in either case, the first match wins, and a bare "Path:" with
    // nothing after it is passed over.
    if (line.size() > 5 && platform::text::ascii_lower(line.substr(0, 5)) == "path:")
      return platform::text::strip(line.substr(5));
  }
  return std::nullopt;
}

NeuralVoiceService::NeuralVoiceService(NeuralVoiceSettings settings) : settings_(std::move(settings)) {}

bool NeuralVoiceService::available(std::string* why) const {
  if (settings_.endpoint.empty()) {
    if (why) *why = "no neural voice service endpoint is configured";
    return false;
  }
  if (!nv_parse_url(settings_.endpoint)) {
    if (why) *why = "the neural voice service endpoint is not a ws:// or wss:// URL";
    return false;
  }
  return true;
}

platform::Task<std::string> NeuralVoiceService::synthesize_chunk(std::string text, std::string voice,
                                                                 std::string rate) {
  std::string why;
  if (!available(&why)) throw SpeechConnectionError(why);
  const std::string ssml = neural_voice_ssml(text, voice, rate);
  // The dereference relies on available() having just parsed the same endpoint, so that check has
  // to stay ahead of it.
  const NvUrl url = *nv_parse_url(settings_.endpoint);

  platform::WebSocketOptions options;
  options.keep_alive_pings = false;
  options.idle_timeout = settings_.idle_timeout;
  options.connect_timeout = settings_.connect_timeout;
  options.max_message = 64u << 20;
  options.headers = {{"User-Agent", "Corvane"}};
  if (!settings_.token.empty()) options.headers.emplace_back("Authorization", "Bearer " + settings_.token);
  // Over TLS the handshake names the host alone.
  if (url.tls) options.host_header = url.host;
  // The address takes copies of the URL parts, because url.host is needed again for the resolve
  // error below.
  platform::WebSocketAddress address;
  address.tls = url.tls;
  address.host = url.host;
  address.port = url.port;
  address.target = url.target;

  std::shared_ptr<platform::WebSocket> ws;
  try {
    ws = co_await platform::open_websocket(std::move(address), std::move(options));
  } catch (const platform::WebSocketOpenError& e) {
    using Step = platform::WebSocketOpenError::Step;
    const std::string reason = e.code().message();
    switch (e.step) {
      case Step::resolve:
        throw SpeechConnectionError("cannot resolve " + url.host + ": " + reason);
      case Step::connect:
        throw SpeechConnectionError(reason);
      case Step::tls:
        throw SpeechConnectionError("TLS handshake failed: " + reason);
      case Step::handshake:
        throw SpeechConnectionError("WebSocket handshake failed: " + reason);
    }
    throw SpeechConnectionError(reason);
  }

  std::string audio;
  std::string failure;
  bool timed_out = false;
  try {
    audio = co_await nv_exchange(*ws, ssml);
  } catch (const boost::system::system_error& e) {
    // An aborted operation is passed on unchanged, so that cancelling a task is not reported as a
    // fault of the speech service.
    if (e.code() == boost::asio::error::operation_aborted) {
      ws->abort();
      throw;
    }
    timed_out = platform::websocket_timed_out(e.code());
    failure = e.code().message();
  }
  if (!failure.empty()) ws->abort();
  // A time-out sets failure as well, so this test has to come first; after the next line it would
  // surface as a connection error.
  if (timed_out) throw SpeechTimeoutError(failure);
  if (!failure.empty()) throw SpeechConnectionError(failure);
  co_return audio;
}

}  // namespace corvane::speech
