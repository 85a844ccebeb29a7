// A command runs once, also across a crash of the service. A group member's
// turn runs a command with a side effect; the service is killed with SIGKILL
// while it runs and started again: the effect happens at most once, nothing
// of the interrupted command runs on, the recovered task completes without
// running again what the interrupted attempt started (its member is told
// which commands those were) and runs what it had not, and a remote desktop
// the crashed run started is taken up by the new one. After a clean stop and
// a start, the recovered task completes the same way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ActCall command(const std::string& line) { return ActCall{"command", Json{{"command", line}}}; }

class CommandOnce : public ActsProgramTest {
 protected:
  void SetUp() override {
    ActsProgramTest::SetUp();
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
  }

  void TearDown() override {
    if (pid_ > 0 && desktop_) call_api("POST", "/api/vnc/stop", Json::object(), 120s);
    ActsProgramTest::TearDown();
    // Whatever a failed run left of the command it watched.
    if (command_) platform::end_recorded_group(*command_);
  }

  // A group whose one member runs the commands scripted under `key`. The
  // member owns the group: an owner answers its group's messages too, and
  // the model keeps the tool answers per key, not per member, so a second
  // member running the same calls (in its own workspace, its interrupted
  // command started or not when the service was killed) would write its
  // answers over this member's.
  void group_task(const std::string& key, std::vector<ActCall> calls) {
    member_ = make_agent("Worker");
    ASSERT_FALSE(member_.empty());
    set_rights(member_, rights(true));
    model.run(key, std::move(calls));
    const Json group = api_json("POST", "/api/groups",
                                Json{{"name", "Crew"}, {"owner", member_}, {"members", {member_}}})["group"];
    gid_ = group.value("id", "");
    ASSERT_EQ(group["members"].size(), 1u) << group.dump();
    ASSERT_FALSE(gid_.empty());
    // The answer comes when the members have replied: not waited for.
    call_api("POST", "/api/groups/" + gid_ + "/messages", Json{{"message", "RUN " + key}}, 1s);
  }

  // The command that wrote its shell's id into `file`, once it runs.
  void watch_command(const fs::path& file) {
    std::string pid;
    ASSERT_TRUE(eventually([&] {
      pid = platform::fs::read_file(file).value_or("");
      return pid.find('\n') != std::string::npos;
    }, 120s)) << output();
    command_ = platform::process_identity(std::atoi(pid.c_str()));
    ASSERT_TRUE(command_) << "the command is not running";
    ASSERT_EQ(command_->pgid, command_->pid) << "it leads a process group of its own";
  }

  // The processes of the watched command's group that still run.
  std::vector<int> command_processes() const {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      auto who = platform::process_identity(std::atoi(name.c_str()));
      if (who && who->pgid == command_->pgid && who->start_ticks >= command_->start_ticks) out.push_back(who->pid);
    }
    return out;
  }

  // The group's task once it no longer runs.
  Json finished_task() {
    EXPECT_TRUE(eventually([&] { return !api_json("GET", "/api/groups/" + gid_ + "/status").value("running", true); },
                           300s))
        << log_text();
    const Json tasks = api_json("GET", "/api/tasks");
    for (const auto& t : tasks["tasks"])
      if (t.value("group_id", "") == gid_) return t;
    return tasks;
  }

  fs::path workspace_file(const std::string& name) const { return workspace(member_) / name; }

  bool desktop_available() const {
    for (const char* program : {"Xvfb", "x11vnc", "websockify", "xdpyinfo"})
      if (!platform::find_executable(program)) return false;
    return true;
  }

  std::string member_, gid_;
  std::optional<platform::ProcessIdentity> command_;
  bool desktop_ = false;
};

TEST_F(CommandOnce, AKilledServiceRunsNoCommandTwice) {
  if (desktop_available()) {
    desktop_ = true;
    extra_env_ = {"CORVANE_VNC_DISPLAY=:" + std::to_string(700 + ::getpid() % 200),
                  "CORVANE_VNC_PORT=" + std::to_string(free_loopback_port()),
                  "CORVANE_VNC_WS_PORT=" + std::to_string(free_loopback_port())};
  }
  start(model.server);
  Json desktop;
  if (desktop_) {
    desktop = api_json("POST", "/api/vnc/start");
    ASSERT_TRUE(desktop.value("success", false)) << desktop.dump() << output();
    desktop = api_json("GET", "/api/vnc/status");
  }
  const ActCall first = command("echo one >> effect.txt");
  const ActCall interrupted = command("echo $$ > started.txt; sleep 60; echo two >> effect.txt");
  group_task("once", {first, interrupted});
  watch_command(workspace_file("started.txt"));

  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // The rerun's model asks for the same commands again, and one more.
  model.run("once", {first, interrupted, command("echo three >> effect.txt")});
  start(model.server);

  // Nothing of the interrupted command runs on.
  EXPECT_EQ(command_processes(), std::vector<int>{});
  const Json task = finished_task();
  EXPECT_EQ(task.value("status", ""), "completed") << task.dump() << log_text();
  // Each effect once: the first command's, none of the interrupted one's
  // end, and the command the interrupted attempt had not started.
  EXPECT_EQ(platform::fs::read_file(workspace_file("effect.txt")).value_or(""), "one\nthree\n");
  EXPECT_NE(model.result("once", 0).find("Not run again"), std::string::npos) << model.result("once", 0);
  EXPECT_NE(model.result("once", 1).find("Not run again"), std::string::npos) << model.result("once", 1);
  // The member was told which commands had started.
  EXPECT_NE(model.requests_with("Taken up again after an interruption").find("sleep 60"), std::string::npos);

  if (desktop_) {
    Json adopted = api_json("GET", "/api/vnc/status");
    EXPECT_TRUE(adopted.value("running", false)) << adopted.dump() << output();
    EXPECT_TRUE(adopted["xvfb"].value("attached", false)) << adopted.dump();
    EXPECT_EQ(adopted["x11vnc"]["pid"], desktop["x11vnc"]["pid"]) << adopted.dump();
  }
}

TEST_F(CommandOnce, AfterACleanStopTheRecoveredTaskStillCompletes) {
  start(model.server);
  const ActCall interrupted = command("echo $$ > started.txt; sleep 60; echo late >> effect.txt");
  group_task("stopped", {interrupted});
  watch_command(workspace_file("started.txt"));
  stop();
  // The stop ended the command with the service.
  EXPECT_EQ(command_processes(), std::vector<int>{});

  model.run("stopped", {interrupted, command("echo after >> effect.txt")});
  start(model.server);
  const Json task = finished_task();
  EXPECT_EQ(task.value("status", ""), "completed") << task.dump() << log_text();
  EXPECT_EQ(platform::fs::read_file(workspace_file("effect.txt")).value_or(""), "after\n");
}

// A private message's wake-up cut off by a kill: taken up after the next
// start, it does not run the interrupted command again, neither as it was
// nor inside a longer command written with other blanks; a command of the
// same turn that the interrupted attempt had not started runs.
TEST_F(CommandOnce, AWakeUpTakenUpAfterAKillRunsTheInterruptedCommandInNoLongerCommand) {
  start(model.server);
  member_ = make_agent("Answerer");
  ASSERT_FALSE(member_.empty());
  set_rights(member_, rights(true));
  const std::string interrupted = "echo $$ > started.txt; sleep 60; echo two >> effect.txt";
  model.run("woken", {command("ls"), command("echo one >> effect.txt"), command(interrupted)});
  // Agent 1 asks: the woken turn runs as the answering agent's own, in its workspace.
  person_asks("1", "ask",
              {{"send_private_message", {{"target_agent", member_}, {"message", "RUN woken"}, {"wait_timeout", 0}}}});
  watch_command(workspace_file("started.txt"));

  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  model.run("woken", {command("cd .  &&  echo $$ > started.txt;   sleep 60;\necho two >> effect.txt && echo tail >> effect.txt"),
                      command("ls -la | wc -l"), command("echo one >> effect.txt"), command("echo three >> effect.txt")});
  start(model.server);

  ASSERT_TRUE(eventually([&] { return model.done("woken"); })) << log_text();
  EXPECT_EQ(command_processes(), std::vector<int>{});
  EXPECT_NE(model.result("woken", 0).find("Not run again"), std::string::npos) << model.result("woken", 0);
  // A command that ended before the kill is not run again as itself, but a
  // longer line holding it runs: only the cut-off one is looked for inside.
  EXPECT_EQ(model.result("woken", 1).find("Not run again"), std::string::npos) << model.result("woken", 1);
  EXPECT_NE(model.result("woken", 2).find("Not run again"), std::string::npos) << model.result("woken", 2);
  EXPECT_EQ(model.result("woken", 3).find("Not run again"), std::string::npos) << model.result("woken", 3);
  EXPECT_EQ(platform::fs::read_file(workspace_file("effect.txt")).value_or(""), "one\nthree\n");
}

}  // namespace
}  // namespace corvane::test
