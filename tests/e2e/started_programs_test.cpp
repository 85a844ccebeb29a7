// Programs the service starts for a person, through the built program: the
// tunnel client forwards the port the service listens on unless the settings
// name another; a site's login browser is recorded, so that a close after
// the service was killed and started again ends it, or says that it did not.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "program_support.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartedPrograms : public WebProgramTest {
 protected:
  void SetUp() override {
    WebProgramTest::SetUp();
    fs::create_directories(bin_dir());
    program_path_ = bin_dir().string();
  }

  // A program of the test's own: writes its arguments (one a line) and its
  // process id, then idles; with `ignore_term`, SIGTERM does not end it.
  void recording_program(const std::string& name, bool ignore_term = false) {
    const fs::path p = bin_dir() / name;
    platform::fs::write_private_file(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin_dir() / (name + ".args")).string() +
                                            "'\necho $$ > '" + pid_file(name).string() + "'\n" +
                                            (ignore_term ? "trap '' TERM\n" : "") + "exec /bin/sleep 100000\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string args_of(const std::string& name) const {
    return platform::fs::read_file(bin_dir() / (name + ".args")).value_or("");
  }
  Json answer(const platform::HttpResponse& r) const { return platform::json::parse(r.body).value_or(Json::object()); }

  void kill_and_start_again(const FakeModelServer& model) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    start(model);
  }

  FakeModelServer model;
  Leftovers leftovers;
};

TEST_F(StartedPrograms, TheTunnelForwardsTheServicesPortUnlessOneIsSet) {
  recording_program("pelto");
  start(model);
  ASSERT_EQ(answer(call_api("POST", "/api/tunnel", Json{{"token", "tunnel-token"}})).value("code", -1), 0);
  EXPECT_EQ(answer(call_api("GET", "/api/tunnel", nullptr))["data"].value("local_port", 0), port_);
  auto started = call_api("POST", "/api/tunnel/status", Json::object());
  ASSERT_EQ(answer(started).value("code", -1), 0) << started.body << output();
  leftovers.note(pid_in("pelto"));
  EXPECT_EQ(args_of("pelto"), "tunnel\n--port\n" + std::to_string(port_) + "\n");

  // A port the settings name is the one forwarded.
  fs::remove(pid_file("pelto"));
  ASSERT_EQ(answer(call_api("POST", "/api/tunnel", Json{{"token", "tunnel-token"}, {"local_port", 9123}})).value("code", -1), 0);
  started = call_api("POST", "/api/tunnel/status", Json::object());
  ASSERT_EQ(answer(started).value("code", -1), 0) << started.body << output();
  leftovers.note(pid_in("pelto"));
  EXPECT_EQ(args_of("pelto"), "tunnel\n--port\n9123\n");
}

// The login browser of a site, opened on a desktop, outlives a killed
// service; the close after the next start ends it, and one that will not end
// is reported as still running.
TEST_F(StartedPrograms, ACloseAfterAKillEndsTheLoginBrowserOrSaysItDidNot) {
  extra_env_ = {"DISPLAY=:97", "XDG_CURRENT_DESKTOP=test"};
  for (const bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "a browser that ignores SIGTERM" : "a browser that ends on SIGTERM");
    fs::remove(pid_file("chromium"));
    recording_program("chromium", ignores_term);
    start(model);
    auto opened = call_api("POST", "/api/sites/github/open-browser", Json::object());
    ASSERT_EQ(opened.status, 200) << opened.body << output();
    ASSERT_TRUE(answer(opened).value("ok", false)) << opened.body;
    const pid_t browser = pid_in("chromium");
    ASSERT_TRUE(leftovers.note(browser));

    kill_and_start_again(model);
    ASSERT_TRUE(leftovers.running(browser)) << "the login browser ended with the service";
    auto closed = call_api("POST", "/api/sites/github/close-browser", Json::object());
    if (!ignores_term) {
      EXPECT_EQ(closed.status, 200) << closed.body;
      EXPECT_EQ(answer(closed).value("message", ""), "Browser closed (github)") << closed.body;
      EXPECT_TRUE(eventually([&] { return !leftovers.running(browser); }, 60s)) << "the login browser still runs";
    } else {
      EXPECT_EQ(closed.status, 500) << closed.body;
      EXPECT_FALSE(answer(closed).value("ok", true)) << closed.body;
      EXPECT_NE(answer(closed).value("error", "").find("did not end"), std::string::npos) << closed.body;
      EXPECT_TRUE(leftovers.running(browser));
      ::kill(browser, SIGKILL);
    }
    stop();
  }
}

}  // namespace
}  // namespace corvane::test
