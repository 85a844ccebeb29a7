/*
 * Tests RunConnection, the link between a run that writes frames and the response body that sends
 * them. The run's side calls write, the body's side is the pump task that carries frames to a sink
 * and adds keepalives, and finish ends the body. SlowSink stands for the client: it can hold a
 * write open or be gone. Control changes hands when settle lets the spawned tasks run, so the
 * order of spawn and settle calls is what each test is about.
 */
#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "chat/chat_stream_detail.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

// A client whose writes can be held open, as a slow socket would.
struct SlowSink : platform::StreamSink {
  std::vector<std::string> writes;
  platform::AsyncEvent open_gate;
  // While set, a write waits for open_gate before it is recorded, so writes lists frames in the
  // order they landed and not as they were handed over.
  bool hold = false;
  // The client has gone away: write then returns false, though it still records the data.
  bool left = false;
  std::function<void()> gone_cb;
  platform::Task<bool> write(std::string data) override {
    if (hold) co_await open_gate.wait();
    writes.push_back(std::move(data));
    co_return !left;
  }
  bool gone() const override { return left; }
  void on_gone(std::function<void()> cb) override { gone_cb = std::move(cb); }
};

void settle() {
  // Several passes, because a task that finishes in one pass can make another one ready.
  for (int i = 0; i < 20; ++i) platform::run_ready();
}

// Tells three outcomes apart: ok holds the result of a write that returned, stopped is set when
// the write threw RunStopped, and neither changes while the write still waits.
platform::Task<void> write_into(std::shared_ptr<RunConnection> conn, std::string frame, std::optional<bool>& ok,
                                bool& stopped) {
  try {
    ok = co_await conn->write(std::move(frame));
  } catch (const RunStopped&) {
    stopped = true;
  }
}

TEST(RunConnectionTest, FramesBeforeTheBodyStartsAreSentFirstAndInOrder) {
  platform::FakeClock clock;
  auto conn = std::make_shared<RunConnection>();
  SlowSink sink;
  std::optional<bool> ok;
  bool stopped = false;
  // Both writes are made before there is a body to send them.
  platform::spawn("w1", write_into(conn, "a", ok, stopped));
  platform::spawn("w2", write_into(conn, "b", ok, stopped));
  settle();
  platform::spawn("body", conn->pump(sink, clock, 5s));
  settle();
  platform::spawn("w3", write_into(conn, "c", ok, stopped));
  settle();
  conn->finish();
  settle();
  std::string all;
  for (const auto& w : sink.writes) all += w;
  EXPECT_EQ(all, "abc");
  EXPECT_EQ(sink.writes.front(), "ab");  // queued frames go out together
  EXPECT_FALSE(conn->client_connected);  // the body is over
}

TEST(RunConnectionTest, AStopDuringAWriteLetsTheFrameLandFirst) {
  platform::FakeClock clock;
  auto conn = std::make_shared<RunConnection>();
  SlowSink sink;
  platform::spawn("body", conn->pump(sink, clock, 5s));
  settle();
  sink.hold = true;
  std::optional<bool> ok, ok2;
  bool stopped = false, stopped2 = false;
  platform::spawn("w", write_into(conn, "frame-1", ok, stopped));
  settle();
  ASSERT_TRUE(conn->run_writing);
  platform::spawn("w2", write_into(conn, "frame-2", ok2, stopped2));  // queued behind it
  settle();
  // The stop arrives while frame-1 is inside the sink. The frame still has to land whole, and its
  // writer learns of the stop afterwards, through RunStopped.
  conn->stop_requested = true;
  sink.open_gate.set();
  settle();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(ok2, true);
  conn->finish();
  settle();
  ASSERT_EQ(sink.writes.size(), 2u);
  EXPECT_EQ(sink.writes[0], "frame-1");
  EXPECT_EQ(sink.writes[1], "frame-2");
}

TEST(RunConnectionTest, KeepalivesComeOnTheClockAndAGoneClientTakesNothingMore) {
  platform::FakeClock clock;
  auto conn = std::make_shared<RunConnection>();
  SlowSink sink;
  platform::spawn("body", conn->pump(sink, clock, 5s));
  settle();
  // The interval is the 5 s given to pump: nothing after 4 s, one keepalive after 5 s.
  clock.advance(4s);
  settle();
  EXPECT_TRUE(sink.writes.empty());
  clock.advance(1s);
  settle();
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], "data: {\"type\": \"keepalive\"}\n\n");
  sink.left = true;
  // Calling this also shows that pump registered a callback; an empty std::function would throw
  // here.
  sink.gone_cb();
  settle();
  std::optional<bool> ok;
  bool stopped = false;
  platform::spawn("late", write_into(conn, "late", ok, stopped));
  settle();
  // To a run whose client has left, write answers false and does not throw, so the run can go on
  // without its listener.
  EXPECT_EQ(ok, false);
  EXPECT_EQ(sink.writes.size(), 1u);
}

}  // namespace
}  // namespace corvane::chat
