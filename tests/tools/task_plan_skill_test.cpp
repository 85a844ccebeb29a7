/*
 * Covers the plan skill, which keeps a Markdown task list per key and creates, updates, reads and
 * clears it. Tests reach it two ways: call() goes through execute, which derives the key from the
 * session or agent of the call, while update(), run, set_plan and get_current_plan take the key as
 * given. Plans live in the skill object, so each test starts with a fresh one.
 */
#include "tools/task_plan_skill.hpp"

#include <gtest/gtest.h>

#include "platform/async.hpp"

namespace corvane::tools {
namespace {

// execute files the plan under "session:" plus the id, so a plan made here for "s1" is not the one
// that run("s1", ...) sees. Keep to one way in within a test, or spell out the prefix.
SkillResult call(TaskPlanSkill& s, Json params, const std::string& session = "s1") {
  SkillCall c;
  c.request.session_id = session;
  return platform::run_until_complete(s.execute(std::move(params), std::move(c)));
}

SkillResult update(TaskPlanSkill& s, int index, bool completed) {
  return s.run("s1", "update", "", index, completed);
}

TEST(TaskPlanSkill, DeclaresItsParameters) {
  TaskPlanSkill s;
  EXPECT_EQ(s.name, "task-plan");
  EXPECT_EQ(s.category, "planning");
  auto schema = s.get_schema();
  EXPECT_EQ(schema["function"]["parameters"]["required"], Json::array({"action"}));
}

TEST(TaskPlanSkill, CreateCountsLinesAndTrims) {
  TaskPlanSkill s;
  auto r = call(s, {{"action", "create"}, {"plan", "  - [ ] a\n- [ ] b\n"}});
  ASSERT_TRUE(r.success);
  // Trimming covers the whole text, not each line. The final newline goes with it and does not
  // count as a third task.
  EXPECT_EQ(r.data["plan"], "- [ ] a\n- [ ] b");
  EXPECT_EQ(r.data["task_count"], 2);
  EXPECT_EQ(r.message, "Task plan created, 2 tasks");
  auto blank = call(s, {{"action", "create"}, {"plan", "   "}});
  EXPECT_FALSE(blank.success);
  EXPECT_EQ(blank.error, "Creating a plan requires the plan parameter (a task list in Markdown)");
}

struct MarkCase {
  std::string line;
  bool completed;
  std::string expected;
};

TEST(TaskPlanSkill, MarkingRewritesOnlyTheBox) {
  // A box is recognised only as "- [ ]" or "- [x]" at the start of the line. Other lines,
  // including "- [X]" and numbered ones, get a new box put in front and keep their text whole.
  const MarkCase cases[] = {
      {"- [ ] Step one", true, "- [x] Step one"},
      {"Step without box", true, "- [x] Step without box"},
      {"- [x] Done", false, "- [ ] Done"},
      {"- [ ] Open", false, "- [ ] Open"},
      {"- [X] Capital", true, "- [x] [X] Capital"},
      {"1. [ ] Numbered", true, "- [x] 1. [ ] Numbered"},
      {"- [x] Already", true, "- [x] Already"},
  };
  for (const auto& c : cases) {
    // A new skill per case keeps one case's plan out of the next.
    TaskPlanSkill s;
    s.set_plan(c.line, "s1");
    auto r = update(s, 0, c.completed);
    ASSERT_TRUE(r.success) << c.line;
    EXPECT_EQ(s.get_current_plan("s1"), c.expected) << c.line;
    EXPECT_EQ(r.message, std::string("Task 0 marked as ") + (c.completed ? "complete" : "incomplete"));
  }
}

TEST(TaskPlanSkill, CapitalXIsNotCountedDone) {
  TaskPlanSkill s;
  s.set_plan("- [X] a\n- [x] b\n- [ ] c", "s1");
  auto r = s.run("s1", "get", "", -1, true);
  // Only b counts: "[X]" is no more a done mark here than it is when marking, hence 1/3.
  EXPECT_EQ(r.data["completed_count"], 1);
  EXPECT_EQ(r.data["progress"], "1/3");
  EXPECT_EQ(r.message, "Current plan: 1/3 completed");
}

TEST(TaskPlanSkill, UpdateFailures) {
  TaskPlanSkill s;
  EXPECT_EQ(update(s, 0, true).error, "There is no current task plan; create one first with action='create'");
  s.set_plan("- [ ] a\n- [ ] b", "s1");
  // -1 stands for an index that was not given, so it gets its own message and not the range error.
  EXPECT_EQ(update(s, -1, true).error, "Updating a task requires the task_index parameter (starting from 0)");
  // Indexes start at 0, so two tasks allow 0 and 1.
  EXPECT_EQ(update(s, 3, true).error, "Task index 3 is out of range (there are 2 tasks)");
}

TEST(TaskPlanSkill, ClearThenGetIsEmpty) {
  TaskPlanSkill s;
  call(s, {{"action", "create"}, {"plan", "- [ ] a"}});
  auto cleared = call(s, {{"action", "clear"}});
  EXPECT_EQ(cleared.data, Json({{"cleared", true}}));
  auto r = call(s, {{"action", "get"}});
  EXPECT_TRUE(r.success);
  // Reading an empty plan succeeds, and the whole-object comparison shows that no progress fields
  // are added.
  EXPECT_EQ(r.data, Json({{"plan", ""}, {"task_count", 0}}));
  EXPECT_EQ(r.message, "No current task plan");
}

TEST(TaskPlanSkill, UnknownAction) {
  TaskPlanSkill s;
  auto r = s.run("s1", "explode", "", -1, true);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Unknown action: explode. Supported actions: create, update, get, clear");
}

TEST(TaskPlanSkill, PlansAreKeptPerSession) {
  TaskPlanSkill s;
  call(s, {{"action", "create"}, {"plan", "- [ ] mine"}}, "a");
  call(s, {{"action", "create"}, {"plan", "- [ ] theirs"}}, "b");
  // No "completed" is passed, and the task ends up done: leaving it out means true.
  call(s, {{"action", "update"}, {"task_index", 0}}, "a");
  EXPECT_EQ(s.get_current_plan("session:a"), "- [x] mine");
  EXPECT_EQ(s.get_current_plan("session:b"), "- [ ] theirs");
  call(s, {{"action", "clear"}}, "b");
  EXPECT_EQ(call(s, {{"action", "get"}}, "a").data["task_count"], 1);
}

// An agent's plan (a workflow run's: no session) and a session's are two
// things: agent 10 chatting in a session it names "13" neither reads nor
// replaces agent 13's plan, whichever comes first.
TEST(TaskPlanSkill, ASessionNamedLikeAnAgentKeepsToItsOwnPlan) {
  TaskPlanSkill s;
  // Both identities are chosen per call. An empty session selects the agent's own plan; otherwise
  // the session decides.
  auto as = [&s](const std::string& agent, const std::string& session, Json params) {
    SkillCall c;
    c.agent_path = agent;
    c.request.session_id = session;
    return platform::run_until_complete(s.execute(std::move(params), std::move(c)));
  };
  ASSERT_TRUE(as("13", "", {{"action", "create"}, {"plan", "- [ ] pay invoice 4711"}}).success);
  EXPECT_EQ(as("10", "13", {{"action", "get"}}).data["plan"], "");
  ASSERT_TRUE(as("10", "13", {{"action", "create"}, {"plan", "- [ ] planted"}}).success);
  // The results of these two are ignored; what matters is that agent 13's plan survives them.
  as("10", "13", {{"action", "update"}, {"task_index", 0}});
  as("10", "13", {{"action", "clear"}});
  EXPECT_EQ(as("13", "", {{"action", "get"}}).data["plan"], "- [ ] pay invoice 4711");
  // And the other way round: the agent's plan stays out of the session's.
  ASSERT_TRUE(as("10", "13", {{"action", "create"}, {"plan", "- [ ] the session's own"}}).success);
  as("13", "", {{"action", "clear"}});
  EXPECT_EQ(as("10", "13", {{"action", "get"}}).data["plan"], "- [ ] the session's own");
}

}  // namespace
}  // namespace corvane::tools
