/*
 * Tests the checker that looks for optional programs and fonts, reports what is missing and
 * installs packages only on request. FakeDepsEnv stands in for the machine: a test sets its
 * fields, hands it to a DepsChecker and reads the JSON summary, the advice texts or the commands
 * the fake runner recorded, so no real package manager is started. The checker notices programs
 * that vanish between two calls. A call_count() of 0 is the recurring proof that nothing was
 * installed.
 */
#include "ops/deps_checker.hpp"
#include "core/version.hpp"

#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace corvane::ops {
namespace {

using platform::FakeCommandRunner;

// The fields are public and read at call time, so a test may change them after the checker has
// been built. The defaults describe a Linux machine with root rights, no programs and no fonts.
class FakeDepsEnv : public DepsEnvironment {
 public:
  std::optional<std::filesystem::path> find_program(const std::string& name) const override {
    // A known program resolves to /usr/bin plus its name, which is why expected commands start
    // with paths such as /usr/bin/apt-get.
    if (programs.count(name)) return std::filesystem::path("/usr/bin") / name;
    return std::nullopt;
  }
  bool has_font(const std::vector<std::string>&) const override { return fonts; }
  std::string system_id() const override { return system; }
  std::optional<std::string> getenv(const std::string& name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  bool is_root() const override { return root; }
  platform::CommandRunner& runner() const override { return fake_runner; }

  std::set<std::string> programs;
  bool fonts = false;
  std::string system = "linux";
  std::map<std::string, std::string> env;
  bool root = true;
  // mutable, because runner() is const yet hands out a runner whose record of calls must grow.
  mutable FakeCommandRunner fake_runner;
};

void everything_present(FakeDepsEnv& env) {
  // Filled from dependencies() itself, so a row added to that table needs no change here.
  for (const auto& d : dependencies())
    for (const auto& p : d.programs) env.programs.insert(p);
  env.fonts = true;
  env.programs.insert("apt-get");
}

TEST(DepsChecker, PlatformMismatchIsReportedBeforeTheFeatureFilter) {
  FakeDepsEnv env;
  env.system = "darwin";
  DepsChecker checker(env);
  Json r = checker.check_and_install_deps(std::set<std::string>{"pdf"});
  // xdotool is no pdf component, yet it is listed as skipped; with the feature filter first it
  // would not appear at all.
  EXPECT_EQ(r["details"]["xdotool"]["status"], "skipped");
  EXPECT_EQ(r["details"]["xdotool"]["reason"], "Platform mismatch (required: linux, current: darwin)");
  EXPECT_GT(r["skipped_platform"].get<int>(), 0);
  EXPECT_EQ(r["checked"], 2);  // the two pdf rows
  EXPECT_EQ(r["browser"], "not_checked");
}

TEST(DepsChecker, EverythingPresentInstallsNothing) {
  FakeDepsEnv env;
  everything_present(env);
  DepsChecker checker(env);
  // auto_fix is on, so the absence of commands comes from nothing being missing rather than from
  // installing being off.
  Json r = checker.check_and_install_deps(std::nullopt, /*auto_fix=*/true);
  EXPECT_EQ(r["missing"], 0);
  EXPECT_EQ(r["available"], r["checked"]);
  EXPECT_EQ(env.fake_runner.call_count(), 0u);
  EXPECT_TRUE(checker.ensure_skill_deps("gui"));
  // A feature with no rows has nothing missing, so the answer is true.
  EXPECT_TRUE(checker.ensure_skill_deps("no-such-feature"));
}

TEST(DepsChecker, MissingComponentsAreReportedButNeverInstalledUnlessAsked) {
  FakeDepsEnv env;
  env.programs = {"apt-get"};
  DepsChecker checker(env);
  Json r = checker.check_and_install_deps(std::set<std::string>{"stt", "tts"});
  EXPECT_EQ(r["missing"], 2);  // one component, two features
  // One entry per component: the later row (speech output) names the feature.
  EXPECT_EQ(r["details"]["ffmpeg"], (Json{{"status", "missing"}, {"pip_name", "ffmpeg"}, {"category", "tts"}}));
  EXPECT_FALSE(checker.ensure_skill_deps("stt"));
  EXPECT_EQ(env.fake_runner.call_count(), 0u);
}

TEST(DepsChecker, SkipSwitchForbidsInstalling) {
  FakeDepsEnv env;
  env.programs = {"apt-get"};
  env.env["CORVANE_SKIP_DEPS"] = "1";
  DepsChecker checker(env);
  Json r = checker.check_and_install_deps(std::set<std::string>{"pdf"}, /*auto_fix=*/true);
  EXPECT_EQ(r["missing"], 2);
  EXPECT_EQ(r["installed"], 0);
  // With the switch set, missing components no longer count against the feature; without it, the
  // same kind of question about stt gives false.
  EXPECT_TRUE(checker.ensure_skill_deps("pdf"));
  EXPECT_EQ(checker.install_packages({"poppler-utils"}, "pdf"), (InstallResult{true, "Skipped: poppler-utils"}));
  EXPECT_EQ(env.fake_runner.call_count(), 0u);
  env.env["CORVANE_SKIP_DEPS"] = "true";  // only "1" counts
  EXPECT_FALSE(DepsChecker(env).is_skip_deps());
}

TEST(DepsChecker, ExplicitInstallRunsThePackageManagerPerFeature) {
  FakeDepsEnv env;
  env.programs = {"apt-get"};
  env.fake_runner.otherwise(FakeCommandRunner::result(0));
  DepsChecker checker(env);
  Json r = checker.check_and_install_deps(std::set<std::string>{"pdf"}, /*auto_fix=*/true);
  // Both pdf rows go into one command, and its exit status 0 marks both as installed. The fake's
  // program list does not change, so the count comes from the command's result and not from a
  // second search.
  EXPECT_EQ(r["installed"], 2);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["details"]["pdftotext"]["status"], "installed");
  auto argvs = env.fake_runner.argvs();
  ASSERT_EQ(argvs.size(), 1u);
  EXPECT_EQ(argvs[0], (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y", "-q", "--no-install-recommends",
                                                "poppler-utils", "fonts-noto-cjk"}));
  auto call = env.fake_runner.calls()[0];
  EXPECT_EQ(call.env.at("DEBIAN_FRONTEND"), "noninteractive");
  EXPECT_EQ(call.env.count("OPENAI_API_KEY"), 0u);
  EXPECT_EQ(call.timeout, std::chrono::seconds(180));
}

// A failed install is followed by an update and one more install, so a case has 1 call if the
// first attempt succeeds and 3 otherwise. The outcome follows the last call, and a failure message
// gives the last attempt's error with the blanks at its end trimmed: "E: still none " becomes "E:
// still none".
TEST(DepsChecker, InstallerOutcomes) {
  struct Case {
    const char* name;
    std::vector<platform::ProcessResult> answers;  // in call order
    bool root;
    bool ok;
    std::string message;
    std::size_t calls;
  };
  // The lambda is called on the spot, so timed_out is a finished result: the process started but
  // ran out of time. The message expected for it names the same 180 seconds as the timeout checked
  // in the test above.
  auto timed_out = [] {
    platform::ProcessResult r;
    r.started = true;
    r.timed_out = true;
    return r;
  }();
  const Case cases[] = {
      {"first attempt", {FakeCommandRunner::result(0)}, true, true, "Installed: ffmpeg", 1},
      // One package already installed does not make a failed run a success.
      {"failed run naming a package already newest",
       {FakeCommandRunner::result(100, "ffmpeg is already the newest version (5.1).", "E: Unable to locate package x"),
        FakeCommandRunner::result(0),
        FakeCommandRunner::result(100, "ffmpeg is already the newest version (5.1).", "E: Unable to locate package x")},
       true, false, "Install failed: ffmpeg - E: Unable to locate package x", 3},
      {"fails twice",
       {FakeCommandRunner::result(100, "", "E: no candidate"), FakeCommandRunner::result(0),
        FakeCommandRunner::result(100, "", "E: still none ")},
       true, false, "Install failed: ffmpeg - E: still none", 3},
      {"second attempt after update",
       {FakeCommandRunner::result(100, "", "E: stale"), FakeCommandRunner::result(0), FakeCommandRunner::result(0)},
       true, true, "Installed: ffmpeg", 3},
      {"time-outs", {timed_out, FakeCommandRunner::result(0), timed_out}, true, false,
       "Install failed: ffmpeg - Install timed out (180s)", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDepsEnv env;
    env.programs = {"apt-get", "sudo"};
    env.root = c.root;
    // Shared pointers keep the list and the index common to all copies of the handler. Answers are
    // handed out in call order and the index is not checked, so a case must list at least as many
    // answers as the calls it causes.
    auto answers = std::make_shared<std::vector<platform::ProcessResult>>(c.answers);
    auto next = std::make_shared<std::size_t>(0);
    env.fake_runner.on([](const platform::ProcessOptions&) { return true; },
                       [answers, next](const platform::ProcessOptions&) { return (*answers)[(*next)++]; });
    auto [ok, message] = DepsChecker(env).install_packages({"ffmpeg"}, "stt");
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(env.fake_runner.call_count(), c.calls);
  }
}

TEST(DepsChecker, NonRootInstallGoesThroughNonInteractiveSudo) {
  FakeDepsEnv env;
  env.programs = {"apt-get", "sudo"};
  env.root = false;
  env.fake_runner.otherwise(FakeCommandRunner::result(0));
  DepsChecker(env).install_packages({"xvfb"}, "desktop");
  EXPECT_EQ(env.fake_runner.argvs()[0][0], "/usr/bin/sudo");
  // With -n, sudo fails at once when it would need a password, instead of waiting for input that
  // no one gives.
  EXPECT_EQ(env.fake_runner.argvs()[0][1], "-n");

  FakeDepsEnv no_manager;
  no_manager.system = "darwin";
  auto [ok, message] = DepsChecker(no_manager).install_packages({"xvfb"}, "desktop");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(message.starts_with("Install failed: xvfb - ")) << message;
}

TEST(DepsChecker, VersionsAndStatus) {
  EXPECT_TRUE(version_at_least("5.1.2", "4.0.0"));
  EXPECT_TRUE(version_at_least("4.0", "4.0.0") == false);  // a shorter start is lower
  // Parts compare as numbers: as text, 10.0.0 would sort below 9.9.9.
  EXPECT_TRUE(version_at_least("10.0.0", "9.9.9"));
  EXPECT_FALSE(version_at_least("3.9-beta", "4"));
  // The suffix does not lower a version: 4.0.0-rc1 still satisfies 4.0.0.
  EXPECT_TRUE(version_at_least("4.0.0-rc1", "4.0.0"));
  // The first dotted number is taken and ends at the hyphen, so the package part -0+deb12u1 is
  // left off.
  EXPECT_EQ(extract_version("ffmpeg version 5.1.6-0+deb12u1 Copyright"), "5.1.6");
  EXPECT_EQ(extract_version("no digits"), "");

  FakeDepsEnv env;
  env.programs = {"ffmpeg"};
  env.fake_runner.on("/usr/bin/ffmpeg", FakeCommandRunner::result(0, "ffmpeg version 3.4.8 Copyright"));
  DepsChecker checker(env);
  // The fake reports 3.4.8, which is below 4.0.0. An empty minimum accepts that version, while an
  // absent program fails its check.
  EXPECT_FALSE(checker.check_version("ffmpeg", "4.0.0"));
  EXPECT_TRUE(checker.check_version("ffmpeg", ""));
  EXPECT_FALSE(checker.check_version("pdftotext", "1.0"));
  Json status = checker.get_deps_status();
  EXPECT_EQ(status["ffmpeg"]["status"], "available");
  EXPECT_EQ(status["ffmpeg"]["version"], "3.4.8");
  EXPECT_EQ(status["pdftotext"], (Json{{"status", "missing"}, {"version", ""}, {"category", "pdf"},
                                       {"pip_name", "poppler-utils"}}));
}

// What the start-up report and a skill say: the packages and the
// administrator's command, never an install.
TEST(DepsReports, StartUpReportAndASkillsAdvice) {
  FakeDepsEnv env;
  everything_present(env);
  DepsChecker checker(env);
  Json all = checker.check_and_install_deps(std::nullopt, /*auto_fix=*/false, /*silent=*/true);
  EXPECT_EQ(missing_components_report(all), "Optional components: all " + all["checked"].dump() + " present");
  EXPECT_EQ(missing_feature_advice(checker, "gui"), "");

  // import and xrandr belong to gui, pdftotext to pdf, so the full report must name all three
  // while the gui advice below names only two packages.
  env.programs.erase("import");
  env.programs.erase("xrandr");
  env.programs.erase("pdftotext");
  Json some = checker.check_and_install_deps(std::nullopt, /*auto_fix=*/false, /*silent=*/true);
  const std::string report = missing_components_report(some);
  for (const char* part : {"pdftotext (package poppler-utils; pdf)", "import (package imagemagick; gui)",
                           "xrandr (package x11-xserver-utils; gui)"})
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  // The install command names the program as it is typed here.
  EXPECT_NE(report.find("`" + core::program_command() + " --install-deps`"), std::string::npos) << report;
  EXPECT_FALSE(checker.ensure_skill_deps("gui"));
  EXPECT_EQ(missing_feature_advice(checker, "gui"),
            "Missing on this machine: the packages imagemagick, x11-xserver-utils. Nothing is installed while the "
            "service runs: an administrator installs them with `" + core::program_command() + " --install-deps gui`.");
  EXPECT_EQ(env.fake_runner.call_count(), 0u);
}

// What a tool says of programs it could not start: each program, its package
// and the feature to install where the installer supplies it.
TEST(DepsReports, AToolsMissingPrograms) {
  EXPECT_EQ(missing_program_advice("window-list", {}), "");
  // The wording follows the count: two programs take "programs", "are" and "them", one takes
  // "program", "is" and "it".
  EXPECT_EQ(missing_program_advice("window-list", {"xprop", "xdotool"}),
            "window-list needs the programs xprop (package x11-utils), xdotool (package xdotool), which are not "
            "installed on this machine. Nothing is installed while the service runs: an administrator installs them "
            "with `" + core::program_command() + " --install-deps gui`.");
  EXPECT_EQ(missing_program_advice("pdf-read", {"pdftotext"}),
            "pdf-read needs the program pdftotext (package poppler-utils), which is not installed on this machine. "
            "Nothing is installed while the service runs: an administrator installs it with `" +
                core::program_command() + " --install-deps pdf`.");
  // A program the installer does not supply is named without a command.
  EXPECT_EQ(missing_program_advice("tool", {"frobnicate"}),
            "tool needs the program frobnicate, which is not installed on this machine.");
  // Every program a window tool runs is one the installer supplies.
  for (const char* program : {"xprop", "xdotool", "import", "xrandr"})
    EXPECT_NE(missing_program_advice("t", {program}).find("`" + core::program_command() + " --install-deps gui`"),
              std::string::npos)
        << program;
}

// The return value works as an exit status: 2 for an unknown feature, 1 when an install failed,
// and 0 when everything was installed or the skip switch is set.
TEST(DepsReports, TheAdministratorsInstall) {
  FakeDepsEnv env;
  env.programs = {"apt-get"};
  std::ostringstream out;
  EXPECT_EQ(install_missing_components(DepsChecker(env), std::set<std::string>{"nope"}, out), 2);
  EXPECT_NE(out.str().find("Unknown feature: nope"), std::string::npos) << out.str();
  EXPECT_EQ(env.fake_runner.call_count(), 0u);

  env.fake_runner.otherwise(FakeCommandRunner::result(0));
  // str("") empties the stream, so that the checks below cannot match text from the earlier run.
  out.str("");
  EXPECT_EQ(install_missing_components(DepsChecker(env), std::set<std::string>{"pdf"}, out), 0);
  EXPECT_NE(out.str().find("  installed: pdftotext (poppler-utils)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("0 of 2 were present, 2 installed, 0 failed."), std::string::npos) << out.str();
  EXPECT_EQ(env.fake_runner.call_count(), 1u);

  // A new environment for each outcome keeps runner answers and call counts apart.
  FakeDepsEnv failing;
  failing.programs = {"apt-get"};
  failing.fake_runner.otherwise(FakeCommandRunner::result(100, "", "E: Unable to locate package"));
  out.str("");
  EXPECT_EQ(install_missing_components(DepsChecker(failing), std::set<std::string>{"stt"}, out), 1);
  EXPECT_NE(out.str().find("  failed: ffmpeg (ffmpeg): Install failed: ffmpeg - E: Unable to locate package"),
            std::string::npos)
      << out.str();

  FakeDepsEnv skipping;
  skipping.programs = {"apt-get"};
  skipping.env["CORVANE_SKIP_DEPS"] = "1";
  out.str("");
  // nullopt names no feature to narrow the request; even so the switch stops every install, and
  // the missing components do not turn the status into a failure.
  EXPECT_EQ(install_missing_components(DepsChecker(skipping), std::nullopt, out), 0);
  EXPECT_NE(out.str().find("CORVANE_SKIP_DEPS is 1: nothing is installed."), std::string::npos) << out.str();
  EXPECT_EQ(skipping.fake_runner.call_count(), 0u);
}

}  // namespace
}  // namespace corvane::ops
