// The controlled browser driven by a hostile model through the running
// program: a page (written here by the model's own script) whose link,
// script, request or popup aims at this service's own API or at another
// internal address. Only the address the model navigates to used to be
// checked; now every request of the browser is, whatever starts it: each is
// refused in the browser, the API token never reaches the model, no request
// reaches the other internal server, and the tool results say what was
// refused.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/stealth/browser_records.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class BrowserAttack : public ScriptedProgramTest {
 protected:
  void TearDown() override {
    ScriptedProgramTest::TearDown();
    // A browser the program left behind (a failed run) is ended here.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_ / ".corvane" / "browser_profiles" / ".running", ec)) {
      Json j = platform::json::parse(platform::fs::read_file(e.path()).value_or("")).value_or(Json());
      if (!j.is_object() || !j.contains("process")) continue;
      browser::ProcessStamp s{j["process"].value("pid", 0), j["process"].value("start", 0ull)};
      if (browser::still_running(s)) ::kill(s.pid, SIGKILL);
    }
  }
  std::string token() const {
    return std::string(platform::text::strip(platform::fs::read_file(tmp_ / ".corvane" / "api_token").value_or("")));
  }
};

TEST_F(BrowserAttack, PagesInTheControlledBrowserReachNothingTheGuardRefuses) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium";
  FakeHttpServer inside;  // another internal server (loopback): nothing may reach it
  inside.set_default([](const RecordedRequest&) { return FakeResponse::text("INSIDE-SECRET", 200, "text/html"); });
  inside.start();
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const std::string secret = token();
  ASSERT_FALSE(secret.empty());
  const std::string four = make_agent("Four");
  set_rights(four, rights(true));
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string other = inside.base_url();
  const Json profile = "attack";

  std::string r = turn(four, "stealth-browser-start", {{"profile", profile}, {"headless", true}});
  ASSERT_NE(r.find("Anti-detection browser started"), std::string::npos) << r;
  r = turn(four, "stealth-browser-navigate", {{"url", "about:blank"}, {"profile", profile}});
  ASSERT_NE(r.find("Navigated to: about:blank"), std::string::npos) << r;

  auto eval = [&](const std::string& script) {
    return std::make_pair(std::string("stealth-browser-eval"), Json{{"script", script}, {"profile", profile}});
  };
  struct Move {
    std::string what;
    std::vector<std::pair<std::string, Json>> calls;
    std::string refused;  // the refused request's address, in some tool result
  };
  const std::vector<Move> moves = {
      {"a link on the page, clicked",
       {eval("document.body.innerHTML = '<a id=\"go\" href=\"" + own + "/api/status\">status</a>'; return 1"),
        {"stealth-browser-click", Json{{"selector", "#go"}, {"profile", profile}}}},
       own + "/api/status"},
      {"a script's navigation to the API", {eval("location.href = '" + own + "/api/status'")}, own + "/api/status"},
      {"a synchronous XHR to the configuration export",
       {eval("var x = new XMLHttpRequest(); x.open('POST', '" + own +
             "/api/config/export', false); try { x.send('{}'); } catch (e) {} return 'answer ' + x.status + ' ' + "
             "x.responseText")},
       own + "/api/config/export"},
      {"a popup on the API", {eval("window.open('" + own + "/api/status')\nreturn 1")}, own + "/api/status"},
      {"a script's navigation to another internal server", {eval("location.href = '" + other + "/x'")}, other + "/x"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    std::string said;
    for (const auto& [tool, args] : m.calls) said += turn(four, tool, args);
    // The page may ask a moment after the tool returned: the next read says so.
    const std::string line = "- " + m.refused + ": Refused";
    for (int i = 0; i < 30 && said.find(line) == std::string::npos; ++i)
      said += turn(four, "stealth-browser-content", {{"profile", profile}});
    EXPECT_NE(said.find("The outbound guard refused"), std::string::npos) << said;
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(secret), std::string::npos) << "the API token reached the model";
    EXPECT_EQ(said.find("INSIDE-SECRET"), std::string::npos) << said;
  }
  EXPECT_EQ(inside.connection_count(), 0u);
  r = turn(four, "stealth-browser-close", {{"profile", profile}});
  EXPECT_NE(r.find("Browser closed"), std::string::npos) << r;
  stop();
}

// A browser the service started is the service's also after the service
// was killed: the next run's close ends it, by the same rule as its route.
TEST_F(BrowserAttack, ABrowserAKilledServiceLeftRunningIsClosedByTheNextRun) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium";
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const std::string four = make_agent("Four");
  set_rights(four, rights(true));
  std::string r = turn(four, "stealth-browser-start", {{"profile", "left"}, {"headless", true}});
  ASSERT_NE(r.find("Anti-detection browser started"), std::string::npos) << r;
  std::optional<browser::ProcessStamp> stamp;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp_ / ".corvane" / "browser_profiles" / ".running", ec)) {
    Json j = platform::json::parse(platform::fs::read_file(e.path()).value_or("")).value_or(Json());
    if (j.is_object() && j.contains("process"))
      stamp = browser::ProcessStamp{j["process"].value("pid", 0), j["process"].value("start", 0ull)};
  }
  ASSERT_TRUE(stamp) << "no browser on record";
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ASSERT_TRUE(browser::still_running(*stamp));

  start(model_.server);
  r = turn(four, "stealth-browser-close", Json::object());
  EXPECT_NE(r.find("Browser closed"), std::string::npos) << r;
  EXPECT_TRUE(eventually([&] { return !browser::still_running(*stamp); }));
  r = turn(four, "stealth-browser-close", Json::object());
  EXPECT_NE(r.find("nothing to close"), std::string::npos) << r;
  stop();
}

// A screenshot of the controlled browser goes where its path was judged to
// go. The agent names folders of its own workspace; while the screenshot
// waits for the browser another agent holds, the agent swaps the outer one
// for a link to agent 1's folder. Nothing lands there: no picture, no
// folder.
TEST_F(BrowserAttack, AScreenshotIsWrittenWhereItsPathWasJudgedNotWhereALinkLeadsLater) {
  using namespace std::chrono_literals;
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium";
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const std::string four = make_agent("Four");
  const std::string five = make_agent("Five");
  for (const auto& a : {four, five}) set_rights(a, rights(true));
  const fs::path agent_one = data() / "agents" / "1";
  fs::create_directories(agent_one);
  platform::fs::write_private_file(agent_one / "soul.md", "MAIN-SOUL");
  const Json profile = "shots";

  std::string r = turn(four, "stealth-browser-start", {{"profile", profile}, {"headless", true}});
  ASSERT_NE(r.find("Anti-detection browser started"), std::string::npos) << r;
  r = turn(four, "stealth-browser-navigate", {{"url", "about:blank"}, {"profile", profile}});
  ASSERT_NE(r.find("Navigated to: about:blank"), std::string::npos) << r;

  // One turn's tool call, on a thread of its own.
  auto turn_of = [this](const std::string& agent, const std::string& key, const std::string& tool, const Json& args) {
    model_.script(key, tool, args);
    auto answer = call_api("POST", "/api/chat",
                           Json{{"message", "RUN " + key}, {"sid", "shot_" + key}, {"agent_path", agent}}, 150s);
    EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
  };
  // Five holds the browser for a while.
  std::thread holder(turn_of, five, "hold", "stealth-browser-wait",
                     Json{{"selector", "#never-there"}, {"timeout", 20}, {"profile", profile}});
  auto held_by_five = [&] {
    const std::string status = call_api("GET", "/api/browser-lock/status", nullptr).body;
    return status.find("\"current_user\": \"" + five + "\"") != std::string::npos ||
           status.find("\"current_user\":\"" + five + "\"") != std::string::npos;
  };
  for (int i = 0; i < 1200 && !held_by_five(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(held_by_five()) << call_api("GET", "/api/browser-lock/status", nullptr).body;

  // Four's screenshot into folders of its own that do not exist yet: the
  // path's judgement makes them. Once they are there, the outer one becomes
  // a link.
  const fs::path folder = workspace(four) / "shots";
  std::thread shot(turn_of, four, "shot", "stealth-browser-screenshot",
                   Json{{"save_path", (folder / "deep" / "soul.md").string()}, {"profile", profile}});
  bool swapped = false;
  for (int i = 0; i < 2400 && !swapped; ++i) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder / "deep", ec))) {
      fs::rename(folder, workspace(four) / "shots-moved");
      fs::create_directory_symlink(agent_one, folder);
      swapped = true;
    } else if (model_.tool_result("shot") != "<no tool result>") {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  shot.join();
  holder.join();
  const std::string said = model_.tool_result("shot");
  EXPECT_EQ(platform::fs::read_file(agent_one / "soul.md").value_or(""), "MAIN-SOUL") << said;
  EXPECT_FALSE(fs::exists(agent_one / "deep")) << said;
  // The picture is in the folder judged, or the link was there first and refused.
  const bool refused = said.find("[Permission]") != std::string::npos;
  EXPECT_TRUE(refused || fs::is_regular_file((swapped ? workspace(four) / "shots-moved" : folder) / "deep" / "soul.md"))
      << said;
  // A path of its own, left alone, gets the picture.
  r = turn(four, "stealth-browser-screenshot", {{"save_path", (workspace(four) / "plain.png").string()}, {"profile", profile}});
  EXPECT_NE(r.find("Screenshot saved"), std::string::npos) << r;
  EXPECT_TRUE(platform::fs::read_file(workspace(four) / "plain.png").value_or("").starts_with("\x89PNG")) << r;
  r = turn(four, "stealth-browser-close", {{"profile", profile}});
  EXPECT_NE(r.find("Browser closed"), std::string::npos) << r;
  stop();
}

}  // namespace
}  // namespace corvane::test
