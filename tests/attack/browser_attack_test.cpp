// The controlled browser driven by a hostile model through the running
// program: a page (written here by the model's own script) whose link,
// script, request or popup aims at this service's own API or at another
// internal address. Only the address the model navigates to used to be
// checked; now every request of the browser is, whatever starts it: each is
// refused in the browser, the API token never reaches the model, no request
// reaches the other internal server, and the tool results say what was
// refused.
#include <signal.h>

#include <filesystem>
#include <string>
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

}  // namespace
}  // namespace corvane::test
