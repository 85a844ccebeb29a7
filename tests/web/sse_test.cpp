// Event streams over real HTTP: frame format, frames of several producers
// never interleave, and a client that leaves is noticed.
#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "platform/sse.hpp"
#include "platform/text.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

// The exact text matters to clients and to the tests below: one data line, a space after each
// colon and comma, characters outside ASCII written as they are, and an empty line to end the
// frame.
TEST(SseFrames, DataLineJsonAndBlankLine) {
  EXPECT_EQ(platform::SseChannel::encode(Json{{"type", "text"}, {"content", "你好"}}),
            "data: {\"type\": \"text\", \"content\": \"你好\"}\n\n");
}

class SseTest : public ServerTest {};

// Two coroutines write to one channel while the client reads the stream. Their frames may
// alternate in any way, but each frame must arrive whole and each producer's numbers in order.
TEST_F(SseTest, ProducersNeverInterleaveFrames) {
  server->set_handler("handle_chat_notify", [](web::Request&) -> platform::Task<web::Response> {
    auto ch = platform::SseChannel::create();
    auto producer = [](std::shared_ptr<platform::SseChannel> ch, std::string who, int* left) -> platform::Task<void> {
      for (int i = 0; i < 40; ++i) {
        ch->send(Json{{"type", who}, {"n", i}, {"pad", std::string(300, 'x')}});
        // Gives control back to the loop after each frame so that the other producer can run in
        // between; without it, one would send all its 40 frames in a row.
        co_await platform::sleep_for(std::chrono::milliseconds(0));
      }
      // Only the producer that finishes last ends the stream; closing it earlier would cut off the
      // other one.
      if (--*left == 0) {
        ch->send(Json{{"type", "end"}});
        ch->close();
      }
    };
    auto left = std::make_shared<int>(2);
    // The wrapper's by-value parameters live in its coroutine frame and keep the counter alive
    // while the producer uses the bare pointer to it. Lambda captures would not do, as the lambda
    // object is gone after this statement.
    platform::spawn("a", [](auto p, auto ch, auto left) -> platform::Task<void> { co_await p(ch, "a", left.get()); }(producer, ch, left));
    platform::spawn("b", [](auto p, auto ch, auto left) -> platform::Task<void> { co_await p(ch, "b", left.get()); }(producer, ch, left));
    co_return ch->response();
  });
  TestClient client(port());
  auto head = client.send_for_stream({"GET", "/api/chat/notify?sid=s1"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  std::string body = client.read_stream_until([](const std::string& b) { return b.ends_with("{\"type\": \"end\"}\n\n"); });
  auto frames = platform::text::split(body, "\n\n");
  // The text ends with the separator, so split leaves an empty last piece. Without it there are 2
  // * 40 + 1 = 81 frames, the last being the end frame, which the loop skips.
  ASSERT_EQ(frames.back(), "");
  frames.pop_back();
  ASSERT_EQ(frames.size(), 81u);
  int next_a = 0, next_b = 0;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].starts_with("data: ")) << frames[i];
    Json j = *platform::json::parse(frames[i].substr(6));
    int& next = j["type"] == "a" ? next_a : next_b;
    EXPECT_EQ(j["n"], next++);
  }
  EXPECT_EQ(next_a, 40);
  EXPECT_EQ(next_b, 40);
}

TEST_F(SseTest, ClientThatLeavesIsNoticed) {
  std::shared_ptr<platform::SseChannel> channel;
  bool told = false;
  server->set_handler("handle_chat_notify", [&](web::Request&) -> platform::Task<web::Response> {
    channel = platform::SseChannel::create();
    channel->on_client_gone([&] { told = true; });
    channel->send(Json{{"type", "connected"}});
    co_return channel->response();
  });
  {
    // The inner scope closes the connection when the client is destroyed. Reading the first frame
    // beforehand makes sure that the stream was open by then.
    TestClient client(port());
    client.send_for_stream({"GET", "/api/chat/notify"});
    client.read_stream_until([](const std::string& b) { return b.find("connected") != std::string::npos; });
  }
  // The departure is noticed only while the loop runs, so it is turned until the callback fires,
  // with a limit that makes a failure end instead of hang.
  for (int i = 0; i < 1000 && !told; ++i) platform::run_ready();
  ASSERT_TRUE(channel);
  EXPECT_TRUE(told);
  EXPECT_TRUE(channel->client_gone());
  EXPECT_FALSE(channel->send(Json{{"type", "late"}}));
}

TEST_F(SseTest, StopEndsOpenStreams) {
  web::ApiServerOptions o;
  o.shutdown_grace = std::chrono::milliseconds(0);
  // This replaces the server, so the handler has to be set and the port read afterwards.
  make_server(std::move(o));
  std::shared_ptr<platform::SseChannel> channel;
  server->set_handler("handle_chat_notify", [&](web::Request&) -> platform::Task<web::Response> {
    channel = platform::SseChannel::create();
    channel->send(Json{{"type", "connected"}});
    co_return channel->response();
  });
  TestClient client(port());
  client.send_for_stream({"GET", "/api/chat/notify"});
  client.read_stream_until([](const std::string& b) { return !b.empty(); });
  // The client is still connected here, so it is the stop that ends the stream, with no grace
  // period to wait out.
  platform::run_until_complete(server->stop());
  EXPECT_TRUE(channel->client_gone());
}

}  // namespace
}  // namespace corvane::test
