/*
 * Checks how EnvProbe decides whether it runs on a desktop, in Termux or somewhere that needs
 * container arguments. Machine supplies the variables, files and process list, and a probe built
 * from its sources sees nothing of the real host. Most tests set up a Machine first, build the
 * probe and then ask it. Since answers are cached, a change made after the first question shows
 * only once clear_cache has run, and for Termux not even then. The last test alone uses the
 * process-wide functions on the real host.
 */
#include "core/env_detect.hpp"

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace corvane::core {
namespace {

using platform::FakeCommandRunner;
using platform::ProcessOptions;
using platform::ProcessResult;

// Compared word for word with the argument given to pgrep, so a change to the probe's pattern has
// to be made here as well.
constexpr const char* kWindowManagers =
    "(gnome-shell|mutter|kwin|marco|compiz|xfwm4|openbox|fluxbox|icewm|jwm|lxsession)";

// A scripted machine: environment variables, files that exist, and the
// command lines of running processes, which "pgrep -f" searches with its
// extended regular expression as the real one does.
struct Machine {
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  std::set<std::string> running;  // command lines
  std::string system = "Linux";
  FakeCommandRunner runner;

  // The functions and the runner pointer refer back to this Machine, so it must outlive the probe
  // and stay where it is. Later changes to env, files and running are seen through them, but
  // system is copied and must be set before the call.
  EnvSources sources() {
    runner.on([](const ProcessOptions& o) { return !o.argv.empty() && o.argv[0] == "pgrep"; },
              [this](const ProcessOptions& o) {
                // The statuses follow pgrep: 0 for a match, 1 for none, 2 for wrong usage.
                if (o.argv.size() != 3) return FakeCommandRunner::result(2);
                const std::regex pattern(o.argv[2], std::regex::extended);
                for (const auto& line : running)
                  if (std::regex_search(line, pattern)) return FakeCommandRunner::result(0, "1234\n");
                return FakeCommandRunner::result(1);
              });
    EnvSources s;
    // An unset variable gives nullopt, which keeps it apart from one that is set but empty.
    s.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.exists = [this](const std::filesystem::path& p) { return files.count(p.string()) > 0; };
    s.runner = &runner;
    s.system = system;
    return s;
  }
};

TEST(EnvProbe, LinuxDisplayTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> running;
    bool desktop;
  };
  // A Wayland sign or a desktop variable is enough for true, even beside Xvfb. Otherwise DISPLAY
  // must be more than blanks and must not belong to a running Xvfb; a window manager does not
  // outweigh that, as the icewm row on :99 shows. The screen suffix is ignored, so :99.0 matches
  // "Xvfb :99". A plain display with nothing running still counts as a desktop.
  const Case cases[] = {
      {"wayland display", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, true},
      {"wayland session", {{"XDG_SESSION_TYPE", " wayland "}}, {}, true},
      {"x11 session without display", {{"XDG_SESSION_TYPE", "x11"}}, {}, false},
      {"nothing set", {}, {}, false},
      {"blank display", {{"DISPLAY", "   "}}, {}, false},
      {"xvfb only", {{"DISPLAY", ":99"}}, {"Xvfb :99 -screen 0 720x1280x24"}, false},
      {"xvfb with icewm", {{"DISPLAY", ":99"}}, {"Xvfb :99 -screen 0 720x1280x24", "icewm-session"}, false},
      {"xvfb screen suffix", {{"DISPLAY", ":99.0"}}, {"Xvfb :99"}, false},
      {"window manager on real display", {{"DISPLAY", ":0"}}, {"icewm"}, true},
      {"bare display, nothing running", {{"DISPLAY", ":0"}}, {}, true},
      {"portal only", {{"DISPLAY", ":0"}}, {"/usr/libexec/xdg-desktop-portal"}, true},
      {"desktop session variable", {{"DISPLAY", ":99"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, {"Xvfb :99"}, true},
      {"other xvfb display", {{"DISPLAY", ":0"}}, {"Xvfb :99"}, true},
      // The whole display number: :17 is not the display of Xvfb :174.
      {"xvfb whose number only begins alike", {{"DISPLAY", ":17"}}, {"Xvfb :174 -screen 0 640x480x24"}, true},
      {"xvfb whose number only begins alike, with a window manager", {{"DISPLAY", ":17"}},
       {"Xvfb :174 -screen 0 640x480x24", "icewm"}, true},
      {"xvfb of that very number beside a longer one", {{"DISPLAY", ":17"}}, {"Xvfb :174", "Xvfb :17 -nolisten tcp"}, false},
  };
  for (const auto& c : cases) {
    // A new Machine for each row, because both the probe's cache and the runner's rules would
    // carry over.
    Machine m;
    m.env = c.env;
    m.running = c.running;
    EnvProbe probe(m.sources());
    EXPECT_EQ(probe.is_desktop(), c.desktop) << c.name;
    EXPECT_EQ(probe.needs_container_args(), !c.desktop) << c.name;
  }
}

TEST(EnvProbe, OtherSystems) {
  for (const auto& [system, desktop] : std::vector<std::pair<std::string, bool>>{
           {"Windows", true}, {"Darwin", true}, {"FreeBSD", false}}) {
    Machine m;
    m.system = system;
    EnvProbe probe(m.sources());
    EXPECT_EQ(probe.is_desktop(), desktop) << system;
    // The system name alone settles these cases; no process is started.
    EXPECT_EQ(m.runner.call_count(), 0u);
  }
}

TEST(EnvProbe, PgrepCallsAndFailuresCountAsNoAnswer) {
  Machine m;
  m.env = {{"DISPLAY", ":7.1"}};
  EnvSources s = m.sources();
  FakeCommandRunner missing;  // no rules: pgrep looks absent
  s.runner = &missing;
  EnvProbe probe(s);
  // Every search fails, so nothing shows that :7 belongs to Xvfb and the display counts as real.
  EXPECT_TRUE(probe.is_desktop());
  const auto argvs = missing.argvs();
  // Stops the test here if the count differs, since the lines below index into the list.
  ASSERT_EQ(argvs.size(), 3u);
  EXPECT_EQ(argvs[0], (std::vector<std::string>{"pgrep", "-f", kWindowManagers}));
  // The screen part of :7.1 is dropped. The number must be followed by a space or the end of the
  // line, so a search for :7 does not find "Xvfb :70".
  EXPECT_EQ(argvs[1], (std::vector<std::string>{"pgrep", "-f", "Xvfb :7( |$)"}));
  EXPECT_EQ(argvs[2], (std::vector<std::string>{"pgrep", "-f", "xdg-desktop-portal"}));
  for (const auto& call : missing.calls()) EXPECT_EQ(call.timeout, std::chrono::seconds(3));

  // Exit status 0 with no output is no answer either.
  Machine quiet;
  quiet.env = {{"DISPLAY", ":99"}};
  EnvSources qs = quiet.sources();
  FakeCommandRunner empty;
  // If status 0 alone counted as a match, the search for Xvfb on :99 would succeed and the answer
  // would be false.
  empty.otherwise(FakeCommandRunner::result(0, "  \n"));
  qs.runner = &empty;
  EXPECT_TRUE(EnvProbe(qs).is_desktop());
}

TEST(EnvProbe, ResultsAreCachedUntilCleared) {
  Machine m;
  m.env = {{"DISPLAY", ":99"}};
  m.running = {"Xvfb :99"};
  EnvProbe probe(m.sources());
  EXPECT_FALSE(probe.is_desktop());
  const auto calls = m.runner.call_count();
  // This variable would turn the answer to true if it were read again, so the false below can only
  // come from the cache.
  m.env["WAYLAND_DISPLAY"] = "wayland-0";
  EXPECT_FALSE(probe.is_desktop());
  EXPECT_TRUE(probe.needs_container_args());
  EXPECT_EQ(m.runner.call_count(), calls);
  probe.clear_cache();
  EXPECT_TRUE(probe.is_desktop());
  EXPECT_FALSE(probe.needs_container_args());
}

TEST(EnvProbe, Termux) {
  struct Case {
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    bool termux;
  };
  // Any one sign is enough, either variable or either path, but a variable holding only blanks is
  // no sign.
  const Case cases[] = {
      {{}, {}, false},
      {{{"TERMUX_VERSION", "0.118"}}, {}, true},
      {{{"TERMUX_VERSION", "  "}}, {}, false},
      {{{"PROOT_SERVICE", "1"}}, {}, true},
      {{}, {"/data/data/com.termux"}, true},
      {{}, {"/system/bin/app_process"}, true},
  };
  for (const auto& c : cases) {
    Machine m;
    m.env = c.env;
    m.files = c.files;
    EnvProbe probe(m.sources());
    EXPECT_EQ(probe.is_termux(), c.termux);
  }
  // Not forgotten by clear_cache.
  Machine m;
  m.env = {{"TERMUX_VERSION", "1"}};
  EnvProbe probe(m.sources());
  EXPECT_TRUE(probe.is_termux());
  // The only sign is removed before the cache is cleared, so a fresh look would give false; the
  // answer from the first call has to survive.
  m.env.clear();
  probe.clear_cache();
  EXPECT_TRUE(probe.is_termux());
}

TEST(EnvProbe, Summary) {
  Machine m;
  m.env = {{"DISPLAY", " :0 "}, {"XDG_CURRENT_DESKTOP", "KDE"}};
  EnvProbe probe(m.sources());
  // The display is reported as it was set, blanks included, although the decision ignores them.
  // Unset variables appear as empty strings, not as null or missing keys.
  const Json want = Json::parse(R"({"system": "Linux", "is_desktop": true, "is_termux": false,
      "needs_container_args": false, "display": " :0 ", "wayland": "", "xdg_session_type": "",
      "desktop_session": "", "xdg_current_desktop": "KDE"})");
  EXPECT_EQ(probe.summary(), want);
  EXPECT_EQ(probe.summary().dump(), want.dump());  // key order too
}

TEST(EnvProbe, ProcessWideSummaryHasAllKeys) {
  // The values depend on the host running the test, so only facts that hold everywhere are
  // checked: the number of keys and how the answers relate.
  const Json s = get_env_summary();
  EXPECT_EQ(s["system"], system_name());
  EXPECT_EQ(s.size(), 9u);
  EXPECT_EQ(needs_container_args(), !is_desktop());
}

}  // namespace
}  // namespace corvane::core
