/*
 * Runs the neural voice client against a WebSocket server inside the test process and checks the
 * audio it collects, the messages it sends and the exception type for each failure. The server has
 * its own thread and event loop, while the test waits for the client with run_until_complete. What
 * the server records crosses threads under a mutex, and its mode decides whether a session
 * completes, breaks off or stays silent.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "platform/websocket_server.hpp"
#include "speech/neural_voice_service.hpp"

namespace corvane::speech {
namespace {

namespace asio = boost::asio;

// A WebSocket voice service on 127.0.0.1, on its own thread.
class FakeVoiceServer {
 public:
  // `speak` sends the whole reply with its end marker, `drop` cuts the connection after the audio
  // but before that marker, and `silent` reads without ever answering.
  enum class Mode { speak, drop, silent };
  explicit FakeVoiceServer(Mode mode) : mode_(mode) {
    server_ = std::make_unique<platform::HttpServer>(ctx_, [this](platform::ServerRequest& req) { return handle(req); });
    // Port 0 lets the system pick a free port; url() needs the number returned here.
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
    thread_ = std::thread([this] {
      // Keeps run() from returning whenever the loop has nothing pending; the destructor's
      // ctx_.stop() is what ends it.
      auto guard = asio::make_work_guard(ctx_);
      ctx_.run();
    });
  }
  // The server and the socket are used on the loop's thread, so the shutdown is posted there as a
  // coroutine and awaited through a promise. Aborting the socket ends a session still blocked in a
  // read. The loop must be stopped before the join, or the work guard would keep the thread
  // running.
  ~FakeVoiceServer() {
    std::promise<void> done;
    asio::co_spawn(
        ctx_,
        [this]() -> platform::Task<void> {
          co_await server_->stop();
          if (socket_) socket_->abort();
        },
        [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait_for(std::chrono::seconds(30));
    ctx_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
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
    // The header length goes first as two bytes, high byte first. For the path "audio" the headers
    // take 15 + 25 + 12 = 52 bytes, so the frame starts with 0x00 0x34.
    f += static_cast<char>(headers.size() >> 8);
    f += static_cast<char>(headers.size() & 0xFF);
    return f + headers + data;
  }

  platform::Task<platform::ServerResponse> handle(platform::ServerRequest& req) {
    {
      std::lock_guard lock(mu_);
      authorization_ = req.header_or("Authorization");
      target_ = req.target;
    }
    platform::ServerResponse r;
    // The request is recorded before the upgrade, so its header and target are known even if the
    // session later fails.
    r.upgrade = [this](platform::UpgradedConnection up) { return session(std::move(up)); };
    co_return r;
  }

  platform::Task<void> session(platform::UpgradedConnection up) {
    try {
      auto ws = co_await platform::accept_websocket(std::move(up));
      socket_ = ws;
      // The client sends two messages before it expects an answer, so the reply starts only after
      // both are in. The lock is taken after the await, so it is never held while the coroutine is
      // suspended.
      for (int i = 0; i < 2; ++i) {
        auto m = co_await ws->read_message();
        if (!m) co_return;
        std::lock_guard lock(mu_);
        messages_.push_back(m->data);
      }
      if (mode_ == Mode::silent) {
        // Says nothing until the client gives up.
        while (co_await ws->read_message()) {
        }
        co_return;
      }
      co_await ws->write_binary(binary_frame("audio", "ID3-part1|"));
      // Sits between the two audio frames to show that a binary frame with another path adds
      // nothing to the result.
      co_await ws->write_binary(binary_frame("audio.metadata", "ignored"));
      co_await ws->write_binary(binary_frame("audio", "part2"));
      if (mode_ == Mode::drop) {
        ws->abort();
        co_return;
      }
      co_await ws->write("X-RequestId:1\r\nPath:turn.end\r\n\r\n{}");
      co_await ws->read_message();  // the client's close
    } catch (const std::exception&) {
    }
  }

  Mode mode_;
  asio::io_context ctx_;
  std::unique_ptr<platform::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<platform::WebSocket> socket_;  // server thread only
  std::thread thread_;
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
  // The text holds characters that XML reserves, so the checks below can see them escaped. The
  // result is the two audio payloads joined in order, without their headers.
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

// Each failure must surface as its own exception type. In the `drop` case audio has already
// arrived, yet the call throws instead of returning a partial recording, because the end marker
// never came.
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
    // Shortened so that the silent server trips the timeout after about a second.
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

  // An unusable endpoint is reported by available() with a reason, not by an exception: empty,
  // wrong scheme, no host, and a space in the host.
  for (const char* bad : {"", "http://127.0.0.1/", "ws://", "ws://host name/"}) {
    NeuralVoiceSettings s;
    s.endpoint = bad;
    std::string why;
    EXPECT_FALSE(NeuralVoiceService(s).available(&why)) << bad;
    EXPECT_FALSE(why.empty());
  }
  // Both values end up inside single-quoted XML attributes, so a voice with a quote in it or a
  // rate that is not a percentage is refused outright.
  EXPECT_THROW(neural_voice_ssml("x", "a'/><evil", "+0%"), std::invalid_argument);
  EXPECT_THROW(neural_voice_ssml("x", "zh-CN-YunxiNeural", "fast"), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::speech
