/*
 * Checks how open_browser_kiosk picks a program for a URL and how get_screen_resolution reads the
 * display size, without starting a real program. A test scripts a fake platform with programs,
 * files, environment values and failing starts, hands it to the opener, then reads back the
 * launches it recorded. No recorded launch plus one recorded default URL means that no candidate
 * was found. The resolution test scripts a fake command runner instead.
 */
#include "app/platform_open.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace corvane::app {
namespace {

using platform::FakeCommandRunner;

class FakeOpener : public OpenerPlatform {
 public:
  std::string os() const override { return system; }
  std::optional<std::string> getenv(const std::string& name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::filesystem::path> which(const std::string& name) const override {
    // A listed name resolves under /usr/bin, so "firefox" becomes /usr/bin/firefox. Keys in
    // contents and failing therefore need that full path.
    if (path_programs.count(name)) return std::filesystem::path("/usr/bin") / name;
    return std::nullopt;
  }
  bool is_file(const std::filesystem::path& p) const override { return files.count(p.string()) > 0; }
  std::optional<std::string> read_head(const std::filesystem::path& p, std::size_t n) const override {
    auto it = contents.find(p.string());
    if (it == contents.end()) return std::nullopt;
    return it->second.substr(0, n);
  }
  bool spawn(const std::vector<std::string>& argv, bool new_session) override {
    // Recorded before the outcome is decided, so a start that fails still shows up. The session
    // flag is pushed alongside, which keeps both vectors on the same index.
    spawned.push_back(argv);
    sessions.push_back(new_session);
    return !failing.count(argv[0]);
  }
  void open_default(const std::string& url) override { defaults.push_back(url); }

  std::string system = "linux";
  std::map<std::string, std::string> env;
  std::set<std::string> path_programs;
  std::set<std::string> files;
  std::map<std::string, std::string> contents;
  std::set<std::string> failing;
  std::vector<std::vector<std::string>> spawned;
  std::vector<bool> sessions;
  std::vector<std::string> defaults;
};

const std::string kUrl = "http://127.0.0.1:8767/ui/chat/chat_container.html";

TEST(BrowserOpener, ChoosesTheBrowserLikeTheSearchOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeOpener&)> setup;
    std::vector<std::string> expected;  // first spawn; empty: the default opener
  };
  const Case cases[] = {
      {"termux first",
       [](FakeOpener& o) { o.path_programs = {"termux-open-url", "firefox"}; },
       {"/usr/bin/termux-open-url", kUrl}},
      {"linux search order",
       [](FakeOpener& o) { o.path_programs = {"chromium", "google-chrome", "firefox"}; },
       {"/usr/bin/firefox", kUrl}},
      {"snap chromium wrapper skipped",
       [](FakeOpener& o) {
         o.path_programs = {"chromium", "epiphany"};
         // The folder is in capitals, so a check for lower-case "snap" alone would not skip this
         // wrapper.
         o.contents["/usr/bin/chromium"] = "#!/bin/sh\nexec /SNAP/bin/chromium \"$@\"\n";
       },
       {"/usr/bin/epiphany", kUrl}},
      {"binary chromium taken",
       [](FakeOpener& o) {
         o.path_programs = {"chromium", "epiphany"};
         // The literal is split after \x7f because a hex escape swallows every hex digit that
         // follows, and the E of ELF is one.
         o.contents["/usr/bin/chromium"] = std::string("\x7f" "ELF\xff\xfe snap", 10);
       },
       {"/usr/bin/chromium", kUrl}},
      {"CHROME_PATH wins",
       [](FakeOpener& o) {
         o.path_programs = {"firefox"};
         // The spaces around the value are deliberate: the file set and the expected launch hold
         // the path without them.
         o.env["CHROME_PATH"] = " /opt/chrome/chrome ";
         o.files = {"/opt/chrome/chrome"};
       },
       {"/opt/chrome/chrome", kUrl}},
      {"missing CHROME_PATH file falls to BROWSER_PATH",
       [](FakeOpener& o) {
         o.env["CHROME_PATH"] = "/nope";
         o.env["BROWSER_PATH"] = "/opt/b";
         o.files = {"/opt/b"};
       },
       {"/opt/b", kUrl}},
      {"macos opens Google Chrome by name",
       [](FakeOpener& o) {
         o.system = "macos";
         // A Chromium bundle is on disk here, yet the expected launch still goes by application
         // name through open.
         o.files = {"/Applications/Chromium.app/Contents/MacOS/Chromium"};
       },
       {"open", "-a", "Google Chrome", kUrl}},
      {"windows program files",
       [](FakeOpener& o) {
         o.system = "windows";
         // Matched as a plain string, so the path must agree character for character, backslashes
         // included.
         o.files = {"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"};
       },
       {"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe", kUrl}},
      {"nothing found", [](FakeOpener&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpener o;
    c.setup(o);
    open_browser_kiosk(kUrl, o);
    if (c.expected.empty()) {
      EXPECT_TRUE(o.spawned.empty());
      EXPECT_EQ(o.defaults, std::vector<std::string>{kUrl});
    } else {
      ASSERT_FALSE(o.spawned.empty());
      EXPECT_EQ(o.spawned[0], c.expected);
      EXPECT_TRUE(o.defaults.empty());
    }
  }
}

TEST(BrowserOpener, FailedStartsFallThrough) {
  FakeOpener o;
  o.path_programs = {"termux-open-url", "firefox"};
  o.failing = {"/usr/bin/termux-open-url", "/usr/bin/firefox"};
  open_browser_kiosk(kUrl, o);
  // Each candidate is tried once, in search order, before the URL goes to the default opener.
  ASSERT_EQ(o.spawned.size(), 2u);
  EXPECT_TRUE(o.sessions[0]);   // termux opener in its own session
  EXPECT_FALSE(o.sessions[1]);  // the browser stays in our process group
  EXPECT_EQ(o.defaults, std::vector<std::string>{kUrl});
}

TEST(BrowserOpener, ScreenResolution) {
  FakeCommandRunner ok;
  // The line holds two WxH pairs. The pixel size has to be taken, not the 677x381 millimeters.
  ok.on("xdpyinfo", FakeCommandRunner::result(0, "name of display:    :0\n  dimensions:    2560x1440 pixels (677x381 "
                                                 "millimeters)\n"));
  EXPECT_EQ(get_screen_resolution(ok), std::make_pair(2560, 1440));
  FakeCommandRunner missing;  // no xdpyinfo
  // Without the command's output the result falls back to 1920 by 1080.
  EXPECT_EQ(get_screen_resolution(missing), std::make_pair(1920, 1080));
}

}  // namespace
}  // namespace corvane::app
