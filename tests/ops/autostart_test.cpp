/*
 * Checks switching start at login on and off for Linux, macOS and Windows through
 * setup_auto_start. An AutostartEnv carries the system name, paths, Run key store and output
 * stream, so all three kinds of entry can be tested on one machine without touching the real
 * account. The main case for each system enables, compares the entry and the printed text, then
 * disables. The last test runs the built program instead, and its runs must keep their order, as
 * each builds on the files left by the one before.
 */
#include "ops/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/version.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace corvane::ops {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  // The returned environment points at run_key_ and out_, so it must not outlive the fixture.
  AutostartEnv env(const std::string& system) {
    AutostartEnv e;
    e.system = system;
    // This folder is not created here, so a test can tell whether anything was written at all.
    e.home = dir_.path() / "home";
    e.executable = "/opt/corvane/bin/corvane";
    e.program_folder = "/opt/corvane";
    e.run_key = &run_key_;
    e.out = &out_;
    return e;
  }
  // Empties the buffer, so that the next check sees only what was printed since.
  std::string take_output() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

  corvane::test::TempDir dir_;
  InMemoryRunKeyStore run_key_;
  std::ostringstream out_;
};

const char* kUnit =
    "[Unit]\n"
    "Description=Corvane AI Assistant\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/opt/corvane/bin/corvane --tray\n"
    "WorkingDirectory=/opt/corvane\n"
    "Restart=on-failure\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

TEST_F(AutostartTest, LinuxUnitIsWrittenReplacedAndRemoved) {
  const AutostartEnv e = env("Linux");
  const fs::path unit = e.home / ".config/systemd/user/corvane.service";

  setup_auto_start(true, e);
  EXPECT_EQ(platform::fs::read_file(unit).value_or(""), kUnit);
  EXPECT_EQ(take_output(), "✅ Created systemd service: " + unit.string() +
                               "\n   Enable command: systemctl --user enable corvane.service\n");

  // A second enable replaces the file: still one unit with the same text.
  setup_auto_start(true, e);
  EXPECT_EQ(platform::fs::read_file(unit).value_or(""), kUnit);
  // Counting the folder's entries would also catch a second unit or a leftover temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(unit.parent_path()), fs::directory_iterator()), 1);
  take_output();

  setup_auto_start(false, e);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(take_output(), "✅ Linux auto-start on boot disabled\n");

  setup_auto_start(false, e);  // nothing left to remove: silent
  EXPECT_EQ(take_output(), "");
}

TEST_F(AutostartTest, UnitQuotesPathsSystemdWouldSplitOrExpand) {
  EXPECT_EQ(systemd_unit_text("/home/a b/corvane", "/home/a b").find("ExecStart=\"/home/a b/corvane\" --tray\n") !=
                std::string::npos,
            true);
  // systemd reads a percent sign as the start of a specifier, so each one is doubled: 100% becomes
  // 100%%.
  const std::string t = systemd_unit_text("/srv/100%/corvane", "/srv/100%");
  EXPECT_NE(t.find("ExecStart=/srv/100%%/corvane --tray\n"), std::string::npos);
  EXPECT_NE(t.find("WorkingDirectory=/srv/100%%\n"), std::string::npos);
}

TEST_F(AutostartTest, MacLaunchAgentIsTheStandardPlist) {
  const AutostartEnv e = env("Darwin");
  const fs::path plist = e.home / "Library/LaunchAgents/com.corvane.plist";
  setup_auto_start(true, e);
  EXPECT_EQ(platform::fs::read_file(plist).value_or(""),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>KeepAlive</key>
	<false/>
	<key>Label</key>
	<string>com.corvane</string>
	<key>ProgramArguments</key>
	<array>
		<string>/opt/corvane/bin/corvane</string>
		<string>--tray</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
)");
  EXPECT_EQ(take_output(), "✅ macOS auto-start on boot enabled: " + plist.string() + "\n");

  setup_auto_start(false, e);
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(take_output(), "✅ macOS auto-start on boot disabled\n");
  setup_auto_start(false, e);
  EXPECT_EQ(take_output(), "");
}

TEST_F(AutostartTest, PlistEscapesMarkupInThePath) {
  // The ampersand and angle brackets must be escaped, since raw ones in a path would break the
  // XML.
  EXPECT_NE(launch_agent_plist("/Apps/R&D <x>/corvane").find("<string>/Apps/R&amp;D &lt;x&gt;/corvane</string>"),
            std::string::npos);
}

TEST_F(AutostartTest, WindowsRunValueHoldsOnlyTheProgramPath) {
  const AutostartEnv e = env("Windows");
  setup_auto_start(true, e);
  // Enabling twice must overwrite the value, not add one: the store still holds one entry, though
  // each call prints its line. Unlike the unit and the plist, the value has no --tray.
  setup_auto_start(true, e);
  EXPECT_EQ(run_key_.value("Corvane"), "/opt/corvane/bin/corvane");
  EXPECT_EQ(run_key_.size(), 1u);
  EXPECT_EQ(take_output(), "✅ Windows auto-start on boot enabled\n✅ Windows auto-start on boot enabled\n");

  setup_auto_start(false, e);
  EXPECT_FALSE(run_key_.value("Corvane"));
  EXPECT_EQ(take_output(), "✅ Windows auto-start on boot disabled\n");
  setup_auto_start(false, e);
  EXPECT_EQ(take_output(), "ℹ️ Auto-start entry not found\n");
}

TEST_F(AutostartTest, FailuresBecomeOnePrintedLine) {
  run_key_.fail_with("[WinError 5] Access is denied");
  EXPECT_FALSE(setup_auto_start(true, env("Windows")));
  EXPECT_EQ(take_output(), "⚠️ Failed to set auto-start on boot: [WinError 5] Access is denied\n");

  // A file where the unit folder should be.
  AutostartEnv lx = env("Linux");
  fs::create_directories(lx.home);
  // The temporary stream closes at the end of the statement, so the file is on disk before
  // setup_auto_start tries to make folders below it.
  std::ofstream(lx.home / ".config") << "not a folder";
  EXPECT_FALSE(setup_auto_start(true, lx));
  const std::string out = take_output();
  // The reason after the prefix comes from the system and may vary, so only the prefix and the
  // single line end are fixed.
  EXPECT_EQ(out.rfind("⚠️ Failed to set auto-start on boot: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// A system without start at login is told so, and the request is no success.
TEST_F(AutostartTest, OtherSystemsWriteNothingAndSaySo) {
  const AutostartEnv e = env("FreeBSD");
  EXPECT_FALSE(setup_auto_start(true, e));
  EXPECT_FALSE(setup_auto_start(false, e));
  EXPECT_EQ(take_output(), "⚠️ Auto-start on boot is not supported on FreeBSD\n"
                           "⚠️ Auto-start on boot is not supported on FreeBSD\n");
  // The home was not created, which shows that neither call wrote anything under it. The Linux
  // call after it succeeds in the same fixture, so the refusal depends on the system name.
  EXPECT_FALSE(fs::exists(e.home));
  EXPECT_TRUE(setup_auto_start(true, env("Linux")));
}

// The built program: `HOME=<tmp> corvane --autostart` and `--no-autostart`.
TEST(AutostartProgram, OneShotModesWriteAndRemoveTheUnit) {
  const fs::path program = core::program_dir() / "corvane";
  if (!fs::exists(program)) GTEST_SKIP() << "corvane is not built beside the tests";
  corvane::test::TempDir home;
  auto run = [&](const std::string& flag) {
    platform::ProcessOptions opts;
    opts.argv = {program.string(), flag};
    // HOME points at a temporary folder, so the program works on a unit there rather than on the
    // one of the user running the tests.
    opts.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
    opts.timeout = std::chrono::seconds(20);
    return platform::run_process_sync(opts);
  };
  const fs::path unit = home.path() / ".config/systemd/user/corvane.service";

  auto on = run("--autostart");
  EXPECT_EQ(on.exit_code, 0) << on.err;
  EXPECT_NE(on.out.find("✅ Created systemd service: " + unit.string() + "\n"), std::string::npos) << on.out;
  auto text = platform::fs::read_file(unit);
  ASSERT_TRUE(text);
  // The program writes its path with symbolic links resolved, so the expected path is made
  // canonical too.
  EXPECT_NE(text->find("ExecStart=" + fs::canonical(program).string() + " --tray\n"), std::string::npos) << *text;

  auto off = run("--no-autostart");
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_NE(off.out.find("✅ Linux auto-start on boot disabled"), std::string::npos) << off.out;
  EXPECT_FALSE(fs::exists(unit));

  // An entry that cannot be written ends the program with a failure status.
  fs::remove_all(home.path() / ".config");
  // A plain file now takes the place of the folder the earlier runs made, so the unit's parent
  // folders cannot be created.
  std::ofstream(home.path() / ".config") << "not a folder";
  auto failed = run("--autostart");
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("⚠️ Failed to set auto-start on boot: "), std::string::npos) << failed.out;
}

}  // namespace
}  // namespace corvane::ops
