// Follow-ups of a streamed chat in the built program: a message that carries
// only files, sent while the session's run is still going, is kept in the
// conversation and answered after the running turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gated_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "program_support.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One streamed-chat request over a plain socket, read as it comes.
class RawStream {
 public:
  RawStream(int port, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = "POST /api/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~RawStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  // Reads until `text` was seen or the server ended the response (empty
  // `text`: to the end); true when it was seen (or the end reached).
  bool read_until(const std::string& text) {
    auto deadline = Clock::now() + 120s;  // a safety net only
    while (Clock::now() < deadline) {
      if (!text.empty() && raw_.find(text) != std::string::npos) return true;
      if (ended_) return text.empty();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  const std::string& raw() const { return raw_; }

 private:
  int fd_ = -1;
  std::string raw_;
  bool ended_ = false;
};

class ChatFollowUpFiles : public corvane::test::WebProgramTest {};

TEST_F(ChatFollowUpFiles, AMessageOfFilesAloneSentDuringARunIsStoredAndAnsweredAfterIt) {
  corvane::test::GatedModel model;
  model.hold("read this first");
  start(model.server);

  RawStream first(port_, Json{{"message", "read this first"}, {"sid", "sess_files"}}.dump());
  ASSERT_TRUE(model.wait_held("read this first"));

  // "hello notes", as a browser sends a text file.
  Json files = Json::array({{{"name", "notes.txt"}, {"type", "text/plain"}, {"size", 11}, {"data", "aGVsbG8gbm90ZXM="}}});
  RawStream second(port_, Json{{"sid", "sess_files"}, {"files", files}}.dump());
  // Taken as a follow-up of the running run: its own answer says it waits.
  ASSERT_TRUE(second.read_until("\"queued\"")) << second.raw();

  model.release("read this first");
  ASSERT_TRUE(first.read_until("")) << first.raw();
  EXPECT_NE(first.raw().find("queue_start"), std::string::npos) << first.raw();

  // The model heard the file's text in the follow-up's turn.
  bool heard = false;
  for (const auto& request : model.user_messages())
    for (const auto& m : request)
      if (m.find("hello notes") != std::string::npos) heard = true;
  EXPECT_TRUE(heard);

  // The history holds the user's turn with its file, answered after it.
  auto r = get("/api/sessions/sess_files/messages");
  ASSERT_EQ(r.status, 200) << r.body;
  Json list = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(list.is_array()) << r.body;
  std::size_t at = list.size();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].value("role", "") == "user" && list[i].contains("_files") &&
        list[i]["_files"][0].value("name", "") == "notes.txt")
      at = i;
  ASSERT_LT(at, list.size()) << list.dump();
  EXPECT_EQ(list[at].value("content", "x"), "");
  ASSERT_LT(at + 1, list.size()) << list.dump();
  EXPECT_EQ(list[at + 1].value("role", ""), "assistant") << list.dump();
  stop();
}

// Messages that bring other files under the same names are messages of their
// own, however soon they follow: a pasted screenshot after another (both
// "image.png"), a second "notes.txt" with the same words, and the same words
// again with the file forgotten the first time, sent while that turn runs.
// Each is stored with its file and reaches the model.
TEST_F(ChatFollowUpFiles, MessagesBringingOtherFilesUnderOneNameAreEachStoredAndAnswered) {
  corvane::test::GatedModel model;
  model.hold("summarize this");
  start(model.server);
  auto file = [](const std::string& name, const std::string& type, const std::string& base64) {
    return Json::array({{{"name", name}, {"type", type}, {"data", base64}}});
  };
  // A streamed chat read to its end.
  auto send = [this](const Json& body) {
    RawStream s(port_, body.dump());
    EXPECT_TRUE(s.read_until("")) << s.raw();
    EXPECT_EQ(s.raw().find("resume"), std::string::npos) << s.raw();
  };
  // The session's user rows with what each brought, by stored place.
  auto brought = [this](const std::string& sid) {
    std::vector<std::string> places;
    auto r = get("/api/sessions/" + sid + "/messages");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& row : Json::parse(r.body, nullptr, false)) {
      if (row.value("role", "") != "user") continue;
      for (const char* kind : {"images", "_files"})
        if (row.contains(kind)) places.push_back(row[kind][0].value("stored_path", ""));
    }
    return places;
  };
  // Whether a model request carried `text` (a picture's data, a file's text).
  auto reached = [&model](const std::string& text) {
    for (const auto& r : model.server.requests())
      if (r.body.find(text) != std::string::npos) return true;
    return false;
  };

  // Two screenshots, "aGVsbG8=" and "d29ybGQ=", both called image.png.
  send(Json{{"sid", "sess_shots"}, {"images", file("image.png", "image/png", "aGVsbG8=")}});
  send(Json{{"sid", "sess_shots"}, {"images", file("image.png", "image/png", "d29ybGQ=")}});
  EXPECT_TRUE(reached("base64,d29ybGQ="));
  auto shots = brought("sess_shots");
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_NE(shots[0], shots[1]);
  EXPECT_EQ(platform::fs::read_file(shots[1]).value_or(""), "world");

  // Two notes.txt with the same words: "monday notes", then "friday notes".
  send(Json{{"sid", "sess_notes"}, {"message", "summarize my notes"}, {"files", file("notes.txt", "text/plain", "bW9uZGF5IG5vdGVz")}});
  send(Json{{"sid", "sess_notes"}, {"message", "summarize my notes"}, {"files", file("notes.txt", "text/plain", "ZnJpZGF5IG5vdGVz")}});
  EXPECT_TRUE(reached("friday notes"));
  auto notes = brought("sess_notes");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(platform::fs::read_file(notes[1]).value_or(""), "friday notes");

  // The same words at once with the file ("forgotten notes") while their turn runs.
  RawStream first(port_, Json{{"message", "summarize this"}, {"sid", "sess_forgot"}}.dump());
  ASSERT_TRUE(model.wait_held("summarize this"));
  RawStream second(port_, Json{{"message", "summarize this"},
                               {"sid", "sess_forgot"},
                               {"files", file("notes.txt", "text/plain", "Zm9yZ290dGVuIG5vdGVz")}}
                              .dump());
  ASSERT_TRUE(second.read_until("\"queued\"")) << second.raw();
  model.release("summarize this");
  ASSERT_TRUE(first.read_until("")) << first.raw();
  ASSERT_TRUE(second.read_until("")) << second.raw();
  EXPECT_EQ(second.raw().find("resume"), std::string::npos) << second.raw();
  EXPECT_TRUE(reached("forgotten notes"));
  auto forgot = brought("sess_forgot");
  ASSERT_EQ(forgot.size(), 1u);
  EXPECT_EQ(platform::fs::read_file(forgot[0]).value_or(""), "forgotten notes");
  stop();
}

}  // namespace
}  // namespace corvane::app
