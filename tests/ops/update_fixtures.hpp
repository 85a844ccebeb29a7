// Fixtures of the update manager's tests: a clock whose sleeps return at
// once, recording stand-ins for the task queue and the process replacement,
// and a git checkout cloned from a local origin whose releases are signed
// tags.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/config_broadcast.hpp"
#include "ops/update_manager.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/temp_home.hpp"

namespace corvane::ops::update_fixtures {

namespace fs = std::filesystem;
using platform::ProcessOptions;
using platform::Task;
using namespace std::chrono_literals;

// Time that moves only when someone sleeps: every sleep returns at once.
class InstantClock final : public platform::Clock {
 public:
  // Wall and steady time share one offset, so they advance together. The fixed start makes values
  // derived from the clock predictable: a config update started before any sleep gets the id
  // "upd_1735689600".
  SysTime now() const override { return SysTime(std::chrono::seconds(1735689600)) + elapsed_; }
  SteadyTime steady_now() const override { return SteadyTime() + elapsed_; }
  // The coroutine finishes without waiting on a timer. A zero or negative duration leaves the time
  // unchanged but is still recorded, so tests can count requested sleeps as well as their effect.
  Task<void> sleep_for(platform::Duration d) override {
    if (d > platform::Duration::zero()) elapsed_ += d;
    slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    co_return;
  }
  std::vector<std::chrono::milliseconds> slept;

 private:
  platform::Duration elapsed_{};
};

// Log lines of one manager.
struct LogLines {
  // The sink writes into `out` by reference, so a manager holding this logger must not log once
  // the fixture is gone. Members are destroyed in reverse order, which drops the sink before the
  // stream.
  LogLines() {
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("corvane.update.test", sink);
    // A new spdlog logger starts at info level; lowering it lets tests look for debug lines too.
    logger->set_level(spdlog::level::debug);
  }
  bool has(const std::string& part) const { return out.str().find(part) != std::string::npos; }
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  std::shared_ptr<spdlog::logger> logger;
};

// Stands in for the task queue. `draining` stays set from the call of drain() until resume(), even
// when the drain reports a timeout, so a test can tell whether the manager reopened the queue.
class RecordingQueue : public UpdateQueue {
 public:
  Task<bool> drain(double seconds) override {
    ++drains;
    draining = true;
    // A test that sets `blocker` holds the update inside its drain until the event is set. The
    // counter and flag change before the wait, so they can be checked meanwhile. The event is not
    // owned and must outlive the drain.
    if (blocker) co_await blocker->wait();
    co_return !drain_times_out;
  }
  void resume() override {
    ++resumes;
    draining = false;
  }
  int drains = 0, resumes = 0;
  bool draining = false;
  bool drain_times_out = false;
  platform::AsyncEvent* blocker = nullptr;
};

// Records a restart instead of performing it. Returning true reports success while the process
// lives on, so tests can inspect the manager afterwards. The fields hold the latest call; `calls`
// counts them all.
class RecordingReplacer : public ProcessReplacer {
 public:
  bool replace(const fs::path& program, const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env) override {
    this->program = program;
    this->argv = argv;
    this->env = env;
    ++calls;
    return true;
  }
  fs::path program;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  int calls = 0;
};

// The map is captured by value, so the lookup outlives its argument. A missing name gives nullopt,
// which differs from a variable set to an empty string.
inline core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A failing script marks the test as failed but does not stop it, and its output is still
// returned. Stripping the output lets a commit id from `git rev-parse` be compared directly.
inline std::string sh(const std::string& script, const fs::path& cwd, const std::map<std::string, std::string>& env) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.cwd = cwd;
  o.env = env;
  o.timeout = 30s;
  auto r = platform::run_process_sync(o);
  EXPECT_TRUE(r.ok()) << script << "\n" << r.out << r.err;
  return platform::text::strip(r.out);
}

inline void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Settings point at the fixture's clock and replacer, and managers at its broadcaster and queue,
// so a manager must not outlive the fixture. Change settings before make(), which hands them over.
class ApplyTest : public ::testing::Test {
 protected:
  UpdateSettings settings() {
    UpdateSettings s;
    s.program_folder = dir_.path() / "program";
    s.executable = dir_.path() / "bin" / "corvane";
    s.args = {"--port", "9000"};
    s.env = env_of({{"PATH", "/usr/bin:/bin"}});
    s.current_version = [] { return std::string("1.0.0"); };
    s.probe_version = [] { return std::string("1.0.0"); };
    s.clock = &clock_;
    s.replacer = &replacer_;
    s.logger = log_.logger;
    // With no package index command, the result does not depend on what the host's package tool
    // knows.
    s.package_index_command.clear();
    fs::create_directories(s.program_folder);
    return s;
  }
  std::unique_ptr<UpdateManager> make(UpdateSettings s) {
    return std::make_unique<UpdateManager>(&broadcaster_, &queue_, dir_.path() / "data", std::move(s));
  }

  corvane::test::TempDir dir_;
  InstantClock clock_;
  // Built from `clock_`, which therefore has to be declared above it.
  core::ConfigBroadcaster broadcaster_{clock_};
  RecordingQueue queue_;
  RecordingReplacer replacer_;
  LogLines log_;
};


class GitUpdateTest : public ApplyTest {
 protected:
  // Everything is rebuilt from an empty folder, because tests may clear `dir_` and call this
  // again. The configuration and key must exist before the first signed tag is made.
  void SetUp() override {
    home_ = dir_.path() / "home";
    genv_ = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    // Releases are signed with an SSH key that the checkout's git trusts.
    write(home_ / ".gitconfig", "[user]\n\tname = Tester\n\temail = tester@example.com\n\tsigningkey = " +
                                    (home_ / "signkey").string() +
                                    "\n[init]\n\tdefaultBranch = main\n[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n"
                                    "\tallowedSignersFile = " +
                                    (home_ / "allowed_signers").string() + "\n[advice]\n\tdetachedHead = false\n");
    sh("ssh-keygen -q -t ed25519 -N '' -C tester -f signkey && "
       "echo \"tester@example.com $(cat signkey.pub)\" > allowed_signers",
       home_, genv_);
    // The origin is the developers' repository itself; the program folder is a clone of it.
    origin_ = dir_.path() / "origin";
    program_ = dir_.path() / "program";
    write(origin_ / "app.txt", "line 1\nline 2\nline 3\nline 4\nline 5\n");
    write(origin_ / "notes.txt", "notes\n");
    // The tag is made before the clone, so the checkout already knows v1.0.0 and `git describe`
    // there can name it.
    sh("git init -q && git add -A && git commit -q -m one && git tag -s v1.0.0 -m 'release 1.0.0' && "
       "git clone -q . " + program_.string() + " && git -C " + program_.string() + " rev-parse HEAD",
       origin_, genv_);
    v1_ = sh("git rev-parse HEAD", origin_, genv_);
  }

  // A new release on the origin: `sign` false makes a plain annotated tag.
  void publish(const std::string& version, bool sign = true) {
    write(origin_ / "app.txt", "line 1 (" + version + ")\nline 2\nline 3\nline 4\nline 5\n");
    sh(std::string("git commit -q -am ") + version + " && git tag " + (sign ? "-s" : "-a") + " v" + version +
           " -m 'release " + version + "'",
       origin_, genv_);
  }

  UpdateSettings git_settings() {
    UpdateSettings s = settings();
    s.program_folder = program_;
    s.child_env = genv_;
    s.env = env_of(genv_);
    s.build_command = {"/bin/sh", "-c", "echo built > build.log"};
    // Names the nearest tag reachable from the checkout's commit: "v1.1.0" becomes "1.1.0" after a
    // merge, and "1.0.0" comes back after a rollback.
    s.probe_version = [this] {
      ProcessOptions o;
      o.argv = {"git", "describe", "--tags", "--abbrev=0"};
      o.cwd = program_;
      o.env = genv_;
      return platform::text::lstrip(platform::text::strip(platform::run_process_sync(o).out), "v");
    };
    return s;
  }

  std::string head() { return sh("git rev-parse HEAD", program_, genv_); }

  fs::path home_, origin_, program_;
  std::map<std::string, std::string> genv_;
  std::string v1_;
};

}  // namespace corvane::ops::update_fixtures
