// The "workflow" tool's step checks and actions, and the workflow, secret
// and alarm routes over a real server.
#include <gtest/gtest.h>

#include <set>

#include "alarm_test_support.hpp"
#include "data/secret_store.hpp"
#include "platform/sqlite.hpp"
#include "support/web/web_test_support.hpp"
#include "web/api_server.hpp"
#include "workflow/http/workflow_routes.hpp"
#include "workflow/workflow_skill.hpp"
#include "workflow/workflow_timer.hpp"
#include "support/test_cipher.hpp"

namespace corvane::workflow::testing {
namespace {

TEST(WorkflowStepsCheckTest, NormalisesWhatModelsWrite) {
  // Models put parameters beside "type" as often as under "params", so the input mixes both forms.
  // The first step shows the full result: the loose "command" moves into params, an id counted
  // from 1 is added, and a missing name is filled from the type.
  Json steps = WorkflowSkill::validate_steps(Json::parse(R"J([
      {"type": "shell", "command": "ls"},
      {"type": "browser_open", "url": "u"},
      {"type": "Run-Code", "code": "print(1)"},
      {"type": "HTTP", "params": {"url": "u"}},
      {"type": "sleep", "seconds": 2},
      {"type": "skill", "name": "Search", "params": {"name": "web-search"}, "query": "q"}])J"));
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0], Json::parse(R"({"id": 1, "type": "shell", "name": "Execute Shell Command", "params": {"command": "ls"}})"));
  // Types are matched without regard to case or to "-" against "_", and some are synonyms:
  // "Run-Code" becomes "code", "HTTP" becomes "api_call", "sleep" becomes "delay". Later code then
  // has to know one spelling per type.
  EXPECT_EQ(steps[1]["type"], "browser-open");
  EXPECT_EQ(steps[2]["type"], "code");
  EXPECT_EQ(steps[3]["type"], "api_call");
  EXPECT_EQ(steps[4]["type"], "delay");
  // "name" means two things in a skill step. The one inside params picks the skill and must
  // survive, while the outer one is the step's label. Only the loose "query" is folded in; folding
  // the outer name too would turn "web-search" into "Search".
  EXPECT_EQ(steps[5]["params"], Json::parse(R"({"name": "web-search", "query": "q"})"));
  EXPECT_EQ(steps[5]["name"], "Search");
  // Two types that are not accepted, a delay of zero, and an entry that is no object. Each throws
  // instead of being dropped, so a caller never gets back a shorter list than it sent.
  for (const char* bad : {R"([{"type": "keyboard", "key": "a"}])", R"([{"type": "timer"}])",
                          R"([{"type": "delay", "seconds": 0}])", R"([5])"})
    EXPECT_THROW(WorkflowSkill::validate_steps(Json::parse(bad)), std::runtime_error) << bad;
}

// Drives the tool directly, without HTTP, over the storage and clock of AlarmFixture. Agents 3 and
// 4 get records because the tool looks a named agent up before acting; 99 is the number the tests
// use for one that is missing.
class WorkflowToolTest : public AlarmFixture {
 protected:
  void SetUp() override {
    AlarmFixture::SetUp();
    for (const char* agent : {"3", "4"}) storage->create(agent_record(agent));
    timer = std::make_unique<WorkflowTimerScheduler>(clock);
    WorkflowSkillOptions o;
    o.storage = storage;
    o.environment.clock = &clock;
    o.environment.timer = timer.get();
    // Reads `trusted` through `this` at each check, so a test can change who holds rights after
    // SetUp has built the tool. The capability asked for is ignored: the trusted agent holds
    // everything and the others nothing.
    o.environment.permission_check = [this](const std::string& who, const std::string&) { return who == trusted; };
    tool = std::make_unique<WorkflowSkill>(std::move(o));
  }
  // Sets the caller but neither check_permission nor route_rule. Calls made this way are not put
  // to a route's rule, so they show what the action itself does; tests about rules build their own
  // SkillCall.
  tools::SkillResult call(Json params, const std::string& caller) {
    tools::SkillCall c;
    c.agent_path = caller;
    return platform::run_until_complete(tool->execute(std::move(params), std::move(c)));
  }
  // Declared before `tool` on purpose of lifetime: members are destroyed in reverse order, and the
  // tool's environment keeps a raw pointer to this timer.
  std::unique_ptr<WorkflowTimerScheduler> timer;
  std::unique_ptr<WorkflowSkill> tool;
  std::string trusted = "1";
};

// Every action does the work of a workflow or secret route and is decided by
// that route's rule: the tool names the route with the agent the resolver
// found ("default" and "main_agent" are agent 1), follows the answer, and
// changes nothing when refused. An agent's call with no rule installed (the
// companion command an agent runs) is refused. (The rule itself is
// walked through the running program in the attack tests.)
TEST_F(WorkflowToolTest, EveryActionIsDecidedByItsRoute) {
  const std::string wf = Json::parse(call({{"action", "create"}, {"name", "Threes"}}, "3").output)["id"];
  std::vector<std::string> asked;
  std::string refuse;  // "METHOD path" the rule refuses
  tools::SkillCall c;
  c.agent_path = "4";
  // The agent's own capability check agrees to everything, so a refusal in this test can come only
  // from the route rule. Setting it while route_rule is still empty gives the first refusal below.
  c.check_permission = [](const std::string&) { return true; };
  // Captures `c` by reference and copies it at each call, so the rule assigned to `c.route_rule`
  // further down applies to later calls through the same helper.
  auto as_four = [&](Json params) { return platform::run_until_complete(tool->execute(std::move(params), c)); };
  auto refused = as_four({{"action", "list"}, {"agentid", "3"}});
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.error.find("cannot be checked here"), std::string::npos) << refused.error;

  // Stands in for the real rule: it records each question and refuses only the exact line held in
  // `refuse`. A recorded entry reads like "GET /api/workflows/3 by 4", with the body between path
  // and caller when the ask has one.
  c.route_rule = [&](tools::RouteAsk ask, const tools::SkillCall& call) -> platform::Task<tools::RouteVerdict> {
    const std::string line = ask.method + " " + ask.path;
    asked.push_back(line + (ask.body.is_null() ? "" : " " + ask.body.dump()) + " by " + call.agent_path);
    tools::RouteVerdict v;
    v.allowed = line != refuse;
    if (!v.allowed) v.refusal = "[Permission] the rule of " + line + " refuses it";
    co_return v;
  };
  const std::string three = "/api/workflows/3/" + wf;
  // The order matters because the cases share one workflow and one store. The workflow is read,
  // changed and toggled before the last case deletes it, and secret K is added before it is listed
  // and deleted. Moving a delete forward would make later cases fail for want of their target.
  const std::vector<std::pair<Json, std::string>> cases{
      {{{"action", "list"}}, "GET /api/workflows/4"},
      {{{"action", "list"}, {"agentid", "3"}}, "GET /api/workflows/3"},
      {{{"action", "list"}, {"agentid", "default"}}, "GET /api/workflows/1"},
      {{{"action", "list"}, {"agentid", "main_agent"}}, "GET /api/workflows/1"},
      {{{"action", "get"}, {"agentid", "3"}, {"workflow_id", wf}}, "GET " + three},
      {{{"action", "runs"}, {"agentid", "3"}, {"workflow_id", wf}}, "GET " + three + "/runs"},
      {{{"action", "runs"}, {"agentid", "3"}}, "GET /api/workflows/3"},
      {{{"action", "update"}, {"agentid", "3"}, {"workflow_id", wf}, {"description", "d"}}, "PUT " + three},
      {{{"action", "disable"}, {"agentid", "3"}, {"workflow_id", wf}}, "POST " + three + "/toggle"},
      {{{"action", "enable"}, {"agentid", "3"}, {"workflow_id", wf}}, "POST " + three + "/toggle"},
      {{{"action", "create"}, {"agentid", "3"}, {"name", "Made for three"}}, "POST /api/workflows/3"},
      {{{"action", "add_secret"}, {"agentid", "3"}, {"secret_name", "K"}, {"secret_value", "v"}}, "POST /api/secrets/3"},
      {{{"action", "list_secrets"}, {"agentid", "3"}}, "GET /api/secrets/3"},
      {{{"action", "delete_secret"}, {"agentid", "3"}, {"secret_name", "K"}}, "DELETE /api/secrets/3/K"},
      {{{"action", "delete"}, {"agentid", "3"}, {"workflow_id", wf}}, "DELETE " + three},
  };
  for (const auto& [params, line] : cases) {
    SCOPED_TRACE(params.dump());
    asked.clear();
    const auto r = as_four(params);
    EXPECT_TRUE(r.success) << r.error;
    // Comparing the whole vector proves that the rule was asked once, with no body, and in the
    // name of the caller 4 rather than of agent 3, whose data is touched. A second question or a
    // missing one would both show.
    EXPECT_EQ(asked, (std::vector<std::string>{line + " by 4"}));
  }
  // The route allowed them: agent 3's workflow was changed and deleted, one made for it.
  ASSERT_EQ(storage->workflow_list("3").size(), 1u);
  EXPECT_EQ(storage->workflow_list("3")[0].value("name", ""), "Made for three");

  // Refused, the rule's own words come back and nothing changes.
  const std::string kept = storage->workflow_list("3")[0].value("id", "");
  // The rule compares method and path as one string, so this blocks the deletion of this one
  // workflow and leaves reads open.
  refuse = "DELETE /api/workflows/3/" + kept;
  auto kept_answer = as_four({{"action", "delete"}, {"agentid", "3"}, {"workflow_id", kept}});
  EXPECT_EQ(kept_answer.error, "[Permission] the rule of " + refuse + " refuses it");
  EXPECT_EQ(storage->workflow_list("3").size(), 1u);
  // An agent that does not exist is named to no route.
  asked.clear();
  EXPECT_EQ(as_four({{"action", "list"}, {"agentid", "99"}}).error, "Agent '99' does not exist");
  EXPECT_TRUE(asked.empty());
}

TEST_F(WorkflowToolTest, ActsForTheCaller) {
  // Three forms are accepted here at once: an action in capitals, steps given as a JSON string
  // instead of an array, and no agentid, in which case the caller becomes the owner.
  auto created = call({{"action", "CREATE"}, {"name", "Mine"}, {"schedule_mode", "daily"}, {"schedule_time", "08:30"},
                       {"steps", R"([{"type": "delay", "seconds": 1}])"}},
                      "3");
  ASSERT_TRUE(created.success) << created.error;
  Json wf = Json::parse(created.output);
  EXPECT_EQ(wf["agentid"], "3");
  EXPECT_EQ(wf["schedule"], "daily:08:30");
  // Only the name is given, so the schedule must survive. Treating a missing schedule_mode as
  // "off" would clear it without a word, and clearing takes the explicit "off" tried next.
  auto updated = call({{"action", "update"}, {"workflow_id", wf["id"]}, {"name", "Renamed"}}, "3");
  ASSERT_TRUE(updated.success) << updated.error;
  EXPECT_EQ(Json::parse(updated.output)["schedule"], "daily:08:30");
  EXPECT_EQ(Json::parse(call({{"action", "update"}, {"workflow_id", wf["id"]}, {"schedule_mode", "off"}}, "3").output)["schedule"], "");

  // An interval the timer would never run is refused, not stored as a schedule that looks set.
  for (const Json& seconds : {Json(nullptr), Json(30), Json("0")}) {
    Json create = {{"action", "create"}, {"name", "Fast"}, {"schedule_mode", "interval"}};
    Json update = {{"action", "update"}, {"workflow_id", wf["id"]}, {"schedule_mode", "interval"}};
    // Null stands for leaving the parameter out, so the three rounds cover missing, too small (30
    // against a minimum of 60) and zero written as text. Both requests get the same value in one
    // assignment.
    if (!seconds.is_null()) create["schedule_interval_seconds"] = update["schedule_interval_seconds"] = seconds;
    for (const Json& params : {create, update}) {
      auto refused = call(params, "3");
      EXPECT_FALSE(refused.success) << params.dump();
      EXPECT_NE(refused.error.find("at least 60 seconds"), std::string::npos) << refused.error;
    }
  }
  // After six refusals, three values by create and update, the stored schedule is still the empty
  // one left by "off". It is read from storage, since a refusal in the answer alone would not show
  // that nothing was written.
  EXPECT_EQ(storage->workflow_load("3", wf["id"].get<std::string>()).value_or(Json::object())["schedule"], "");
  auto hourly = call({{"action", "update"}, {"workflow_id", wf["id"]}, {"schedule_mode", "interval"},
                      {"schedule_interval_seconds", 3600}},
                     "3");
  ASSERT_TRUE(hourly.success) << hourly.error;
  // The fields are mode, time and seconds. An interval has no time of day, so its place stays
  // empty and two colons meet.
  EXPECT_EQ(Json::parse(hourly.output)["schedule"], "interval::3600");

  // "default" is agent 1, not every agent: agent 3's workflow is not among agent 1's.
  EXPECT_EQ(call({{"action", "get"}, {"agentid", "default"}, {"workflow_id", wf["id"]}}, "3").error,
            "Workflow does not exist: " + wf["id"].get<std::string>());

  EXPECT_TRUE(call({{"action", "add_secret"}, {"secret_name", "TOKEN"}, {"secret_value", "abcdefghijkl"}}, "3").success);
  auto listed = call({{"action", "list_secrets"}}, "3");
  EXPECT_NE(listed.message.find("TOKEN = ****\n"), std::string::npos) << listed.message;
  // The mask must not keep a readable start of the value, so its first four letters are searched
  // for as well.
  EXPECT_EQ(listed.message.find("abcd"), std::string::npos) << listed.message;
  EXPECT_EQ(call({{"action", "delete_secret"}, {"secret_name", "TOKEN"}}, "3").message, "Secret deleted: TOKEN");
  // Deleting is not silently repeatable: the second attempt reports that the secret is gone, so a
  // mistyped name cannot look like success.
  EXPECT_EQ(call({{"action", "delete_secret"}, {"secret_name", "TOKEN"}}, "3").error, "Secret does not exist: TOKEN");
  EXPECT_NE(call({{"action", "fly"}}, "3").error.find("list, create, get, run"), std::string::npos);
}

// Actions are read in any case, also by the registry's parameter check.
TEST_F(WorkflowToolTest, ActionsAreReadInAnyCase) {
  for (const char* action : {"LIST", "List", " list "}) {
    SCOPED_TRACE(action);
    Json params = {{"action", action}};
    // The check gets the raw spelling, blanks included. If it compared against the list of actions
    // strictly, " list " would be turned away before execute could trim and lower it.
    EXPECT_TRUE(tool->validate_params(params).ok);
    EXPECT_EQ(call(params, "5").message, "Agent [5] has no workflows yet");
  }
}

// Each action's answers that models read back, word for word: the refusal
// before any work, the failure the engine or a parameter check raises, and the
// plain confirmations.
TEST_F(WorkflowToolTest, EachActionAnswersInItsOwnWords) {
  const std::string wf = Json::parse(call({{"action", "create"}, {"name", "Daily"}}, "3").output)["id"];
  struct Case {
    Json params;
    std::string caller;
    bool success;
    std::string text;  // the error of a failure, the message of a success
  };
  // Runs top to bottom against the one workflow "Daily". The failures come first and must leave it
  // intact, since disable, enable and finally delete still need it. A value made only of blanks,
  // as in " " for the action or "  " for workflow_id, is treated as missing.
  const std::vector<Case> cases = {
      {{{"action", " "}}, "3", false, "Missing action parameter"},
      {{{"action", "fly"}}, "3", false,
       "Unknown action: fly. Supported: list, create, get, run, update, delete, enable, disable, runs, add_secret, "
       "list_secrets, delete_secret"},
      // The agent named is looked up before the action.
      {{{"action", "fly"}, {"agentid", "99"}}, "4", false, "Agent '99' does not exist"},
      {{{"action", "Get"}}, "3", false, "Getting a workflow requires the workflow_id parameter"},
      {{{"action", "run"}, {"workflow_id", "  "}}, "3", false, "Running a workflow requires the workflow_id parameter"},
      {{{"action", "update"}}, "3", false, "Updating a workflow requires the workflow_id parameter"},
      {{{"action", "delete"}}, "3", false, "Deleting a workflow requires the workflow_id parameter"},
      {{{"action", "enable"}}, "3", false, "Enabling a workflow requires the workflow_id parameter"},
      {{{"action", "disable"}}, "3", false, "Disabling a workflow requires the workflow_id parameter"},
      {{{"action", "get"}, {"workflow_id", "wf_none"}}, "3", false, "Workflow does not exist: wf_none"},
      {{{"action", "enable"}, {"workflow_id", "wf_none"}}, "3", false, "Workflow not found: 3/wf_none"},
      {{{"action", "update"}, {"workflow_id", wf}}, "3", false, "No field to update was given"},
      {{{"action", "create"}}, "3", false, "Creating a workflow requires the name parameter"},
      {{{"action", "create"}, {"name", "x"}, {"variables", "{oops"}}, "3", false,
       "variables JSON format error: not valid JSON"},
      {{{"action", "add_secret"}}, "3", false, "Adding a secret requires the secret_name parameter"},
      {{{"action", "add_secret"}, {"secret_name", "K"}}, "3", false, "Adding a secret requires the secret_value parameter"},
      {{{"action", "delete_secret"}}, "3", false, "Deleting a secret requires the secret_name parameter"},
      {{{"action", "list"}}, "5", true, "Agent [5] has no workflows yet"},
      {{{"action", "list_secrets"}}, "5", true, "Agent [5] has no secrets yet"},
      {{{"action", "runs"}}, "3", true, "No run records yet (agent=3, workflow=All)"},
      {{{"action", "disable"}, {"workflow_id", wf}}, "3", true, "Workflow disabled: [" + wf + "] Daily"},
      {{{"action", "enable"}, {"workflow_id", wf}}, "3", true, "Workflow enabled: [" + wf + "] Daily"},
      {{{"action", "delete"}, {"workflow_id", wf}}, "3", true, "Workflow deleted: " + wf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump() + " by " + c.caller);
    const auto r = call(c.params, c.caller);
    EXPECT_EQ(r.success, c.success);
    // Which field is read follows the expected outcome, not the actual one. A call that fails
    // unexpectedly therefore shows an empty or wrong message here, beside the failed check on
    // `success`.
    EXPECT_EQ(c.success ? r.message : r.error, c.text);
  }
}

// A run of another agent's workflow (which its route's rule let the caller
// start) holds only what both the owner and the caller hold.
TEST_F(WorkflowToolTest, AnotherAgentsWorkflowRunsWithinTheCallersRights) {
  trusted = "3";  // the owner holds every right
  // The step aims at this machine, which the tool's environment does not open. The run can thus
  // never succeed, and how far it gets shows which check stopped it: first the caller's rights,
  // then the outbound guard.
  const std::string wf = Json::parse(call({{"action", "create"}, {"name", "Fetch"},
                                           {"steps", R"([{"type": "api_call", "url": "http://127.0.0.1:9/x"}])"}},
                                          "3")
                                         .output)["id"];
  tools::SkillCall c;
  c.agent_path = "4";
  std::set<std::string> held{"local_comm"};
  // Holds `held` by reference, so inserting a right later changes the answer for calls through the
  // same `c`. At first agent 4 lacks "network" although the owner has it.
  c.check_permission = [&held](const std::string& cap) { return held.count(cap) > 0; };
  // Allows the run itself without looking, so the denial that follows comes from the step's own
  // capability check and not from the route.
  c.route_rule = [](tools::RouteAsk, const tools::SkillCall&) -> platform::Task<tools::RouteVerdict> {
    tools::RouteVerdict v;
    v.allowed = true;
    co_return v;
  };
  auto as_four = [&](Json params) { return platform::run_until_complete(tool->execute(std::move(params), c)); };

  auto denied = as_four({{"action", "run"}, {"agentid", "3"}, {"workflow_id", wf}});
  EXPECT_FALSE(denied.success);
  EXPECT_NE(denied.output.find("Permission denied: agent 4, running the workflow of agent 3, may not make API calls"), std::string::npos) << denied.output;
  held.insert("network");  // now both hold it: the step goes on to the outbound guard
  auto through = as_four({{"action", "run"}, {"agentid", "3"}, {"workflow_id", wf}});
  EXPECT_EQ(through.output.find("Permission denied"), std::string::npos) << through.output;
  EXPECT_NE(through.output.find("Refused"), std::string::npos) << through.output;
}

// Serves the workflow, secret and alarm routes from a real server, so status codes and JSON are
// checked as a client sees them. Tests also hold the storage and the alarm scheduler directly, to
// compare an answer with what was stored and what is armed.
class WorkflowRoutesTest : public corvane::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    storage = std::make_shared<data::AgentStorage>(root() / "agents.db", corvane::test::test_cipher(root()));
    storage->create(agent_record("3", "three"));
    storage->create(agent_record("4", "four"));
    timer = std::make_unique<WorkflowTimerScheduler>(clock);
    alarms = std::make_unique<AlarmScheduler>(clock);
    alarms->set_storage(storage);
    deps.storage = [this] { return storage; };
    deps.environment.clock = &clock;
    deps.environment.timer = timer.get();
    deps.environment.alarms = alarms.get();
    // Grants everything to everyone, so a 4xx answer in these tests comes from a route's own
    // checks on its input.
    deps.environment.permission_check = [](const std::string&, const std::string&) { return true; };
    install_workflow_routes(*server, deps);
  }
  void TearDown() override {
    // The scheduler was built on the inherited clock, so it is released before the base class
    // tears down.
    alarms.reset();
    ServerTest::TearDown();
  }
  // Sends a JSON body with any method, GET and DELETE included; left out, it is an empty object.
  // The body is taken as Json, so this helper cannot send malformed text.
  corvane::test::HttpReply call(std::string method, std::string target, const Json& body = Json::object()) {
    platform::HttpHeaders h{{"Content-Type", "application/json"}};
    return corvane::test::http_call(port(), corvane::test::RawRequest(std::move(method), std::move(target), h, body.dump()));
  }
  std::shared_ptr<data::AgentStorage> storage;
  std::unique_ptr<WorkflowTimerScheduler> timer;
  std::unique_ptr<AlarmScheduler> alarms;
  WorkflowRoutesDeps deps;
};

// The secrets page picks an agent from this list: every agent of the
// registry is on it, whether it holds a secret yet or not.
TEST_F(WorkflowRoutesTest, TheSecretsAgentListNamesEveryAgent) {
  // Two plain strings in braces make a JSON array, here ["3","4"]. The same list is expected
  // before and after agent 3 gets a secret, so it must be built from the agents and not from the
  // stored secrets.
  EXPECT_EQ(call("GET", "/api/secrets/agents").json()["agents"], (Json{"3", "4"}));
  ASSERT_EQ(call("POST", "/api/secrets/3", {{"name", "TOKEN"}, {"value", "12345678"}}).status, 200);
  EXPECT_EQ(call("GET", "/api/secrets/agents").json()["agents"], (Json{"3", "4"}));
  EXPECT_EQ(call("GET", "/api/alarms/agents").json()["agents"], (Json{"3", "4"}));
}

// A secret is stored under the name it was given or not at all: a name with
// a line break or blanks around it is refused, not stored trimmed.
TEST_F(WorkflowRoutesTest, ASecretNameIsTakenAsGivenOrRefused) {
  // Blanks at the end, at the start and in the middle. Trimming would turn "nl\n" into the valid
  // "nl" and answer 200, leaving the client with a secret under another name than the one it sent.
  for (const std::string name : {"nl\n", " padded", "tab\t", "in side"}) {
    auto refused = call("POST", "/api/secrets/3", {{"name", name}, {"value", "12345678"}});
    EXPECT_EQ(refused.status, 400) << Json(name).dump() << " " << refused.body;
    EXPECT_EQ(refused.json()["ok"], false) << refused.body;
  }
  EXPECT_EQ(call("POST", "/api/secrets/3", {{"name", " "}, {"value", "x"}}).json()["error"],
            "Secret name cannot be empty");
  EXPECT_TRUE(call("GET", "/api/secrets/3").json()["secrets"].empty()) << call("GET", "/api/secrets/3").body;
  // The same name without its line break is accepted, which shows that the break was the reason
  // for the refusal above.
  auto stored = call("POST", "/api/secrets/3", {{"name", "nl"}, {"value", "12345678"}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json()["secret"]["name"], "nl");
}

TEST_F(WorkflowRoutesTest, RunScheduleSecretsAndLiteralRoutes) {
  // The callback does nothing, since this test looks at arming and disarming only. It is set
  // before the scheduler starts, so no alarm can fire without one.
  alarms->set_callback([](std::string, Json) -> platform::Task<void> { co_return; });
  alarms->start();
  auto created = call("POST", "/api/workflows/3", {{"name", "Report"}, {"steps", Json::array()}});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.json()["workflow"]["id"];
  auto run = call("POST", "/api/workflows/3/" + id + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json()["status"], "completed");
  // "runs" stands where an agent id can stand in /api/workflows/3. The single run made above comes
  // back, so the literal route wins and "runs" is not taken for an agent.
  EXPECT_EQ(call("GET", "/api/workflows/runs").json()["runs"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/workflows/3/" + id + "/runs").json()["runs"].size(), 1u);

  auto weekly = call("POST", "/api/workflows/3/" + id + "/schedule", {{"mode", "weekly"}, {"weekdays", "mon,wed"}, {"time", "20:14"}});
  ASSERT_EQ(weekly.status, 200) << weekly.body;
  // The string is built as mode, time and weekdays, and the time brings a colon of its own. For an
  // interval the middle part is empty and the seconds come last.
  EXPECT_EQ(weekly.json()["schedule"], "weekly:20:14:mon,wed");
  auto again = call("POST", "/api/workflows/3/" + id + "/schedule", {{"mode", "interval"}, {"interval_seconds", 3600}});
  EXPECT_EQ(again.json()["schedule"], "interval::3600");
  EXPECT_EQ(storage->alarm_load("3").size(), 1u);  // the second schedule replaced the first alarm
  // A refused change leaves the working schedule and its alarm as they were.
  const std::string alarm_id = again.json()["alarm_id"];
  struct Refused {
    Json body;
    std::string error;
  };
  // Each body fails a different check: the mode's name, the interval's minimum, a missing weekday
  // list, a time that is on no clock, and a count that is no number. The last two pass the mode
  // check and fail later, when replacing the old alarm first would already have lost it.
  const Refused refused[] = {
      {{{"mode", "hourly"}}, "Unknown mode 'hourly': the modes are once, daily, weekdays, weekly, monthly and interval"},
      {{{"mode", "interval"}, {"interval_seconds", 30}}, "interval mode: interval_seconds minimum is 60"},
      {{{"mode", "weekly"}}, "weekly mode needs the weekdays parameter"},
      {{{"mode", "daily"}, {"time", "25:99"}}, "cannot calculate the next trigger time"},
      {{{"mode", "daily"}, {"max_triggers", "many"}}, "max_triggers must be a whole number"},
  };
  for (const auto& r : refused) {
    auto answer = call("POST", "/api/workflows/3/" + id + "/schedule", r.body);
    EXPECT_EQ(answer.status, 400) << r.body.dump();
    EXPECT_EQ(answer.json()["error"], r.error) << r.body.dump();
    // The schedule lives in three places: the stored alarm, the armed alarm and the text on the
    // workflow. All three are compared after each refusal, because a change that was half undone
    // could leave them disagreeing.
    auto kept = storage->alarm_load("3");
    ASSERT_EQ(kept.size(), 1u) << r.body.dump();
    EXPECT_EQ(kept[0]["alarm_id"], alarm_id);
    EXPECT_TRUE(alarms->is_scheduled(alarm_id)) << r.body.dump();
    auto wf = call("GET", "/api/workflows/3/" + id).json();
    EXPECT_EQ(wf["schedule"], "interval::3600") << wf.dump();
  }
  EXPECT_EQ(call("DELETE", "/api/workflows/3/" + id + "/schedule").status, 200);
  // Removing the schedule must also disarm the alarm. One left armed would go on starting a
  // workflow that shows no schedule.
  EXPECT_FALSE(alarms->is_scheduled(alarm_id));

  // At eight characters the value is masked entirely, so a short secret shows no part of itself.
  EXPECT_EQ(call("POST", "/api/secrets/3", {{"name", "SHORT"}, {"value", "12345678"}}).json()["secret"]["value"], "****");
  EXPECT_EQ(call("GET", "/api/secrets/agents").status, 200);
  EXPECT_EQ(call("DELETE", "/api/secrets/3/SHORT").status, 200);
  EXPECT_EQ(call("DELETE", "/api/secrets/3/SHORT").status, 404);

  // A schedule whose interval is no number is the client's mistake: 400,
  // and no workflow is made.
  const auto listed = call("GET", "/api/workflows/3").json();
  // Create and update both read schedule_config, so both are tried with "soon". The new name "Bad"
  // travels in the same request, and comparing the listing afterwards shows that not even the name
  // was applied.
  for (const char* verb : {"POST", "PUT"}) {
    const std::string path = std::string(verb) == "POST" ? "/api/workflows/3" : "/api/workflows/3/" + id;
    auto bad = call(verb, path, {{"name", "Bad"}, {"schedule_config", {{"mode", "interval"}, {"interval_seconds", "soon"}}}});
    EXPECT_EQ(bad.status, 400) << verb << " " << bad.body;
    EXPECT_EQ(bad.json()["error"], "invalid number") << verb;
  }
  EXPECT_EQ(call("GET", "/api/workflows/3").json(), listed);
  EXPECT_EQ(call("DELETE", "/api/workflows/3/" + id).status, 200);
  EXPECT_EQ(call("GET", "/api/workflows/3/" + id).status, 404);
  // A limit that is no number is refused rather than replaced by a default, so a typing mistake in
  // the query is not hidden.
  EXPECT_EQ(call("GET", "/api/workflows/runs?limit=abc").status, 400);
}

// A once-only alarm that has fired, resumed, is armed for its next time, and
// the listing shows that time, not the one already past.
TEST_F(WorkflowRoutesTest, AResumedFinishedOnceAlarmListsItsNextTrigger) {
  alarms->set_callback([](std::string, Json) -> platform::Task<void> { co_return; });
  alarms->start();
  const std::string past = "2020-01-01T09:00:00";
  // Written straight to storage, this is the state of a once-only alarm after it has fired:
  // disabled, marked as triggered, with its next_trigger still in the past. Resuming has to undo
  // all three.
  storage->alarm_save("3", Json{{"alarm_id", "alm_1"}, {"mode", "once"}, {"time", "09:00"}, {"label", "Stand-up"},
                                {"enabled", false}, {"triggered_once", true}, {"trigger_count", 1},
                                {"max_triggers", 0}, {"next_trigger", past}});
  ASSERT_EQ(call("POST", "/api/alarms/3/alm_1/resume").status, 200);
  ASSERT_TRUE(alarms->is_scheduled("alm_1"));
  // `armed` gives back an optional, which the assertion above makes sure to be filled before it is
  // dereferenced. The listing is compared with this value and not with a computed date, so the
  // test does not depend on the clock's present time.
  const Json armed_next = (*alarms->armed("alm_1"))["next_trigger"];
  EXPECT_NE(armed_next, past);
  const Json listed = call("GET", "/api/alarms/3").json()["alarms"][0];
  EXPECT_EQ(listed["next_trigger"], armed_next) << listed.dump();
  EXPECT_EQ(listed["enabled"], true);
  EXPECT_EQ(listed["triggered_once"], false);
}

// A run and the routes that read and change stored workflows, runs, secrets
// and alarms do their store work on the worker pool.
TEST_F(WorkflowRoutesTest, StoreRoutesRunNoStatementOnTheLoop) {
  // Agent 3 holds a secret while the workflow runs. It is deleted again before the route steps, so
  // that those which add and delete TOKEN start without one.
  data::SecretStore(storage).set_secret("3", "TOKEN", "secret-value");
  // Only the difference from this value counts, so statements made earlier, for example in SetUp,
  // do not matter. The difference must be exactly zero: a single query on the loop would make
  // other requests wait for the disk.
  const std::uint64_t at_run = platform::sqlite::loop_thread_statements();
  // The extra braces around the step make "steps" an array with one object in it. A pair of braces
  // less would send an object instead; the one entry expected in steps_log confirms the shape.
  std::string id = call("POST", "/api/workflows/3", {{"name", "Report"}, {"steps", {{{"type", "condition"}, {"params", {{"expression", "1 == 1"}}}}}}})
                       .json()["workflow"]["id"];
  auto run = call("POST", "/api/workflows/3/" + id + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - at_run, 0u);
  EXPECT_EQ(run.json()["steps_log"].size(), 1u) << run.body;
  EXPECT_EQ(run.json()["status"], "completed") << run.body;
  // at(0) throws when no run was recorded, which fails the test here instead of reading past the
  // end.
  const std::string run_id = storage->workflow_run_list("3", id, 1).at(0)["run_id"];
  EXPECT_EQ(storage->workflow_load("3", id)->value("run_count", 0), 1);
  data::SecretStore(storage).delete_secret("3", "TOKEN");
  struct Step {
    const char* method;
    std::string target;
    Json body;
    int status;
  };
  // Uses EXPECT, so one wrong status does not hide the ones after it. Since the steps build on
  // each other, the first failure reported is the one to look at.
  auto run_steps = [this](const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      auto r = call(s.method, s.target, s.body);
      EXPECT_EQ(r.status, s.status) << s.method << " " << s.target << " " << r.body;
    }
  };
  const std::uint64_t before = platform::sqlite::loop_thread_statements();
  // The schedule is made, removed and made again, so both directions are covered and one alarm is
  // left for the next list. The duplicate made on the way is the workflow expected to remain at
  // the end.
  run_steps({
      {"GET", "/api/workflows", {}, 200},
      {"GET", "/api/workflows/stats", {}, 200},
      {"GET", "/api/workflows/3", {}, 200},
      {"GET", "/api/workflows/3/" + id, {}, 200},
      {"GET", "/api/workflows/3/wf_missing", {}, 404},
      {"PUT", "/api/workflows/3/" + id, {{"description", "weekly"}}, 200},
      {"POST", "/api/workflows/3/" + id + "/toggle", {{"enabled", false}}, 200},
      {"POST", "/api/workflows/3/" + id + "/duplicate", {{"name", "Copy"}}, 200},
      {"POST", "/api/workflows/3/" + id + "/schedule", {{"mode", "interval"}, {"interval_seconds", 3600}}, 200},
      {"GET", "/api/alarms", {}, 200},
      {"GET", "/api/alarms/agents", {}, 200},
      {"GET", "/api/alarms/3", {}, 200},
      {"DELETE", "/api/workflows/3/" + id + "/schedule", {}, 200},
      {"POST", "/api/workflows/3/" + id + "/schedule", {{"mode", "interval"}, {"interval_seconds", 3600}}, 200},
  });
  // The alarm's id is known only once the schedule route has made it, which is why the steps are
  // split into two lists. Reading it directly from the test must not raise the loop's count
  // either, as the final check spans this call.
  const std::string alarm_id = storage->alarm_load("3").at(0)["alarm_id"];
  // The order walks each record to its end: the alarm is paused, resumed and deleted, and the
  // second delete finds nothing. The run is asked for under agent 4 first; the 200 under agent 3
  // afterwards proves that the refused DELETE left it in place.
  run_steps({
      {"POST", "/api/alarms/3/" + alarm_id + "/pause", {}, 200},
      {"POST", "/api/alarms/3/" + alarm_id + "/resume", {}, 200},
      {"DELETE", "/api/alarms/3/" + alarm_id, {}, 200},
      {"DELETE", "/api/alarms/3/" + alarm_id, {}, 404},
      {"GET", "/api/workflows/runs", {}, 200},
      {"GET", "/api/workflows/3/" + id + "/runs", {}, 200},
      // A run is read and deleted under its own agent only.
      {"GET", "/api/workflows/4/runs/" + run_id, {}, 404},
      {"DELETE", "/api/workflows/4/runs/" + run_id, {}, 404},
      {"GET", "/api/workflows/3/runs/" + run_id, {}, 200},
      {"DELETE", "/api/workflows/3/runs/" + run_id, {}, 200},
      {"DELETE", "/api/workflows/3/" + id + "/runs", {}, 200},
      {"DELETE", "/api/workflows/runs", {}, 200},
      {"POST", "/api/secrets/3", {{"name", "TOKEN"}, {"value", "12345678"}}, 200},
      {"GET", "/api/secrets", {}, 200},
      {"GET", "/api/secrets/3", {}, 200},
      {"GET", "/api/secrets/agents", {}, 200},
      {"DELETE", "/api/secrets/3/TOKEN", {}, 200},
      {"DELETE", "/api/secrets/3/TOKEN", {}, 404},
  });
  EXPECT_EQ(storage->workflow_load("3", id)->value("description", ""), "weekly");
  run_steps({
      {"DELETE", "/api/workflows/3/" + id, {}, 200},
      {"DELETE", "/api/workflows/3/" + id, {}, 404},
  });
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
  EXPECT_EQ(storage->workflow_list("3").size(), 1u);  // the copy
  // Deleting must leave nothing behind that still points at the workflow, neither an alarm that
  // would try to start it nor run records.
  EXPECT_TRUE(storage->alarm_load("3").empty());
  EXPECT_TRUE(storage->workflow_run_list("3", id, 10).empty());
}

// Workflows are kept only for agents that exist.
TEST_F(WorkflowRoutesTest, WorkflowsAreKeptOnlyForAgentsThatExist) {
  // The status and the store are both checked: a workflow saved before the agent was looked up
  // would answer 404 and still leave a row under 99.
  EXPECT_EQ(call("POST", "/api/workflows/99", {{"name", "Ghost"}}).status, 404);
  EXPECT_TRUE(storage->workflow_list("99").empty());
  std::string id = call("POST", "/api/workflows/3", {{"name", "Report"}}).json()["workflow"]["id"];
  EXPECT_EQ(call("PUT", "/api/workflows/3/" + id, {{"agent_path", "99"}}).status, 404);
  // A refused move must not take the workflow from its old owner; removing it first and then
  // failing on agent 99 would lose it.
  EXPECT_TRUE(storage->workflow_load("3", id));
  // "default" is resolved to a real agent before the existence check, so it is not rejected as an
  // unknown id.
  EXPECT_EQ(call("POST", "/api/workflows/default", {{"name", "Main's"}}).status, 200);
}

// Moving a workflow to another agent answers with it under its new owner.
TEST_F(WorkflowRoutesTest, MovingAWorkflowAnswersWithTheMovedWorkflow) {
  std::string id = call("POST", "/api/workflows/3", {{"name", "Report"}}).json()["workflow"]["id"];
  auto moved = call("PUT", "/api/workflows/3/" + id, {{"agent_path", "4"}, {"name", "Moved"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The id survives the move and only the agent part of the address changes, so a client can carry
  // on with the id it has. The name sent in the same request is applied too.
  EXPECT_EQ(moved.json()["workflow"]["id"], id);
  EXPECT_EQ(moved.json()["workflow"]["agentid"], "4");
  EXPECT_EQ(moved.json()["workflow"]["name"], "Moved");
  EXPECT_EQ(call("GET", "/api/workflows/4/" + id).status, 200);
  EXPECT_EQ(call("GET", "/api/workflows/3/" + id).status, 404);
}

// A moved workflow takes the alarm that starts it along: the old owner keeps
// no stray alarm, and the alarm goes on firing on schedule for the new owner,
// whether the schedule route bound it or it is the workflow's timer alarm.
TEST_F(WorkflowRoutesTest, AMovedWorkflowTakesItsAlarmAlong) {
  std::vector<std::string> fired;
  alarms->set_callback([&fired](std::string agent, Json alarm) -> platform::Task<void> {
    // Records owner and alarm together, as in "4|wf_timer_" plus the workflow's id, so firing
    // under the old owner is told apart from firing under the new one.
    fired.push_back(agent + "|" + alarm.value("alarm_id", std::string()));
    co_return;
  });
  alarms->start();
  struct Case {
    const char* name;
    // Gives the workflow an alarm in one of the two ways and returns that alarm's id. The loop
    // below can then treat both kinds alike.
    std::function<std::string(const std::string& wid)> bind;  // the alarm id
  };
  const std::vector<Case> cases{
      {"bound by the schedule route",
       [this](const std::string& wid) {
         auto r = call("POST", "/api/workflows/3/" + wid + "/schedule", {{"mode", "interval"}, {"interval_seconds", 3600}});
         EXPECT_EQ(r.status, 200) << r.body;
         return r.json()["alarm_id"].get<std::string>();
       }},
      {"the workflow's timer alarm",
       [this](const std::string& wid) {
         auto r = call("PUT", "/api/workflows/3/" + wid,
                       {{"schedule_config", {{"mode", "interval"}, {"interval_seconds", 3600}}}});
         EXPECT_EQ(r.json()["workflow"]["alarm_id"], "wf_timer_" + wid) << r.body;
         // The alarm is stored and armed by hand under the id that the workflow's answer names. It
         // carries workflow_id, the link by which the move is checked afterwards.
         Json alarm = {{"alarm_id", "wf_timer_" + wid}, {"mode", "interval"}, {"interval_seconds", 3600},
                       {"enabled", true}, {"workflow_id", wid}};
         storage->alarm_save("3", alarm);
         alarms->schedule("3", alarm);
         return "wf_timer_" + wid;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fired.clear();
    std::string wid = call("POST", "/api/workflows/3", {{"name", "Report"}}).json()["workflow"]["id"];
    const std::string alarm_id = c.bind(wid);
    // Makes sure that the alarm was there under agent 3 to begin with. Without this, its absence
    // after the move would prove nothing.
    ASSERT_TRUE(storage->alarm_get("3", alarm_id));

    ASSERT_EQ(call("PUT", "/api/workflows/3/" + wid, {{"agent_path", "4"}}).status, 200);
    EXPECT_FALSE(storage->alarm_get("3", alarm_id));
    auto moved = storage->alarm_get("4", alarm_id);
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["workflow_id"], wid);

    // Lets work still waiting on the loop and the pool finish before time moves, so the alarm is
    // armed for its new owner when the clock jumps. The second call does the same for the callback
    // that the jump sets off.
    platform::run_ready_with_pool();
    // One second past the interval of 3600, and far short of 7200, so the alarm is due exactly
    // once. Two entries would mean that the old owner's alarm was still armed beside the new one.
    clock.advance(std::chrono::seconds(3601));
    platform::run_ready_with_pool();
    EXPECT_EQ(fired, std::vector<std::string>{"4|" + alarm_id});
    // Removes the workflow and its alarm before the next case, whose clock jump would otherwise
    // fire this alarm too and add an entry to `fired`.
    ASSERT_EQ(call("DELETE", "/api/workflows/4/" + wid).status, 200);
  }
}

}  // namespace
}  // namespace corvane::workflow::testing
