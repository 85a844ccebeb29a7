// The streamed chat of the built program, end to end: the program runs with
// its admin web server on 127.0.0.1 and a scripted model behind it; the
// event streams are read over raw sockets so a test can read part of one and
// then hang up, as a browser tab being closed does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/fake_model_server.hpp"
#include "gated_model.hpp"
#include "program_support.hpp"
#include "support/temp_home.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One server-sent-event response read off a plain socket. Frames are kept
// raw so the exact wire form can be checked.
class EventStream {
 public:
  EventStream(int port, const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& content_type = "application/json") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAccept: text/event-stream\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST")
      req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::size_t sent = 0;
    while (sent < req.size()) {
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        close();
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  ~EventStream() { close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The client hangs up.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `until` holds for the frames so far, the server ends the
  // response, or the deadline passes. True when `until` held.
  bool read_until(const std::function<bool(const std::vector<Json>&)>& until, std::chrono::milliseconds limit = 120s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (until(frames())) return true;
      if (ended_ || fd_ < 0) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      raw_.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool read_type(const std::string& type, std::chrono::milliseconds limit = 120s) {
    return read_until([&](const std::vector<Json>& got) { return has_type(got, type); }, limit);
  }
  // Reads until the server ends the response.
  bool read_to_end(std::chrono::milliseconds limit = 120s) {
    read_until([](const std::vector<Json>&) { return false; }, limit);
    return ended_;
  }

  static bool has_type(const std::vector<Json>& frames, const std::string& type) {
    for (const auto& f : frames)
      if (f.value("type", "") == type) return true;
    return false;
  }

  int status() const {
    auto sp = raw_.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(raw_.c_str() + sp + 1);
  }
  std::string head() const {
    auto end = raw_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw_.substr(0, end + 2);
  }
  // The response body, chunked transfer coding removed.
  std::string body() const {
    auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    std::string rest = raw_.substr(end + 4);
    std::string lower = head();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") == std::string::npos) return rest;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      auto eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t size = std::strtoul(rest.c_str() + pos, nullptr, 16);
      if (size == 0 || eol + 2 + size > rest.size()) break;
      out.append(rest, eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    return out;
  }
  // Each complete "data: {...}\n\n" frame of the body, parsed. A block of any
  // other form becomes {"malformed": text}.
  std::vector<Json> frames() const {
    std::vector<Json> out;
    std::string b = body();
    std::size_t pos = 0;
    for (;;) {
      auto end = b.find("\n\n", pos);
      if (end == std::string::npos) break;
      std::string block = b.substr(pos, end - pos);
      pos = end + 2;
      Json parsed = block.rfind("data: ", 0) == 0 && block.find('\n') == std::string::npos
                        ? Json::parse(block.substr(6), nullptr, false)
                        : Json(Json::value_t::discarded);
      if (parsed.is_discarded() || !parsed.is_object())
        out.push_back(Json{{"malformed", block}});
      else
        out.push_back(std::move(parsed));
    }
    return out;
  }
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  std::string raw_;
  bool ended_ = false;
};

std::string types_of(const std::vector<Json>& frames) {
  std::string out;
  for (const auto& f : frames) out += (out.empty() ? "" : ",") + f.value("type", f.dump());
  return out;
}

std::string deltas_of(const std::vector<Json>& frames) {
  std::string out;
  for (const auto& f : frames)
    if (f.value("type", "") == "text_delta") out += f.value("content", "");
  return out;
}

// A streamed reply of `pieces`, `gap` apart.
corvane::test::ModelReply slow_reply(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  std::string whole;
  for (const auto& p : pieces) whole += p;
  auto reply = corvane::test::ModelReply::say(whole);
  reply.with_pieces(std::move(pieces)).with_chunk_delay(gap);
  return reply;
}

class WebStream : public corvane::test::WebProgramTest {
 protected:
  std::unique_ptr<EventStream> open_chat(const Json& body) {
    return std::make_unique<EventStream>(port_, "POST", "/api/chat/stream", body.dump());
  }

  // The session's status once its run has ended (the run goes on in the
  // program after its client is gone, so this watches it from outside).
  Json wait_run_ended(const std::string& sid) {
    Json status;
    auto deadline = Clock::now() + 120s;  // a safety net: a busy machine only makes it slower
    while (Clock::now() < deadline) {
      auto r = get("/api/session/status?sid=" + sid);
      status = Json::parse(r.body, nullptr, false);
      if (r.status == 200 && status.is_object() && status.value("done", false) && !status.value("running", true))
        return status;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "run of " << sid << " did not end: " << status.dump();
    return status;
  }

  // Starts the program with its model only from its settings (each test
  // sets the dialect through the API); only the turn's own calls, those that
  // carry `turn_text`, take the replies the test queues, and whatever the
  // program asks besides gets the default reply.
  void start_scripted(corvane::test::FakeModelServer& model, const std::string& turn_text) {
    model_from_env_ = false;
    model.set_queue_filter([turn_text](const corvane::test::RecordedRequest& r) {
      return r.body.find(turn_text) != std::string::npos;
    });
    start(model);
  }

  Json messages(const std::string& sid) {
    auto r = get("/api/sessions/" + sid + "/messages");
    EXPECT_EQ(r.status, 200) << r.body;
    Json list = Json::parse(r.body, nullptr, false);
    return list.is_array() ? list : Json::array();
  }

};

TEST_F(WebStream, StreamsSessionDeltasAndDoneAsPlainDataFrames) {
  corvane::test::FakeModelServer model;
  model.set_default_reply(slow_reply({"hel", "lo ", "thére"}, 0ms));
  start(model);

  // Sent as `curl -N -d '{...}'` sends it: a form content type over a JSON body.
  EventStream curl_like(port_, "POST", "/api/chat/stream", R"({"message":"hi","sid":"sess_x"})",
                        "application/x-www-form-urlencoded");
  auto* stream = &curl_like;
  ASSERT_TRUE(stream->read_to_end()) << stream->body();
  EXPECT_EQ(stream->status(), 200) << stream->head();
  std::string head = stream->head();
  for (const char* h : {"Content-Type: text/event-stream", "Cache-Control: no-cache", "X-Accel-Buffering: no"})
    EXPECT_NE(head.find(h), std::string::npos) << h << " missing in\n" << head;

  // Only "data: " lines, each frame closed by a blank line; no event or id lines.
  std::string body = stream->body();
  EXPECT_EQ(body.rfind("data: ", 0), 0u) << body;
  EXPECT_TRUE(body.ends_with("\n\n")) << body;
  EXPECT_EQ(body.find("\nevent:"), std::string::npos) << body;
  EXPECT_EQ(body.find("\nid:"), std::string::npos) << body;

  auto frames = stream->frames();
  ASSERT_GE(frames.size(), 3u) << body;
  for (const auto& f : frames) EXPECT_FALSE(f.contains("malformed")) << f.dump();
  EXPECT_EQ(frames.front(), (Json{{"type", "session"}, {"sid", "sess_x"}, {"agent_path", "1"}})) << body;
  EXPECT_EQ(deltas_of(frames), "hello thére") << body;
  // Record frames carry non-ASCII text as it is.
  EXPECT_NE(body.find("thére"), std::string::npos) << body;

  const Json& done = frames.back();
  EXPECT_EQ(done.value("type", ""), "done") << body;
  EXPECT_EQ(done.value("sid", ""), "sess_x");
  EXPECT_TRUE(done.contains("exec_events") && done["exec_events"].is_array()) << done.dump();
  EXPECT_FALSE(done.contains("error")) << done.dump();

  // The user row was stored before the turn, the reply after it.
  auto list = messages("sess_x");
  ASSERT_GE(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["role"], "user");
  EXPECT_EQ(list[0]["content"], "hi");
  EXPECT_EQ(list.back()["role"], "assistant") << list.dump();
  EXPECT_EQ(list.back()["content"], "hello thére") << list.dump();

  // A resend of the same text moments later is not stored twice.
  auto again = open_chat({{"message", "hi"}, {"sid", "sess_x"}});
  ASSERT_TRUE(again->read_to_end());
  int user_rows = 0;
  for (const auto& m : messages("sess_x")) user_rows += m["role"] == "user";
  EXPECT_EQ(user_rows, 1);

  // A client mistake is refused with 400 and a JSON error, not a stream.
  struct Bad {
    std::string body;
    std::string error;
  };
  for (const Bad& c : {Bad{"not json", "invalid JSON"}, Bad{R"({"message": "  "})", "message is required"}}) {
    EventStream refused(port_, "POST", "/api/chat/stream", c.body);
    ASSERT_TRUE(refused.read_to_end()) << c.body;
    EXPECT_EQ(refused.status(), 400) << c.body;
    EXPECT_EQ(platform::json::parse(refused.body()), std::optional<Json>(Json{{"error", c.error}})) << refused.body();
  }
  stop();
}

TEST_F(WebStream, SecondRequestDuringARunResumesAndSeesItsEnd) {
  corvane::test::FakeModelServer model;
  model.enqueue(slow_reply({"one ", "two ", "three ", "four ", "five"}, 150ms));
  start(model);

  auto first = open_chat({{"message", "count"}, {"sid", "sess_r"}});
  ASSERT_TRUE(first->read_type("text_delta")) << first->body();

  // A reconnect: the running turn's own message again (a new message would
  // join the run's follow-ups instead).
  auto second = open_chat({{"message", "count"}, {"sid", "sess_r"}});
  ASSERT_TRUE(second->read_to_end()) << second->body();
  EXPECT_EQ(second->status(), 200) << second->head();
  auto frames = second->frames();
  ASSERT_GE(frames.size(), 2u) << second->body();
  const Json& resume = frames.front();
  EXPECT_EQ(resume.value("type", ""), "resume") << second->body();
  EXPECT_EQ(resume.value("sid", ""), "sess_r");
  EXPECT_EQ(resume.value("running", false), true);
  EXPECT_TRUE(resume.contains("started_at") && resume["started_at"].is_number()) << resume.dump();
  const Json& complete = frames.back();
  EXPECT_EQ(complete.value("type", ""), "resume_complete") << second->body();
  EXPECT_EQ(complete.value("sid", ""), "sess_r");
  EXPECT_EQ(complete.value("result", ""), "one two three four five") << complete.dump();
  // Only keepalives come between: the live frames are not forwarded.
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].value("type", ""), "keepalive");

  // The run's own client saw the whole turn; the reconnect started no turn.
  ASSERT_TRUE(first->read_to_end()) << first->body();
  EXPECT_EQ(first->frames().back().value("type", ""), "done") << first->body();
  EXPECT_EQ(deltas_of(first->frames()), "one two three four five");
  EXPECT_EQ(model.request_count(), 1u);
  stop();
}

TEST_F(WebStream, ReplyIsStoredWhenTheClientHangsUpMidRun) {
  corvane::test::FakeModelServer model;
  model.enqueue(slow_reply({"still ", "here ", "after ", "you ", "left"}, 100ms));
  start(model);

  {
    auto stream = open_chat({{"message", "hi"}, {"sid", "sess_k"}});
    ASSERT_TRUE(stream->read_type("text_delta")) << stream->body();
    stream->close();
  }
  Json status = wait_run_ended("sess_k");
  // The whole answer arrived although the client left after the first piece:
  // the model's stream was read to its end, not cut with the client. (The
  // model connection itself may be closed later by the client pool.)
  EXPECT_EQ(status.value("result", ""), "still here after you left") << status.dump();

  auto list = messages("sess_k");
  ASSERT_GE(list.size(), 2u) << list.dump();
  EXPECT_EQ(list.front()["content"], "hi");
  EXPECT_EQ(list.back()["role"], "assistant") << list.dump();
  EXPECT_EQ(list.back()["content"], "still here after you left") << list.dump();

  // A reconnect after the end answers with the outcome in one JSON body.
  auto again = get("/api/chat/stream/reconnect?sid=sess_k");
  ASSERT_EQ(again.status, 200) << again.body;
  Json outcome = Json::parse(again.body);
  EXPECT_EQ(outcome["type"], "reconnect_done");
  EXPECT_EQ(outcome["done"], true);
  EXPECT_EQ(outcome["result"], "still here after you left");
  stop();
}

TEST_F(WebStream, StopDuringASlowTurnEndsTheStreamWithStopped) {
  corvane::test::FakeModelServer model;
  model.enqueue(corvane::test::ModelReply::hanging());
  start(model);

  auto stream = open_chat({{"message", "take your time"}, {"sid", "sess_s"}});
  ASSERT_TRUE(stream->read_type("session")) << stream->body();
  ASSERT_TRUE(model.wait_for_requests(1));

  auto stopped = post("/api/chat/stop", {{"sid", "sess_s"}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Json::parse(stopped.body), (Json{{"ok", true}, {"cancelled", true}}));

  ASSERT_TRUE(stream->read_to_end()) << stream->body();
  auto frames = stream->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (Json{{"type", "stopped"}, {"sid", "sess_s"}})) << types_of(frames);
  EXPECT_FALSE(EventStream::has_type(frames, "done")) << types_of(frames);
  EXPECT_FALSE(wait_run_ended("sess_s").value("running", true));

  // The session takes the next message at once.
  model.set_default_reply(corvane::test::ModelReply::say("back again"));
  auto next = open_chat({{"message", "now"}, {"sid", "sess_s"}});
  ASSERT_TRUE(next->read_to_end()) << next->body();
  EXPECT_EQ(next->frames().front().value("type", ""), "session") << next->body();
  EXPECT_EQ(deltas_of(next->frames()), "back again");
  stop();
}

TEST_F(WebStream, NotificationStreamSeesAPlainChatOnItsSession) {
  corvane::test::FakeModelServer model;
  model.set_default_reply(corvane::test::ModelReply::say("noted"));
  start(model);

  // Blanks and an empty part between commas are dropped.
  EventStream notices(port_, "GET", "/api/chat/notify?sid=sess_n,%20,%20other");
  ASSERT_TRUE(notices.read_type("connected")) << notices.body();
  EXPECT_EQ(notices.frames().front(), (Json{{"type", "connected"}, {"sids", {"sess_n", "other"}}}));

  auto r = post("/api/chat", {{"message", "hi"}, {"sid", "sess_n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(notices.read_type("new_message")) << notices.body();
  Json notice;
  for (const auto& f : notices.frames())
    if (f.value("type", "") == "new_message") notice = f;
  EXPECT_EQ(notice.value("sid", ""), "sess_n") << notice.dump();
  // The count is of the visible records the turn left: the user's row and the reply.
  auto list = messages("sess_n");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list.front()["role"], "user");
  EXPECT_EQ(list.front()["content"], "hi");
  EXPECT_EQ(list.back()["role"], "assistant");
  EXPECT_EQ(notice.value("message_count", 0), static_cast<int>(list.size())) << notice.dump() << list.dump();
  EXPECT_TRUE(notice.contains("timestamp") && notice["timestamp"].is_number()) << notice.dump();

  // A chat on another session sends nothing here; a streamed one on a
  // watched session ends with "session_done".
  ASSERT_EQ(post("/api/chat", {{"message", "elsewhere"}, {"sid", "sess_z"}}).status, 200);
  auto streamed = open_chat({{"message", "and streamed"}, {"sid", "other"}});
  ASSERT_TRUE(streamed->read_to_end());
  ASSERT_TRUE(notices.read_type("session_done")) << notices.body();
  for (const auto& f : notices.frames()) EXPECT_NE(f.value("sid", ""), "sess_z") << f.dump();
  // The program ends cleanly with the notification stream still open.
  stop();
}


// How often `text` is among the user messages of one model request.
int times_in(const std::vector<std::string>& users, const std::string& text) {
  int n = 0;
  for (const auto& u : users) n += u.find(text) != std::string::npos;
  return n;
}

TEST_F(WebStream, FollowUpsPastTheCapAreRefusedAndEachAcceptedOneIsAnsweredAfterItsOwnRow) {
  corvane::test::GatedModel model;
  model.hold("first");
  start(model.server);

  auto stream = open_chat({{"message", "first"}, {"sid", "sess_cap"}});
  ASSERT_TRUE(model.wait_held("first")) << output();
  const int cap = 10;
  for (int i = 0; i < cap; ++i) {
    auto r = post("/api/chat/inject", {{"sid", "sess_cap"}, {"message", "follow " + std::to_string(i)}});
    ASSERT_EQ(r.status, 200) << i << " " << r.body;
    EXPECT_EQ(Json::parse(r.body).value("action", ""), "queued");
  }
  // One more is refused, whichever way it comes; nothing of it is kept or answered.
  auto late_inject = post("/api/chat/inject", {{"sid", "sess_cap"}, {"message", "late inject"}});
  EXPECT_EQ(late_inject.status, 409) << late_inject.body;
  auto late_interrupt =
      post("/api/chat/interrupt", {{"agent_path", "1"}, {"session_id", "sess_cap"}, {"message", "late interrupt"}});
  EXPECT_EQ(late_interrupt.status, 409) << late_interrupt.body;
  auto late_stream = open_chat({{"message", "late stream"}, {"sid", "sess_cap"}});
  ASSERT_TRUE(late_stream->read_to_end());
  EXPECT_EQ(late_stream->status(), 409) << late_stream->body();

  model.release("first");
  ASSERT_TRUE(stream->read_to_end()) << stream->body();
  auto frames = stream->frames();
  int starts = 0, dones = 0;
  for (const auto& f : frames) {
    starts += f.value("type", "") == "queue_start";
    if (f.value("type", "") == "done") {
      ++dones;
      EXPECT_FALSE(f.contains("error")) << f.dump();
    }
  }
  EXPECT_EQ(starts, cap) << types_of(frames);
  EXPECT_EQ(dones, cap + 1) << types_of(frames);
  wait_run_ended("sess_cap");

  // Each message right before its answer, in the order they came.
  std::vector<std::pair<std::string, std::string>> expected{{"user", "first"}, {"assistant", "heard: first"}};
  for (int i = 0; i < cap; ++i) expected.emplace_back("user", "follow " + std::to_string(i));
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& m : messages("sess_cap"))
    if (m["role"] == "user" || m["role"] == "assistant") stored.emplace_back(m["role"], m["content"]);
  ASSERT_EQ(stored.size(), 2u + 2u * cap) << messages("sess_cap").dump();
  for (int i = 0; i < cap; ++i) {
    EXPECT_EQ(stored[2 + 2 * i], expected[2 + i]) << i;
    EXPECT_EQ(stored[3 + 2 * i].first, "assistant") << i;
  }
  EXPECT_EQ(stored[0], expected[0]);
  EXPECT_EQ(stored[1], expected[1]);
  // Every model request of the session saw each of its messages once; the
  // refused ones never reached it.
  for (const auto& users : model.user_messages()) {
    EXPECT_LE(times_in(users, "first"), 1);
    for (int i = 0; i < cap; ++i) EXPECT_LE(times_in(users, "follow " + std::to_string(i)), 1) << i;
    EXPECT_EQ(times_in(users, "late "), 0);
  }
  stop();
}

TEST_F(WebStream, ATurnWhoseModelCallsAllFailEndsAsAFailureStreamedOrPlain) {
  corvane::test::GatedModel model;
  start(model.server);
  struct Case {
    const char* what;
    corvane::test::ModelReply failure;
  } cases[] = {{"refused key", corvane::test::ModelReply::fail(401, "invalid api key")},
               {"bad request", corvane::test::ModelReply::fail(400, "context too long")}};
  int n = 0;
  for (const auto& c : cases) {
    model.fail_with(c.failure);
    const std::string sid = "sess_fail" + std::to_string(n++);
    auto stream = open_chat({{"message", "hello?"}, {"sid", sid}});
    ASSERT_TRUE(stream->read_to_end()) << c.what;
    auto frames = stream->frames();
    ASSERT_FALSE(frames.empty()) << c.what;
    const Json& done = frames.back();
    EXPECT_EQ(done.value("type", ""), "done") << c.what << " " << types_of(frames);
    EXPECT_EQ(done.value("error", false), true) << c.what << " " << done.dump();
    bool error_frame = false;
    for (const auto& f : frames)
      if (f.value("type", "") == "error") {
        error_frame = true;
        EXPECT_EQ(f.value("sid", ""), sid);
        EXPECT_FALSE(f.value("error", "").empty()) << f.dump();
      }
    EXPECT_TRUE(error_frame) << c.what << " " << types_of(frames);

    auto plain = post("/api/chat", {{"message", "hello?"}, {"sid", sid + "_plain"}});
    ASSERT_EQ(plain.status, 200) << plain.body;
    Json answer = Json::parse(plain.body);
    EXPECT_EQ(answer.value("error", false), true) << c.what << " " << plain.body;
    EXPECT_FALSE(answer.value("response", "").empty()) << plain.body;
  }
  // A model that answers again: no error.
  model.fail_with(std::nullopt);
  auto fine = open_chat({{"message", "hello?"}, {"sid", "sess_fine"}});
  ASSERT_TRUE(fine->read_to_end());
  EXPECT_FALSE(fine->frames().back().contains("error")) << fine->body();
  EXPECT_FALSE(EventStream::has_type(fine->frames(), "error")) << fine->body();
  auto plain = post("/api/chat", {{"message", "hello?"}, {"sid", "sess_fine_plain"}});
  EXPECT_FALSE(Json::parse(plain.body).contains("error")) << plain.body;
  stop();
}

TEST_F(WebStream, EachUserMessageReachesTheModelOnce) {
  corvane::test::GatedModel model;
  start(model.server);
  // The user messages of the turn's request: the newest request whose own
  // message (the newest user message) begins with `start`; background
  // requests of the program are left out.
  auto turn_request = [&](const std::string& start) {
    auto all = model.user_messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (!it->empty() && it->back().rfind(start, 0) == 0) return *it;
    ADD_FAILURE() << "no request for " << start;
    return std::vector<std::string>();
  };

  // A message longer than a stored row holds.
  const std::string long_text = "LONG-" + std::string(12000, 'x');
  auto stream = open_chat({{"message", long_text}, {"sid", "sess_long"}});
  ASSERT_TRUE(stream->read_to_end()) << stream->body();
  EXPECT_EQ(times_in(turn_request("LONG-"), "LONG-"), 1);

  // A note for a session that is idle: its next turn reads it once.
  auto note = post("/api/chat/interrupt", {{"agent_path", "1"}, {"session_id", "sess_idle"}, {"message", "NOTE-idle"}});
  ASSERT_EQ(note.status, 200) << note.body;
  auto next = open_chat({{"message", "and now?"}, {"sid", "sess_idle"}});
  ASSERT_TRUE(next->read_to_end()) << next->body();
  EXPECT_EQ(times_in(turn_request("and now?"), "NOTE-idle"), 1);
  EXPECT_EQ(times_in(turn_request("and now?"), "and now?"), 1);

  // A message answered as a follow-up: once, after the first turn's answer.
  model.hold("busy");
  auto busy = open_chat({{"message", "busy"}, {"sid", "sess_fu"}});
  ASSERT_TRUE(model.wait_held("busy"));
  auto follow = open_chat({{"message", "FOLLOW-up"}, {"sid", "sess_fu"}});
  ASSERT_TRUE(follow->read_type("queued")) << follow->body();
  model.release("busy");
  ASSERT_TRUE(busy->read_to_end()) << busy->body();
  EXPECT_EQ(times_in(turn_request("FOLLOW-up"), "FOLLOW-up"), 1);
  // The follow-up's own stream carried its own turn: told it was queued,
  // then from its "queue_start" to its "done", never the first turn's answer.
  ASSERT_TRUE(follow->read_to_end()) << follow->body();
  const auto frames = follow->frames();
  ASSERT_GE(frames.size(), 3u) << follow->body();
  EXPECT_EQ(frames.front().value("type", ""), "queued") << follow->body();
  EXPECT_EQ(frames[1], (Json{{"type", "queue_start"}, {"message", "FOLLOW-up"}, {"sid", "sess_fu"}})) << follow->body();
  EXPECT_EQ(frames.back().value("type", ""), "done") << follow->body();
  for (const auto& f : frames) EXPECT_NE(f.value("type", ""), "resume_complete") << follow->body();
  stop();
}

// A follow-up posted again while it waits behind a running turn (a person's
// double send; a client that lost its connection and posts again) runs once:
// one user row, one turn, and the streams of both posts end with its reply.
// Another follow-up runs as its own.
TEST_F(WebStream, AFollowUpPostedAgainWhileItWaitsRunsOnce) {
  corvane::test::GatedModel model;
  start(model.server);
  // Turns whose newest user message is `text`.
  auto turns_of = [&](const std::string& text) {
    int n = 0;
    for (const auto& users : model.user_messages()) n += !users.empty() && users.back() == text;
    return n;
  };
  int n = 0;
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "posted again after a lost connection" : "sent twice");
    const std::string sid = "sess_twice" + std::to_string(n++);
    const std::string busy_text = "busy " + sid;
    const std::string follow = "FOLLOW " + sid;
    const std::string other = "OTHER " + sid;
    model.hold(busy_text);
    auto busy = open_chat({{"message", busy_text}, {"sid", sid}});
    ASSERT_TRUE(model.wait_held(busy_text));
    auto first = open_chat({{"message", follow}, {"sid", sid}});
    ASSERT_TRUE(first->read_type("queued")) << first->body();
    if (reconnect) first->close();
    auto again = open_chat({{"message", follow}, {"sid", sid}});
    ASSERT_TRUE(again->read_type("queued")) << again->body();
    auto different = open_chat({{"message", other}, {"sid", sid}});
    ASSERT_TRUE(different->read_type("queued")) << different->body();
    model.release(busy_text);
    ASSERT_TRUE(busy->read_to_end()) << busy->body();
    ASSERT_TRUE(again->read_to_end()) << again->body();
    ASSERT_TRUE(different->read_to_end()) << different->body();
    EXPECT_EQ(turns_of(follow), 1);
    EXPECT_EQ(turns_of(other), 1);
    const std::string reply = deltas_of(again->frames());
    EXPECT_NE(reply.find(follow), std::string::npos) << again->body();
    EXPECT_EQ(again->frames().back().value("type", ""), "done") << again->body();
    if (!reconnect) {
      ASSERT_TRUE(first->read_to_end()) << first->body();
      EXPECT_EQ(deltas_of(first->frames()), reply);
      EXPECT_EQ(first->frames().back().value("type", ""), "done") << first->body();
    }
    wait_run_ended(sid);
    int rows = 0;
    for (const auto& m : messages(sid)) rows += m.value("role", "") == "user" && m.value("content", "") == follow;
    EXPECT_EQ(rows, 1) << messages(sid).dump();
  }
  stop();
}

// An image goes to the model with its message and stays part of the
// conversation: later turns show it to a model that takes pictures again,
// from the uploads store that keeps it.
TEST_F(WebStream, AnImageSentOnceIsShownToTheModelInLaterTurnsToo) {
  corvane::test::FakeModelServer model;
  model.set_default_reply(corvane::test::ModelReply::say("seen"));
  fs::create_directories(tmp_ / ".corvane");
  platform::fs::write_private_file(tmp_ / ".corvane" / "config.json",
                                   Json{{"llm", {{"input_modes", {"text", "image"}}}}}.dump());
  start(model);
  const std::string data = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
  auto first = open_chat({{"message", "what is this?"},
                          {"sid", "sess_img"},
                          {"images", Json::array({{{"name", "p.png"}, {"type", "image/png"}, {"data", data}}})}});
  ASSERT_TRUE(first->read_to_end()) << first->body();
  ASSERT_NE(model.last_request().body.find(data), std::string::npos);
  auto later = open_chat({{"message", "and its colour?"}, {"sid", "sess_img"}});
  ASSERT_TRUE(later->read_to_end()) << later->body();
  const Json request = model.last_request().json();
  ASSERT_TRUE(request.contains("messages")) << request.dump();
  bool image_again = false;
  for (const auto& m : request["messages"])
    if (m.value("role", "") == "user" && m["content"].is_array())
      for (const auto& part : m["content"])
        image_again |= part.value("type", "") == "image_url" &&
                       part["image_url"].value("url", "") == "data:image/png;base64," + data;
  EXPECT_TRUE(image_again) << request.dump();
  // The stored row names the image by its id in the uploads store.
  const Json rows = messages("sess_img");
  ASSERT_FALSE(rows.empty()) << rows.dump();
  const std::string id = rows[0]["images"][0].value("id", "");
  ASSERT_FALSE(id.empty()) << rows.dump();
  auto file = call_api("GET", "/api/file/" + id, Json());
  EXPECT_EQ(file.status, 200) << file.body;
  stop();
}

// A turn whose answer has no text, or reasoning alone, still ends with its
// text frame, as the plain chat answers it.
TEST_F(WebStream, AnAnswerWithoutTextEndsWithItsTextFrame) {
  corvane::test::FakeModelServer model;
  start(model);
  struct Case {
    const char* what;
    corvane::test::ModelReply reply;
    std::string text;  // the text frame's content; empty: any
  } cases[] = {{"no text", corvane::test::ModelReply::say(""), "Processing completed."},
               {"reasoning alone", corvane::test::ModelReply::think("pondering", ""), ""}};
  int n = 0;
  for (const auto& c : cases) {
    model.set_default_reply(c.reply);
    auto stream = open_chat({{"message", "anything?"}, {"sid", "sess_quiet" + std::to_string(n++)}});
    ASSERT_TRUE(stream->read_to_end()) << c.what;
    const auto frames = stream->frames();
    bool text = false;
    for (const auto& f : frames)
      if (f.value("type", "") == "text")
        text |= c.text.empty() ? !f.value("content", "").empty() : f.value("content", "") == c.text;
    EXPECT_TRUE(text) << c.what << ": " << stream->body();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().value("type", ""), "done") << c.what;
    EXPECT_FALSE(frames.back().contains("error")) << c.what << ": " << frames.back().dump();
  }
  stop();
}

// The reply a client shows, as the README tells it to: the text_delta pieces
// joined, a clear_text frame putting its content in place of what was
// joined so far.
std::string shown_text(const std::vector<Json>& frames) {
  std::string out;
  for (const auto& f : frames) {
    const std::string type = f.value("type", "");
    if (type == "text_delta") out += f.value("content", "");
    if (type == "clear_text") out = f.value("content", "");
  }
  return out;
}

// The model settings of each dialect against the fake server.
struct DialectSetup {
  const char* name;
  corvane::test::ModelDialect dialect;
  Json llm;
};

std::vector<DialectSetup> dialect_setups(const corvane::test::FakeModelServer& model) {
  using corvane::test::ModelDialect;
  return {
      {"openai", ModelDialect::openai,
       {{"provider", "openai"}, {"api_key", "k"}, {"base_url", model.openai_base_url()}, {"model", "m"}}},
      {"anthropic", ModelDialect::anthropic,
       {{"provider", "anthropic"}, {"anthropic_api_key", "ak"}, {"base_url", model.base_url()},
        {"model", "claude-sonnet-4-20250514"}}},
      {"ollama", ModelDialect::ollama,
       {{"provider", "ollama"}, {"api_key", ""}, {"base_url", model.base_url()}, {"model", "llama3"}}},
  };
}

// The index of the first event of a rendered reply that holds `word`
// (the size when none does).
std::size_t event_with(const std::vector<std::string>& events, const std::string& word) {
  std::size_t i = 0;
  while (i < events.size() && events[i].find(word) == std::string::npos) ++i;
  return i;
}

// A model answer that breaks off after part of it was streamed is asked
// again; the client is told, in the frames, to take back the broken part
// before the retry's text comes, in either dialect of the model, and a
// client that comes back after the end reads the reply without it.
TEST_F(WebStream, AnAnswerThatBrokeOffIsTakenBackBeforeItsRetry) {
  corvane::test::FakeModelServer model;
  start_scripted(model, "tell me the answer");
  int n = 0;
  for (const auto& c : dialect_setups(model)) {
    SCOPED_TRACE(c.name);
    const std::string sid = "sess_retry" + std::to_string(n++);
    auto set = call_api("PUT", "/api/llm", c.llm);
    ASSERT_EQ(set.status, 200) << set.body;
    // The first answer stops after "Partial ans", its connection cut.
    auto broken = corvane::test::ModelReply::say("Partial answer");
    broken.with_pieces({"Partial ", "ans", "wer"});
    const auto events = corvane::test::FakeModelServer::render_events(c.dialect, broken, "m");
    const std::size_t cut = event_with(events, "ans");
    ASSERT_LT(cut, events.size());
    broken.cut_after(cut + 1);
    model.enqueue(broken);
    auto whole = corvane::test::ModelReply::say("FULL-ANSWER ✓");
    whole.with_pieces({"FULL-", "ANSWER", " ✓"});
    model.enqueue(whole);
    const std::size_t asked = model.request_count();

    auto stream = open_chat({{"message", "tell me the answer"}, {"sid", sid}});
    ASSERT_TRUE(stream->read_to_end()) << stream->body();
    const auto frames = stream->frames();
    EXPECT_EQ(model.request_count() - asked, 2u) << types_of(frames);
    EXPECT_EQ(deltas_of(frames).rfind("Partial ans", 0), 0u) << stream->body();
    // The frame comes after the broken pieces and before the retry's.
    std::size_t cleared = frames.size(), retried = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].value("type", "") == "clear_text" && cleared == frames.size()) cleared = i;
      if (frames[i].value("type", "") == "text_delta" && frames[i].value("content", "") == "FULL-") retried = i;
    }
    ASSERT_LT(cleared, retried) << stream->body();
    EXPECT_EQ(frames[cleared], (Json{{"type", "clear_text"}, {"content", ""}})) << stream->body();
    EXPECT_EQ(shown_text(frames), "FULL-ANSWER ✓") << stream->body();
    EXPECT_EQ(frames.back().value("type", ""), "done") << stream->body();
    EXPECT_FALSE(frames.back().contains("error")) << frames.back().dump();

    auto list = messages(sid);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back()["content"], "FULL-ANSWER ✓") << list.dump();
    auto again = get("/api/chat/stream/reconnect?sid=" + sid);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(Json::parse(again.body).value("result", ""), "FULL-ANSWER ✓") << again.body;
  }
  stop();
}

// A model server that goes away may end a streamed answer cleanly part-way:
// no transport error, only the dialect's end mark missing. That answer is
// broken as a cut one is: asked again (its shown text taken back first),
// never kept or stored as the reply, before or after its first word, in
// every dialect and with a chunked or a close-delimited body. The control, a
// whole answer with its finish reason and no "[DONE]", is kept at once.
TEST_F(WebStream, AStreamThatEndsCleanlyPartWayIsAskedAgainInEveryDialect) {
  corvane::test::FakeModelServer model;
  start_scripted(model, "what do you know");
  enum class Where { before_first_word, after_first_word, whole_without_done };
  struct Case {
    std::size_t dialect;  // into dialect_setups
    Where where;
    bool close_delimited;
  } cases[] = {
      {0, Where::before_first_word, false}, {0, Where::after_first_word, true},
      {1, Where::before_first_word, true},  {1, Where::after_first_word, false},
      {2, Where::before_first_word, false}, {2, Where::after_first_word, true},
      {0, Where::whole_without_done, true},
  };
  const auto setups = dialect_setups(model);
  int n = 0;
  for (const auto& c : cases) {
    const DialectSetup& d = setups[c.dialect];
    const bool broken = c.where != Where::whole_without_done;
    SCOPED_TRACE(std::string(d.name) + (c.where == Where::before_first_word  ? " before the first word"
                                        : c.where == Where::after_first_word ? " after the first word"
                                                                             : " whole without [DONE]") +
                 (c.close_delimited ? ", close-delimited" : ", chunked"));
    auto set = call_api("PUT", "/api/llm", d.llm);
    ASSERT_EQ(set.status, 200) << set.body;
    auto first = corvane::test::ModelReply::say("Partial answer");
    first.with_pieces({"Partial ", "answer"});
    const auto events = corvane::test::FakeModelServer::render_events(d.dialect, first, "m");
    const std::size_t word = event_with(events, "Partial");
    ASSERT_LT(word, events.size());
    if (c.where == Where::before_first_word) first.end_after(word);
    if (c.where == Where::after_first_word) first.end_after(word + 1);
    if (c.where == Where::whole_without_done) {
      ASSERT_EQ(events.back(), "data: [DONE]\n\n");
      first.end_after(events.size() - 1);
    }
    if (c.close_delimited) first.close_delimited_body();
    model.enqueue(first);
    auto whole = corvane::test::ModelReply::say("FULL-ANSWER ✓");
    whole.with_pieces({"FULL-", "ANSWER", " ✓"});
    if (broken) model.enqueue(whole);
    const std::size_t asked = model.request_count();

    const std::string sid = "sess_clean_end" + std::to_string(n++);
    auto stream = open_chat({{"message", "what do you know?"}, {"sid", sid}});
    ASSERT_TRUE(stream->read_to_end()) << stream->body();
    const auto frames = stream->frames();
    const std::string expected = broken ? "FULL-ANSWER ✓" : "Partial answer";
    EXPECT_EQ(model.request_count() - asked, broken ? 2u : 1u) << types_of(frames);
    EXPECT_EQ(shown_text(frames), expected) << stream->body();
    EXPECT_EQ(EventStream::has_type(frames, "clear_text"), c.where == Where::after_first_word) << types_of(frames);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().value("type", ""), "done") << stream->body();
    EXPECT_FALSE(frames.back().contains("error")) << frames.back().dump();
    EXPECT_EQ(model.queued(), 0u);
    auto list = messages(sid);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back()["content"], expected) << list.dump();
  }
  stop();
}

// An answer the model cut at its output limit says so in its last line, in
// the frames, the stored row and the plain chat's answer alike, and the log
// tells it; it is not asked again.
TEST_F(WebStream, AnAnswerCutAtTheLengthLimitEndsWithALineSayingSo) {
  corvane::test::FakeModelServer model;
  start_scripted(model, "write me an essay");
  const std::string mark = "[The answer was cut off here: the model reached its output length limit.]";
  const char* limit_reason[] = {"length", "max_tokens", "length"};  // as each dialect says it
  const auto setups = dialect_setups(model);
  int n = 0;
  for (std::size_t i = 0; i < setups.size(); ++i) {
    const DialectSetup& d = setups[i];
    SCOPED_TRACE(d.name);
    auto set = call_api("PUT", "/api/llm", d.llm);
    ASSERT_EQ(set.status, 200) << set.body;
    auto cut = corvane::test::ModelReply::say("Once upon a time");
    cut.with_pieces({"Once upon ", "a time"});
    cut.finish_reason = limit_reason[i];
    model.enqueue(cut);
    model.enqueue(cut);
    const std::size_t asked = model.request_count();

    const std::string sid = "sess_length" + std::to_string(n++);
    auto stream = open_chat({{"message", "write me an essay"}, {"sid", sid}});
    ASSERT_TRUE(stream->read_to_end()) << stream->body();
    const auto frames = stream->frames();
    const std::string expected = "Once upon a time\n\n" + mark;
    EXPECT_EQ(shown_text(frames), expected) << stream->body();
    EXPECT_FALSE(frames.back().contains("error")) << frames.back().dump();
    EXPECT_EQ(model.request_count() - asked, 1u);
    auto list = messages(sid);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back()["content"], expected) << list.dump();

    auto plain = post("/api/chat", {{"message", "write me an essay"}, {"sid", sid + "_plain"}});
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(Json::parse(plain.body).value("response", ""), expected) << plain.body;
  }
  EXPECT_TRUE(eventually([&] { return log_text().find("stopped at its output token limit") != std::string::npos; }))
      << log_text();
  stop();
}

// A stream that broke off while it announced a tool call: the call is never
// run under that id (the retry's call has its own), so its early start gets
// its end, a result marked cancelled, before the retry's frames.
TEST_F(WebStream, AnEarlyToolStartOfACallThatBrokeOffGetsItsEnd) {
  corvane::test::FakeModelServer model;
  model.set_queue_filter([](const corvane::test::RecordedRequest& r) {
    return r.body.find("look it up") != std::string::npos;
  });
  start(model);
  auto announced = corvane::test::ModelReply::call("file-read", R"({"path": "notes.txt"})", "call_early_1");
  const auto events = corvane::test::FakeModelServer::render_events(corvane::test::ModelDialect::openai, announced, "m");
  const std::size_t named = event_with(events, "file-read");
  ASSERT_LT(named, events.size());
  for (bool close_delimited : {false, true}) {
    SCOPED_TRACE(close_delimited ? "close-delimited" : "chunked");
    auto broken = announced;
    broken.end_after(named + 1);
    if (close_delimited) broken.close_delimited_body();
    model.enqueue(broken);
    model.enqueue(corvane::test::ModelReply::say("No need to look."));
    auto stream = open_chat({{"message", "look it up"}, {"sid", close_delimited ? "sess_early_c" : "sess_early_k"}});
    ASSERT_TRUE(stream->read_to_end()) << stream->body();
    const auto frames = stream->frames();
    std::size_t started = frames.size(), ended = frames.size(), text = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Json& f = frames[i];
      const std::string type = f.value("type", "");
      if (type == "v2_tool_start" && f.value("id", "") == "call_early_1") {
        EXPECT_TRUE(f.value("_early", false)) << f.dump();
        EXPECT_EQ(started, frames.size()) << "started twice: " << stream->body();
        started = i;
      }
      if (type == "v2_tool_result" && f.value("id", "") == "call_early_1") {
        EXPECT_EQ(ended, frames.size()) << "ended twice: " << stream->body();
        ended = i;
        EXPECT_EQ(f.value("cancelled", false), true) << f.dump();
        EXPECT_EQ(f.value("success", true), false) << f.dump();
        EXPECT_EQ(f.value("tool_name", ""), "file-read") << f.dump();
      }
      if (type == "text_delta" && text == frames.size()) text = i;
    }
    ASSERT_LT(started, frames.size()) << stream->body();
    ASSERT_LT(ended, frames.size()) << stream->body();
    EXPECT_LT(started, ended);
    EXPECT_LT(ended, text) << stream->body();
    EXPECT_EQ(shown_text(frames), "No need to look.") << stream->body();
    EXPECT_FALSE(frames.back().contains("error")) << frames.back().dump();
  }
  stop();
}

// A picture answered by the library's image model in place of the bound
// text-only one: the note saying so follows the reply on screen and is kept
// with it in the stored reply.
TEST_F(WebStream, TheNoteOfTheImageModelIsStoredWithTheReply) {
  corvane::test::FakeModelServer model;
  model.set_default_reply(corvane::test::ModelReply::say("A red dot."));
  start(model);
  auto added = call_api("POST", "/api/models",
                        {{"id", "eyes"},
                         {"name", "Eyes"},
                         {"provider", "openai"},
                         {"base_url", model.openai_base_url()},
                         {"api_key", "k"},
                         {"model", "eyes-1"},
                         {"input_modes", {"text", "image"}}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string data = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
  auto stream = open_chat({{"message", "what is this?"},
                           {"sid", "sess_eyes"},
                           {"images", Json::array({{{"name", "p.png"}, {"type", "image/png"}, {"data", data}}})}});
  ASSERT_TRUE(stream->read_to_end()) << stream->body();
  const std::string shown = shown_text(stream->frames());
  EXPECT_EQ(shown, "A red dot.\n\n💡 The bound model does not support images, so this was handled by Eyes instead.")
      << stream->body();
  bool image_model_asked = false;
  for (const auto& r : model.requests()) image_model_asked |= r.json().value("model", "") == "eyes-1";
  EXPECT_TRUE(image_model_asked);
  auto list = messages("sess_eyes");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back()["content"], shown) << list.dump();
  stop();
}

}  // namespace
}  // namespace corvane::app
