#include "speech/neural_voice_service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::speech {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string nv_message(std::string_view path, std::string_view content_type, std::string_view body) {
  std::string m = "X-RequestId:corvane\r\nContent-Type:";
  m += content_type;
  m += "\r\nPath:";
  m += path;
  m += "\r\n\r\n";
  m += body;
  return m;
}

bool nv_is_timeout(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// Reads frames until "turn.end"; returns the joined audio.
template <class Ws>
platform::Task<std::string> nv_exchange(Ws& ws, const std::string& ssml) {
  ws.text(true);
  const std::string config = nv_message(
      "speech.config", "application/json; charset=utf-8",
      R"({"context":{"synthesis":{"audio":{"outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}})");
  co_await ws.async_write(asio::buffer(config), asio::use_awaitable);
  const std::string request = nv_message("ssml", "application/ssml+xml", ssml);
  co_await ws.async_write(asio::buffer(request), asio::use_awaitable);

  std::string audio;
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    const std::string frame = beast::buffers_to_string(buffer.data());
    if (ws.got_text()) {
      const auto end = frame.find("\r\n\r\n");
      const auto path = neural_voice_path(std::string_view(frame).substr(0, end));
      if (path == "turn.end") break;
      continue;
    }
    if (frame.size() < 2) continue;
    const std::size_t header_len =
        (static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]);
    if (2 + header_len > frame.size()) continue;
    const auto path = neural_voice_path(std::string_view(frame).substr(2, header_len));
    if (path == "audio") audio.append(frame, 2 + header_len, std::string::npos);
  }
  boost::system::error_code ignored;
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ignored));
  co_return audio;
}

template <class Ws>
void nv_prepare(Ws& ws, const NeuralVoiceSettings& s, const std::string& host) {
  websocket::stream_base::timeout t;
  t.handshake_timeout = s.connect_timeout;
  t.idle_timeout = s.idle_timeout;
  t.keep_alive_pings = false;
  ws.set_option(t);
  const std::string token = s.token;
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "Corvane");
    if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
  }));
  ws.read_message_max(64u << 20);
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
  if (!kVoice.match(voice)) throw std::invalid_argument("invalid voice name");
  if (!kRate.match(rate)) throw std::invalid_argument("invalid speaking rate");
  std::string lang = "en-US";
  auto second = voice.find('-', voice.find('-') == std::string_view::npos ? 0 : voice.find('-') + 1);
  if (voice.find('-') != std::string_view::npos && second != std::string_view::npos) lang = voice.substr(0, second);
  return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='" + lang + "'><voice name='" +
         std::string(voice) + "'><prosody pitch='+0Hz' rate='" + std::string(rate) + "' volume='+0%'>" +
         platform::text::xml_escape(text) + "</prosody></voice></speak>";
}

std::optional<std::string> neural_voice_path(std::string_view headers) {
  for (const auto& line : platform::text::split(headers, "\r\n")) {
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
  const NvUrl url = *nv_parse_url(settings_.endpoint);
  const bool tls = url.tls;
  const std::string& host = url.host;
  const std::string& port = url.port;
  const std::string& target = url.target;

  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw SpeechConnectionError("cannot resolve " + host + ": " + ec.message());

  std::string audio;
  std::string failure;
  bool timed_out = false;
  if (!tls) {
    websocket::stream<beast::tcp_stream> ws(executor);
    beast::get_lowest_layer(ws).expires_after(settings_.connect_timeout);
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw SpeechConnectionError(ec.message());
    beast::get_lowest_layer(ws).expires_never();
    nv_prepare(ws, settings_, host);
    co_await ws.async_handshake(host + ":" + port, target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw SpeechConnectionError("WebSocket handshake failed: " + ec.message());
    try {
      audio = co_await nv_exchange(ws, ssml);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      timed_out = nv_is_timeout(e.code());
      failure = e.code().message();
    }
  } else {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(executor, ctx);
    beast::get_lowest_layer(ws).expires_after(settings_.connect_timeout);
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw SpeechConnectionError(ec.message());
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str()))
      throw SpeechConnectionError("TLS set-up failed");
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw SpeechConnectionError("TLS handshake failed: " + ec.message());
    beast::get_lowest_layer(ws).expires_never();
    nv_prepare(ws, settings_, host);
    co_await ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw SpeechConnectionError("WebSocket handshake failed: " + ec.message());
    try {
      audio = co_await nv_exchange(ws, ssml);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      timed_out = nv_is_timeout(e.code());
      failure = e.code().message();
    }
  }
  if (timed_out) throw SpeechTimeoutError(failure);
  if (!failure.empty()) throw SpeechConnectionError(failure);
  co_return audio;
}

}  // namespace corvane::speech
