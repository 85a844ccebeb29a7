// The DevTools connection against a scripted WebSocket server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "browser/stealth/cdp_connection.hpp"
#include "platform/json.hpp"
#include "support/fake_ws_server.hpp"

namespace corvane::browser {
namespace {

// Takes one connection through answers, an error, a time-out and a close; the close comes last
// because every earlier step needs the same socket.
TEST(CdpConnectionTest, MatchesAnswersByIdAndReportsErrors) {
  ::corvane::test::FakeWsServer server;
  // Echoes the parameters and session so the test can see what was sent; "Fail" gets an error and
  // "Silent" gets no answer under its own id.
  server.on_message([](const std::string& text) -> std::vector<std::string> {
    Json req = platform::json::parse(text).value_or(Json());
    const auto id = req.value("id", std::int64_t{0});
    const std::string method = req.value("method", std::string());
    // An event and an answer to nobody come first; both are skipped.
    std::vector<std::string> out = {R"({"method":"Page.loadEventFired","params":{}})", R"({"id":9999,"result":{}})"};
    if (method == "Fail") {
      out.push_back(Json{{"id", id}, {"error", {{"message", "No such node"}, {"data", "id 7"}}}}.dump());
    } else if (method != "Silent") {
      out.push_back(Json{{"id", id}, {"result", {{"echo", req["params"]}, {"session", req.value("sessionId", "")}}}}.dump());
    }
    return out;
  });
  server.start();
  CdpConnection cdp(server.url("/devtools/browser/x"));
  ASSERT_TRUE(cdp.is_open());

  Json result = cdp.call("Target.getTargets", Json{{"n", 1}}, "S1");
  EXPECT_EQ(result["echo"]["n"], 1);
  EXPECT_EQ(result["session"], "S1");
  EXPECT_EQ(cdp.call("Again")["session"], "");

  try {
    cdp.call("Fail");
    ADD_FAILURE() << "no error";
  } catch (const CdpError& e) {
    // The error's message and data are joined with a colon.
    EXPECT_EQ(std::string(e.what()), "No such node: id 7");
  }
  // The event and the answer for id 9999 still arrive here, so unrelated traffic must not count as
  // the answer.
  EXPECT_THROW(cdp.call("Silent", Json::object(), {}, std::chrono::milliseconds(50)), CdpError);
  EXPECT_TRUE(cdp.is_open());  // a time-out leaves the connection usable
  EXPECT_EQ(cdp.call("After")["echo"], Json::object());

  server.close_all();
  try {
    // With a 60 second limit, a quick failure can only come from the closed connection; the text
    // check below rules out a time-out.
    cdp.call("Gone", Json::object(), {}, std::chrono::seconds(60));
    ADD_FAILURE() << "no error";
  } catch (const CdpError& e) {
    EXPECT_NE(std::string(e.what()).find("DevTools connection closed"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(cdp.is_open());
  cdp.close();
}

TEST(CdpConnectionTest, ConnectsToTheLoopbackOnly) {
  // In turn: a wrong scheme, an address off the loopback, no port, and port 0.
  for (const char* bad : {"http://127.0.0.1:9222/x", "ws://10.0.0.1:9222/x", "ws://127.0.0.1/x", "ws://127.0.0.1:0/x"}) {
    EXPECT_THROW(CdpConnection{bad}, CdpError) << bad;
  }
  // Nothing listens on port 1.
  EXPECT_THROW(CdpConnection{"ws://127.0.0.1:1/devtools"}, CdpError);
}

}  // namespace
}  // namespace corvane::browser
