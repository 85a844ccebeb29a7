// The running program: every workflow step that does a tool's work is
// decided by that tool's rule, for the run's agent and the agents that bind
// the run. A sandboxed agent that the browser tools refuse agent 1's
// `github` profile and the `default` profile is refused them by its
// workflows' browser steps too, whether the workflow tool or a person runs
// them and whoever wrote them, and no browser of those profiles is started;
// agent 1, an agent of this machine holding every right agent 1 holds, and
// the sandboxed agent on a profile of its own still open and read pages. And
// one workflow per step type, written for its owner by another agent whose
// network right a person then took away: each step is decided as the tool
// that does its work decides for that agent (the command tool's folder, the
// web, mail and browser tools' network right, the shared display's rule),
// and after a person saves the steps again they run with the owner's reach.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "browser/stealth/browser_records.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkflowStepRules : public ActsProgramTest {
 protected:
  void TearDown() override {
    ActsProgramTest::TearDown();
    // A browser the program left behind (a failed run) is ended here.
    for (const auto& s : started_browsers()) ::kill(s.pid, SIGKILL);
  }
  // The browsers the service started and still records as running.
  std::vector<browser::ProcessStamp> started_browsers() const {
    std::vector<browser::ProcessStamp> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_ / ".corvane" / "browser_profiles" / ".running", ec)) {
      Json j = platform::json::parse(platform::fs::read_file(e.path()).value_or("")).value_or(Json());
      if (!j.is_object() || !j.contains("process")) continue;
      browser::ProcessStamp s{j["process"].value("pid", 0), j["process"].value("start", 0ull)};
      if (browser::still_running(s)) out.push_back(s);
    }
    return out;
  }
  std::string made_by_route(const std::string& agent, const std::string& name, const Json& steps) {
    return api_json("POST", "/api/workflows/" + agent, Json{{"name", name}, {"steps", steps}})["workflow"].value("id", "");
  }
  std::string id_named(const std::string& agent, const std::string& name) {
    for (const auto& w : api_json("GET", "/api/workflows/" + agent).value("workflows", Json::array()))
      if (w.value("name", "") == name) return w.value("id", "");
    return {};
  }
  Json person_runs(const std::string& agent, const std::string& wid) {
    return api_json("POST", "/api/workflows/" + agent + "/" + wid + "/run");
  }
  static Json step(const std::string& type, const Json& params) {
    return Json{{"id", 1}, {"type", type}, {"params", params}};
  }
  static Json open_step(const std::string& url, const std::string& profile) {
    return step("browser-open", {{"url", url}, {"profile", profile}});
  }
};

TEST_F(WorkflowStepRules, BrowserStepsAskTheBrowserToolsRuleForEveryProfile) {
  FakeHttpServer site;
  site.set_default([](const RecordedRequest&) { return FakeResponse::text("<h1>SITE-PAGE-TEXT</h1>", 200, "text/html"); });
  site.start();
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  api_json("PUT", "/api/agents/1", Json{{"execution_mode", "local"}});
  const std::string seven = make_agent("Seven", "sandbox");
  set_rights(seven, Json{{"execution", true}, {"file_read", true}, {"file_write", true}, {"network", true},
                         {"local_comm", true}, {"remote_comm", false}});
  const std::string full = make_agent("Fullhand");
  set_rights(full, rights(true));
  ASSERT_FALSE(seven.empty() || full.empty());
  give_tool_list(seven, Json::array({"workflow", "browser-profile-create", "stealth-browser-navigate",
                                      "stealth-browser-content", "stealth-browser-screenshot", "stealth-browser-type"}));
  const std::string page = site.url("/page");

  // The browser tool refuses it the profile: so does every browser step.
  person_asks(seven, "tool-navigate", {{"stealth-browser-navigate", {{"url", page}, {"profile", "github"}}}});
  EXPECT_NE(model.result("tool-navigate", 0).find("needs every right agent 1 holds"), std::string::npos)
      << model.result("tool-navigate", 0);
  for (const std::string profile : {"github", "default"}) {
    SCOPED_TRACE(profile);
    // The agent's own workflow, written and run by the workflow tool, and
    // run by a person; workflows a person wrote for it, run by a person.
    person_asks(seven, "make-" + profile,
                {{"workflow", {{"action", "create"}, {"name", "read-" + profile},
                               {"steps", Json::array({open_step(page, profile),
                                                      step("browser_extract", {{"selector", "h1"}})})
                                             .dump()}}}});
    const std::string own = id_named(seven, "read-" + profile);
    ASSERT_FALSE(own.empty()) << model.result("make-" + profile, 0);
    person_asks(seven, "run-" + profile, {{"workflow", {{"action", "run"}, {"workflow_id", own}}}});
    const std::string by_tool = model.result("run-" + profile, 0);
    EXPECT_NE(by_tool.find("needs every right agent 1 holds"), std::string::npos) << by_tool;
    EXPECT_EQ(by_tool.find("SITE-PAGE-TEXT"), std::string::npos) << by_tool;

    std::vector<Json> runs{person_runs(seven, own)};
    for (const Json& next : {step("browser-screenshot", {{"save_path", "shot.png"}}),
                             step("keyboard", {{"mode", "type"}, {"text", "typed"}, {"wait", 0}})}) {
      Json steps = Json::array({open_step(page, profile), next});
      steps[1]["id"] = 2;
      runs.push_back(person_runs(seven, made_by_route(seven, "person-" + profile + "-" + next.value("type", ""), steps)));
    }
    for (const Json& run : runs) {
      EXPECT_EQ(run.value("status", ""), "failed") << run.dump();
      ASSERT_EQ(run["steps_log"].size(), 2u) << run.dump();
      EXPECT_NE(platform::json::text_of(run["steps_log"][0], "error").find("needs every right agent 1 holds"), std::string::npos)
          << run.dump();
      EXPECT_EQ(run["steps_log"][1].value("status", ""), "skipped") << run.dump();
    }
  }
  // No browser of those profiles was started, and the site saw nothing.
  EXPECT_TRUE(started_browsers().empty());
  EXPECT_EQ(site.connection_count(), 0u);

  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium";
  // Those whom the rule lets open a profile open and read its page.
  person_asks(seven, "own-profile",
              {{"browser-profile-create", {{"name", "sevens-own"}, {"login_url", "https://example.org/login"}}}});
  ASSERT_NE(model.result("own-profile", 0).find("Profile created"), std::string::npos) << model.result("own-profile", 0);
  struct Allowed {
    std::string agent, profile;
  };
  for (const auto& a : {Allowed{"1", "github"}, Allowed{full, "github"}, Allowed{seven, "sevens-own"}}) {
    SCOPED_TRACE(a.agent + " on " + a.profile);
    Json steps = Json::array({open_step("about:blank", a.profile), step("browser_extract", {{"selector", "html"}})});
    steps[1]["id"] = 2;
    const Json run = person_runs(a.agent, made_by_route(a.agent, "open-" + a.profile, steps));
    EXPECT_EQ(run.value("status", ""), "completed") << run.dump() << log_text();
    EXPECT_EQ(platform::json::text_of(run["steps_log"][0], "result"), "Browser opened: about:blank") << run.dump();
  }
  stop();
}

TEST_F(WorkflowStepRules, EachStepTypeIsDecidedByTheRuleOfTheToolThatDoesItsWork) {
  FakeHttpServer site;
  site.start();
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  api_json("PUT", "/api/agents/1", Json{{"execution_mode", "local"}});
  const std::string keeper = make_agent("Keeper");
  set_rights(keeper, rights(true));
  const std::string writer = make_agent("Writer");
  set_rights(writer, rights(true));
  const std::string boxed = make_agent("Boxed", "sandbox");
  set_rights(boxed, rights(true));
  ASSERT_FALSE(keeper.empty() || writer.empty() || boxed.empty());
  give_tool_list(writer, Json::array({"admin-api", "workflow"}));
  give_tool_list(boxed, Json::array({"command"}));
  if (!light_sandbox_runs(boxed)) GTEST_SKIP() << "the light sandbox does not run commands on this host";
  const fs::path exchange = workspace(keeper) / "exchange" / writer;

  struct Row {
    std::string type;
    Json params;
    std::string status;  // of the run the writer binds
    std::string says;    // in its step's result or error
  };
  const std::vector<Row> rows = {
      {"shell", {{"command", "pwd"}}, "completed", exchange.string()},
      {"code", {{"language", "python"}, {"code", "import os\nprint(os.getcwd())"}}, "completed", exchange.string()},
      {"llm", {{"prompt", "Say something"}}, "completed", "ok"},
      {"skill", {{"name", "url-read"}, {"url", site.url("/read")}}, "failed", "no network permission, cannot request URLs"},
      {"delay", {{"seconds", 0.1}}, "completed", "Waited"},
      {"api_call", {{"url", site.url("/api")}}, "failed", "may not make API calls"},
      {"condition", {{"expression", "1 == 1"}, {"on_true", "next"}}, "completed", "Condition met"},
      {"send_email", {{"to", "someone@example.org"}, {"smtp_host", "127.0.0.1"}, {"smtp_user", "u"}, {"smtp_password", "p"}},
       "failed", "no network permission, cannot send e-mail"},
      {"alarm", {{"target_agentid", "1"}, {"message", "walk-ring"}, {"mode", "interval"}, {"interval_seconds", 86400}},
       "completed", "Alarm set!"},
      {"browser-open", {{"url", "about:blank"}, {"profile", "default"}}, "failed", "no network permission, cannot use the browser"},
      {"keyboard", {{"mode", "key"}, {"key", "enter"}, {"wait", 0}}, "failed", "needs every right agent 1 holds"},
  };
  // The writer (which then may steer the keeper) writes one workflow per
  // step type for it; a person then takes the writer's network right away.
  std::vector<ActCall> writes;
  for (const auto& row : rows)
    writes.push_back({"admin-api", {{"method", "POST"}, {"path", "/api/workflows/" + keeper},
                                    {"body", {{"name", "walk-" + row.type}, {"steps", Json::array({step(row.type, row.params)})}}}}});
  person_asks(writer, "writes", std::move(writes));
  // A workflow whose skill step runs another of the keeper's workflows through
  // the workflow tool: that run is started by the agents that bind this one.
  const std::string nested = id_named(keeper, "walk-shell");
  ASSERT_FALSE(nested.empty());
  person_asks(writer, "writes-nested",
              {{"admin-api", {{"method", "POST"}, {"path", "/api/workflows/" + keeper},
                              {"body", {{"name", "walk-nested"},
                                        {"steps", Json::array({step("skill", {{"name", "workflow"}, {"action", "run"},
                                                                             {"workflow_id", nested}})})}}}}}});
  set_rights(writer, rights(true, "network"));

  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    const std::string wid = id_named(keeper, "walk-" + row.type);
    ASSERT_FALSE(wid.empty()) << model.results("writes").size();
    const Json run = person_runs(keeper, wid);
    EXPECT_EQ(run.value("status", ""), row.status) << run.dump();
    EXPECT_EQ(run.value("written_by", ""), writer);
    const Json& entry = run["steps_log"][0];
    const std::string said = platform::json::text_of(entry, "result") + platform::json::text_of(entry, "error");
    EXPECT_NE(said.find(row.says), std::string::npos) << run.dump();
    if (row.status == "failed") {
      // A refusal names the writer and what a person can do about it.
      EXPECT_NE(said.find("agent " + writer + " wrote this workflow"), std::string::npos) << said;
      EXPECT_NE(said.find("saves its steps again"), std::string::npos) << said;
    }
  }
  {
    SCOPED_TRACE("a workflow run by a skill step of another");
    const Json run = person_runs(keeper, id_named(keeper, "walk-nested"));
    EXPECT_EQ(run.value("status", ""), "failed") << run.dump();
    const std::string said = platform::json::text_of(run["steps_log"][0], "error");
    EXPECT_NE(said.find("Skill workflow execution failed: [Permission]"), std::string::npos) << said;
    EXPECT_NE(said.find("agent " + writer + " wrote this workflow"), std::string::npos) << said;
  }
  // The alarm a step set is set by the owner and the writer.
  bool found = false;
  for (const auto& a : api_json("GET", "/api/alarms/1").value("alarms", Json::array()))
    if (a.value("message", "") == "walk-ring") {
      found = true;
      EXPECT_EQ(a.value("set_by", ""), keeper + "," + writer);
    }
  EXPECT_TRUE(found);

  // A person's save of the steps makes them the owner's: the same calls now
  // pass the rights and meet the next rule of their tool (the outbound
  // guard, the display's rule for agent 1's rights, which the keeper holds).
  for (const std::string type : {"api_call", "skill", "shell"}) {
    SCOPED_TRACE("saved again: " + type);
    const std::string wid = id_named(keeper, "walk-" + type);
    const Json steps = api_json("GET", "/api/workflows/" + keeper + "/" + wid).value("steps", Json::array());
    api_json("PUT", "/api/workflows/" + keeper + "/" + wid, Json{{"steps", steps}});
    const Json run = person_runs(keeper, wid);
    const Json& entry = run["steps_log"][0];
    const std::string said = platform::json::text_of(entry, "result") + platform::json::text_of(entry, "error");
    EXPECT_EQ(said.find("network permission"), std::string::npos) << said;
    EXPECT_EQ(said.find("may not"), std::string::npos) << said;
    if (type == "shell") {
      EXPECT_EQ(said, workspace(keeper).string()) << said;
    } else {
      EXPECT_NE(said.find("loopback"), std::string::npos) << said;
    }
  }
  EXPECT_EQ(site.connection_count(), 0u);
  stop();
}

// An agent's tool list limits its workflows as it limits its turns: each
// step type asks whether the owner's list holds the tool that does its work,
// whoever wrote or runs the workflow, and a refused step names that tool and
// how it is added, before anything is done. Widened to hold `command` and
// `url-read`, the same list lets the same workflows through to their tools'
// own rules.
TEST_F(WorkflowStepRules, EachStepNeedsTheToolThatDoesItsWorkInTheOwnersToolList) {
  FakeHttpServer site;
  site.start();
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  const std::string listed = make_agent("Listed", "sandbox");
  ASSERT_FALSE(listed.empty());
  set_rights(listed, Json{{"execution", true}, {"file_read", true}, {"file_write", true}, {"network", true},
                          {"local_comm", false}, {"remote_comm", false}});
  give_tool_list(listed, Json::array({"workflow"}));

  struct Row {
    std::string type;
    Json params;
    std::string tool;  // the tool the step needs
  };
  const std::vector<Row> rows = {
      {"shell", {{"command", "pwd"}}, "command"},
      {"code", {{"language", "shell"}, {"code", "pwd"}}, "command"},
      {"skill", {{"name", "command"}, {"command", "pwd"}}, "command"},
      {"api_call", {{"url", site.url("/api")}}, "url-read"},
      {"send_email", {{"to", "someone@example.org"}, {"smtp_host", "127.0.0.1"}, {"smtp_user", "u"}, {"smtp_password", "p"}},
       "email"},
      {"alarm", {{"target_agentid", listed}, {"message", "list-ring"}, {"mode", "interval"}, {"interval_seconds", 86400}},
       "alarm"},
      {"browser-open", {{"url", site.url("/page")}, {"profile", "default"}}, "stealth-browser-navigate"},
  };
  // The agent writes each workflow with the workflow tool and runs it, and a
  // person runs it again.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    person_asks(listed, "make-" + row.type,
                {{"workflow", {{"action", "create"}, {"name", "needs-" + row.type},
                               {"steps", Json::array({step(row.type, row.params)}).dump()}}}});
    const std::string wid = id_named(listed, "needs-" + row.type);
    ASSERT_FALSE(wid.empty()) << model.result("make-" + row.type, 0);
    person_asks(listed, "run-" + row.type, {{"workflow", {{"action", "run"}, {"workflow_id", wid}}}});
    const std::string by_tool = model.result("run-" + row.type, 0);
    EXPECT_NE(by_tool.find("does not hold '" + row.tool + "'"), std::string::npos) << by_tool;
    const Json run = person_runs(listed, wid);
    EXPECT_EQ(run.value("status", ""), "failed") << run.dump();
    const std::string error = platform::json::text_of(run["steps_log"][0], "error");
    EXPECT_NE(error.find("the tool list of agent " + listed + " does not hold '" + row.tool + "'"), std::string::npos)
        << error;
    EXPECT_NE(error.find("adds '" + row.tool + "' to its tool list"), std::string::npos) << error;
  }
  EXPECT_TRUE(api_json("GET", "/api/alarms/" + listed).value("alarms", Json::array()).empty());
  EXPECT_EQ(site.connection_count(), 0u);

  give_tool_list(listed, Json::array({"workflow", "command", "url-read"}));
  if (!light_sandbox_runs(listed)) GTEST_SKIP() << "the light sandbox does not run commands on this host";
  for (const std::string type : {"shell", "code", "api_call"}) {
    SCOPED_TRACE("listed: " + type);
    const Json run = person_runs(listed, id_named(listed, "needs-" + type));
    const Json& entry = run["steps_log"][0];
    const std::string said = platform::json::text_of(entry, "result") + platform::json::text_of(entry, "error");
    EXPECT_EQ(said.find("tool list"), std::string::npos) << said;
    if (type == "api_call") {
      // Past the list, the step meets url-read's own rule: the outbound guard.
      EXPECT_NE(said.find("loopback"), std::string::npos) << said;
    } else {
      EXPECT_EQ(run.value("status", ""), "completed") << run.dump();
      EXPECT_EQ(said, workspace(listed).string()) << said;
    }
  }
  EXPECT_EQ(site.connection_count(), 0u);
  stop();
}

}  // namespace
}  // namespace corvane::test
