#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "engine_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "core/run_credentials.hpp"
#include "tools/opened_file.hpp"

namespace corvane::tools {
namespace {

using namespace std::chrono_literals;
using test::EngineTest;
using test::pump_until;
namespace fs = std::filesystem;

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool process_gone(int pid) {
  auto stat = platform::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST_F(EngineTest, TrueSucceeds) {
  auto e = make();
  ExecResult r = run(*e, "shell", "true");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.metadata.contains("mode"));
  EXPECT_EQ(r.language, "shell");
  EXPECT_EQ(r.code, "true");
}

TEST_F(EngineTest, NonZeroExitReportsStderr) {
  auto e = make();
  ExecResult r = run(*e, "shell", "printf err >&2; exit 3");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.error, "err");
  EXPECT_EQ(r.to_llm_message().rfind("❌ Execution failed (Exit code: 3)\nError: err", 0), 0u);
}

TEST_F(EngineTest, RunsInWorkFolderOfRequest) {
  auto e = make();
  fs::create_directories(home.path() / "agent");
  ExecOptions o;
  o.request.work_dir = (home.path() / "agent").string();
  EXPECT_EQ(platform::text::strip(run(*e, "shell", "pwd", o).std_out), (home.path() / "agent").string());
  EXPECT_EQ(platform::text::strip(run(*e, "shell", "pwd").std_out), work.string());
  EXPECT_EQ(platform::text::strip(run(*e, "python", "import os; print(os.getcwd())").std_out), work.string());
}

TEST_F(EngineTest, PythonTimeoutKillsWholeGroup) {
  auto e = make();
  ExecOptions o;
  o.timeout = 4;
  auto& out = start(*e, "python",
        "import os, subprocess, time\n"
        "p = subprocess.Popen(['sleep', '60'])\n"
        "open('pids.tmp', 'w').write('%d %d' % (os.getpid(), p.pid))\n"
        "os.rename('pids.tmp', 'pids')\n"
        "time.sleep(60)\n",
        o);
  ASSERT_TRUE(pump_until([&] { return fs::exists(work / "pids") && clock.sleepers() > 0; }));
  int py = 0, grandchild = 0;
  {
    std::ifstream in(work / "pids");
    in >> py >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  clock.advance(3s);  // first slice: 1 s of the limit left
  ASSERT_TRUE(pump_until([&] { return clock.sleepers() > 0 || out.has_value(); }));
  EXPECT_FALSE(out.has_value());
  clock.advance(3s);
  ASSERT_TRUE(pump_until([&] { return out.has_value(); }));
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->timeout_limit, 4);
  EXPECT_EQ(out->error, "Execution timed out (4s)");
  EXPECT_FALSE(out->success);
  EXPECT_NEAR(out->execution_time, 6.0, 0.5);
  EXPECT_TRUE(pump_until([&] { return process_gone(py) && process_gone(grandchild); }, 60000ms));
  EXPECT_TRUE(e->running().empty());
  for (const auto& entry : fs::directory_iterator(work)) EXPECT_NE(entry.path().extension(), ".py");
  const Json d = out->to_dict();
  EXPECT_TRUE(d["timed_out"].get<bool>());
  EXPECT_EQ(d["timeout_limit"], 4);
}

TEST_F(EngineTest, ShellTimeoutIsOneWait) {
  auto e = make();
  ExecOptions o;
  o.timeout = 10;
  auto& out = start(*e, "shell", "echo before; touch printed; sleep 30", o);
  ASSERT_TRUE(pump_until([&] { return clock.sleepers() > 0 && fs::exists(work / "printed"); }));
  clock.advance(9s);
  platform::run_ready();
  EXPECT_FALSE(out.has_value());
  clock.advance(1s);
  ASSERT_TRUE(pump_until([&] { return out.has_value(); }));
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->timeout_limit, 10);
  EXPECT_EQ(platform::text::strip(out->std_out), "before");
  EXPECT_EQ(out->to_llm_message().rfind("⏰ Execution timed out! Command was forcibly terminated after 10.0s\nTimeout limit: 10s", 0), 0u);
}

TEST_F(EngineTest, ZeroTimeoutUsesEngineLimit) {
  auto s = settings();
  s.timeout = 7;
  auto e = make(s);
  ExecOptions o;
  o.timeout = 0;
  auto& out = start(*e, "shell", "sleep 30", o);
  ASSERT_TRUE(pump_until([&] { return clock.sleepers() > 0; }));
  clock.advance(7s);
  ASSERT_TRUE(pump_until([&] { return out.has_value(); }));
  EXPECT_EQ(out->timeout_limit, 7);
}

TEST_F(EngineTest, UnsupportedLanguageThrowsAfterCounting) {
  auto e = make();
  ExecOptions o;
  o.work_dir = work.string();
  EXPECT_THROW(platform::run_until_complete(e->execute("ruby", "puts 1", o)), UnsupportedLanguageError);
  EXPECT_EQ(e->execution_count(), 1);
  try {
    platform::run_until_complete(e->execute("ruby", "puts 1", o));
  } catch (const UnsupportedLanguageError& err) {
    EXPECT_STREQ(err.what(), "Unsupported language: ruby");
  }
}

TEST_F(EngineTest, RefusalsBeforeAnythingRuns) {
  auto e = make();
  ExecResult danger = run(*e, "shell", "echo x && reboot");
  EXPECT_EQ(danger.error, "Dangerous command intercepted: reboot");
  EXPECT_EQ(danger.metadata["mode"], "local");
  e->set_permission_checker([](const std::string& cap) { return cap != "execution"; }, "agent");
  ExecOptions o;
  o.metadata = {{"caller", 1}};
  ExecResult denied = run(*e, "shell", "true", o);
  EXPECT_EQ(denied.error, "[Permission] Current Agent does not have code execution permission, operation denied");
  EXPECT_EQ(denied.metadata, (Json{{"caller", 1}, {"permission_denied", "execution"}}));
  e->set_permission_checker([](const std::string&) -> bool { throw std::runtime_error("broken"); });
  EXPECT_FALSE(run(*e, "shell", "true").success);
  EXPECT_EQ(e->execution_count(), 0);
}

TEST_F(EngineTest, ARunsOwnCheckDecidesForThatRunOnly) {
  auto e = make();
  e->set_permission_checker([](const std::string&) { return false; });
  ExecOptions granted;
  granted.permission_checker = [](const std::string&) { return true; };
  EXPECT_TRUE(run(*e, "shell", "touch granted", granted).success);
  EXPECT_TRUE(std::filesystem::exists(work / "granted"));

  auto open = make();
  ExecOptions refused;
  refused.permission_checker = [](const std::string& cap) { return cap != "execution"; };
  ExecResult r = run(*open, "shell", "touch refused", refused);
  EXPECT_EQ(r.metadata["permission_denied"], "execution");
  EXPECT_FALSE(std::filesystem::exists(work / "refused"));
  // The engine itself stays as it was for the next run.
  EXPECT_TRUE(run(*open, "shell", "true").success);
}

TEST_F(EngineTest, CancelCurrentKillsRunningChild) {
  auto e = make();
  EXPECT_FALSE(e->cancel_current());
  auto& out = start(*e, "python", "import time; open('up', 'w').close(); time.sleep(60)");
  ASSERT_TRUE(pump_until([&] { return fs::exists(work / "up"); }));
  EXPECT_TRUE(e->cancel_current());
  ASSERT_TRUE(pump_until([&] { return out.has_value(); }));
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->exit_code, -SIGKILL);
  EXPECT_FALSE(out->timed_out);
}

TEST_F(EngineTest, SessionStopLeavesOtherSessionsRunning) {
  auto e = make();
  ExecOptions oa, ob;
  oa.request.session_id = "sess_a";
  ob.request.session_id = "sess_b";
  auto& a = start(*e, "shell", "touch a_up; sleep 30", oa);
  auto& b = start(*e, "shell", "touch b_up; while [ ! -e b_go ]; do sleep 0.02; done; echo b_done", ob);
  ASSERT_TRUE(pump_until([&] { return fs::exists(work / "a_up") && fs::exists(work / "b_up"); }));
  EXPECT_TRUE(e->cancel_session("sess_a"));
  ASSERT_TRUE(pump_until([&] { return a.has_value(); }));
  EXPECT_EQ(a->exit_code, -SIGKILL);
  // A new run of another session does not undo anything, and b keeps going.
  ExecOptions oc;
  oc.request.session_id = "sess_c";
  EXPECT_TRUE(run(*e, "shell", "true", oc).success);
  EXPECT_FALSE(e->cancel_session("sess_a"));
  // b was never signalled: told to finish, it ends on its own with its output.
  std::ofstream(work / "b_go").put('\n');
  ASSERT_TRUE(pump_until([&] { return b.has_value(); }));
  EXPECT_TRUE(b->success);
  EXPECT_EQ(b->exit_code, 0);
  EXPECT_NE(b->std_out.find("b_done"), std::string::npos);
}

TEST_F(EngineTest, OutputIsCappedButCounted) {
  auto s = settings();
  s.output_cap = 1000;
  auto e = make(s);
  ExecResult r = run(*e, "shell", "head -c 200000 /dev/zero | tr '\\0' a");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.std_out.size(), 1000u);
  EXPECT_EQ(r.metadata["stdout_total_bytes"], 200000);
}

TEST_F(EngineTest, ChildEnvironmentIsAllowListed) {
  auto s = settings();
  (*s.source_env)["OPENAI_API_KEY"] = "sk-secret";
  (*s.source_env)["CORVANE_API_TOKEN"] = "tok";
  (*s.source_env)["SMTP_PASSWORD"] = "pw";
  (*s.source_env)["CORVANE_SECRET_KEY"] = "k";
  (*s.source_env)["RANDOM_THING"] = "r";
  auto e = make(s);
  ExecResult r = run(*e, "shell", "env");
  for (const char* hidden : {"sk-secret", "CORVANE_API_TOKEN", "SMTP_PASSWORD", "CORVANE_SECRET_KEY", "RANDOM_THING"})
    EXPECT_EQ(r.std_out.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(r.std_out.find("PYTHONIOENCODING=utf-8"), std::string::npos);
  EXPECT_NE(r.std_out.find("LANG=C.UTF-8"), std::string::npos);
  ExecOptions o;
  o.env = {{"EXTRA_VAR", "yes"}};
  EXPECT_NE(run(*e, "shell", "echo $EXTRA_VAR", o).std_out.find("yes"), std::string::npos);
}

// Each run gets a credential of its own, live while it runs and gone when it
// ends; one the run was handed in its environment is not kept.
TEST_F(EngineTest, EachRunCarriesItsOwnCredentialWhileItRuns) {
  auto credentials = std::make_shared<core::RunCredentials>();
  auto e = make();
  e->set_run_credentials(credentials);
  // The run waits for the file "go" in its folder: its credential is live meanwhile.
  auto& running = start(*e, "shell", "echo \"$CORVANE_RUN_TOKEN\"; while [ ! -e go ]; do sleep 0.05; done");
  ASSERT_TRUE(pump_until([&] { return credentials->live() == 1; }));
  platform::fs::write_private_file(work / "go", "");
  ASSERT_TRUE(pump_until([&] { return running.has_value(); }, std::chrono::milliseconds(120000)));
  const std::string first(platform::text::strip(running->std_out));
  EXPECT_EQ(first.size(), 48u) << running->std_out;
  EXPECT_FALSE(credentials->valid(first));
  EXPECT_EQ(credentials->live(), 0u);

  ExecOptions forged;
  forged.env = {{"CORVANE_RUN_TOKEN", "forged"}};
  const std::string second(platform::text::strip(run(*e, "shell", "echo \"$CORVANE_RUN_TOKEN\"", forged).std_out));
  EXPECT_EQ(second.size(), 48u);
  EXPECT_NE(second, first);
  EXPECT_EQ(credentials->live(), 0u);

  // Without a store, runs carry none.
  EXPECT_EQ(platform::text::strip(run(*make(), "shell", "echo \"[$CORVANE_RUN_TOKEN]\"", forged).std_out), "[]");
}

// Non-dumpable keeps an ordinary user's commands out of the service's
// /proc/<pid>/environ, not root's: the start-up warns for root in local mode.
TEST(ServiceEnvironmentExposure, RootInLocalModeOnly) {
  struct Case {
    unsigned uid;
    const char* mode;
    bool exposed;
  };
  for (const Case& c : {Case{0, "local", true}, Case{0, "", true}, Case{0, "sandbox", false},
                        Case{1000, "local", false}, Case{1000, "sandbox", false}})
    EXPECT_EQ(local_runs_see_service_environment(c.uid, c.mode), c.exposed) << c.uid << " " << c.mode;
}

TEST_F(EngineTest, PathGetsUsualFoldersInFront) {
  auto s = settings();
  s.source_env = EnvMap{{"PATH", "/usr/bin"}, {"HOME", "/h"}};
  s.companion_dir = home.path() / "no-companion";  // keep a built corvane-ai out of the expectation
  auto e = make(s);
  EXPECT_EQ(e->base_env().at("PATH"),
            "/h/.npm-global/bin:/h/.cargo/bin:/h/.local/bin:/sbin:/usr/sbin:/bin:/usr/local/bin:/usr/bin");
}

TEST_F(EngineTest, CompanionFolderJoinsPath) {
  auto s = settings();
  s.companion_dir = home.path() / "bin";
  fs::create_directories(s.companion_dir);
  std::ofstream(s.companion_dir / "corvane-ai") << "#!/bin/sh\necho companion $1\n";
  fs::permissions(s.companion_dir / "corvane-ai", fs::perms::owner_all);
  auto e = make(s);
  EXPECT_EQ(e->base_env().at("PATH").rfind(s.companion_dir.string() + ":", 0), 0u);
  EXPECT_EQ(platform::text::strip(run(*e, "shell", "corvane-ai ok").std_out), "companion ok");
}

TEST_F(EngineTest, BlockingFormOutsideTheLoop) {
  auto e = make();
  ExecOptions o;
  o.work_dir = work.string();
  ExecResult r = e->execute_sync("python", "print('sync')", o);
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(platform::text::strip(r.std_out), "sync");
}

// A run works in the folder of the agent it runs for; the engine has none of
// its own to fall back on, so a run naming none is refused before it starts.
TEST_F(EngineTest, ARunNamingNoWorkingFolderIsRefused) {
  auto e = make();
  for (const auto& [language, code] : {std::pair{"shell", "echo ran"}, std::pair{"python", "print('ran')"}}) {
    SCOPED_TRACE(language);
    const ExecResult r = e->execute_sync(language, code);
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.std_out, "");
    EXPECT_NE(r.error.find("working folder"), std::string::npos) << r.error;
  }
}

TEST_F(EngineTest, MissingWorkFolder) {
  auto e = make();
  ExecOptions o;
  o.work_dir = (home.path() / "missing").string();
  ExecResult py = run(*e, "python", "print(1)", o);
  EXPECT_EQ(py.error.rfind("Failed to create temporary file: ", 0), 0u) << py.error;
  ExecResult sh = run(*e, "shell", "true", o);
  EXPECT_FALSE(sh.success);
  EXPECT_NE(sh.error.find("No such file or directory"), std::string::npos) << sh.error;
}

TEST_F(EngineTest, ShebangChoosesDetectedShell) {
  auto e = make();
  ASSERT_TRUE(e->shells().count("sh"));
  EXPECT_EQ(e->shell_command("shell", "#!/bin/sh\necho hi")[0], e->shells().at("sh"));
  // "env" is no shell: the usual choice stays.
  EXPECT_EQ(e->shell_command("bash", "#!/usr/bin/env sh\necho")[1], "-c");
  EXPECT_EQ(e->shell_command("cmd", "dir"), (std::vector<std::string>{"cmd", "/c", "dir"}));
}

TEST_F(EngineTest, ModeSwitching) {
  auto e = make();
  EXPECT_FALSE(e->set_execution_mode("docker"));
  EXPECT_EQ(e->execution_mode(), "local");
  EXPECT_EQ(e->get_execution_info()["sandbox_type"], nullptr);
  std::ofstream(home.path() / "docker_info_fails") << "";
  EXPECT_TRUE(e->set_execution_mode("sandbox"));
  EXPECT_EQ(e->execution_mode(), "sandbox");
  EXPECT_FALSE(e->docker_available());
  const Json stats = e->get_stats();
  EXPECT_EQ(stats["timeout"], 300);
  EXPECT_TRUE(stats["env_cached"].get<bool>());
}

class SandboxTest : public EngineTest {};

// The loop thread serves every chat: the probes run as awaited child
// processes at the first sandbox run, not while the engine is built or its
// mode is switched from a request handler.
TEST_F(SandboxTest, ProbesRunAwaitedAtTheFirstSandboxRunOnly) {
  auto s = settings();
  s.execution_mode = "sandbox";
  auto e = make(s);
  EXPECT_TRUE(e->set_execution_mode("sandbox"));
  EXPECT_FALSE(e->docker_probed());
  EXPECT_FALSE(fs::exists(home.path() / "docker.log"));
  run(*e, "cmd", "echo inside");
  run(*e, "cmd", "echo again");
  EXPECT_TRUE(e->docker_probed());
  auto log = platform::fs::read_file(home.path() / "docker.log").value_or("");
  std::size_t probes = 0;
  for (std::size_t at = log.find("info"); at != std::string::npos; at = log.find("info", at + 1)) ++probes;
  EXPECT_EQ(probes, 1u) << log;
}

TEST_F(SandboxTest, ContainerRunThroughDockerCommandLine) {
  auto s = settings();
  s.execution_mode = "sandbox";
  auto e = make(s);
  ExecResult r = run(*e, "cmd", "echo inside");
  ASSERT_TRUE(e->docker_available());
  EXPECT_EQ(e->get_execution_info()["sandbox_type"], "docker");
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(platform::text::strip(r.std_out), "inside");
  EXPECT_EQ(r.metadata["mode"], "sandbox");
  EXPECT_EQ(r.metadata["image"], "python:3.12-slim");
  auto log = platform::fs::read_file(home.path() / "docker.log").value_or("");
  const std::string expect = "run --rm --memory 512m --cpus 1 --pids-limit 64 --workdir /workspace --network none -v " +
                             work.string() + ":/workspace:ro --name corvane_exec_1_";
  EXPECT_NE(log.find(expect), std::string::npos) << log;
  EXPECT_NE(log.find(" python:3.12-slim sh -c echo inside"), std::string::npos) << log;
  EXPECT_EQ(run(*e, "powershell", "Get-Date").error, "PowerShell does not support sandbox mode");
}

// The container gets a network only with the setting on and the run's own
// network right.
TEST_F(SandboxTest, ContainerNetworkNeedsTheSettingAndTheRunsRight) {
  struct Case {
    bool setting;
    bool right;
    bool networked;
  } cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "setting " << c.setting << ", right " << c.right);
    fs::remove(home.path() / "docker.log");
    auto s = settings();
    s.execution_mode = "sandbox";
    s.sandbox_network = c.setting;
    auto e = make(s);
    ExecOptions o;
    o.permission_checker = [right = c.right](const std::string& cap) { return cap != "network" || right; };
    ExecResult r = run(*e, "cmd", "echo inside", o);
    ASSERT_TRUE(e->docker_available());
    EXPECT_TRUE(r.success) << r.error;
    auto log = platform::fs::read_file(home.path() / "docker.log").value_or("");
    ASSERT_NE(log.find("run --rm "), std::string::npos) << log;
    EXPECT_EQ(log.find("--network none") == std::string::npos, c.networked) << log;
  }
}

TEST_F(SandboxTest, RequestModeWinsOverEngineMode) {
  auto e = make();
  ExecOptions o;
  o.request.execution_mode = "sandbox";
  ExecResult r = run(*e, "shell", "echo hi", o);
  EXPECT_EQ(r.metadata["mode"], "sandbox");
  EXPECT_EQ(e->execution_mode(), "local");
  EXPECT_FALSE(run(*e, "shell", "echo hi").metadata.contains("mode"));
}

TEST_F(SandboxTest, NoRuntimeAndNoIsolationRefuses) {
  std::ofstream(home.path() / "docker_info_fails") << "";
  auto s = settings();
  s.execution_mode = "sandbox";
  s.isolation_tool = "no-such-isolation-tool";
  auto e = make(s);
  ExecResult r = run(*e, "shell", "touch should_not_exist");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.rfind("Sandbox unavailable: ", 0), 0u) << r.error;
  EXPECT_EQ(r.metadata["mode"], "sandbox");
  EXPECT_FALSE(fs::exists(work / "should_not_exist"));
  EXPECT_EQ(e->get_execution_info()["sandbox_type"], "unavailable");
}

TEST_F(SandboxTest, LightSandboxIsolates) {
  std::ofstream(home.path() / "docker_info_fails") << "";
  auto s = settings();
  s.execution_mode = "sandbox";
  auto e = make(s);
  if (!platform::run_until_complete(e->light_isolation_available())) GTEST_SKIP() << "bwrap cannot isolate on this host";
  ExecResult w = run(*e, "shell", "echo ok > inside.txt && cat inside.txt");
  EXPECT_TRUE(w.success) << w.error;
  EXPECT_TRUE(fs::exists(work / "inside.txt"));
  EXPECT_EQ(w.metadata["sandbox_type"], "lightweight");
  // The host is read-only, and /tmp is private: neither write reaches the host.
  const fs::path host_file = "/etc/corvane_sandbox_probe_" + work.parent_path().filename().string();
  EXPECT_FALSE(run(*e, "shell", "touch " + host_file.string()).success);
  EXPECT_FALSE(fs::exists(host_file));
  EXPECT_TRUE(run(*e, "shell", "touch " + (home.path() / "outside.txt").string()).success);
  EXPECT_FALSE(fs::exists(home.path() / "outside.txt"));
  ExecResult py = run(*e, "python", "print(2 + 2)");
  EXPECT_EQ(platform::text::strip(py.std_out), "4") << py.error;
  EXPECT_EQ(run(*e, "powershell", "x").error, "PowerShell does not support sandbox mode");
}

// The light sandbox binds the right to write files for every program a run
// starts: without it the work folder is there to read only, named or as the
// folder the service checked; with it, written as before.
TEST_F(SandboxTest, LightSandboxWorkFolderIsWrittenOnlyWithTheRightToWriteFiles) {
  std::ofstream(home.path() / "docker_info_fails") << "";
  auto s = settings();
  s.execution_mode = "sandbox";
  auto e = make(s);
  if (!platform::run_until_complete(e->light_isolation_available())) GTEST_SKIP() << "bwrap cannot isolate on this host";
  fs::create_directories(work);
  std::ofstream(work / "kept.txt") << "kept\n";
  for (const bool may_write : {false, true}) {
    for (const bool checked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "file_write " << may_write << ", checked folder " << checked);
      fs::remove(work / "f");
      fs::remove(work / "g");
      ExecOptions o;
      o.permission_checker = [may_write](const std::string& cap) { return cap != "file_write" || may_write; };
      if (checked) {
        o.request.work_dir = work.string();
        o.request.work_folder = open_folder(work);
        ASSERT_TRUE(o.request.work_folder);
      }
      const ExecResult r = run(*e, "shell", "cat kept.txt; echo x > f", o);
      EXPECT_EQ(r.metadata["sandbox_type"], "lightweight") << r.error;
      EXPECT_EQ(r.std_out, "kept\n") << r.std_err;
      EXPECT_EQ(r.success, may_write) << r.std_err;
      EXPECT_EQ(fs::exists(work / "f"), may_write);
      const ExecResult p = run(*e, "python", "open('g', 'w').write('x')", o);
      EXPECT_EQ(p.success, may_write) << p.error;
      EXPECT_EQ(fs::exists(work / "g"), may_write);
    }
  }
}

// The service's home is an empty, writable folder inside (its configuration
// out of sight), as are /tmp, /run and /var; a work folder that holds the
// home is refused rather than bound.
TEST_F(SandboxTest, LightSandboxHomeIsEmptyAndAFolderHoldingItIsRefused) {
  std::ofstream(home.path() / "docker_info_fails") << "";
  fs::create_directories(home.path() / ".corvane");
  std::ofstream(home.path() / ".corvane" / "config.json") << "{\"api_key\": \"service-secret\"}";
  auto s = settings();
  s.execution_mode = "sandbox";
  auto e = make(s);
  if (!platform::run_until_complete(e->light_isolation_available())) GTEST_SKIP() << "bwrap cannot isolate on this host";
  ExecResult r = run(*e, "shell",
                     "cat ~/.corvane/config.json; ls -A ~; echo kept > ~/.cache_probe && cat ~/.cache_probe; "
                     "touch /run/x /var/tmp/x \"$TMPDIR/x\" && echo places-writable; echo $TMPDIR");
  EXPECT_EQ(r.std_out, "workspace\nkept\nplaces-writable\n/tmp\n") << r.std_err;
  EXPECT_FALSE(fs::exists(home.path() / ".cache_probe"));

  ExecOptions o;
  o.work_dir = home.path().string();
  ExecResult refused = run(*e, "shell", "touch made_here", o);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error.rfind("Sandbox refused: ", 0), 0u) << refused.error;
  EXPECT_FALSE(fs::exists(home.path() / "made_here"));
}

// A run in a folder the service checked works in the folder that was
// opened, as its descriptor, though its name leads elsewhere by now: in the
// light sandbox even where containers run (a volume would name it again),
// its Python script made there too. The files handed to it are shown
// read-only at their paths, and the companion learns where its documents go.
TEST_F(SandboxTest, ACheckedFolderIsUsedAsOpenedWhateverItsNameLeadsTo) {
  auto s = settings();
  s.execution_mode = "sandbox";
  auto e = make(s);
  if (!platform::run_until_complete(e->light_isolation_available())) GTEST_SKIP() << "bwrap cannot isolate on this host";
  const fs::path checked = home.path() / "exchange" / "5";
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(checked);
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "secret.txt") << "not-for-the-run";
  const fs::path stored = home.path() / "uploads" / "2025-01" / "0a1b2c3d-4e5_figures.csv";
  fs::create_directories(stored.parent_path());
  std::ofstream(stored) << "a,1\nb,2\n";

  ExecOptions o;
  o.request.work_dir = checked.string();
  o.request.work_folder = open_folder(checked);
  ASSERT_TRUE(o.request.work_folder);
  o.read_only_files = {{stored, open_for_reading(stored)}};
  // The name now leads to another folder.
  fs::rename(checked, home.path() / "exchange" / "moved");
  fs::create_directory_symlink(elsewhere, checked);

  ExecResult r = run(*e, "shell",
                     "pwd; ls; echo made > made.txt; cat " + stored.string() + "; echo x >> " + stored.string() +
                         " || echo handed-read-only; echo \"out=$CORVANE_OUTPUT_FOLDER\"; "
                         "for f in /proc/self/fd/*; do n=${f##*/}; [ \"$n\" -ge 3 ] && echo \"open-fd-$n\"; done",
                     o);
  EXPECT_EQ(r.metadata["sandbox_type"], "lightweight") << r.error;
  EXPECT_EQ(r.std_out.find("secret.txt"), std::string::npos) << r.std_out;
  EXPECT_NE(r.std_out.find(checked.string() + "\n"), std::string::npos) << r.std_out;
  EXPECT_NE(r.std_out.find("a,1\nb,2\n"), std::string::npos) << r.std_out;
  EXPECT_NE(r.std_out.find("handed-read-only"), std::string::npos) << r.std_out;
  EXPECT_NE(r.std_out.find("out=" + checked.string()), std::string::npos) << r.std_out;
  // The descriptors bubblewrap was handed stay outside: only the shell's own
  // listing of the folder is open in the command.
  EXPECT_EQ(r.std_out.find("open-fd-"), r.std_out.rfind("open-fd-")) << r.std_out;
  EXPECT_TRUE(fs::exists(home.path() / "exchange" / "moved" / "made.txt"));
  EXPECT_FALSE(fs::exists(elsewhere / "made.txt"));
  EXPECT_EQ(platform::fs::read_file(stored).value_or(""), "a,1\nb,2\n");
  EXPECT_FALSE(fs::exists(home.path() / "docker.log") &&
               platform::fs::read_file(home.path() / "docker.log").value_or("").find("run ") != std::string::npos);

  ExecOptions py;
  py.request.work_dir = checked.string();
  py.request.work_folder = o.request.work_folder;
  ExecResult p = run(*e, "python", "import os; print(sorted(os.listdir('.')))", py);
  EXPECT_NE(p.std_out.find("made.txt"), std::string::npos) << p.std_out << p.error;
  for (const auto& entry : fs::directory_iterator(elsewhere))
    EXPECT_EQ(entry.path().filename().string().rfind("corvane_exec_", 0), std::string::npos) << entry.path();
}

// A TCP port listening on the host's 127.0.0.1 (connections wait in its
// backlog; none is accepted).
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Whether this process, on the host's network, gets through.
  bool reachable_from_host() const {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (c >= 0) ::close(c);
    return ok;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Connects to the listener from inside (bash's /dev/tcp), then shows the
// sandbox's routes, addresses and resolver. Only loopback is dialled.
std::string network_probe(int port) {
  return "if (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
         ") 2>/dev/null; then echo HOST-LOOPBACK-REACHED; else echo host-loopback-unreachable; fi; "
         "cat /proc/net/route /proc/net/fib_trie /etc/resolv.conf";
}

class SandboxNetworkTest : public SandboxTest {
 protected:
  // A light sandbox engine, or a skip when this host cannot run one with the
  // network helper (no bwrap, no slirp4netns, or no tun device for a user).
  std::shared_ptr<ExecutionEngine> light_engine(bool network) {
    std::ofstream(home.path() / "docker_info_fails") << "";
    auto s = settings();
    s.execution_mode = "sandbox";
    s.sandbox_network = network;
    auto e = make(s);
    if (!platform::run_until_complete(e->light_isolation_available())) {
      skip_ = "bwrap cannot isolate on this host";
      return e;
    }
    if (network && !platform::find_executable("slirp4netns", "/usr/local/bin:/usr/bin:/bin"))
      skip_ = "slirp4netns is not installed";
    else if (network && ::geteuid() != 0 && ::access("/dev/net/tun", R_OK | W_OK) != 0)
      skip_ = "no access to /dev/net/tun";
    return e;
  }
  std::string skip_;
};

// The network right gives the sandbox a network of its own (slirp's tap0
// with a 10.0.2.x address, slirp's resolver), never the host's: a port on
// the host's 127.0.0.1, where the service's API listens, stays out of reach.
TEST_F(SandboxNetworkTest, NetworkRightGetsANamespaceOfItsOwn) {
  auto e = light_engine(true);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  LoopbackListener listener;
  ASSERT_GT(listener.port(), 0);
  ASSERT_TRUE(listener.reachable_from_host());
  ExecOptions o;
  o.env["TMPDIR"] = (home.path() / "tmp").string();
  fs::create_directories(home.path() / "tmp");
  ExecResult r = run(*e, "shell", network_probe(listener.port()) + "; echo ok > ran.txt", o);
  ASSERT_TRUE(r.success) << r.error << r.std_out;
  EXPECT_EQ(r.metadata["sandbox_type"], "lightweight");
  EXPECT_NE(r.std_out.find("host-loopback-unreachable"), std::string::npos) << r.std_out;
  EXPECT_EQ(r.std_out.find("HOST-LOOPBACK-REACHED"), std::string::npos) << r.std_out;
  EXPECT_NE(r.std_out.find("\ntap0\t00000000\t0202000A"), std::string::npos) << "default route via slirp\n" << r.std_out;
  EXPECT_NE(r.std_out.find("10.0.2.100"), std::string::npos) << r.std_out;
  EXPECT_NE(r.std_out.find("nameserver 10.0.2.3"), std::string::npos) << r.std_out;
  EXPECT_TRUE(fs::exists(work / "ran.txt"));
  // The launcher's pipes are gone, and the exit status is the command's.
  EXPECT_TRUE(fs::is_empty(home.path() / "tmp"));
  ExecResult failed = run(*e, "shell", "exit 7", o);
  EXPECT_EQ(failed.exit_code, 7);
}

TEST_F(SandboxNetworkTest, WithoutTheRightOnlyItsOwnLoopback) {
  auto e = light_engine(false);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  LoopbackListener listener;
  ASSERT_TRUE(listener.reachable_from_host());
  ExecResult r = run(*e, "shell", network_probe(listener.port()));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_NE(r.std_out.find("host-loopback-unreachable"), std::string::npos) << r.std_out;
  EXPECT_EQ(r.std_out.find("tap0"), std::string::npos) << r.std_out;
}

// The setting alone gives no network: a run acting for an agent without the
// network right gets its own loopback only, and needs no helper for that.
TEST_F(SandboxNetworkTest, TheRunsNetworkRightDecidesWithTheSettingOn) {
  auto e = light_engine(true);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  LoopbackListener listener;
  ASSERT_TRUE(listener.reachable_from_host());
  ExecOptions denied;
  denied.permission_checker = [](const std::string& cap) { return cap != "network"; };
  ExecResult r = run(*e, "shell", network_probe(listener.port()), denied);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_NE(r.std_out.find("host-loopback-unreachable"), std::string::npos) << r.std_out;
  EXPECT_EQ(r.std_out.find("tap0"), std::string::npos) << r.std_out;
  EXPECT_EQ(r.std_out.find("10.0.2."), std::string::npos) << r.std_out;

  // The same engine's next run, granted, is connected: the check is per run.
  ExecOptions granted;
  granted.permission_checker = [](const std::string&) { return true; };
  ExecResult connected = run(*e, "shell", network_probe(listener.port()), granted);
  ASSERT_TRUE(connected.success) << connected.error;
  EXPECT_NE(connected.std_out.find("\ntap0\t"), std::string::npos) << connected.std_out;

  // Without the right the missing helper does not matter.
  auto s = settings();
  s.execution_mode = "sandbox";
  s.sandbox_network = true;
  s.network_helper = "no-such-network-helper";
  auto without_helper = make(s);
  ExecResult offline = run(*without_helper, "shell", "echo ran > offline.txt", denied);
  EXPECT_TRUE(offline.success) << offline.error;
  EXPECT_TRUE(fs::exists(work / "offline.txt"));
}

// A service running as root must not hand its capabilities to sandboxed
// commands (they could remount the host writable or leave their network).
TEST_F(SandboxNetworkTest, CommandsHoldNoCapabilities) {
  for (bool network : {false, true}) {
    auto e = light_engine(network);
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ExecResult r = run(*e, "shell", "grep CapEff /proc/self/status");
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(platform::text::strip(r.std_out), "CapEff:\t0000000000000000") << "network " << network;
  }
}

// Without the helper the run is refused, never given the host's network.
TEST_F(SandboxNetworkTest, MissingHelperRefusesTheRun) {
  std::ofstream(home.path() / "docker_info_fails") << "";
  auto s = settings();
  s.execution_mode = "sandbox";
  s.sandbox_network = true;
  s.network_helper = "no-such-network-helper";
  auto e = make(s);
  if (!platform::run_until_complete(e->light_isolation_available())) GTEST_SKIP() << "bwrap cannot isolate on this host";
  ExecResult r = run(*e, "shell", "touch should_not_exist");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.rfind("Sandbox network unavailable: no-such-network-helper is not installed", 0), 0u) << r.error;
  EXPECT_EQ(r.metadata["mode"], "sandbox");
  EXPECT_FALSE(fs::exists(work / "should_not_exist"));
}

TEST(ExecResultForm, CapsAndMessages) {
  ExecResult r;
  r.success = true;
  r.std_out = std::string(40000, 'a');
  r.execution_time = 0.0512;
  Json d = r.to_dict();
  const std::string note = "\n... [truncated, total 40000 chars]";  // inside the limit
  EXPECT_EQ(d["stdout"], std::string(30000 - note.size(), 'a') + note);
  EXPECT_EQ(d["execution_time"], 0.051);
  EXPECT_FALSE(d.contains("code"));
  EXPECT_FALSE(d.contains("timed_out"));
  r.std_out = std::string(30000, 'b');
  EXPECT_EQ(r.to_dict()["stdout"], r.std_out);
  ExecResult empty;
  empty.success = true;
  empty.execution_time = 0.05;
  EXPECT_EQ(empty.to_llm_message(), "✅ Execution successful (elapsed: 0.05s)");
  empty.std_out = " hi \n";
  EXPECT_EQ(empty.to_llm_message(), "✅ Execution successful (elapsed: 0.05s)\nOutput:\n```\nhi\n```");
}

}  // namespace
}  // namespace corvane::tools
