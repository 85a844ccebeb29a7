// The display manager over a scripted machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "desktop/display_manager.hpp"
#include "desktop/vnc_manager.hpp"
#include "desktop/process_table.hpp"
#include "desktop_fakes.hpp"
#include "support/named_process.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using platform::FakeCommandRunner;
using platform::ProcessOptions;
using corvane::test::NamedProcess;

class DisplayManagerTest : public ::testing::Test {
 protected:
  desktop::DisplayManager& dm() {
    if (!mgr) {
      desktop::DisplayManagerOptions o;
      o.vnc = [this] { return vnc; };
      o.set_env = [this](const std::string& k, const std::string& v) { set_vars[k] = v; };
      o.vnc_wait = std::chrono::milliseconds(60000);
      mgr = std::make_unique<desktop::DisplayManager>(host, o);
    }
    return *mgr;
  }
  void TearDown() override {
    mgr.reset();
    for (int i = 0; i < 500 && vnc && vnc.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FakeDesktopHost host;
  std::shared_ptr<desktop::VNCManager> vnc;
  std::map<std::string, std::string> set_vars;
  std::unique_ptr<desktop::DisplayManager> mgr;
};

TEST_F(DisplayManagerTest, DisplayPresenceComesFromProbesOrTheSocketFile) {
  host.env.erase("DISPLAY");
  EXPECT_FALSE(dm().has_display());
  EXPECT_EQ(host.fake.call_count(), 0u);
  host.env["DISPLAY"] = ":5.0";
  EXPECT_FALSE(dm().has_display());
  EXPECT_EQ(host.fake.call_count(), 3u);
  desktop::write_text_file(host.path("/tmp/.X11-unix/X5"), "");
  EXPECT_TRUE(dm().has_display());
  host.fake.on("xprop", FakeCommandRunner::result(0));
  fs::remove(host.path("/tmp/.X11-unix/X5"));
  EXPECT_TRUE(dm().has_display());
}

// Another program's X server (found by its lock and socket files, or by a
// host-wide search) is neither reused nor cleaned up nor stopped.
TEST_F(DisplayManagerTest, AnotherProgramsXvfbIsLeftAlone) {
  host.programs = {"Xvfb"};
  host.foreign_display(100, 55);
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "pgrep"; },
               [](const ProcessOptions&) { return FakeCommandRunner::result(0, "55\n"); });
  EXPECT_EQ(dm().start_xvfb(100), ":101");
  EXPECT_EQ(set_vars["DISPLAY"], ":101");
  EXPECT_TRUE(dm().is_xvfb_running());
  EXPECT_TRUE(host.calls_of("pgrep").empty());
  dm().stop_xvfb();
  EXPECT_TRUE(host.killed.empty());
  EXPECT_EQ(host.child_of("Xvfb")->signals.at(0), SIGTERM);
  EXPECT_TRUE(fs::exists(host.path("/tmp/.X100-lock")));
  EXPECT_TRUE(fs::exists(host.path("/tmp/.X11-unix/X100")));
  EXPECT_FALSE(fs::exists(host.path("/tmp/.X101-lock")));  // its own are gone
}

TEST_F(DisplayManagerTest, OwnXvfbUsesACookieAndIsStartedOnce) {
  host.programs = {"Xvfb"};
  host.exits_at_once["Xvfb"] = 1;  // display 99 fails, 100 works
  EXPECT_EQ(dm().start_xvfb(99), ":100");
  EXPECT_EQ(dm().start_xvfb(99), ":100");
  auto runs = host.spawned_of("Xvfb");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1][1], ":100");
  EXPECT_TRUE(std::find(runs[1].begin(), runs[1].end(), "-ac") == runs[1].end());
  EXPECT_TRUE(set_vars.count("XAUTHORITY"));
  EXPECT_TRUE(dm().is_xvfb_running());
  dm().stop_xvfb();
  EXPECT_EQ(host.child_of("Xvfb")->signals.at(0), SIGTERM);
  EXPECT_FALSE(dm().xvfb_display());
}

TEST_F(DisplayManagerTest, AFailedRemoteDesktopFallsBackToTheOwnXvfb) {
  vnc = std::make_shared<desktop::VNCManager>(host);  // Xvfb missing for it: fails fast
  EXPECT_FALSE(dm().ensure_display());              // and for the fallback too
  host.programs = {"Xvfb"};
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "pgrep"; },
               [](const ProcessOptions&) { return FakeCommandRunner::result(1); });
  // The remote desktop still lacks x11vnc, so the own display comes next.
  auto info = dm().ensure_display();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->display, ":100");
  EXPECT_FALSE(info->vnc);
  EXPECT_TRUE(info->xvfb_standalone);
}

TEST_F(DisplayManagerTest, ARunningRemoteDesktopIsPreferred) {
  vnc = std::make_shared<desktop::VNCManager>(host);
  host.leave_own_stack();
  auto info = dm().ensure_display();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->display, ":99");
  EXPECT_TRUE(info->vnc);
  EXPECT_EQ(set_vars["DISPLAY"], ":99");
}

TEST_F(DisplayManagerTest, BrowserSearchSkipsMissingEnvironmentPaths) {
  TempDir dir;
  desktop::write_text_file(dir / "chrome", "");
  host.env["CHROME_PATH"] = (dir / "missing").string();
  host.env["BROWSER_PATH"] = " " + (dir / "chrome").string() + " ";
  EXPECT_EQ(dm().detect_browser(), dir / "chrome");
  host.env.erase("BROWSER_PATH");
  host.programs = {"chromium"};
  EXPECT_EQ(dm().detect_browser(), fs::path("/usr/bin/chromium"));
}

TEST(ProcessTable, CommandLinesSplitAtNulBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string raw;
    std::vector<std::string> args;
  } cases[] = {
      {"chromium\0--user-data-dir=/p/my site\0"s, {"chromium", "--user-data-dir=/p/my site"}},
      {"a\0\0b\0"s, {"a", "", "b"}},
      {"renderer --type=renderer --user-data-dir=/p/t", {"renderer --type=renderer --user-data-dir=/p/t"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::split_cmdline(c.raw), c.args) << c.raw;
}

// A process that ends while the table is read (its files then fail to read)
// is skipped; the others are still listed. Here a table whose entry 100
// cannot be read, beside a readable entry 200.
TEST(ProcessTable, AnEntryThatFailsToReadIsSkipped) {
  TempDir proc("corvane-proc");
  fs::create_directories(proc.path() / "100" / "cmdline");
  fs::create_directories(proc.path() / "200");
  {
    std::ofstream(proc.path() / "200" / "cmdline", std::ios::binary) << std::string("chromium\0--user-data-dir=/p\0", 28);
    std::ofstream(proc.path() / "200" / "status") << "Name:\tchromium\nPPid:\t1\nUid:\t1000\t1000\t1000\t1000\n";
  }
  std::vector<desktop::ProcessEntry> listed;
  ASSERT_NO_THROW(listed = desktop::list_processes(proc.path()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].pid, 200);
  EXPECT_EQ(listed[0].args, (std::vector<std::string>{"chromium", "--user-data-dir=/p"}));
  EXPECT_EQ(listed[0].uid, 1000);
  EXPECT_TRUE(desktop::read_process_args(100, proc.path()).empty());
}

// Stand-in browsers on the folders "t", "t1" and "t x" (real processes that
// only sleep): starting "t" may end only this user's browsers started on
// exactly "t" without a debugging port.
class StaleBrowserTest : public DisplayManagerTest {
 protected:
  std::string dir(const std::string& name) const { return (folders.path() / name).string(); }
  TempDir folders{"corvane-stale"};
};

TEST_F(StaleBrowserTest, OnlyThisUsersBrowsersOfExactlyThatFolderWithoutAPortAreEnded) {
  const std::string t = dir("t");
  NamedProcess stale({"/usr/lib/chromium/chromium", "--no-first-run", "--user-data-dir=" + t});
  NamedProcess prefix_sibling({"chromium", "--user-data-dir=" + dir("t1")});
  NamedProcess blank_sibling({"chromium", "--user-data-dir=" + dir("t x")});
  // A browser with a port on "t" and a helper it started (helpers carry the
  // folder too, but no port of their own).
  NamedProcess attachable({"chromium", "--user-data-dir=" + t, "--remote-debugging-port=9333"},
                          {"chromium", "--type=renderer", "--user-data-dir=" + t});
  // A helper whose title was rewritten into one line holding the folder.
  NamedProcess retitled({"chromium --type=zygote --user-data-dir=" + t});
  NamedProcess not_a_browser({"editor", "--user-data-dir=" + t});

  auto doomed = desktop::stale_browser_processes(desktop::list_processes(), t, static_cast<long>(::getuid()), ::getpid());
  EXPECT_EQ(doomed, (std::vector<int>{stale.pid()}));
  EXPECT_TRUE(desktop::stale_browser_processes(desktop::list_processes(), t, static_cast<long>(::getuid()) + 1,
                                               ::getpid())
                  .empty());

  // Through the display manager: the machine's /proc, this user, and the
  // fake host records the signals instead of sending them.
  fs::create_directory_symlink("/proc", host.path("/proc"));
  host.user_id = static_cast<int>(::getuid());
  host.live_pids = {stale.pid()};
  dm().kill_stale_chrome(t);
  EXPECT_EQ(host.killed, (std::vector<std::pair<int, int>>{{stale.pid(), SIGTERM}, {stale.pid(), SIGKILL}}));
  host.killed.clear();
  host.user_id = static_cast<int>(::getuid()) + 1;
  dm().kill_stale_chrome(t);
  dm().kill_stale_chrome("");
  EXPECT_TRUE(host.killed.empty());
}

}  // namespace
}  // namespace corvane::test
