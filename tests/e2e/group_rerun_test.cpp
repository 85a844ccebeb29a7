// A group message taken up again goes to the members it addressed. The real
// program runs a group of four members whose models run the commands asked
// for; a message for one member is cut off by SIGKILL and taken up at the
// next start, or fails and is retried by the person: only the addressed
// member runs it, the interrupted command under its "Not run again" guard,
// and a member removed before the retry is named while nobody runs in its
// place. A message for everybody cut off by SIGKILL is taken up by the
// members whose reply was not stored, once each; a member that had answered
// does not answer again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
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

class GroupRerun : public ActsProgramTest {
 protected:
  static ActCall shell(const std::string& line) { return ActCall{"command", Json{{"command", line}}}; }

  void SetUp() override {
    ActsProgramTest::SetUp();
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
  }

  void TearDown() override {
    ActsProgramTest::TearDown();
    if (command_) platform::end_recorded_group(*command_);
  }

  // Agents that may run commands, by name.
  void make_members(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const std::string path = make_agent(name);
      ASSERT_FALSE(path.empty());
      set_rights(path, rights(true));
      agents_[name] = path;
    }
  }

  // A group of `owner` and the agents named.
  std::string make_group(const std::string& owner, const std::vector<std::string>& names) {
    Json members = Json::array();
    for (const auto& n : names) members.push_back(agents_.at(n));
    const Json group = api_json("POST", "/api/groups", Json{{"name", "Crew"}, {"owner", owner}, {"members", members}})["group"];
    EXPECT_EQ(group["members"].size(), names.size() + (owner == "1" ? 1 : 0)) << group.dump();
    return group.value("id", "");
  }

  // Where under HOME a file of that name lies, relative to HOME.
  std::vector<std::string> copies_of(const std::string& name) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path(), ec))
      if (e.is_regular_file() && e.path().filename() == name) out.push_back(fs::relative(e.path(), tmp_.path()));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string in_workspace(const std::string& name, const std::string& file) const {
    return fs::relative(workspace(agents_.at(name)) / file, tmp_.path()).string();
  }

  // The command whose shell wrote its id into `file`, once it runs.
  void watch_command(const fs::path& file) {
    std::string pid;
    ASSERT_TRUE(eventually([&] {
      pid = platform::fs::read_file(file).value_or("");
      return pid.find('\n') != std::string::npos;
    }, 120s)) << output();
    command_ = platform::process_identity(std::atoi(pid.c_str()));
    ASSERT_TRUE(command_) << "the command is not running";
  }

  void kill_service() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The group's only task once it no longer runs.
  Json finished_task(const std::string& gid) {
    EXPECT_TRUE(eventually([&] { return !api_json("GET", "/api/groups/" + gid + "/status").value("running", true); },
                           300s))
        << log_text();
    const Json tasks = api_json("GET", "/api/tasks");
    for (const auto& t : tasks["tasks"])
      if (t.value("group_id", "") == gid) return t;
    return tasks;
  }

  // How many replies each agent stored in the group.
  std::map<std::string, int> replies_by(const std::string& gid) {
    std::map<std::string, int> out;
    for (const auto& m : api_json("GET", "/api/groups/" + gid + "/messages?limit=1000"))
      if (m.value("sender", "") == "agent") ++out[m.value("agent_path", "")];
    return out;
  }

  std::map<std::string, std::string> agents_;
  std::optional<platform::ProcessIdentity> command_;
};

TEST_F(GroupRerun, AKilledMessageForOneMemberIsTakenUpByItAlone) {
  start(model.server);
  make_members({"Alpha", "Beta", "Gamma"});
  const std::string gid = make_group("1", {"Alpha", "Beta", "Gamma"});
  ASSERT_FALSE(gid.empty());
  const ActCall interrupted = shell("echo $$ > started.txt; sleep 60; echo RECOV-MARK >> recov_mark.txt");
  model.run("recov", {interrupted});
  // The answer comes when the members have replied: not waited for.
  call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "@Beta RUN recov"}}, 1s);
  watch_command(workspace(agents_["Beta"]) / "started.txt");

  kill_service();
  // The rerun's model asks for the interrupted command again, then one more.
  model.run("recov", {interrupted, shell("echo RECOV-MARK >> recov_mark.txt")});
  start(model.server);

  const Json task = finished_task(gid);
  EXPECT_EQ(task.value("status", ""), "completed") << task.dump() << log_text();
  // Taken up by Beta alone, its interrupted command not run again.
  EXPECT_NE(model.result("recov", 0).find("Not run again"), std::string::npos) << model.result("recov", 0);
  EXPECT_EQ(copies_of("recov_mark.txt"), std::vector<std::string>{in_workspace("Beta", "recov_mark.txt")});
  EXPECT_EQ(copies_of("started.txt"), std::vector<std::string>{in_workspace("Beta", "started.txt")});
  EXPECT_EQ(platform::fs::read_file(workspace(agents_["Beta"]) / "recov_mark.txt").value_or(""), "RECOV-MARK\n");
  EXPECT_EQ(replies_by(gid), (std::map<std::string, int>{{agents_["Beta"], 1}}));
}

TEST_F(GroupRerun, ARetryRunsOnlyTheAddressedMemberAndNamesOneThatLeft) {
  start(model.server);
  make_members({"Alpha", "Beta", "Gamma"});
  const std::string gid = make_group("1", {"Alpha", "Beta", "Gamma"});
  ASSERT_FALSE(gid.empty());
  const std::string gamma = agents_["Gamma"];
  // Gamma's model refuses every request; the others' answer.
  FakeModelServer refusing;
  refusing.set_default_reply(ModelReply::fail(400, "no such model"));
  ASSERT_LT(call_api("POST", "/api/models",
                     Json{{"id", "far"}, {"base_url", refusing.openai_base_url()}, {"model", "far-model"},
                          {"api_key", "k"}, {"is_global_fallback", false}})
                .status,
            300);
  ASSERT_LT(call_api("POST", "/api/models",
                     Json{{"id", "near"}, {"base_url", model.server.openai_base_url()}, {"model", "near-model"},
                          {"api_key", "k"}, {"is_global_fallback", false}})
                .status,
            300);
  api_json("PUT", "/api/agents/" + gamma, Json{{"model_id", "far"}});
  model.run("retry", {shell("echo RETRY-MARK >> retry_mark.txt")});
  model.run("gone", {shell("echo GONE-MARK >> gone_mark.txt")});

  std::map<std::string, std::string> tasks;
  for (const std::string key : {"retry", "gone"}) {
    const Json sent = api_json("POST", "/api/groups/" + gid + "/messages", Json{{"message", "@Gamma RUN " + key}});
    ASSERT_EQ(sent["responses"].size(), 1u) << sent.dump();
    EXPECT_EQ(sent["responses"][0].value("agent_path", ""), gamma) << sent.dump();
    EXPECT_EQ(sent["responses"][0].value("ok", true), false) << sent.dump();
    tasks[key] = sent.value("task_id", "");
  }
  EXPECT_EQ(copies_of("retry_mark.txt"), std::vector<std::string>{});

  api_json("PUT", "/api/agents/" + gamma, Json{{"model_id", "near"}});
  const Json retried = api_json("POST", "/api/tasks/" + tasks["retry"] + "/retry");
  ASSERT_EQ(retried["responses"].size(), 1u) << retried.dump();
  EXPECT_EQ(retried["responses"][0].value("agent_path", ""), gamma) << retried.dump();
  EXPECT_EQ(retried["responses"][0].value("ok", false), true) << retried.dump();
  EXPECT_EQ(copies_of("retry_mark.txt"), std::vector<std::string>{in_workspace("Gamma", "retry_mark.txt")});
  EXPECT_EQ(api_json("GET", "/api/tasks?status=completed")["total"], 1);

  // Gamma leaves the group: the retry names it and runs nobody else.
  ASSERT_LT(call_api("DELETE", "/api/groups/" + gid + "/members/" + gamma, Json()).status, 300);
  const Json left = api_json("POST", "/api/tasks/" + tasks["gone"] + "/retry");
  EXPECT_EQ(left["responses"], Json::array({Json{{"ok", false}, {"agent_path", gamma},
                                                 {"response", "no longer an active member"}}}))
      << left.dump();
  EXPECT_EQ(copies_of("gone_mark.txt"), std::vector<std::string>{});
  EXPECT_FALSE(model.done("gone"));
}

TEST_F(GroupRerun, AKilledMessageForEverybodyIsTakenUpOnceByTheMembersThatHadNotAnswered) {
  start(model.server);
  make_members({"Quick", "Slow", "Third"});
  const std::string gid = make_group(agents_.at("Quick"), {"Quick", "Slow", "Third"});
  ASSERT_FALSE(gid.empty());
  // Quick finds its flag and answers at once; the others wait in their command.
  fs::create_directories(workspace(agents_["Quick"]));
  platform::fs::atomic_write(workspace(agents_["Quick"]) / "fast.flag", "x");
  const ActCall work = shell("echo $$ >> started.txt; test -e fast.flag || sleep 60; echo WORK >> work.txt");
  model.run("all", {work});
  // The streamed route stores each reply as it comes; the turn goes on when
  // the client leaves.
  auto sent = std::async(std::launch::async, [this, gid] {
    return call_api("POST", "/api/groups/" + gid + "/messages/stream", Json{{"message", "RUN all"}}, 300s);
  });
  watch_command(workspace(agents_["Slow"]) / "started.txt");
  // Quick's reply is stored, and its task's record says so.
  ASSERT_TRUE(eventually([&] { return replies_by(gid)[agents_["Quick"]] == 1; }, 120s)) << log_text();
  ASSERT_TRUE(eventually([&] {
    const Json tasks = api_json("GET", "/api/tasks");
    for (const auto& t : tasks["tasks"])
      if (t.value("group_id", "") == gid)
        return t["metadata"].value("member_outcomes", Json::object()).value(agents_["Quick"], "") == "answered";
    return false;
  }, 120s)) << api_json("GET", "/api/tasks").dump();
  ASSERT_TRUE(eventually([&] { return fs::exists(workspace(agents_["Third"]) / "started.txt"); }, 120s));

  kill_service();
  sent.wait();
  model.run("all", {work, shell("echo TAKEN-UP >> taken_up.txt")});
  start(model.server);

  const Json task = finished_task(gid);
  EXPECT_EQ(task.value("status", ""), "completed") << task.dump() << log_text();
  // Slow and Third take it up once each; Quick, which had answered, does not.
  std::vector<std::string> taken_up = {in_workspace("Slow", "taken_up.txt"), in_workspace("Third", "taken_up.txt")};
  std::sort(taken_up.begin(), taken_up.end());
  EXPECT_EQ(copies_of("taken_up.txt"), taken_up);
  for (const char* name : {"Slow", "Third"})
    EXPECT_EQ(platform::fs::read_file(workspace(agents_[name]) / "taken_up.txt").value_or(""), "TAKEN-UP\n") << name;
  EXPECT_EQ(platform::fs::read_file(workspace(agents_["Quick"]) / "work.txt").value_or(""), "WORK\n");
  const std::string quick_started = platform::fs::read_file(workspace(agents_["Quick"]) / "started.txt").value_or("");
  EXPECT_EQ(std::count(quick_started.begin(), quick_started.end(), '\n'), 1) << quick_started;
  EXPECT_EQ(replies_by(gid), (std::map<std::string, int>{{agents_["Quick"], 1}, {agents_["Slow"], 1},
                                                         {agents_["Third"], 1}}));
}

}  // namespace
}  // namespace corvane::test
