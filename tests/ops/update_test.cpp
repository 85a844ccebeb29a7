/*
 * Exercises the update manager from comparing version strings up to replacing a real process. The
 * version checks run on a fake command runner, a hand-moved clock and, for the registry, a local
 * HTTP server. The apply tests run real child processes in a temporary folder: small shell
 * commands, git against a local origin, or scripts posing as npm and node. An apply test adjusts
 * the fixture's settings, builds a manager, runs apply_update to its end and then compares the
 * returned record with the history, the queue's counters and the recorded restart. Settings and
 * the registry address have to be in place before the manager is built.
 */
#include "ops/update_manager.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config_broadcast.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"
#include "update_fixtures.hpp"

namespace corvane::ops {
namespace {

namespace fs = std::filesystem;
using platform::FakeCommandRunner;
using platform::ProcessOptions;
using platform::Task;
using namespace std::chrono_literals;

using namespace update_fixtures;

// ---- versions and sources ---------------------------------------------------------------------

TEST(UpdateVersions, Comparison) {
  struct Case {
    const char *a, *b;
    int want;
  };
  for (const auto& c : std::vector<Case>{{"1.10.0", "1.9.9", 1},
                                         {"1.2.3-5-gabc", "1.2.3", 0},
                                         {"v2.0.0", "1.0.0", -1},
                                         {"1.2", "0.0.0", 0},
                                         {"1.2.3", "1.2.10", -1},
                                         {"2.0.0.7", "2.0.0", 0},
                                         {"", "0.0.1", -1}})
    EXPECT_EQ(UpdateManager::version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdateVersions, RegistryChoice) {
  corvane::test::TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    bool mirror;
  };
  // The spelling matters: "True", "1" and "cn" choose the mirror, but lowercase "true" does not.
  // Without that variable, a Chinese locale in LANG or LC_ALL chooses it.
  const std::vector<Case> cases{
      {{}, false},
      {{{"CORVANE_NPM_MIRROR", "true"}}, false},
      {{{"CORVANE_NPM_MIRROR", "True"}}, true},
      {{{"CORVANE_NPM_MIRROR", "1"}}, true},
      {{{"CORVANE_NPM_MIRROR", "cn"}}, true},
      {{{"LANG", "zh_CN.UTF-8"}}, true},
      {{{"LC_ALL", "Chinese_China"}}, true},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "zh_CN"}}, false},  // LANG wins when set
  };
  for (const auto& c : cases) {
    UpdateSettings s;
    s.program_folder = dir.path();
    s.env = env_of(c.env);
    // Choosing a registry needs neither broadcaster nor queue, so both are null. The expected
    // addresses are the defaults still held in `s`.
    UpdateManager m(nullptr, nullptr, dir.path() / "data", s);
    EXPECT_EQ(m.get_npm_registry(), c.mirror ? s.npm_mirror_registry : s.npm_registry) << c.env.size();
  }
}

TEST(UpdateVersions, StartScriptKeepsPortHostAndConfig) {
  using V = std::vector<std::string>;
  // The mode flag loses its dashes and the port becomes a bare second argument, whether it was
  // given as `--port=9000` or as two words. Host, config and debug options keep their form.
  EXPECT_EQ(UpdateManager::start_script_args(V{"--web", "--port=9000", "--config", "/p/c.json"}),
            (V{"web", "9000", "--config", "/p/c.json"}));
  EXPECT_EQ(UpdateManager::start_script_args(V{"--tray", "--port", "9001", "--host", "0.0.0.0", "--debug"}),
            (V{"tray", "9001", "--host", "0.0.0.0", "--debug"}));
  // A bare number is taken as the port, while a stray word is dropped.
  EXPECT_EQ(UpdateManager::start_script_args(V{"--web", "8000", "stray"}), (V{"web", "8000"}));
  // Without a port nothing is filled in, so `setup` directly follows the mode.
  EXPECT_EQ(UpdateManager::start_script_args(V{"--server", "--setup", "--conf", "x"}),
            (V{"server", "setup", "--conf", "x"}));
}

// Fixture for version checks. Commands are answered by `runner_` and time moves only through
// `clock_.advance`, so a check can reach just the sources that a test sets up.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateManager make(std::string current = "1.2.3") {
    UpdateSettings s;
    s.program_folder = dir_.path() / "program";
    // An empty environment keeps the host's locale and mirror variables from changing the registry
    // choice.
    s.env = env_of({});
    s.current_version = [current] { return current; };
    s.runner = &runner_;
    s.clock = &clock_;
    s.logger = log_.logger;
    // Copied when the manager is built, so a test with its own registry has to set `registry_url_`
    // before calling make().
    s.npm_registry = registry_url_;
    s.npm_mirror_registry = registry_url_ + "/mirror";
    fs::create_directories(s.program_folder);
    return UpdateManager(nullptr, nullptr, dir_.path() / "data", s);
  }

  corvane::test::TempDir dir_;
  FakeCommandRunner runner_;
  platform::FakeClock clock_;
  LogLines log_;
  // A local port where no registry is expected to answer, which sends the check on to its later
  // sources.
  std::string registry_url_ = "http://127.0.0.1:1";
};

TEST_F(UpdateCheckTest, NpmRegistryAnswerMakesAnUpdate) {
  corvane::test::FakeHttpServer registry;
  registry.route("GET", "/corvane-ai/latest", corvane::test::FakeResponse::json(Json{{"name", "corvane-ai"}, {"version", "1.2.10"}}));
  registry.start();
  registry_url_ = registry.base_url();
  auto m = make("1.2.3");
  // Written after the manager exists, because the package file is looked at during the check. The
  // comparison is numeric: 1.2.10 is newer than 1.2.3 although it sorts lower as text.
  write(m.program_folder() / "package.json", R"({"name": "corvane-ai", "version": "1.2.3"})");

  UpdateInfo info = platform::run_until_complete(m.check_for_update());
  EXPECT_TRUE(info.has_update);
  EXPECT_EQ(info.latest_version, "1.2.10");
  EXPECT_EQ(info.current_version, "1.2.3");
  EXPECT_EQ(info.update_type, "code");
  EXPECT_EQ(m.status(), "available");
  EXPECT_FALSE(m.is_updating());
  EXPECT_TRUE(log_.has("Version check complete: current=1.2.3, latest=1.2.10, has_update=True"));
  EXPECT_EQ(runner_.call_count(), 0u) << "the registry answered; no other source asked";
  EXPECT_GT(m.get_status()["last_check_time"].get<double>(), 0);
}

TEST_F(UpdateCheckTest, NoSourceAnswersMeansNoUpdate) {
  auto m = make("1.2.3");
  UpdateInfo info = platform::run_until_complete(m.check_for_update());
  EXPECT_FALSE(info.has_update);
  // With no answer the running version is reported as the latest, so callers get a usable string
  // and no update.
  EXPECT_EQ(info.latest_version, "1.2.3");
  EXPECT_EQ(info.update_type, "");
  EXPECT_EQ(m.status(), "idle");
}

TEST_F(UpdateCheckTest, PackageIndexAndLocalTagsAreLastResorts) {
  // The answer carries two versions; the check has to take the candidate, 1.4.2, and not the
  // installed 1.0.0.
  runner_.on("apt-cache", FakeCommandRunner::result(0, "corvane:\n  Installed: 1.0.0\n  Candidate: 1.4.2\n"));
  auto m = make("1.2.3");
  UpdateInfo info = platform::run_until_complete(m.check_for_update());
  EXPECT_EQ(info.latest_version, "1.4.2");

  FakeCommandRunner only_tags;
  // Answers any command whose second word is `describe`. The tag is deliberately untidy: the
  // leading "vv", the "-rc1" suffix and the newline must all go, leaving 1.3.0.
  only_tags.on(
      [](const ProcessOptions& o) { return o.argv.size() > 1 && o.argv[1] == "describe"; },
      [](const ProcessOptions&) { return FakeCommandRunner::result(0, "vv1.3.0-rc1\n"); });
  UpdateSettings s;
  s.program_folder = dir_.path() / "program";
  s.env = env_of({});
  s.current_version = [] { return std::string("1.2.3"); };
  s.runner = &only_tags;
  s.clock = &clock_;
  // Without this the package index would be asked too, and the result would not show that local
  // tags suffice.
  s.package_index_command.clear();
  // A separate data folder keeps this manager's history apart from the first one's.
  UpdateManager tags(nullptr, nullptr, dir_.path() / "data2", s);
  EXPECT_EQ(platform::run_until_complete(tags.check_for_update()).latest_version, "1.3.0");
}

TEST_F(UpdateCheckTest, LoopGuardCountsOnlyAppliedUpdatesThatLeftTheVersionRunning) {
  runner_.on("apt-cache", FakeCommandRunner::result(0, "Candidate: 2.0.0\n"));
  auto m = make("1.0.0");
  // Checks alone, however many and however close together, never trip it.
  for (int i = 0; i < 5; ++i) {
    // Five checks, a minute apart, write no history, so the guard has nothing to count.
    EXPECT_TRUE(platform::run_until_complete(m.check_for_update()).has_update) << i;
    clock_.advance(60s);
  }

  auto rec = [](const char* id, const char* type, const char* status, const char* from) {
    return Json{{"id", id}, {"type", type}, {"status", status}, {"from_version", from}, {"to_version", "latest"}};
  };
  // Newest first. Counted: u5 and u1. Not: a restart that failed (u4's newest
  // state), a dependency update, an update from another version.
  Json history = Json::array({rec("u5", "full", "restarting", "1.0.0"), rec("u4", "code", "failed", "1.0.0"),
                              rec("u4", "code", "restarting", "1.0.0"), rec("u3", "dependency", "success", "1.0.0"),
                              rec("u2", "code", "restarting", "0.9.0"), rec("u1", "code", "success", "1.0.0")});
  // The history is read again at each check, so replacing the file is enough to change what the
  // existing manager sees.
  write(m.history_file(), history.dump());
  // Two counted records, u5 and u1, stay below the limit of three.
  EXPECT_TRUE(platform::run_until_complete(m.check_for_update()).has_update);

  // The third counted record, after u5 and u1, trips the guard. The check still reports 2.0.0 as
  // the latest version but withdraws the update and goes back to idle, so nothing is offered.
  history.insert(history.begin(), rec("u6", "code", "restarting", "1.0.0"));
  write(m.history_file(), history.dump());
  UpdateInfo info = platform::run_until_complete(m.check_for_update());
  EXPECT_FALSE(info.has_update);
  EXPECT_EQ(info.latest_version, "2.0.0");
  EXPECT_TRUE(log_.has("⚠️ Detected possible update loop (3 attempts), temporarily disabling auto-update check"));
  EXPECT_EQ(m.status(), "idle");
}

TEST_F(UpdateCheckTest, InstallationKind) {
  auto m = make();
  const fs::path npm_root = dir_.path() / "npm-root";
  // Any npm command gets this path as its answer, which the manager takes as the global package
  // root.
  runner_.on("npm", FakeCommandRunner::result(0, npm_root.string() + "\n"));
  fs::create_directories(npm_root);
  EXPECT_FALSE(platform::run_until_complete(m.is_npm_install())) << "no package.json";

  write(m.program_folder() / "package.json", "{}");
  EXPECT_TRUE(platform::run_until_complete(m.is_npm_install())) << "neither npm root nor .git: npm";
  fs::create_directories(m.program_folder() / ".git");
  EXPECT_FALSE(platform::run_until_complete(m.is_npm_install())) << "a checkout outside the npm root";

  UpdateSettings s;
  // Now the program lies inside the npm root. That decides the matter: it counts as an npm
  // installation even with a `.git` folder, unlike the checkout above.
  s.program_folder = npm_root / "corvane-ai";
  s.env = env_of({});
  s.runner = &runner_;
  s.clock = &clock_;
  write(s.program_folder / "package.json", R"({"version": "3.1.0"})");
  fs::create_directories(s.program_folder / ".git");
  UpdateManager installed(nullptr, nullptr, dir_.path() / "data3", s);
  EXPECT_TRUE(platform::run_until_complete(installed.is_npm_install()));
  // No version callback is set here, so 3.1.0 can only come from package.json.
  EXPECT_EQ(platform::run_until_complete(installed.read_installed_version()), "3.1.0");
}

// The schedule has two parts: a first delay of 300 seconds, then a check every 86400 seconds. Each
// boundary is tested one second early and then exactly, so a check that comes too soon shows up as
// well as one that is missing.
TEST_F(UpdateCheckTest, PeriodicCheckRunsOnScheduleAndOnlyReports) {
  runner_.on("apt-cache", FakeCommandRunner::result(0, "Candidate: 9.0.0\n"));
  auto m = make("1.0.0");
  // Counts package index queries, one per check here, and leaves out other commands that a check
  // may run.
  auto checks = [&] {
    std::size_t n = 0;
    for (const auto& argv : runner_.argvs()) n += argv[0] == "apt-cache" ? 1 : 0;
    return n;
  };
  m.start_auto_check(300s, 86400s);
  EXPECT_TRUE(m.get_status()["auto_check_enabled"].get<bool>());
  // Lets the background loop reach its first sleep before the clock moves. Otherwise its delay
  // would be measured from a later time.
  platform::run_ready();
  clock_.advance(299s);
  platform::run_ready();
  EXPECT_EQ(checks(), 0u);
  clock_.advance(1s);
  platform::run_ready();
  EXPECT_EQ(checks(), 1u);
  clock_.advance(86399s);
  platform::run_ready();
  EXPECT_EQ(checks(), 1u);
  clock_.advance(1s);
  platform::run_ready();
  EXPECT_EQ(checks(), 2u);

  EXPECT_TRUE(log_.has("New version found: 9.0.0 (current: 1.0.0)"));
  EXPECT_EQ(m.status(), "available") << "found, not applied";
  EXPECT_TRUE(m.get_history().empty());

  // Waiting for the stop to finish ensures the loop is gone before time moves again; another full
  // day then adds no check.
  platform::run_until_complete(m.stop_auto_check_async());
  EXPECT_FALSE(m.get_status()["auto_check_enabled"].get<bool>());
  clock_.advance(86400s);
  platform::run_ready();
  EXPECT_EQ(checks(), 2u);
}

TEST_F(UpdateCheckTest, RestartAfterUpdateIsDetectedAndOnlyChecked) {
  runner_.on("apt-cache", FakeCommandRunner::result(0, "Candidate: 9.0.0\n"));
  ::setenv("CORVANE_UPDATED", "True", 1);
  ::setenv("CORVANE_UPDATED_FROM", "1.0.0", 1);
  ::unsetenv("CORVANE_UPDATED_TO");
  // Built by hand instead of with make(), whose empty environment would hide the variables just
  // set in the real one.
  UpdateSettings s;
  s.program_folder = dir_.path() / "program";
  s.current_version = [] { return std::string("1.1.0"); };
  s.runner = &runner_;
  s.clock = &clock_;
  s.logger = log_.logger;
  UpdateManager m(nullptr, nullptr, dir_.path() / "data", s);
  m.initialize();
  // The target version was not passed on, so the message shows "v?" in its place.
  EXPECT_TRUE(log_.has("🔄 Detected restart after update: v1.0.0 → v?, delaying auto-update check"));
  // The markers are removed once read, so neither a later manager in this process nor a child it
  // starts takes itself for freshly updated.
  EXPECT_EQ(std::getenv("CORVANE_UPDATED"), nullptr);
  EXPECT_EQ(std::getenv("CORVANE_UPDATED_FROM"), nullptr);

  platform::run_ready();
  // Nothing is asked right after the restart. The check comes 30 seconds later and reports 9.0.0
  // without applying it, which the empty history confirms.
  EXPECT_EQ(runner_.call_count(), 0u);
  clock_.advance(30s);
  platform::run_ready();
  EXPECT_TRUE(log_.has("New version detected: 1.1.0 → 9.0.0, manual update available via admin panel"));
  EXPECT_TRUE(m.get_history().empty());
}

// ---- applying: safe mode, records, history ------------------------------------------------------

TEST_F(ApplyTest, ConfigUpdateReloadsAndLeavesSafeMode) {
  int reloads = 0;
  auto s = settings();
  s.reload_config = [&] { ++reloads; };
  auto m = make(s);
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Config));
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.type, "config");
  EXPECT_EQ(r.from_version, "1.0.0");
  EXPECT_EQ(r.to_version, "latest");
  // The id is "upd_" followed by the start time in seconds, here the fixture clock's starting
  // value.
  EXPECT_EQ(r.id, "upd_1735689600");
  EXPECT_FALSE(r.finished_at.empty());
  EXPECT_EQ(queue_.drains, 1);
  // One resume for one drain: a missing resume would leave the queue closed after the update.
  EXPECT_EQ(queue_.resumes, 1);
  EXPECT_FALSE(queue_.draining);
  EXPECT_FALSE(broadcaster_.is_reloading());
  EXPECT_EQ(m->status(), "idle");
  EXPECT_TRUE(m->get_status()["current_update"].is_null());
  EXPECT_TRUE(log_.has("Config hot reload complete"));

  auto history = m->get_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], r.to_dict());
  // Iteration follows insertion order, so this fixes the order of the keys in the history as well
  // as their names. Sorted keys would put "details" first.
  std::vector<std::string> keys;
  for (auto it = history[0].begin(); it != history[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "status", "from_version", "to_version", "started_at",
                                            "finished_at", "error", "details"}));
}

TEST_F(ApplyTest, FailedDependencyUpdatesAreRolledBackAndKept) {
  auto s = settings();
  // Writes to both output streams before failing. The record must hold both, standard output
  // first, and the error must name the exit code and the message.
  s.dependency_command = {"/bin/sh", "-c", "echo resolving; echo 'E: broken package' >&2; exit 3"};
  auto m = make(s);
  // A drain that times out is logged but does not stop the update. The queue has to be resumed all
  // the same, once for each of the two runs.
  queue_.drain_times_out = true;
  UpdateRecord first = platform::run_until_complete(m->apply_update(UpdateType::Dependency));
  UpdateRecord second = platform::run_until_complete(m->apply_update(UpdateType::Dependency, "2.0.0"));
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->status, "rollback");
    EXPECT_NE(r->error.find("exit code 3"), std::string::npos) << r->error;
    EXPECT_NE(r->error.find("E: broken package"), std::string::npos) << r->error;
    EXPECT_EQ(r->details["pip_output"], "resolving\nE: broken package\n");
  }
  // A target given explicitly survives the rollback. Only the default "latest" is replaced, by the
  // version the update came from.
  EXPECT_EQ(second.to_version, "2.0.0");
  EXPECT_TRUE(log_.has("Task queue drain timeout, some tasks may still be running"));
  EXPECT_EQ(queue_.resumes, 2);
  EXPECT_FALSE(queue_.draining);
  EXPECT_EQ(m->status(), "idle");

  auto history = m->get_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["to_version"], "2.0.0") << "newest first";
  // Rolled back, it went to no version but the one it came from.
  EXPECT_EQ(history[1]["to_version"], history[1]["from_version"]);
}

TEST_F(ApplyTest, SuccessfulDependencyUpdate) {
  auto s = settings();
  s.dependency_command = {"/bin/sh", "-c", "echo all installed"};
  auto m = make(s);
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Dependency));
  EXPECT_EQ(r.status, "success");
  // The output is kept as the command wrote it, including the final newline.
  EXPECT_EQ(r.details["pip_output"], "all installed\n");
  EXPECT_EQ(replacer_.calls, 0) << "no restart after a dependency update";
}

TEST_F(ApplyTest, HistoryKeepsTheNewestFifty) {
  Json old = Json::array();
  // Fills the history to its limit, newest first: upd_100 down to upd_51.
  for (int i = 0; i < 50; ++i) old.push_back(Json{{"id", "upd_" + std::to_string(100 - i)}, {"status", "success"}});
  write(dir_.path() / "data" / "update_history.json", old.dump());
  auto m = make(settings());
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Config));
  // Asks for more than the limit, so the count of 50 comes from what is kept and not from the
  // argument. The new record takes position 0 and upd_100 moves to 1, which puts upd_52 at 49 and
  // drops upd_51.
  auto all = m->get_history(100);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0]["id"], r.id);
  EXPECT_EQ(all[49]["id"], "upd_52") << "the oldest record went";
  auto five = m->get_history(5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[1]["id"], "upd_100");

  // An unreadable history counts as an empty one, so a damaged file does not make the call throw.
  write(dir_.path() / "data" / "update_history.json", "not json");
  EXPECT_TRUE(m->get_history().empty());
}

TEST_F(ApplyTest, OneUpdateAtATime) {
  platform::AsyncEvent release;
  // Stops the first update inside its drain, leaving a stable moment at which to try the second.
  queue_.blocker = &release;
  auto m = make(settings());
  std::optional<UpdateRecord> first;
  // The lambda takes its data as parameters and captures nothing. It is a temporary that ends with
  // this statement, while its coroutine is still suspended; captures would dangle, but the
  // references to `*m` and `first` stay valid.
  platform::spawn("first", [](UpdateManager& mgr, std::optional<UpdateRecord>& out) -> Task<void> {
    out = co_await mgr.apply_update(UpdateType::Config);
  }(*m, first));
  platform::run_ready();
  EXPECT_TRUE(m->is_updating());
  EXPECT_EQ(m->get_status()["current_update"]["status"], "draining");
  // A version check meanwhile leaves the update's state alone.
  platform::run_until_complete(m->check_for_update());
  EXPECT_EQ(m->status(), "draining");
  try {
    // The second call throws before starting anything, and the message names the state of the
    // running update.
    platform::run_until_complete(m->apply_update(UpdateType::Config));
    ADD_FAILURE() << "a second update started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Update in progress (status: draining)");
  }
  // Lets the drain return, so the first update can finish. The refused one leaves no trace: the
  // history holds a single record.
  release.set();
  platform::run_ready();
  platform::run_ready();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "success");
  EXPECT_EQ(m->get_history().size(), 1u);
}

// ---- a git checkout updated from a local origin ----------------------------------------------------

TEST_F(GitUpdateTest, RemoteTagsGiveTheNewestVersion) {
  // Three tags on the same commit. Versions count with or without the "v", `release-2` is not a
  // version, and 1.10.0 beats 1.9.0 because the parts compare as numbers.
  sh("git tag -s 1.10.0 -m r && git tag release-2 && git tag -s v1.9.0 -m r", origin_, genv_);
  auto m = make(git_settings());
  EXPECT_EQ(platform::run_until_complete(m->git_remote_version()), "1.10.0");
  UpdateInfo info = platform::run_until_complete(m->check_for_update());
  EXPECT_TRUE(info.has_update);
  EXPECT_EQ(info.latest_version, "1.10.0");
}

// A release that every update would refuse (its tag is not signed) is never
// announced: the check names only what an update can install.
TEST_F(GitUpdateTest, UnsignedNewestTagIsNotAnnounced) {
  publish("1.1.0", /*sign=*/false);
  auto m = make(git_settings());
  // The answer is empty when the newest tag fails verification; the older signed v1.0.0 is not
  // offered instead.
  EXPECT_EQ(platform::run_until_complete(m->git_remote_version()), "");
  UpdateInfo info = platform::run_until_complete(m->check_for_update());
  EXPECT_FALSE(info.has_update);
  EXPECT_NE(info.latest_version, "1.1.0");
  EXPECT_TRUE(log_.has("could not be verified"));
  // Signed, the same release is announced and installed.
  publish("1.2.0");
  // The same manager sees the new tag, so the earlier refusal is not remembered.
  info = platform::run_until_complete(m->check_for_update());
  EXPECT_TRUE(info.has_update);
  EXPECT_EQ(info.latest_version, "1.2.0");
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
  EXPECT_EQ(r.status, "restarting") << r.error;
  EXPECT_EQ(r.to_version, "1.2.0");
}

TEST_F(GitUpdateTest, FullUpdateSetsLocalChangesAsideBuildsAndRestarts) {
  publish("1.1.0");
  // A local edit to a file the release changes, far from the changed line.
  write(program_ / "app.txt", "line 1\nline 2\nline 3\nline 4\nline 5 (local)\n");
  // Untracked files must survive as well, without being added or removed by the merge.
  write(program_ / "scratch.txt", "untracked\n");
  auto s = git_settings();
  s.args = {"--port", "9000", "--host", "127.0.0.1", "--config", "/etc/corvane/config.json"};
  auto m = make(s);

  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
  EXPECT_EQ(r.status, "restarting") << r.error;
  EXPECT_EQ(r.to_version, "1.1.0");
  EXPECT_EQ(r.details["update_output"], "");
  // A signed tag is an object with its own id. `^{commit}` resolves it to the commit it points at,
  // which is what head() returns.
  EXPECT_EQ(head(), sh("git rev-parse v1.1.0^{commit}", program_, genv_));
  EXPECT_EQ(platform::fs::read_file(program_ / "app.txt"), "line 1 (1.1.0)\nline 2\nline 3\nline 4\nline 5 (local)\n");
  EXPECT_EQ(platform::fs::read_file(program_ / "scratch.txt"), "untracked\n");
  EXPECT_EQ(platform::fs::read_file(program_ / "build.log"), "built\n");
  EXPECT_TRUE(log_.has("Stashed local modifications"));

  ASSERT_EQ(replacer_.calls, 1);
  EXPECT_EQ(replacer_.program, s.executable);
  // By convention the first argument is the program itself, followed by the original arguments in
  // their order.
  std::vector<std::string> argv{s.executable.string()};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  EXPECT_EQ(replacer_.argv, argv);
  EXPECT_EQ(replacer_.env["CORVANE_UPDATED"], "True");
  EXPECT_EQ(replacer_.env["CORVANE_UPDATED_FROM"], "1.0.0");
  // The new version is probed after the merge, so it names what was installed. The restarted
  // program learns from these variables which update it came from.
  EXPECT_EQ(replacer_.env["CORVANE_UPDATED_TO"], "1.1.0");

  auto history = m->get_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["status"], "restarting");
  // A real replacement would not return here. With the recording one the manager remains in its
  // final state, and the history already holds the record, since nothing could write it after the
  // process is replaced.
  EXPECT_EQ(m->status(), "restarting");
  // Checks that a pause of 500 ms was requested, without fixing its place among the other sleeps.
  EXPECT_NE(std::find(clock_.slept.begin(), clock_.slept.end(), 500ms), clock_.slept.end());
}

TEST_F(GitUpdateTest, UnverifiedTagIsNeverInstalled) {
  publish("1.1.0", /*sign=*/false);
  auto m = make(git_settings());
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
  EXPECT_EQ(r.status, "rollback");
  // Verification comes before the merge and the build: the commit stays at v1.0.0 and no build.log
  // appears.
  EXPECT_NE(r.error.find("release tag v1.1.0 could not be verified"), std::string::npos) << r.error;
  // Rolled back, the history names a version, never "latest".
  EXPECT_EQ(r.to_version, r.from_version);
  EXPECT_EQ(m->get_history().at(0)["to_version"], r.from_version);
  EXPECT_EQ(head(), v1_);
  EXPECT_FALSE(fs::exists(program_ / "build.log"));
  EXPECT_EQ(replacer_.calls, 0);
}

TEST_F(GitUpdateTest, FailedBuildRestoresThePreviousCode) {
  publish("1.1.0");
  // An edit to a file the release does not touch. It has to be there again after the code goes
  // back.
  write(program_ / "notes.txt", "my notes\n");
  auto s = git_settings();
  // Fails after the release has been merged, so the rollback has a real change of commit to undo.
  // The exit code must appear in the error.
  s.build_command = {"/bin/sh", "-c", "echo 'compile error' >&2; exit 2"};
  auto m = make(s);
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
  EXPECT_EQ(r.status, "rollback") << r.error;
  EXPECT_NE(r.error.find("build failed (exit code 2)"), std::string::npos) << r.error;
  EXPECT_EQ(head(), v1_) << "the code that ran before";
  EXPECT_EQ(platform::fs::read_file(program_ / "notes.txt"), "my notes\n") << "local edits survive";
  EXPECT_EQ(replacer_.calls, 0);
  EXPECT_TRUE(log_.has("Rollback completed"));
}

TEST_F(GitUpdateTest, FetchFailureFailsTheUpdate) {
  publish("1.1.0");
  // The checkout's remote is this folder, so removing it makes the fetch fail while the checkout
  // itself stays intact.
  fs::remove_all(origin_);
  auto m = make(git_settings());
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Code));
  EXPECT_EQ(r.status, "rollback");
  // Searching backwards from position 0 matches only at the start, so this is a prefix test; git's
  // own message may follow.
  EXPECT_EQ(r.error.rfind("git fetch failed", 0), 0u) << r.error;
  EXPECT_EQ(head(), v1_);
  EXPECT_EQ(replacer_.calls, 0);
}

// The program runs from what the checkout builds: a code update builds the
// new code before it restarts, so the version it reports is the one running.
TEST_F(GitUpdateTest, CodeUpdateBuildsBeforeRestarting) {
  publish("1.1.0");
  auto m = make(git_settings());
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Code));
  EXPECT_EQ(r.status, "restarting") << r.error;
  EXPECT_EQ(r.to_version, "1.1.0");
  // The build command is what creates this file, so its content proves that the build ran for a
  // code update too.
  EXPECT_EQ(platform::fs::read_file(program_ / "build.log"), "built\n");
  EXPECT_EQ(head(), sh("git rev-parse v1.1.0^{commit}", program_, genv_));
  EXPECT_EQ(replacer_.calls, 1);
}

TEST_F(GitUpdateTest, CodeUpdateWithAFailedBuildRestoresThePreviousCode) {
  publish("1.1.0");
  auto s = git_settings();
  s.build_command = {"/bin/sh", "-c", "echo 'compile error' >&2; exit 2"};
  auto m = make(s);
  // A code update shares the full update's promise: when the build fails, the old commit returns
  // and no restart takes place.
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Code));
  EXPECT_EQ(r.status, "rollback") << r.error;
  EXPECT_NE(r.error.find("build failed (exit code 2)"), std::string::npos) << r.error;
  EXPECT_EQ(head(), v1_);
  EXPECT_EQ(replacer_.calls, 0);
}

// The real restart: the process image is replaced by a program that records
// what it was given. Runs in a forked child so this test process survives.
TEST_F(GitUpdateTest, RestartExecsTheProgramWithItsArgumentsAndEnvironment) {
  // The "fast" style forks at the statement and carries on from there, so the child shares the
  // folder and the release prepared above. The "threadsafe" style would run the test again from
  // its beginning.
  GTEST_FLAG_SET(death_test_style, "fast");
  publish("1.1.0");
  const fs::path record = dir_.path() / "restarted.txt";
  const fs::path fake = dir_.path() / "bin" / "corvane";
  // Writes one line per argument, then the update variables. Sorting in the C locale fixes their
  // order: "=" comes before "_", so CORVANE_UPDATED precedes CORVANE_UPDATED_FROM.
  write(fake, "#!/bin/sh\n{ for a in \"$@\"; do echo \"arg=$a\"; done; env | grep '^CORVANE_UPDATED' | LC_ALL=C sort; } > '" +
                  record.string() + "'\n");
  // The file must be executable, or the process could not be replaced by it.
  fs::permissions(fake, fs::perms::owner_all);
  auto s = git_settings();
  s.executable = fake;
  s.args = {"--port", "9000", "--host", "0.0.0.0", "--config", "/srv/corvane/config.json"};
  s.replacer = nullptr;  // the real one

  // The child uses its own io_context. If the replacement works, the script's exit code 0 ends the
  // child; if apply_update returns, code 3 fails the test. Neither way runs the fixture's
  // destructors, so the record is still there for the parent to read.
  EXPECT_EXIT(
      {
        boost::asio::io_context ctx;
        UpdateManager m(nullptr, nullptr, dir_.path() / "data", s);
        platform::run_until_complete(ctx, m.apply_update(UpdateType::Full));
        std::_Exit(3);  // only reached when no restart happened
      },
      ::testing::ExitedWithCode(0), "");

  auto text = platform::fs::read_file(record);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "arg=--port\narg=9000\narg=--host\narg=0.0.0.0\narg=--config\narg=/srv/corvane/config.json\n"
            "CORVANE_UPDATED=True\nCORVANE_UPDATED_FROM=1.0.0\nCORVANE_UPDATED_TO=1.1.0\n");
}

// ---- an npm installation with fake npm and node ------------------------------------------------------

class NpmUpdateTest : public ApplyTest {
 protected:
  // Lays out a global npm root with version 1.2.0 installed and puts scripts named npm and node in
  // a folder of their own. The tests then run the manager's real commands without a network.
  void SetUp() override {
    bin_ = dir_.path() / "fakebin";
    root_ = dir_.path() / "npm-root";
    package_ = root_ / "corvane-ai";
    write(package_ / "package.json", R"({"name": "corvane-ai", "version": "1.2.0"})");
    // Logs every call. Install number n follows line n of the `plan` file, and a missing or empty
    // line means "ok": with "404, 404, ok" the third run succeeds. Success rewrites package.json
    // to 1.3.0, as a real install would change the version. `$6` is the registry address, which
    // relies on the argument order checked in the first test below.
    write(bin_ / "npm", R"SH(#!/bin/sh
echo "$*" >> "$FAKE_NPM/calls"
case "$1" in
  root) echo "$FAKE_NPM_ROOT" ;;
  install)
    n=$(cat "$FAKE_NPM/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$FAKE_NPM/count"
    plan=$(sed -n "${n}p" "$FAKE_NPM/plan" 2>/dev/null); [ -z "$plan" ] && plan=ok
    case "$plan" in
      404) echo "npm ERR! code E404" >&2; echo "npm ERR! 404 Not Found - GET $6/corvane-ai" >&2; exit 1 ;;
      fail) echo "npm ERR! code E500" >&2; exit 1 ;;
      warn) echo "npm WARN something odd" >&2; exit 1 ;;
      ok) printf '{"name": "corvane-ai", "version": "1.3.0"}' > "$FAKE_NPM_ROOT/corvane-ai/package.json"
          echo "console.log('new')" > "$FAKE_NPM_ROOT/corvane-ai/start.js"; echo "added 1 package" ;;
    esac ;;
  *) exit 1 ;;
esac
)SH");
    // Needs only to exist on the path, because the recording replacer does not start it.
    write(bin_ / "node", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin_ / "npm", fs::perms::owner_all);
    fs::permissions(bin_ / "node", fs::perms::owner_all);
  }

  UpdateSettings npm_settings() {
    UpdateSettings s = settings();
    s.program_folder = package_;
    s.args = {"--web", "--port=9000", "--config", "/p/config.json"};
    s.npm_registry = "http://127.0.0.1:9/";  // never contacted by the fake npm
    // The fake folder comes first on the path, so its npm and node are found before any installed
    // on the host.
    s.child_env = {{"PATH", bin_.string() + ":/usr/bin:/bin"},
                   {"FAKE_NPM", dir_.path().string()},
                   {"FAKE_NPM_ROOT", root_.string()}};
    s.current_version = [] { return std::string("1.2.0"); };
    return s;
  }
  void plan(const std::string& lines) { write(dir_.path() / "plan", lines); }
  // The log also holds calls such as `npm root`, so only lines starting with "install" are
  // returned. Without a log the list is empty.
  std::vector<std::string> installs() {
    std::vector<std::string> out;
    for (const auto& l : platform::text::split_lines(platform::fs::read_file(dir_.path() / "calls").value_or("")))
      if (l.rfind("install", 0) == 0) out.push_back(l);
    return out;
  }

  fs::path bin_, root_, package_;
};

TEST_F(NpmUpdateTest, InstallsFromTheRegistryAndRestartsThroughNode) {
  auto m = make(npm_settings());
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
  EXPECT_EQ(r.status, "restarting") << r.error;
  // Read from the package.json that the install rewrote. The version probe of these settings still
  // says 1.0.0, so it cannot be the source.
  EXPECT_EQ(r.to_version, "1.3.0");
  EXPECT_EQ(r.details["update_output"], "added 1 package\n");
  EXPECT_EQ(installs(),
            std::vector<std::string>{"install -g corvane-ai@latest --prefer-online --registry http://127.0.0.1:9/"});
  ASSERT_EQ(replacer_.calls, 1);
  EXPECT_EQ(replacer_.program, bin_ / "node");
  // Node gets the package's start script, followed by the arguments in the script's own form:
  // `--web --port=9000` turns into `web 9000`.
  EXPECT_EQ(replacer_.argv, (std::vector<std::string>{"node", (package_ / "start.js").string(), "web", "9000",
                                                      "--config", "/p/config.json"}));
  EXPECT_EQ(replacer_.env["CORVANE_UPDATED_TO"], "1.3.0");
}

TEST_F(NpmUpdateTest, WaitsForANewReleaseToReachTheRegistry) {
  // A 404 is taken as a release that has not arrived yet and is tried again. Two failures mean two
  // waits of 30 seconds and three installs; the instant clock makes the waits free.
  plan("404\n404\nok\n");
  auto m = make(npm_settings());
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
  EXPECT_EQ(r.status, "restarting") << r.error;
  EXPECT_EQ(installs().size(), 3u);
  EXPECT_EQ(std::count(clock_.slept.begin(), clock_.slept.end(), std::chrono::milliseconds(30000)), 2);
}

TEST_F(NpmUpdateTest, ANonZeroExitFailsWhateverTheOutputSays) {
  for (const char* outcome : {"fail", "warn"}) {
    // Restarts the numbering for each round. With the old count the next install would look past
    // the plan's only line, find nothing and succeed.
    fs::remove(dir_.path() / "count");
    // The plan has a single failing line, so a second install would succeed. The rollback
    // therefore shows that these failures, unlike a 404, are not tried again, even when the output
    // holds no more than a warning.
    plan(std::string(outcome) + "\n");
    auto m = make(npm_settings());
    UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
    EXPECT_EQ(r.status, "rollback") << outcome;
    EXPECT_EQ(r.error.rfind("npm install -g corvane-ai all sources failed:\n", 0), 0u) << r.error;
    EXPECT_EQ(replacer_.calls, 0) << outcome;
  }
}

TEST_F(NpmUpdateTest, RegistriesWithoutHttpsAreRefused) {
  auto s = npm_settings();
  // Plain HTTP is accepted for the local address used by the other npm tests but refused for a
  // remote host. The refusal comes before npm is asked to install, so no install call is logged.
  s.npm_registry = "http://registry.example.net";
  auto m = make(s);
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
  EXPECT_EQ(r.status, "rollback");
  EXPECT_NE(r.error.find("refusing a registry without HTTPS"), std::string::npos) << r.error;
  EXPECT_TRUE(installs().empty());
}

}  // namespace
}  // namespace corvane::ops
