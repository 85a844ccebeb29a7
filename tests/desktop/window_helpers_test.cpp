/*
 * Tests the window helpers without a real desktop: a fake command runner answers for xprop,
 * xdotool and PowerShell and keeps the argument lists it was given. Tests either check the windows
 * the helpers return or search those recorded commands afterwards. The platform is set through the
 * options, so the Linux and Windows paths both run on one machine. The text parsers are also
 * called directly with good and malformed lines.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/window_helpers.hpp"
#include "platform/process.hpp"

namespace corvane::desktop {
namespace {

using platform::FakeCommandRunner;
using platform::ProcessOptions;
using platform::ProcessResult;

// Handlers use this to tell xprop -root from xprop -id. The size is compared first because
// std::equal with three iterators would read past the end of a shorter argv.
bool win_argv_is(const ProcessOptions& o, std::vector<std::string> prefix) {
  return o.argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), o.argv.begin());
}

// An X11 desktop of two windows under a window manager; `gone` windows fail
// every xdotool call, as a closed window does.
struct WinX11Desk {
  FakeCommandRunner runner;
  // Decimal ids, read at the time of each xdotool call, so a test can close a window after the
  // helpers were made.
  std::vector<std::string> gone;
  WinX11Desk() {
    runner.on([](const ProcessOptions& o) { return win_argv_is(o, {"xprop", "-root"}); },
              [](const ProcessOptions&) {
                return FakeCommandRunner::result(0,
                                                 "_NET_CLIENT_LIST(WINDOW): window id # 0x1e00003, 0x2000007\n"
                                                 "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x2000007\n");
              });
    // The ids arrive here in decimal although the listing prints hex: 0x1e00003 is 31457283, the
    // hidden window.
    runner.on([](const ProcessOptions& o) { return win_argv_is(o, {"xprop", "-id"}); },
              [](const ProcessOptions& o) {
                return FakeCommandRunner::result(
                    0, o.argv[2] == "31457283" ? "_NET_WM_STATE(ATOM) = _NET_WM_STATE_HIDDEN\n" : "_NET_WM_STATE(ATOM) =\n");
              });
    // The handler captures this, so a desk must stay where it was constructed; a copy's runner
    // would still read the first desk's gone list.
    runner.on([](const ProcessOptions& o) { return o.argv[0] == "xdotool"; },
              [this](const ProcessOptions& o) {
                // A call ending in 100% or 0 carries its id at argv[2]. Otherwise the id comes
                // last, as in xdotool windowactivate --sync 31457283.
                const std::string& id = o.argv.back() == "100%" || o.argv.back() == "0" ? o.argv[2] : o.argv.back();
                if (std::find(gone.begin(), gone.end(), id) != gone.end())
                  return FakeCommandRunner::result(1, "", "X Error: BadWindow");
                if (o.argv[1] == "getwindowname")
                  return FakeCommandRunner::result(0, id == "31457283" ? "Google Chrome - News\n" : "Terminal\n");
                if (o.argv[1] == "getwindowgeometry")
                  return FakeCommandRunner::result(0, "WINDOW=" + id + "\nX=10\nY=20\nWIDTH=800\nHEIGHT=600\nSCREEN=0\n");
                return FakeCommandRunner::result(0);
              });
  }
  // The result points at this desk's runner, so the desk has to outlive it. The empty pause keeps
  // the helpers' waits from slowing the test.
  WindowHelpers helpers() {
    WindowHelperOptions o;
    o.runner = &runner;
    o.platform_id = "linux";
    o.pause = [](std::chrono::milliseconds) {};
    return WindowHelpers(o);
  }
};

TEST(WindowHelpersTest, AliasesAndMatching) {
  EXPECT_EQ(WindowHelpers::expand_app_name("Chrome"), (std::vector<std::string>{"Google Chrome", "Chrome"}));
  // The alias lookup is case-sensitive: Chrome gains a second name, while chrome comes back alone.
  EXPECT_EQ(WindowHelpers::expand_app_name("chrome"), (std::vector<std::string>{"chrome"}));
  std::vector<WindowRecord> ws(3);
  ws[0].title = "Google Chrome";
  ws[1].title = "Notes";
  ws[2].title = "chrome://settings";
  // Both needles match the first and third titles whatever their case, yet two records come back,
  // not four: a window is reported once, in list order.
  auto found = match_windows(ws, {"chrome", "CHROME"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].title, "chrome://settings");
}

TEST(WindowHelpersTest, X11ListingAndFocus) {
  WinX11Desk desk;
  auto helpers = desk.helpers();
  auto all = helpers.list_all_windows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].title, "Google Chrome - News");
  EXPECT_FALSE(all[0].visible);
  EXPECT_FALSE(all[0].active);
  EXPECT_TRUE(all[1].active);
  EXPECT_EQ(all[1].width, 800);
  EXPECT_EQ(all[1].source, "window_facility");

  auto focused = helpers.focus_window_by_title("Chrome", true);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->title, "Google Chrome - News");
  bool activated = false, resized = false;
  for (const auto& argv : desk.runner.argvs()) {
    // The listed hex id must reach xdotool in decimal, and windowsize shows that the true argument
    // asked for more than activation.
    if (argv == std::vector<std::string>{"xdotool", "windowactivate", "--sync", "31457283"}) activated = true;
    if (argv.size() > 1 && argv[1] == "windowsize") resized = true;
  }
  EXPECT_TRUE(activated);
  EXPECT_TRUE(resized);

  // A window that closes between listing and activation is a failed focus.
  desk.gone = {"31457283"};
  // xprop still lists the id, since only the xdotool handler looks at gone; the focus fails on the
  // xdotool side.
  EXPECT_FALSE(helpers.focus_window_by_title("Google Chrome"));
  EXPECT_FALSE(helpers.focus_window_by_title("Nothing like it"));
}

TEST(WindowHelpersTest, NoWindowManagerYieldsNothing) {
  FakeCommandRunner runner;
  // A root window without these properties gives "not found" with exit status 0, so the emptiness
  // has to come from the text, not from the status.
  runner.on("xprop", FakeCommandRunner::result(0, "_NET_CLIENT_LIST:  not found.\n_NET_ACTIVE_WINDOW:  not found.\n"));
  WindowHelperOptions o;
  o.runner = &runner;
  o.platform_id = "linux";
  WindowHelpers helpers(o);
  EXPECT_TRUE(helpers.list_all_windows().empty());
  EXPECT_TRUE(helpers.find_windows_fuzzy("x").empty());
  EXPECT_FALSE(helpers.focus_window_by_title("x"));
  EXPECT_FALSE(helpers.is_session0());
  EXPECT_EQ(helpers.run_in_interactive_session("job"), "");
}

TEST(WindowHelpersTest, PowerShellOutputParsing) {
  // The fields are title, left, top, width, height and active. Dropped are a title with a bar in
  // it (seven fields), a line too short, a position that is no number and an empty title. CRLF, a
  // missing last newline and FALSE in capitals are accepted.
  auto ws = parse_powershell_window_lines(
      "Notepad|10|20|300|400|True\r\nA|B title|1|2|3|4|False\nShort|1|2\nBad|x|2|3|4|False\n|1|2|3|4|false\n"
      "Calc|0|0|100|50|FALSE");
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].title, "Notepad");
  EXPECT_TRUE(ws[0].active);
  EXPECT_EQ(ws[0].height, 400);
  EXPECT_EQ(ws[1].title, "Calc");
  EXPECT_FALSE(ws[1].active);
  EXPECT_EQ(ws[1].source, "powershell");
  EXPECT_EQ(powershell_quote("it's"), "'it''s'");
}

TEST(WindowHelpersTest, AppleScriptOutputParsing) {
  // Commas part the entries and bars the fields, with blanks around a field trimmed. Broken has no
  // bars and is dropped; size and active state keep their zero and false.
  auto ws = parse_applescript_window_list("Safari|Start Page|412, Finder | Downloads |77, Broken\n");
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[1].title, "Downloads");
  EXPECT_EQ(ws[1].process_name, "Finder");
  EXPECT_EQ(ws[0].width, 0);
  EXPECT_FALSE(ws[0].active);
}

TEST(WindowHelpersTest, WindowsTiersAndSessionZeroAskedOnce) {
  FakeCommandRunner runner;
  // The script text is argv[3]. The two narrow handlers are registered ahead of the plain
  // powershell one, which would otherwise answer for them.
  runner.on([](const ProcessOptions& o) { return o.argv[0] == "powershell" && o.argv[3].find("SessionId") != std::string::npos; },
            [](const ProcessOptions&) { return FakeCommandRunner::result(0, "0\r\n"); });
  runner.on([](const ProcessOptions& o) { return o.argv[0] == "powershell" && o.argv[3].find("CorvaneWinList") != std::string::npos; },
            [](const ProcessOptions&) { return FakeCommandRunner::result(0, "It's mine|0|0|10|10|True\n"); });
  runner.on("powershell", FakeCommandRunner::result(0));
  WindowHelperOptions o;
  o.runner = &runner;
  o.platform_id = "win32";
  o.pause = [](std::chrono::milliseconds) {};
  WindowHelpers helpers(o);
  EXPECT_TRUE(helpers.is_session0());
  // Asked twice on purpose: the count below must stay at one, so the first answer is kept.
  EXPECT_TRUE(helpers.is_session0());
  auto focused = helpers.focus_window_by_title("mine");
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->source, "powershell");
  std::size_t session_calls = 0;
  bool quoted = false;
  for (const auto& argv : runner.argvs()) {
    if (argv[3].find("SessionId") != std::string::npos) ++session_calls;
    // The search was for mine, but the script must name the full title found, with its apostrophe
    // doubled for a single-quoted PowerShell string.
    if (argv[3].find("$target = 'It''s mine'") != std::string::npos) quoted = true;
  }
  EXPECT_EQ(session_calls, 1u);
  EXPECT_TRUE(quoted);
}

TEST(WindowHelpersTest, XpropIds) {
  // 0x1e00003 is 30 * 1048576 + 3 = 31457283.
  EXPECT_EQ(parse_xprop_window_ids("_NET_CLIENT_LIST(WINDOW): window id # 0x1e00003, 0x2000007"),
            (std::vector<std::string>{"31457283", "33554439"}));
  EXPECT_TRUE(parse_xprop_window_ids("_NET_CLIENT_LIST:  not found.").empty());
}

}  // namespace
}  // namespace corvane::desktop
