// Package preparation, the desktop browser and the locale over a scripted machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "desktop/vnc_manager.hpp"
#include "desktop_fakes.hpp"
#include "platform/text.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using platform::FakeCommandRunner;
using platform::ProcessOptions;

// Matches a whole argument, so "xvfb" isn't found inside a longer word. The tests use it on
// recorded calls and inside scripted answers.
bool prep_has_arg(const std::vector<std::string>& argv, const std::string& a) {
  return std::find(argv.begin(), argv.end(), a) != argv.end();
}

// Fixture for one scripted machine and one manager on it. The host is declared before the manager,
// and members are destroyed in reverse order, so the manager goes first.
class HostPrepTest : public ::testing::Test {
 protected:
  // Builds the manager on the first call and returns the same one afterwards. A test can set up
  // the host before that call, and whatever the manager keeps carries over to later calls in the
  // same test.
  desktop::VNCManager& m() {
    if (!vnc) vnc = std::make_shared<desktop::VNCManager>(host);
    return *vnc;
  }
  // Creating /etc/apt also creates the /etc that os-release goes into, and lets a test write
  // sources.list next. A second call in the same test turns the machine into another distribution.
  void set_os(const std::string& id, const std::string& codename) {
    fs::create_directories(host.path("/etc/apt"));
    desktop::write_text_file(host.path("/etc/os-release"), "ID=" + id + "\nVERSION_CODENAME=" + codename + "\n");
  }
  FakeDesktopHost host;
  std::shared_ptr<desktop::VNCManager> vnc;
};

// x11vnc is not among the programs here and the answer is still "ready": this check looks at the
// desktop packages, while the core programs are handled by install_core_deps.
TEST_F(HostPrepTest, NothingRunsWhenTheDesktopPackagesArePresent) {
  host.programs = {"icewm", "xrandr", "wmctrl"};
  fs::create_directories(host.path("/usr/share/fonts/opentype/noto"));
  EXPECT_EQ(m().ensure_dependencies(), (desktop::DependencyResult{true, "All VNC dependencies ready"}));
  EXPECT_EQ(host.fake.call_count(), 0u);
  // The same manager sees the changed system name. The call count is cumulative, so the zero below
  // covers both calls.
  host.system = "Darwin";
  EXPECT_EQ(m().ensure_dependencies().message, "Darwin desktop environment does not need VNC");
  EXPECT_EQ(host.fake.call_count(), 0u);
}

TEST_F(HostPrepTest, MissingPackagesAreInstalledOneByOneAfterAFailure) {
  host.programs = {"icewm", "x11vnc", "websockify"};
  fs::create_directories(host.path("/usr/share/fonts/opentype/noto"));
  // The combined install has seven words: five for the command and its options, then two packages.
  // An install of one package has six, so it misses this rule and gets the success below. This
  // rule must win over the general apt-get one, or no failure would occur.
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "apt-get" && o.argv.size() > 6; },
               [](const ProcessOptions&) { return FakeCommandRunner::result(100, "", "E: broken"); });
  host.fake.on("apt-get", FakeCommandRunner::result(0));
  host.fake.on("dpkg", FakeCommandRunner::result(0));
  m().ensure_dependencies();
  auto installs = host.calls_of("apt-get");
  // One combined attempt plus one for each of the two packages. The missing xrandr is requested
  // under its package name, x11-xserver-utils.
  ASSERT_EQ(installs.size(), 3u);
  EXPECT_EQ(installs[0], (std::vector<std::string>{"apt-get", "install", "-y", "--fix-broken", "--no-install-recommends",
                                                   "x11-xserver-utils", "wmctrl"}));
  EXPECT_EQ(installs[1].back(), "x11-xserver-utils");
  EXPECT_EQ(installs[2].back(), "wmctrl");
}

TEST_F(HostPrepTest, InterruptedDpkgIsRepairedAndTheInstallTriedOnceMore) {
  // Without root, each command is prefixed with sudo. That shifts the real program to argv[1],
  // which is why the rules below look at positions 1 and 2.
  host.root = false;
  host.programs = {"sudo"};
  int installs = 0;
  host.fake.on([](const ProcessOptions& o) { return o.argv.size() > 2 && o.argv[1] == "apt-get" && o.argv[2] == "install"; },
               [&installs](const ProcessOptions&) {
                 // Each install fails with the same message, the retry included. A final count of
                 // 2 therefore shows one retry after the repair and no endless loop.
                 ++installs;
                 return FakeCommandRunner::result(100, "", "E: dpkg was interrupted, you must manually run ...");
               });
  host.fake.on([](const ProcessOptions& o) { return o.argv.size() > 2 && o.argv[1] == "dpkg" && o.argv[2] == "--audit"; },
               [](const ProcessOptions&) { return FakeCommandRunner::result(0, "half-configured: x11vnc\n"); });
  host.fake.otherwise(FakeCommandRunner::result(0));
  fs::create_directories(host.path("/usr/sbin"));
  // A policy file that exists beforehand, with its own content, so that replacing or removing it
  // would show in the check at the end.
  desktop::write_text_file(host.path("/usr/sbin/policy-rc.d"), "#!/bin/sh\nexit 0\n");
  fs::create_directories(host.path("/var/lib/dpkg"));
  desktop::write_text_file(host.path("/var/lib/dpkg/lock-frontend"), "");
  m().install_core_deps({"Xvfb", "x11vnc"});
  EXPECT_EQ(installs, 2);
  // Covers the repair commands as well as the installs. With --force-all, dpkg would override its
  // own dependency and conflict checks, so no call may carry it.
  for (const auto& call : host.fake.argvs()) {
    EXPECT_EQ(call[0], "sudo") << platform::text::join(call, " ");
    EXPECT_FALSE(prep_has_arg(call, "--force-all"));
  }
  auto sudo_calls = host.calls_of("sudo");
  auto first_install = std::find_if(sudo_calls.begin(), sudo_calls.end(),
                                    [](const auto& c) { return c[1] == "apt-get" && c[2] == "install"; });
  ASSERT_NE(first_install, sudo_calls.end());
  // Compares just the last two words, leaving the options before them free to change. The program
  // name Xvfb has become the package name xvfb.
  EXPECT_EQ(std::vector<std::string>(first_install->end() - 2, first_install->end()),
            (std::vector<std::string>{"xvfb", "x11vnc"}));
  // The policy file of the host and the lock files stay as they were.
  EXPECT_EQ(desktop::read_text_file(host.path("/usr/sbin/policy-rc.d")), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(fs::exists(host.path("/var/lib/dpkg/lock-frontend")));
}

TEST_F(HostPrepTest, SourcesAreRepairedOnlyOnUbuntuAndOnlyWhenIncomplete) {
  // The codename then has to come from os-release. The apt-get call gets this failing answer too,
  // and the rewritten file still stays in place.
  host.fake.otherwise(FakeCommandRunner::result(1));  // no lsb_release answer
  set_os("ubuntu", "noble");
  desktop::write_text_file(host.path("/etc/apt/sources.list"), "deb http://archive.ubuntu.com/ubuntu noble main\n");
  m().fix_apt_sources({});
  // From the single "noble main" line, universe is added to that line, and the noble-updates and
  // noble-security lines are added with the same mirror.
  EXPECT_EQ(desktop::read_text_file(host.path("/etc/apt/sources.list")),
            "deb http://archive.ubuntu.com/ubuntu noble main universe\n"
            "deb http://archive.ubuntu.com/ubuntu noble-updates main universe\n"
            "deb http://archive.ubuntu.com/ubuntu noble-security main universe\n");
  EXPECT_EQ(desktop::read_text_file(host.path("/etc/apt/sources.list.bak")),
            "deb http://archive.ubuntu.com/ubuntu noble main\n");
  EXPECT_EQ(host.calls_of("apt-get").size(), 1u);

  // Complete sources: untouched, no update.
  m().fix_apt_sources({});
  // The count includes the first repair, so staying at 1 means the second call ran no apt-get.
  EXPECT_EQ(host.calls_of("apt-get").size(), 1u);

  // This list also lacks universe and the updates and security lines, so it is the distribution
  // that keeps it unchanged.
  set_os("debian", "bookworm");
  desktop::write_text_file(host.path("/etc/apt/sources.list"), "deb http://deb.debian.org/debian bookworm main\n");
  m().fix_apt_sources({});
  EXPECT_EQ(desktop::read_text_file(host.path("/etc/apt/sources.list")), "deb http://deb.debian.org/debian bookworm main\n");
}

TEST_F(HostPrepTest, SnapWrappersAreRecognised) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* text;
    bool wrapper;
  };
  // The first two scripts mention snap in their text; chromium-browser doesn't and still counts as
  // a wrapper. The ELF literal is split because a hex escape takes in all following hex digits,
  // and E is one.
  const Case cases[] = {{"firefox", "#!/bin/sh\nexec /snap/bin/firefox \"$@\"\n", true},
                        {"firefox2", "#!/bin/sh\nSNAP_NAME=x\n", true},
                        {"chromium-browser", "#!/bin/sh\necho hi\n", true},
                        {"firefox3", "\x7f" "ELF binary", false}};
  for (const auto& c : cases) {
    desktop::write_text_file(dir / c.name, c.text);
    EXPECT_EQ(desktop::VNCManager::is_snap_wrapper(dir / c.name), c.wrapper) << c.name;
  }
  // A path that doesn't exist gives false instead of an exception.
  EXPECT_FALSE(desktop::VNCManager::is_snap_wrapper(dir / "missing"));
}

TEST_F(HostPrepTest, AUsableBrowserIsLeftAlone) {
  host.programs = {"firefox"};
  m().install_browser_background();
  EXPECT_EQ(host.fake.call_count(), 0u);
  EXPECT_FALSE(fs::exists(host.path("/usr/local/bin/corvane-browser")));
}

TEST_F(HostPrepTest, TheBrowserDownloadAddressFollowsTheArchitectureAndBadFilesAreDropped) {
  host.programs = {"curl", "wget"};
  // The fake finds the download target by position, argv[7] for curl and argv[5] for wget.
  // Changing the options of either command means changing these indexes as well.
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "curl" || o.argv[0] == "wget"; },
               [](const ProcessOptions& o) {
                 // An error page instead of an archive.
                 std::string target = o.argv[0] == "curl" ? o.argv[7] : o.argv[5];
                 // The command reports success, so the content of the file is all that can reveal
                 // the bad download.
                 desktop::write_text_file(target, "<html>not found</html>");
                 return FakeCommandRunner::result(0);
               });
  host.fake.otherwise(FakeCommandRunner::result(0));
  EXPECT_FALSE(m().install_firefox_proot({}, "amd64"));
  auto curl = host.calls_of("curl").at(0);
  // The trailing ampersand matters: without it, linux64-aarch64 would match as well.
  EXPECT_NE(curl.back().find("os=linux64&"), std::string::npos);
  EXPECT_NE(curl.back().find("product=firefox-latest"), std::string::npos);
  EXPECT_NE(curl.back().find("lang=zh-CN"), std::string::npos);
  // wget is the second attempt, made once after curl's file was rejected.
  EXPECT_EQ(host.calls_of("wget").size(), 1u);
  EXPECT_FALSE(fs::exists(host.path("/tmp/firefox.tar.bz2")));
  EXPECT_FALSE(m().install_firefox_proot({}, "aarch64"));
  // Index 1 is the second curl call of the test, because each installation attempt calls curl
  // once.
  EXPECT_NE(host.calls_of("curl").at(1).back().find("os=linux64-aarch64"), std::string::npos);
}

TEST_F(HostPrepTest, TheLauncherPreparesTheEnvironmentAndPassesEveryArgument) {
  std::string s = desktop::VNCManager::browser_wrapper_script("/opt/firefox/firefox");
  EXPECT_TRUE(s.starts_with("#!/bin/bash\n"));
  EXPECT_NE(s.find("BROWSER=\"/opt/firefox/firefox\"\n"), std::string::npos);
  EXPECT_NE(s.find("ulimit -s 32768"), std::string::npos);
  EXPECT_NE(s.find("export MOZ_FAKE_NO_SANDBOX=1\n"), std::string::npos);
  // The quoted "$@" keeps each argument whole, including ones with blanks, and exec replaces the
  // shell with the browser.
  EXPECT_TRUE(s.ends_with("exec \"$BROWSER\" \"$@\"\n"));
  // Run it with a stand-in browser that prints what it got.
  TempDir dir;
  desktop::write_text_file(dir / "fake-browser", "#!/bin/sh\necho \"$DISPLAY|$#|$1|$2|$3\"\n");
  fs::permissions(dir / "fake-browser", fs::perms::owner_all);
  desktop::write_text_file(dir / "launcher", desktop::VNCManager::browser_wrapper_script((dir / "fake-browser").string()));
  fs::permissions(dir / "launcher", fs::perms::owner_all);
  platform::ProcessOptions o;
  o.argv = {(dir / "launcher").string(), "--profile", "/tmp/p", "https://example.org"};
  // No DISPLAY is set here; the :99 expected in the output is the launcher's own. The 3 counts the
  // words after the launcher path in argv.
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", "x"}};
  o.timeout = std::chrono::seconds(120);  // a safety net only
  auto r = platform::run_process_sync(o);
  EXPECT_EQ(r.out, ":99|3|--profile|/tmp/p|https://example.org\n") << r.err;
}

TEST_F(HostPrepTest, AnExistingLocaleIsOnlyPutIntoTheDesktopEnvironment) {
  // The machine lists the locale as zh_CN.UTF8, without the hyphen, and it still counts as
  // zh_CN.UTF-8, so nothing is installed or generated.
  host.fake.on("locale", FakeCommandRunner::result(0, "C\nC.UTF-8\nzh_CN.UTF8\n"));
  m().setup_chinese_locale();
  EXPECT_TRUE(host.calls_of("apt-get").empty());
  EXPECT_TRUE(host.calls_of("locale-gen").empty());
  auto env = m().display_env();
  EXPECT_EQ(env["LC_ALL"], "zh_CN.UTF-8");
  // The locale belongs in the environment given to the desktop's programs, not in that of this
  // process. The null test comes first because a std::string can't be built from a null pointer.
  EXPECT_FALSE(std::getenv("LANGUAGE") && std::string(std::getenv("LANGUAGE")) == "zh_CN:zh");
}

// The administrator's preparation (corvane --prepare-desktop) says for each
// step what it found and what came of it; nothing is claimed that the
// machine does not show afterwards.
TEST_F(HostPrepTest, ThePreparationReportsWhatEachStepDid) {
  fs::create_directories(host.path("/usr/share/fonts/opentype/noto"));
  host.programs = {"firefox", "icewm", "xrandr", "wmctrl", "pip3"};
  // The package manager installs Xvfb; x11vnc's package is not found; pip
  // installs websockify.
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "apt-get" && o.argv.size() > 2 && o.argv[1] == "install"; },
               [this](const ProcessOptions& o) {
                 // Xvfb appears although the command exits with 100. The report leaves it out of
                 // the missing programs, so the step is judged by what the machine has afterwards,
                 // not by the exit status.
                 if (prep_has_arg(o.argv, "xvfb")) {
                   // The answer changes the program list while the manager is at work, so it takes
                   // the host's mutex first.
                   std::lock_guard lk(host.mu);
                   host.programs.insert("Xvfb");
                 }
                 return FakeCommandRunner::result(100, "", "E: Unable to locate package x11vnc");
               });
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "pip3"; },
               [this](const ProcessOptions&) {
                 std::lock_guard lk(host.mu);
                 host.programs.insert("websockify");
                 return FakeCommandRunner::result(0);
               });
  host.fake.on("locale", FakeCommandRunner::result(0, "C\nzh_CN.utf8\n"));
  host.fake.otherwise(FakeCommandRunner::result(0));
  Json report = m().prepare_host();
  // One missing core program makes the whole report unsuccessful, even though the other steps came
  // out well.
  EXPECT_FALSE(report["success"].get<bool>());
  EXPECT_EQ(report["missing"], Json::array({"x11vnc"}));
  std::map<std::string, std::string> steps;
  // Keyed by step name, so the checks below don't depend on the order of the steps.
  for (const auto& step : report["steps"]) steps[step["step"]] = step["result"];
  EXPECT_EQ(steps["core programs"], "still missing x11vnc (see the log above)");
  EXPECT_EQ(steps["websockify"], "installed websockify");
  EXPECT_EQ(steps["desktop packages"], "All VNC dependencies ready");
  EXPECT_EQ(steps["browser"], "no launcher; firefox found at /usr/bin/firefox");
  EXPECT_EQ(steps["locale"], "zh_CN.UTF-8 available");
  EXPECT_NE(report["message"].get<std::string>().find("x11vnc"), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
