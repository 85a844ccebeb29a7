#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/async.hpp"
#include "speech/neural_voice_service.hpp"

namespace corvane::speech {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A WebSocket voice service on 127.0.0.1 that serves one connection at a time.
class FakeVoiceServer {
 public:
  enum class Mode { speak, drop, silent };
  explicit FakeVoiceServer(Mode mode) : mode_(mode), acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeVoiceServer() {
    stop_ = true;
    // Closing the acceptor does not wake a thread blocked in accept: connect once.
    beast::error_code ec;
    asio::io_context wake_ctx;
    tcp::socket wake(wake_ctx);
    wake.connect(acceptor_.local_endpoint(), ec);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::string authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }
  std::string target() {
    std::lock_guard lock(mu_);
    return target_;
  }

 private:
  static std::string binary_frame(const std::string& path, const std::string& data) {
    const std::string headers = "X-RequestId:1\r\nContent-Type:audio/mpeg\r\nPath:" + path + "\r\n";
    std::string f;
    f += static_cast<char>(headers.size() >> 8);
    f += static_cast<char>(headers.size() & 0xFF);
    return f + headers + data;
  }

  void serve() {
    while (!stop_) {
      beast::error_code ec;
      tcp::socket sock(ctx_);
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      try {
        beast::flat_buffer buf;
        beast::http::request<beast::http::string_body> req;
        beast::http::read(sock, buf, req);
        {
          std::lock_guard lock(mu_);
          authorization_ = std::string(req[beast::http::field::authorization]);
          target_ = std::string(req.target());
        }
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.accept(req);
        for (int i = 0; i < 2; ++i) {
          beast::flat_buffer m;
          ws.read(m);
          std::lock_guard lock(mu_);
          messages_.push_back(beast::buffers_to_string(m.data()));
        }
        if (mode_ == Mode::silent) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          continue;
        }
        ws.binary(true);
        ws.write(asio::buffer(binary_frame("audio", "ID3-part1|")));
        ws.write(asio::buffer(binary_frame("audio.metadata", "ignored")));
        ws.write(asio::buffer(binary_frame("audio", "part2")));
        if (mode_ == Mode::drop) {
          ws.next_layer().close();
          continue;
        }
        ws.text(true);
        ws.write(asio::buffer(std::string("X-RequestId:1\r\nPath:turn.end\r\n\r\n{}")));
        beast::flat_buffer rest;
        ws.read(rest, ec);  // the client's close
      } catch (const std::exception&) {
      }
    }
  }

  Mode mode_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::string authorization_;
  std::string target_;
};

TEST(NeuralVoice, StreamsAudioFramesUntilTurnEnd) {
  FakeVoiceServer srv(FakeVoiceServer::Mode::speak);
  NeuralVoiceSettings s;
  s.endpoint = srv.url("/tts/v1?trust=abc");
  s.token = "tok";
  NeuralVoiceService svc(s);
  ASSERT_TRUE(svc.available(nullptr));
  auto audio = platform::run_until_complete(svc.synthesize_chunk("a < b & c", "zh-CN-YunxiNeural", "+25%"));
  EXPECT_EQ(audio, "ID3-part1|part2");
  EXPECT_EQ(srv.authorization(), "Bearer tok");
  EXPECT_EQ(srv.target(), "/tts/v1?trust=abc");
  const auto msgs = srv.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[0].find("Path:speech.config"), std::string::npos);
  EXPECT_NE(msgs[1].find("Path:ssml"), std::string::npos);
  EXPECT_NE(msgs[1].find("<voice name='zh-CN-YunxiNeural'>"), std::string::npos);
  EXPECT_NE(msgs[1].find("rate='+25%'"), std::string::npos);
  EXPECT_NE(msgs[1].find("a &lt; b &amp; c"), std::string::npos);
  EXPECT_NE(msgs[1].find("xml:lang='zh-CN'"), std::string::npos);
}

TEST(NeuralVoice, FailuresHaveTheirKinds) {
  {
    FakeVoiceServer srv(FakeVoiceServer::Mode::drop);
    NeuralVoiceSettings s;
    s.endpoint = srv.url("/");
    NeuralVoiceService svc(s);
    EXPECT_THROW(platform::run_until_complete(svc.synthesize_chunk("x", "zh-CN-YunxiNeural", "+0%")),
                 SpeechConnectionError);
  }
  {
    FakeVoiceServer srv(FakeVoiceServer::Mode::silent);
    NeuralVoiceSettings s;
    s.endpoint = srv.url("/");
    s.idle_timeout = std::chrono::seconds(1);
    NeuralVoiceService svc(s);
    EXPECT_THROW(platform::run_until_complete(svc.synthesize_chunk("x", "zh-CN-YunxiNeural", "+0%")),
                 SpeechTimeoutError);
  }
  // Nothing listens there.
  NeuralVoiceSettings closed;
  closed.endpoint = "ws://127.0.0.1:1/";
  EXPECT_THROW(platform::run_until_complete(NeuralVoiceService(closed).synthesize_chunk("x", "v-v-v", "+0%")),
               SpeechConnectionError);

  for (const char* bad : {"", "http://127.0.0.1/", "ws://", "ws://host name/"}) {
    NeuralVoiceSettings s;
    s.endpoint = bad;
    std::string why;
    EXPECT_FALSE(NeuralVoiceService(s).available(&why)) << bad;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_THROW(neural_voice_ssml("x", "a'/><evil", "+0%"), std::invalid_argument);
  EXPECT_THROW(neural_voice_ssml("x", "zh-CN-YunxiNeural", "fast"), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::speech
