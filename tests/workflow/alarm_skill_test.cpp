/*
 * Drives the alarm tool end to end: a request goes through the skill registry into the skill,
 * which writes alarm rows to storage and arms them in the scheduler. The tests then compare the
 * reply text, the stored row and the scheduler's state, so a reply that claims more than was done
 * is caught. Time comes from a fake clock standing at Monday 2025-03-10 10:00 UTC, from which the
 * expected trigger times are worked out. Permission questions are captured in lists, which lets a
 * test prove both what was asked and that nothing was asked. Several tests are one long sequence
 * on shared storage, so their later steps depend on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "alarm_test_support.hpp"
#include "tools/skill_registry.hpp"
#include "workflow/alarm_skill.hpp"
#include "workflow/workflow_engine.hpp"

namespace corvane::workflow::testing {
namespace {

using namespace std::chrono_literals;

// Holds one registry with the alarm skill wired to the base fixture's database file, scheduler and
// clock. Members are rebuilt for each test, so alarms and recorded checks do not carry over from
// one test to the next.
class AlarmSkillTest : public AlarmFixture {
 protected:
  // The order matters: the base SetUp creates the storage that the agent records go into, and
  // make_scheduler() must run before the options take the scheduler's address.
  void SetUp() override {
    AlarmFixture::SetUp();
    // These are the agents that tests aim alarms at from another caller, and a target without a
    // record is refused. Callers such as bob or team/alice work on their own alarms here without a
    // record.
    for (const char* agent : {"team/bob", "alice"}) storage->create(agent_record(agent));
    make_scheduler();
    AlarmSkillOptions o;
    o.db_path = home() / "agents.db";
    // A non-owning pointer: the fixture keeps the scheduler and releases it in TearDown while the
    // registry still holds the skill, so no tool call may run after that point.
    o.scheduler = scheduler.get();
    // Reads `granted` at the moment of the call, so a test can flip it halfway without registering
    // the skill again. Each question is recorded as "agent:permission", for example
    // "team/alice:local_comm".
    o.permission_check = [this](const std::string& agent, const std::string& permission) {
      checks.push_back(agent + ":" + permission);
      return granted;
    };
    registry.register_skill(std::make_shared<AlarmSkill>(std::move(o)));
  }

  // Runs the asynchronous call to its end, so storage and replies can be checked on the next line.
  // It passes no SkillCall of its own, which means permission questions land in the fixture's
  // callback and no route rule is applied to the call.
  tools::SkillResult run(const std::string& caller, Json params) {
    return platform::run_until_complete(registry.execute("alarm", caller, std::move(params)));
  }

  // Expects a reply whose output is valid JSON, because the parse result is dereferenced directly.
  // For a set that is the alarm record, for a list an array of records.
  Json output_of(const tools::SkillResult& r) { return *platform::json::parse(r.output); }

  tools::SkillRegistry registry{home() / "aiskills"};
  // Starts refused, so a test that reaches another agent's alarms has to grant the right
  // explicitly.
  bool granted = false;
  // Kept in call order. An empty list proves that the skill's own callback was not consulted.
  std::vector<std::string> checks;
};

TEST_F(AlarmSkillTest, DeclaresTheAlarmTool) {
  auto skill = registry.get("alarm");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->category, "productivity");
  EXPECT_FALSE(skill->dangerous);
  Json schema = skill->get_schema();
  EXPECT_EQ(schema["function"]["name"], "alarm");
  // Action alone is required: a bare set is accepted too and falls back to defaults for mode, time
  // and label, which other tests rely on.
  EXPECT_EQ(schema["function"]["parameters"]["required"], Json::array({"action"}));
  EXPECT_EQ(schema["function"]["parameters"]["properties"]["interval_seconds"]["type"], "integer");
}

// Follows one alarm from the request to the stored row, the armed timer and the listing. Day
// numbers change form on the way: the request counts Monday as 1, the record counts it as 0, so
// "1,3,5" is stored as [0, 2, 4].
TEST_F(AlarmSkillTest, WeeklyAlarmIsStoredArmedAndListed) {
  auto r = run("team/alice", {{"action", "set"}, {"mode", "weekly"}, {"weekdays", "1,3,5"}, {"label", "Standup"}});
  ASSERT_TRUE(r.success) << r.error;
  // The confirmation repeats the weekdays as the caller wrote them, whereas the listing further
  // down prints the stored zero-based list. No time was given, so 09:00 applies.
  EXPECT_NE(r.message.find("Mode: Every week on 1,3,5 09:00"), std::string::npos) << r.message;
  // The clock stands at Monday 10:00, so Monday's 09:00 has passed and the next listed day is
  // Wednesday the 12th.
  EXPECT_NE(r.message.find("Next trigger: 2025-03-12 09:00:00"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("Maximum triggers: Unlimited"), std::string::npos);
  Json record = output_of(r);
  const std::string id = record["alarm_id"];
  EXPECT_EQ(record["weekdays"], Json::array({0, 2, 4}));
  // Settings that do not apply to this alarm are left out of the returned record instead of being
  // returned empty.
  EXPECT_FALSE(record.contains("interval_seconds"));
  EXPECT_FALSE(record.contains("workflow_id"));
  EXPECT_EQ(row("team/alice", id)["weekdays"], Json::array({0, 2, 4}));
  EXPECT_TRUE(scheduler->is_scheduled(id));

  auto list = run("team/alice", {{"action", "list"}});
  ASSERT_TRUE(list.success);
  EXPECT_NE(list.message.find("Agent [team/alice] has 1 alarms:\n"), std::string::npos) << list.message;
  // The listing shortens ids to their first 16 characters, so a search for the full id could fail
  // here.
  EXPECT_NE(list.message.find("✅ [" + id.substr(0, 16) + "] Standup — Every week [0, 2, 4] 09:00"), std::string::npos)
      << list.message;
  EXPECT_NE(list.message.find("next: 2025-03-12T09:00:00 | triggered: 0 times"), std::string::npos);
  EXPECT_EQ(output_of(list).size(), 1u);
  EXPECT_TRUE(checks.empty());  // own alarms need no permission
}

// A refused set must leave no trace, which is why storage and scheduler are checked once after all
// the failing calls: a single row or timer from any of them would show up.
TEST_F(AlarmSkillTest, SetRefusesIncompleteSchedules) {
  struct Case {
    Json params;
    const char* error;
  };
  // Unreadable weekdays such as "xyz" parse to an empty day list and therefore give the same error
  // as missing ones. Likewise a missing interval is treated like one that is too short, here 30
  // against a minimum of 60 seconds. "25:00" fails later, when no next trigger can be computed
  // from it.
  const Case cases[] = {
      {{{"action", "set"}, {"mode", "weekly"}}, "weekly mode requires the weekdays parameter"},
      {{{"action", "set"}, {"mode", "weekly"}, {"weekdays", "xyz"}}, "weekly mode requires the weekdays parameter"},
      {{{"action", "set"}, {"mode", "monthly"}}, "monthly mode requires the month_days parameter"},
      {{{"action", "set"}, {"mode", "interval"}, {"interval_seconds", 30}}, "at least 60 seconds"},
      {{{"action", "set"}, {"mode", "interval"}}, "at least 60 seconds"},
      {{{"action", "set"}, {"time", "25:00"}}, "Cannot calculate the next trigger time"},
      {{{"action", "set"}, {"max_triggers", "many"}}, "max_triggers must be a whole number"},
      {{{"action", "snooze"}}, "Parameter action"},  // outside the declared values
  };
  for (const auto& c : cases) {
    auto r = run("bob", c.params);
    EXPECT_FALSE(r.success) << c.params.dump();
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  // Called directly, past the registry's check of the declared values.
  tools::SkillCall call;
  call.agent_path = "bob";
  // A blank action counts as missing, not as unknown.
  auto blank = platform::run_until_complete(registry.get("alarm")->execute(Json{{"action", " "}}, call));
  EXPECT_EQ(blank.error, "Missing action parameter");
  // The skill lower-cases the action before matching, hence "snooze" in the error for "Snooze".
  // Through the registry the spelling has to match a declared value exactly.
  auto odd = platform::run_until_complete(registry.get("alarm")->execute(Json{{"action", "Snooze"}}, call));
  EXPECT_EQ(odd.error, "Unknown action: snooze. Supported: set, list, delete, pause, resume, test");
  EXPECT_TRUE(storage->alarm_load("bob").empty());
  EXPECT_TRUE(scheduler->scheduled_ids().empty());
}

TEST_F(AlarmSkillTest, IntervalAlarmTellsItsMinutes) {
  // The interval arrives as text and is still accepted and stored as the number 1800; 1800 / 60
  // gives the 30 minutes in the reply.
  auto r = run("bob", {{"action", "set"}, {"mode", "interval"}, {"interval_seconds", "1800"}, {"max_triggers", 3}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_NE(r.message.find("Mode: Every 1800 seconds (~30 minutes)"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("Maximum triggers: 3"), std::string::npos);
  EXPECT_NE(r.message.find("Label: interval alarm"), std::string::npos);
  Json record = output_of(r);
  EXPECT_EQ(record["interval_seconds"], 1800);
  // An interval counts from the moment of setting: 10:00 plus 1800 seconds is 10:30.
  EXPECT_EQ(record["next_trigger"], "2025-03-10T10:30:00");
  EXPECT_EQ(row("bob", record["alarm_id"])["interval_seconds"], 1800);
  // Moves the clock exactly onto the due time, so this also shows that an alarm fires at its
  // trigger time and not only after it.
  tick(30min);
  EXPECT_EQ(fired.size(), 1u);
}

// An alarm for another agent is stored under that agent, yet setting it is judged by the caller's
// right. The test walks from refusal to grant on the same storage, so the empty lists after the
// refusal are what make the later row counts meaningful.
TEST_F(AlarmSkillTest, AlarmsOfOtherAgentsNeedTheLocalCommunicationRight) {
  // Refused: nothing is stored anywhere.
  auto refused = run("team/alice", {{"action", "set"}, {"target_agentid", "team/bob"}});
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.error.find("local communication permission"), std::string::npos);
  EXPECT_TRUE(storage->alarm_load("team/bob").empty());
  EXPECT_TRUE(storage->alarm_load("team/alice").empty());
  // The right is asked for once and in the caller's name, not the target's.
  EXPECT_EQ(checks, (std::vector<std::string>{"team/alice:local_comm"}));

  granted = true;
  auto r = run("team/alice", {{"action", "set"}, {"target_agentid", "team/bob"}, {"message", "Check the build"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_NE(r.message.find("\n  Reminder target agent: team/bob"), std::string::npos);
  const std::string id = output_of(r)["alarm_id"];
  // The row sits in team/bob's list and names him as target as well.
  EXPECT_EQ(row("team/bob", id)["target_agentid"], "team/bob");
  // The reminder's turn is alice's doing: the row keeps who set it.
  EXPECT_EQ(row("team/bob", id)["set_by"], "team/alice");
  EXPECT_TRUE(storage->alarm_load("team/alice").empty());
  // Set in a turn carol started, it is carol's doing as well.
  tools::SkillCall in_carols_turn;
  in_carols_turn.agent_path = "team/alice";
  in_carols_turn.request.started_by = {"carol"};
  // Here the call context is passed explicitly because it has to carry who started the turn. The
  // stored set_by then lists the calling agent first and the starters after it, joined by commas:
  // "team/alice,carol".
  auto carols = platform::run_until_complete(registry.execute(
      "alarm", "team/alice", Json{{"action", "set"}, {"target_agentid", "team/bob"}}, std::move(in_carols_turn)));
  ASSERT_TRUE(carols.success) << carols.error;
  EXPECT_EQ(row("team/bob", output_of(carols)["alarm_id"])["set_by"], "team/alice,carol");

  auto list = run("team/alice", {{"action", "list"}, {"agentid", "team/bob"}});
  EXPECT_NE(list.message.find(id.substr(0, 16)), std::string::npos);
  // Without agentid the id is looked up among the caller's own alarms, so an alarm stored under
  // team/bob is not found even though the right is granted.
  EXPECT_FALSE(run("team/alice", {{"action", "pause"}, {"alarm_id", id}}).success);  // not alice's own
  EXPECT_TRUE(run("team/alice", {{"action", "pause"}, {"alarm_id", id}, {"agentid", "team/bob"}}).success);

  // The main assistant (no agent path) owns the alarms of "default", set by agent 1.
  checks.clear();
  EXPECT_TRUE(run("", {{"action", "set"}}).success);
  ASSERT_EQ(storage->alarm_load("default").size(), 1u);
  EXPECT_EQ(storage->alarm_load("default")[0]["set_by"], "1");
  // Checked after clearing the list, so it shows that the main assistant's own alarm raised no
  // permission question.
  EXPECT_TRUE(checks.empty());
}

// A tool given no check refuses what needs a right, and one given no
// scheduler changes nothing at all.
TEST_F(AlarmSkillTest, WithoutACheckOrASchedulerNothingIsAllowed) {
  // A separate registry, so the call reaches the skill built without a check and not the one from
  // SetUp.
  tools::SkillRegistry bare{home() / "bare-skills"};
  AlarmSkillOptions without_check;
  without_check.db_path = home() / "agents.db";
  without_check.scheduler = scheduler.get();
  bare.register_skill(std::make_shared<AlarmSkill>(std::move(without_check)));
  auto foreign = platform::run_until_complete(
      bare.execute("alarm", "team/alice", {{"action", "set"}, {"target_agentid", "team/bob"}}));
  EXPECT_FALSE(foreign.success);
  EXPECT_NE(foreign.error.find("local communication permission"), std::string::npos) << foreign.error;
  EXPECT_TRUE(storage->alarm_load("team/bob").empty());
  // A missing check blocks only what needs the right: an alarm for the caller itself is still set.
  EXPECT_TRUE(platform::run_until_complete(bare.execute("alarm", "team/alice", {{"action", "set"}})).success);

  tools::SkillRegistry unscheduled{home() / "bare-skills"};
  AlarmSkillOptions without_scheduler;
  without_scheduler.db_path = home() / "agents.db";
  // Grants everything, so the refusal below can come only from the missing scheduler.
  without_scheduler.permission_check = [](const std::string&, const std::string&) { return true; };
  unscheduled.register_skill(std::make_shared<AlarmSkill>(std::move(without_scheduler)));
  auto set = platform::run_until_complete(unscheduled.execute("alarm", "team/bob", {{"action", "set"}}));
  EXPECT_FALSE(set.success);
  EXPECT_NE(set.error.find("no alarm scheduler"), std::string::npos) << set.error;
  // The scheduler is looked for before anything is written; otherwise a row would remain that
  // nothing has armed.
  EXPECT_TRUE(storage->alarm_load("team/bob").empty());
}

// Two sources can answer a permission question: the check carried by the call and the callback
// given to the skill. The first wins when present, and its refusal is final, with no second try at
// the callback.
TEST_F(AlarmSkillTest, TheCallersOwnCheckDecidesWhenTheCallBringsOne) {
  granted = true;  // the skill's own fallback would allow it
  tools::SkillCall call;
  call.agent_path = "team/alice";
  std::vector<std::string> asked;
  call.check_permission = [&](const std::string& cap) {
    asked.push_back(cap);
    return false;
  };
  auto refused = platform::run_until_complete(
      registry.execute("alarm", "team/alice", {{"action", "set"}, {"target_agentid", "team/bob"}}, call));
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.error.find("local communication permission"), std::string::npos);
  EXPECT_TRUE(storage->alarm_load("team/bob").empty());
  // The call's check receives only the permission name; the agent is already fixed by the call it
  // belongs to.
  EXPECT_EQ(asked, (std::vector<std::string>{"local_comm"}));
  // The fixture's callback would have said yes, so its silence proves that it was not used as a
  // fallback after the refusal.
  EXPECT_TRUE(checks.empty());
}

// Binding is written on both sides: the alarm row holds the workflow's id, and the workflow record
// receives the alarm's id and a schedule string. Both have to agree for the binding to be
// recognised when it is looked up later.
TEST_F(AlarmSkillTest, WorkflowBindingRecordsTheScheduleOnTheCallersWorkflow) {
  storage->workflow_save("bob", Json{{"id", "wf1"}, {"name", "Report"}});
  auto r = run("bob", {{"action", "set"}, {"mode", "monthly"}, {"month_days", "1,15"}, {"time", "15:00"},
                       {"workflow_id", "wf1"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_NE(r.message.find("\n  Bound workflow: wf1"), std::string::npos);
  const std::string id = output_of(r)["alarm_id"];
  auto wf = storage->workflow_load("bob", "wf1");
  ASSERT_TRUE(wf);
  // Mode, time and day list joined by colons, the same form the schedule parser reads. Month days
  // keep their numbers, unlike weekdays, which shift by one in storage.
  EXPECT_EQ((*wf)["schedule"], "monthly:15:00:1,15");
  EXPECT_EQ((*wf)["alarm_id"], id);
  auto list = run("bob", {{"action", "list"}});
  EXPECT_NE(list.message.find("Every month on day [1, 15] 15:00 → Workflow:wf1"), std::string::npos)
      << list.message;

  // A workflow id that names nothing changes nothing there; the alarm stands
  // as a plain reminder, and neither the reply nor the record claims a binding.
  auto other = run("bob", {{"action", "set"}, {"workflow_id", "nope"}});
  ASSERT_TRUE(other.success);
  // The unknown id must not cause a workflow to be created in passing.
  EXPECT_FALSE(storage->workflow_load("bob", "nope"));
  EXPECT_EQ(storage->alarm_load("bob").size(), 2u);
  EXPECT_EQ(other.message.find("Bound workflow: nope"), std::string::npos) << other.message;
  EXPECT_NE(other.message.find("workflow nope does not exist"), std::string::npos) << other.message;
  // The row is left with an empty workflow id, so the firing side has no dangling name to follow.
  EXPECT_EQ(row("bob", output_of(other)["alarm_id"].get<std::string>())["workflow_id"], "");
}

// An alarm aimed at another agent lives under that agent; the workflow it is
// bound to stays the caller's, and the binding leads back to it.
TEST_F(AlarmSkillTest, AnAlarmForAnotherAgentLeadsBackToTheCallersWorkflow) {
  granted = true;
  storage->workflow_save("bob", Json{{"id", "wf1"}, {"name", "Report"}});
  // A workflow already tied to a different alarm, used below to show that owning some alarm id is
  // not enough.
  storage->workflow_save("eve", Json{{"id", "wf2"}, {"name", "Other"}, {"alarm_id", "alm_elsewhere"}});
  auto r = run("bob", {{"action", "set"}, {"mode", "daily"}, {"time", "07:00"}, {"workflow_id", "wf1"},
                       {"target_agentid", "alice"}});
  ASSERT_TRUE(r.success) << r.error;
  const std::string id = output_of(r)["alarm_id"];
  // The row lives under alice but names a workflow that alice does not have, as the engine lookup
  // below confirms. The owner therefore has to be found from the workflow's side.
  EXPECT_EQ(row("alice", id)["workflow_id"], "wf1");
  WorkflowEngine engine(storage);
  EXPECT_FALSE(engine.get_workflow("alice", "wf1"));
  // The owner is found by matching the pair: bob's wf1 carries exactly this alarm id. wf1 with
  // another id, or wf2, which carries alm_elsewhere, yields no owner.
  EXPECT_EQ(engine.alarm_bound_owner("wf1", id), "bob");
  // Only the binding its owner made counts.
  EXPECT_FALSE(engine.alarm_bound_owner("wf1", "alm_other"));
  EXPECT_FALSE(engine.alarm_bound_owner("wf2", id));
  EXPECT_FALSE(engine.alarm_bound_owner("wf1", ""));
}

// Alarms name only agents that exist and bind only the caller's own workflows
// (which run with their owner's rights when the alarm fires).
TEST_F(AlarmSkillTest, AlarmsNameRealAgentsAndBindOnlyTheCallersWorkflows) {
  // With the right granted, the refusals below cannot be put down to a missing permission.
  granted = true;
  EXPECT_EQ(run("team/alice", {{"action", "set"}, {"target_agentid", "99"}, {"message", "m"}}).error,
            "Agent '99' does not exist");
  EXPECT_EQ(run("team/alice", {{"action", "list"}, {"agentid", "98"}}).error, "Agent '98' does not exist");
  EXPECT_TRUE(storage->alarm_load("99").empty());

  storage->workflow_save("team/bob", Json{{"id", "wf_bob"}, {"name", "Bob's"}});
  // Three ways to reach bob's workflow: working on his alarm list, aiming the alarm at him, and
  // setting an alarm of one's own. Ownership of the workflow decides, so the wording of the
  // request makes no difference. An id that nobody has is treated differently: it leaves a plain
  // reminder.
  for (const Json& params : {Json{{"action", "set"}, {"agentid", "team/bob"}, {"workflow_id", "wf_bob"}},
                             Json{{"action", "set"}, {"target_agentid", "team/bob"}, {"workflow_id", "wf_bob"}},
                             Json{{"action", "set"}, {"workflow_id", "wf_bob"}}}) {
    auto refused = run("team/alice", params);
    EXPECT_EQ(refused.error,
              "[Permission] Workflow wf_bob belongs to agent team/bob: an alarm runs only the calling agent's own "
              "workflows")
        << params.dump();
  }
  EXPECT_TRUE(storage->alarm_load("team/bob").empty());
  EXPECT_TRUE(storage->alarm_load("team/alice").empty());
  // The same workflow binds without trouble for its owner, so the refusals above were about the
  // caller and not about the record.
  EXPECT_TRUE(run("team/bob", {{"action", "set"}, {"workflow_id", "wf_bob"}}).success);
}

// Every action but setting does the work of an alarm route and is decided by
// that route's rule: the tool names the route with the agent the resolver
// found, follows the answer, and leaves everything as it was when refused.
// (The rule itself is walked through the running program in the attack tests.)
TEST_F(AlarmSkillTest, EveryActionButSettingIsDecidedByItsRoute) {
  // A copy of what the rule was shown. The fields are copied because the ask and the call it is
  // built from belong to the running request, while the assertions run after it has finished.
  struct Asked {
    std::string method, path;
    Json body;
    std::string agent;
    tools::TurnStarters started_by;
  };
  std::vector<Asked> asked;
  std::string refuse_path;  // the path the rule refuses
  // Looks at refuse_path on every ask, so assigning a new path later in the test changes the
  // verdict without setting the rule again.
  registry.set_route_rule([&](tools::RouteAsk ask, const tools::SkillCall& call) -> platform::Task<tools::RouteVerdict> {
    asked.push_back(Asked{ask.method, ask.path, ask.body, call.agent_path, call.request.started_by});
    tools::RouteVerdict v;
    v.allowed = ask.path != refuse_path;
    if (!v.allowed) v.refusal = "[Permission] refused by the rule of " + ask.method + " " + ask.path;
    co_return v;
  });
  // Written straight to storage, so these rows exist without any rule having been asked and
  // without being armed.
  storage->alarm_save("team/bob", Json{{"alarm_id", "alm_b"}, {"message", "m"}, {"enabled", true}});
  storage->alarm_save("1", Json{{"alarm_id", "alm_one"}, {"message", "m"}, {"enabled", true}});
  // Differs from run() in carrying a permission check, which marks the call as one made by an
  // agent and so subject to the route rule. The check agrees to everything, leaving the rule as
  // the only possible refusal.
  auto as_alice = [&](Json params, tools::TurnStarters started_by = {}) {
    tools::SkillCall call;
    call.check_permission = [](const std::string&) { return true; };
    call.request.started_by = std::move(started_by);
    return platform::run_until_complete(registry.execute("alarm", "team/alice", std::move(params), std::move(call)));
  };
  struct Case {
    Json params;
    std::string method, path;
  };
  // The rows run in order on shared rows: alm_b is paused, then resumed, and alm_one is deleted.
  // Agent names are normalised before they enter the path: " team/bob " is trimmed and its slash
  // becomes %2F, while "main_agent" and "default" both become 1.
  const std::vector<Case> cases{
      {{{"action", "list"}}, "GET", "/api/alarms/team%2Falice"},
      {{{"action", "list"}, {"agentid", " team/bob "}}, "GET", "/api/alarms/team%2Fbob"},
      {{{"action", "list"}, {"agentid", "main_agent"}}, "GET", "/api/alarms/1"},
      {{{"action", "pause"}, {"agentid", "team/bob"}, {"alarm_id", "alm_b"}}, "POST", "/api/alarms/team%2Fbob/alm_b/pause"},
      {{{"action", "resume"}, {"agentid", "team/bob"}, {"alarm_id", "alm_b"}}, "POST",
       "/api/alarms/team%2Fbob/alm_b/resume"},
      {{{"action", "delete"}, {"agentid", "default"}, {"alarm_id", "alm_one"}}, "DELETE", "/api/alarms/1/alm_one"},
      {{{"action", "test"}, {"agentid", "team/bob"}}, "POST", "/api/chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    asked.clear();
    EXPECT_TRUE(as_alice(c.params).success);
    // One question per action: a second would mean the rule is asked twice, none would mean the
    // action bypassed it.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, c.method);
    EXPECT_EQ(asked[0].path, c.path);
    EXPECT_EQ(asked[0].agent, "team/alice");
  }
  // A test ring of another agent's alarm is judged as a turn started for it.
  asked.clear();
  EXPECT_TRUE(as_alice({{"action", "test"}, {"agentid", "team/bob"}}, {"carol"}).success);
  ASSERT_EQ(asked.size(), 1u);
  // The chat route's path does not say whose turn it is, so the target agent travels in the body.
  EXPECT_EQ(asked[0].body, (Json{{"agent_path", "team/bob"}}));
  EXPECT_EQ(asked[0].started_by, (tools::TurnStarters{"carol"}));
  EXPECT_TRUE(storage->alarm_load("1").empty());  // agent 1's alarm was deleted above

  // Setting an alarm, or ringing one's own, is no route's work.
  asked.clear();
  EXPECT_TRUE(as_alice({{"action", "set"}}).success);
  EXPECT_TRUE(as_alice({{"action", "test"}}).success);
  EXPECT_TRUE(asked.empty());

  // Refused: nothing changes, and the answer is the rule's.
  refuse_path = "/api/alarms/team%2Fbob/alm_b/pause";
  auto refused = as_alice({{"action", "pause"}, {"agentid", "team/bob"}, {"alarm_id", "alm_b"}});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "[Permission] refused by the rule of POST " + refuse_path);
  // Still enabled because the table above resumed it last; a pause carried out before the verdict
  // would show here.
  EXPECT_TRUE(row("team/bob", "alm_b")["enabled"].get<bool>());
  refuse_path = "/api/alarms/team%2Fbob";
  EXPECT_FALSE(as_alice({{"action", "list"}, {"agentid", "team/bob"}}).success);
  // An agent no record has is named nowhere.
  asked.clear();
  EXPECT_EQ(as_alice({{"action", "list"}, {"agentid", "97"}}).error, "Agent '97' does not exist");
  // The agent's existence is settled first, so the rule is not asked about a name that has no
  // record.
  EXPECT_TRUE(asked.empty());

  // Without a rule (the companion command an agent runs) an agent's
  // call is refused; one on the caller's own authority is not judged.
  registry.set_route_rule(nullptr);
  auto unchecked = as_alice({{"action", "list"}});
  EXPECT_FALSE(unchecked.success);
  EXPECT_NE(unchecked.error.find("cannot be checked here"), std::string::npos) << unchecked.error;
  // The same listing through run(), which carries no permission check, goes ahead without a rule.
  EXPECT_TRUE(run("team/alice", {{"action", "list"}}).success);
}

// Takes one one-off alarm through its life. It is due at 11:00, an hour after the fixture's start,
// and the clock position left by the first half decides the date expected in the second.
TEST_F(AlarmSkillTest, PauseResumeAndDelete) {
  auto set = run("bob", {{"action", "set"}, {"time", "11:00"}});
  const std::string id = output_of(set)["alarm_id"];

  auto paused = run("bob", {{"action", "pause"}, {"alarm_id", id}});
  EXPECT_EQ(paused.message, "Alarm paused: " + id);
  EXPECT_FALSE(row("bob", id)["enabled"].get<bool>());
  EXPECT_FALSE(scheduler->is_scheduled(id));
  // Reaches the due time while paused, so a timer left armed would fire now. The clock stays at
  // 11:00 for the rest of the test.
  tick(1h);
  EXPECT_TRUE(fired.empty());

  // An id that matches nothing and an absent id give different errors, and the three actions agree
  // on both.
  for (const char* action : {"pause", "resume", "delete"}) {
    auto missing = run("bob", {{"action", action}, {"alarm_id", "alm_nothing"}});
    EXPECT_EQ(missing.error, "Alarm does not exist: alm_nothing");
    auto empty = run("bob", {{"action", action}});
    EXPECT_NE(empty.error.find("requires the alarm_id parameter"), std::string::npos);
  }

  // A finished one-off alarm comes back for the next occurrence of its time.
  storage->alarm_update("bob", id,
                        Json{{"triggered_once", true}, {"trigger_count", 1}, {"next_trigger", "2025-03-09T11:00:00"}});
  auto resumed = run("bob", {{"action", "resume"}, {"alarm_id", id}});
  EXPECT_EQ(resumed.message, "Alarm resumed: " + id);
  EXPECT_TRUE(row("bob", id)["enabled"].get<bool>());
  EXPECT_FALSE(row("bob", id)["triggered_once"].get<bool>());
  // It is exactly 11:00, and the next occurrence must lie strictly after now, so the alarm moves
  // to the 11th and not to the current minute.
  EXPECT_EQ(scheduler->armed(id)->value("next_trigger", ""), "2025-03-11T11:00:00");
  // The stored record, which the listings show, names the time it is armed for.
  EXPECT_EQ(row("bob", id)["next_trigger"], "2025-03-11T11:00:00");

  auto deleted = run("bob", {{"action", "delete"}, {"alarm_id", id}});
  EXPECT_EQ(deleted.message, "Alarm deleted: " + id);
  EXPECT_FALSE(scheduler->is_scheduled(id));
  EXPECT_TRUE(storage->alarm_load("bob").empty());
  auto list = run("bob", {{"action", "list"}});
  EXPECT_EQ(list.message, "Agent [bob] has no alarms yet");
  EXPECT_EQ(list.output, "[]");
}

TEST_F(AlarmSkillTest, ListShowsADashWithoutNextTrigger) {
  // A sparse row without mode, time, trigger time or count. The listing fills in "Once at 09:00",
  // a dash and 0 instead of failing on the absent fields.
  storage->alarm_save("bob", Json{{"alarm_id", "alm_x"}, {"label", "Old"}, {"enabled", false}});
  auto list = run("bob", {{"action", "list"}});
  EXPECT_NE(list.message.find("⏸️ [alm_x] Old — Once at 09:00\n      next: - | triggered: 0 times"),
            std::string::npos)
      << list.message;
}

// A test ring fires the alarm as its schedule would: the handler runs as a
// task of the scheduler, and the asking turn does not wait for it (it may
// hold the very agent the reminder is for).
TEST_F(AlarmSkillTest, TestActionRingsWithoutWaitingOrSaysNothingWasSent) {
  // The handler blocks on this event, so a tool call that waited for the handler could not return.
  // It is shared by value with the callback, which keeps it alive as long as a handler may wait on
  // it.
  auto gate = std::make_shared<platform::AsyncEvent>();
  std::vector<std::string> handled;
  scheduler->set_callback([&handled, gate](std::string agent_path, Json alarm) -> platform::Task<void> {
    co_await gate->wait();
    handled.push_back(agent_path + "|" + alarm.value("alarm_id", std::string()) + "|" + alarm.value("message", ""));
  });
  auto r = run("bob", {{"action", "test"}, {"message", "Wake up"}});
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message,
            "Test alarm triggered! Reminder message: Wake up\nThe reminder arrives as a turn of its own as soon as the "
            "alarm's agent is free.");
  // The clock has not moved, so an id built from the time in seconds alone would repeat here.
  auto again = run("bob", {{"action", "test"}, {"message", "Wake up"}});
  EXPECT_TRUE(again.success) << again.error;
  // Both calls have already answered while their handlers are still held at the gate.
  EXPECT_TRUE(handled.empty());
  gate->set();
  // Lets the released handlers finish; without this the list would be read too early.
  platform::run_ready_with_pool();
  // Two rings of one second: each its own id, so each its own conversation.
  ASSERT_EQ(handled.size(), 2u);
  for (const auto& h : handled) {
    EXPECT_TRUE(h.starts_with("bob|test_")) << h;
    EXPECT_TRUE(h.ends_with("|Wake up")) << h;
  }
  EXPECT_NE(handled[0], handled[1]);
  // Test rings are passed to the handler without being saved as alarms.
  EXPECT_TRUE(storage->alarm_load("bob").empty());

  // A failing handler is the scheduler's to report; the ring was made.
  scheduler->set_callback([](std::string, Json) -> platform::Task<void> {
    throw std::runtime_error("no session");
    // Not reached, but it makes the lambda a coroutine, so the exception surfaces when the task is
    // awaited and not at the call that creates it.
    co_return;
  });
  EXPECT_TRUE(run("bob", {{"action", "test"}}).success);
  platform::run_ready_with_pool();

  auto quiet = run("bob", {{"action", "TEST"}});
  EXPECT_FALSE(quiet.success);  // the declared values are matched exactly

  platform::run_until_complete(scheduler->stop());
  auto stopped = run("bob", {{"action", "test"}});
  EXPECT_FALSE(stopped.success);
  EXPECT_EQ(stopped.error, "Test trigger failed: the alarm scheduler is not running");

  // The scheduler is still stopped, yet the reply is now about the absent callback: that case is
  // decided before the running state, and it counts as a success with a note.
  scheduler->set_callback(nullptr);
  auto unsent = run("bob", {{"action", "test"}});
  EXPECT_TRUE(unsent.success);
  EXPECT_EQ(unsent.message,
            "Test alarm message: ⏰ Test alarm reminder: Test alarm\n(Note: the alarm callback is not set yet, the "
            "message was not actually sent)");
}

}  // namespace
}  // namespace corvane::workflow::testing
