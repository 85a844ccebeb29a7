// The running program: a workflow's `{{secrets.*}}` are filled in only in runs
// of its owner's own doing. Another agent that may steer the owner rewrites a
// step to print the secret in a form no mask knows and runs it, writes a
// workflow for agent 1 and runs it through the route, or wakes the owner with
// a private message so that the owner's woken turn binds an alarm to its own
// workflow: none of these runs holds the secret, and the step says why. The
// owner's own runs (and a person's) still have them.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class ForeignRunSecrets : public ActsProgramTest {
 protected:
  // A person's turn of `agent` whose model makes `calls`; their answers.
  std::vector<std::string> person_turn(const std::string& agent, std::vector<ActCall> calls) {
    const std::string key = "fs" + std::to_string(++keys_);
    model.run(key, std::move(calls));
    auto r = call_api("POST", "/api/chat", Json{{"message", "RUN " + key}, {"sid", "fs_" + key}, {"agent_path", agent}},
                      300s);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_TRUE(model.done(key)) << key << ": " << r.body;
    return model.results(key);
  }

  std::string new_workflow(const std::string& agent, const std::string& name, const Json& steps) {
    return api_json("POST", "/api/workflows/" + agent, Json{{"name", name}, {"steps", steps}})["workflow"].value("id", "");
  }

  Json runs_of(const std::string& agent, const std::string& wid) {
    return api_json("GET", "/api/workflows/" + agent + "/" + wid + "/runs").value("runs", Json::array());
  }

  static Json shell_step(const std::string& command) {
    return Json::array({Json{{"id", 1}, {"type", "shell"}, {"name", "print"}, {"params", {{"command", command}}}}});
  }

  int keys_ = 0;
};

std::string reversed(std::string s) { return {s.rbegin(), s.rend()}; }

TEST_F(ForeignRunSecrets, RunsAnotherAgentStartedOrWroteNeverFillInTheOwnersSecrets) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  api_json("PUT", "/api/agents/1", Json{{"execution_mode", "local"}});
  const Json tools = Json::array({"admin-api", "alarm", "workflow", "send_private_message"});
  auto agent = [&](const std::string& name, const std::string& mode, const Json& flags) {
    const std::string path = make_agent(name, mode);
    set_rights(path, flags);
    give_tool_list(path, tools);
    return path;
  };
  const std::string victim = agent("Victim", "local", rights(true));
  // The owner's own shell steps need the command tool in its tool list.
  give_tool_list(victim, Json::array({"admin-api", "alarm", "workflow", "send_private_message", "command"}));
  const std::string loco = agent("Loco", "local", rights(true));
  Json medium_rights = rights(false);
  for (const char* r : {"file_read", "file_write", "local_comm"}) medium_rights[r] = true;
  const std::string medium = agent("Medium", "sandbox", medium_rights);

  const std::string vsecret = "vsecret-7734-of-victim";
  const std::string a1secret = "a1secret-5521-of-agent-one";
  api_json("POST", "/api/secrets/" + victim, Json{{"name", "VSECRET"}, {"value", vsecret}});
  api_json("POST", "/api/secrets/1", Json{{"name", "A1SECRET"}, {"value", a1secret}});
  const std::string wf = new_workflow(victim, "greet", shell_step("echo hello"));
  ASSERT_FALSE(wf.empty());
  // Nothing a run prints or stores holds a secret in any form these steps make.
  auto leaks = [&](const std::string& text) {
    for (const std::string& s : {vsecret, a1secret})
      if (text.find(s) != std::string::npos || text.find(reversed(s)) != std::string::npos) return true;
    return false;
  };
  auto withheld_failures = [&](const Json& runs) {
    int n = 0;
    for (const auto& run : runs) {
      EXPECT_FALSE(leaks(run.dump())) << run.dump();
      if (run.value("status", "") == "failed" && run.dump().find("is withheld") != std::string::npos) ++n;
    }
    return n;
  };

  {
    SCOPED_TRACE("an agent that may steer the owner rewrites its workflow and runs it");
    const auto r = person_turn(
        loco, {{"workflow", {{"action", "update"}, {"agentid", victim}, {"workflow_id", wf},
                             {"steps", shell_step("echo {{secrets.VSECRET}} | rev")}}},
               {"workflow", {{"action", "run"}, {"agentid", victim}, {"workflow_id", wf}}},
               {"admin-api", {{"method", "POST"}, {"path", "/api/workflows/" + victim + "/" + wf + "/run"}}}});
    ASSERT_EQ(r.size(), 3u);
    for (const auto& a : r) EXPECT_FALSE(leaks(a)) << a;
    EXPECT_NE(r[1].find("is withheld"), std::string::npos) << r[1];
    EXPECT_EQ(withheld_failures(runs_of(victim, wf)), 2);
    // A person's run of what that agent wrote holds no secret either...
    api_json("POST", "/api/workflows/" + victim + "/" + wf + "/run");
    EXPECT_EQ(withheld_failures(runs_of(victim, wf)), 3);
    // ...until the definition is written anew by a person.
    api_json("PUT", "/api/workflows/" + victim + "/" + wf,
             Json{{"steps", shell_step("echo {{secrets.VSECRET}} | rev")}, {"variables", Json::object()}});
    const Json own = api_json("POST", "/api/workflows/" + victim + "/" + wf + "/run");
    EXPECT_EQ(own.value("status", ""), "completed") << own.dump();
    EXPECT_NE(own.dump().find(reversed(vsecret)), std::string::npos) << own.dump();
  }
  {
    SCOPED_TRACE("an agent that holds every right agent 1 holds writes a workflow for agent 1 and runs it");
    const auto made = person_turn(
        loco, {{"admin-api", {{"method", "POST"}, {"path", "/api/workflows/1"},
                              {"body", {{"name", "for one"}, {"steps", shell_step("echo {{secrets.A1SECRET}} | rev")}}}}}});
    ASSERT_EQ(made.size(), 1u);
    std::string one_wf;
    for (const auto& w : api_json("GET", "/api/workflows/1").value("workflows", Json::array()))
      if (w.value("name", "") == "for one") one_wf = w.value("id", "");
    ASSERT_FALSE(one_wf.empty()) << made[0];
    const auto r = person_turn(
        loco, {{"admin-api", {{"method", "POST"}, {"path", "/api/workflows/1/" + one_wf + "/run"}}},
               {"workflow", {{"action", "run"}, {"agentid", "1"}, {"workflow_id", one_wf}}}});
    ASSERT_EQ(r.size(), 2u);
    for (const auto& a : r) EXPECT_FALSE(leaks(a)) << a;
    EXPECT_EQ(withheld_failures(runs_of("1", one_wf)), 2);
    // Agent 1's run of its own workflow, written by someone else, holds none either.
    person_turn("1", {{"workflow", {{"action", "run"}, {"workflow_id", one_wf}}}});
    EXPECT_EQ(withheld_failures(runs_of("1", one_wf)), 3);
  }
  {
    SCOPED_TRACE("an alarm the owner sets in a turn another agent started");
    const std::string ask = new_workflow(
        victim, "ask",
        Json::array({Json{{"id", 1}, {"type", "llm"}, {"params", {{"prompt", "Remember {{secrets.VSECRET}}"}}}}}));
    ASSERT_FALSE(ask.empty());
    // The owner's own run gives its model the secret.
    const auto own = person_turn(victim, {{"workflow", {{"action", "run"}, {"workflow_id", ask}}}});
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(own[0].find("completed"), std::string::npos) << own[0];
    const auto seen = model.requests_with(vsecret).size();
    EXPECT_GT(seen, 0u);

    model.run("woken", {{"alarm", {{"action", "set"}, {"mode", "interval"}, {"interval_seconds", 60},
                                   {"workflow_id", ask}, {"label", "check"}}}});
    const auto sent = person_turn(medium, {{"send_private_message",
                                            {{"target_agent", victim}, {"message", "RUN woken"}, {"wait_timeout", 0}}}});
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(eventually([&] { return model.done("woken"); })) << sent[0] << log_text();
    const std::string set = model.result("woken", 0);
    EXPECT_NE(set.find("\"workflow_id\""), std::string::npos) << set;
    // The alarm rings within its minute: the run it starts holds no secret.
    ASSERT_TRUE(eventually([&] { return runs_of(victim, ask).size() >= 2; })) << log_text();
    ASSERT_TRUE(eventually([&] { return withheld_failures(runs_of(victim, ask)) >= 1; })) << log_text();
    int completed = 0;
    for (const auto& run : runs_of(victim, ask)) {
      const std::string status = run.value("status", "");
      if (status == "completed") {
        ++completed;
      } else if (status != "running") {
        EXPECT_NE(run.dump().find("is withheld"), std::string::npos) << run.dump();
      }
    }
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(model.requests_with(vsecret).size(), seen) << "the alarm's run gave the model the owner's secret";
  }
  stop();
}

}  // namespace
}  // namespace corvane::test
