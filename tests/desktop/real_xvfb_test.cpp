// One run of the real Xvfb, when this machine has it: the display starts on
// a number of its own, admits holders of the cookie only, and stops.
#include <gtest/gtest.h>

#include <unistd.h>

#include "desktop/display_manager.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace corvane::test {
namespace {

TEST(RealXvfbTest, OwnDisplayAdmitsOnlyCookieHolders) {
  if (!platform::find_executable("Xvfb") || !platform::find_executable("xdpyinfo"))
    GTEST_SKIP() << "Xvfb or xdpyinfo not installed";
  TempDir state;
  desktop::SystemDesktopHost host(platform::system_command_runner(), state.path(), state.path());
  std::map<std::string, std::string> vars;
  desktop::DisplayManagerOptions o;
  o.vnc = [] { return nullptr; };
  o.set_env = [&vars](const std::string& k, const std::string& v) { vars[k] = v; };
  desktop::DisplayManager dm(host, o);
  int number = 150 + static_cast<int>(::getpid() % 80);
  auto display = dm.start_xvfb(number);
  ASSERT_TRUE(display);
  ASSERT_TRUE(dm.is_xvfb_running());
  auto probe = [&](bool with_cookie) {
    platform::ProcessOptions p;
    p.argv = {"xdpyinfo"};
    p.env = {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", *display}, {"HOME", state.path().string()}};
    if (with_cookie) p.env["XAUTHORITY"] = vars.at("XAUTHORITY");
    p.timeout = std::chrono::seconds(5);
    return platform::run_process_sync(p);
  };
  // The socket may take a moment to appear.
  platform::ProcessResult ok;
  for (int i = 0; i < 30; ++i) {
    ok = probe(true);
    if (ok.ok()) break;
    ::usleep(100000);
  }
  EXPECT_TRUE(ok.ok()) << ok.err;
  EXPECT_FALSE(probe(false).ok());
  dm.stop_xvfb();
  EXPECT_FALSE(dm.is_xvfb_running());
}

}  // namespace
}  // namespace corvane::test
