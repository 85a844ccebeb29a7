// Workflow records through the built program: a run cut off by a kill counts
// for its workflow after the next start, and a weekly schedule takes its days
// as a JSON list as it takes them as text.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scripted_model.hpp"

namespace corvane::test {
namespace {

class WorkflowRuns : public ScriptedProgramTest {
 protected:
  std::string make_workflow(const std::string& name, const Json& steps) {
    return api_json("POST", "/api/workflows/1", Json{{"name", name}, {"steps", steps}})["workflow"].value("id", "");
  }
  Json runs_of(const std::string& wid) {
    return api_json("GET", "/api/workflows/1/" + wid + "/runs").value("runs", Json::array());
  }
};

TEST_F(WorkflowRuns, ARunCutOffByAKillCountsForItsWorkflowAfterTheNextStart) {
  start(model_.server);
  const std::string wid =
      make_workflow("long wait", Json::array({Json{{"id", 1}, {"type", "delay"}, {"params", {{"seconds", 300}}}}}));
  ASSERT_FALSE(wid.empty());
  // A person's run, which waits for the whole run: the kill ends it.
  std::thread runner([this, wid] { call_api("POST", "/api/workflows/1/" + wid + "/run", Json::object(), std::chrono::seconds(60)); });
  const bool running = eventually([&] {
    const Json runs = runs_of(wid);
    return !runs.empty() && runs[0].value("status", "") == "running";
  });
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  runner.join();
  ASSERT_TRUE(running) << log_text();

  start(model_.server);
  const Json runs = runs_of(wid);
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0].value("status", ""), "failed") << runs.dump();
  // The workflow reads as run once, and as failed, as its run list shows.
  const Json wf = api_json("GET", "/api/workflows/1/" + wid);
  EXPECT_EQ(wf.value("last_status", ""), "failed") << wf.dump();
  EXPECT_EQ(wf.value("run_count", 0), 1) << wf.dump();
  EXPECT_EQ(wf.value("last_run_at", Json()), runs[0].value("started_at", Json())) << wf.dump();
  stop();
}

TEST_F(WorkflowRuns, AWeeklyScheduleTakesItsDaysAsAListAsItTakesThemAsText) {
  start(model_.server);
  const std::string wid =
      make_workflow("weekly", Json::array({Json{{"id", 1}, {"type", "delay"}, {"params", {{"seconds", 0.1}}}}}));
  ASSERT_FALSE(wid.empty());
  for (const Json& days : {Json::array({"mon", "wed"}), Json("mon,wed")}) {
    SCOPED_TRACE(days.dump());
    const auto r = call_api("POST", "/api/workflows/1/" + wid + "/schedule",
                            Json{{"mode", "weekly"}, {"time", "09:30"}, {"weekdays", days}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = platform::json::parse(r.body).value_or(Json::object());
    EXPECT_EQ(answer.value("schedule", ""), "weekly:09:30:mon,wed") << r.body;
    EXPECT_EQ(api_json("GET", "/api/workflows/1/" + wid).value("schedule", ""), "weekly:09:30:mon,wed");
    bool found = false;
    for (const auto& a : api_json("GET", "/api/alarms/1").value("alarms", Json::array()))
      if (a.value("alarm_id", "") == answer.value("alarm_id", "")) {
        found = true;
        EXPECT_EQ(a["weekdays"], Json::array({0, 2})) << a.dump();
      }
    EXPECT_TRUE(found);
  }
  stop();
}

}  // namespace
}  // namespace corvane::test
