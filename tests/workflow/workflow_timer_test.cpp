// The workflow timer on a fake clock: due decisions per mode, restart
// restoration, the one-mechanism rule for alarm-bound workflows.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "alarm_test_support.hpp"
#include "workflow/workflow_engine.hpp"
#include "workflow/workflow_timer.hpp"

namespace corvane::workflow::testing {
namespace {

class WorkflowTimerTest : public AlarmFixture {
 protected:
  void SetUp() override {
    AlarmFixture::SetUp();
    clock.set(utc(2026, 3, 2, 8, 0));  // a Monday
    storage->create(agent_record("3", "three"));
    timer = std::make_unique<WorkflowTimerScheduler>(clock);
    timer->set_storage(storage);
    WorkflowEnvironment env;
    env.clock = &clock;
    env.timer = timer.get();
    env.permission_check = [](const std::string&, const std::string&) { return true; };
    engine = std::make_shared<WorkflowEngine>(storage, env);
    timer->set_engine(engine);
  }
  void TearDown() override {
    timer.reset();
    engine.reset();
    AlarmFixture::TearDown();
  }
  std::string add(const std::string& schedule, Json extra = Json::object()) {
    Json data = {{"name", "wf"}, {"schedule", schedule}};
    for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
    return engine->create_workflow("3", data)["id"];
  }
  // One pass of the monitor, with fake time moving while it waits for runs.
  void check() {
    bool done = false;
    auto body = [](WorkflowTimerScheduler* t, bool* flag) -> platform::Task<void> {
      co_await t->check_all();
      *flag = true;
    };
    platform::spawn("check", body(timer.get(), &done));
    // Registry reads and a run's store work finish on the worker pool; fake
    // time moves only while the monitor sleeps on it.
    for (int i = 0; i < 20000 && !done; ++i) {
      platform::run_ready_with_pool();
      if (done) break;
      if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(1));
      else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(done);
  }
  int runs(const std::string& id) { return engine->get_workflow("3", id)->value("run_count", 0); }
  // Starts the timer with an interval workflow whose one step sleeps 120 s on
  // the fake clock, and steps the loop until that run sleeps in it.
  std::string start_run_in_flight() {
    std::string id = add("interval::60", {{"steps", Json::parse(R"([{"id": 1, "type": "delay", "params": {"seconds": 120}}])")}});
    timer->start();
    // The run's delay and the monitor's 300 s limit sleep on the fake clock.
    for (int i = 0; i < 20000 && clock.sleepers() < 2; ++i) {
      platform::run_ready();
      if (clock.sleepers() < 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_GE(clock.sleepers(), 2u);
    EXPECT_EQ(live_runs(), 1);
    return id;
  }
  static int live_runs() {
    int n = 0;
    for (const auto& name : platform::live_task_names()) n += name.rfind("workflow-run:", 0) == 0;
    return n;
  }

  std::unique_ptr<WorkflowTimerScheduler> timer;
  std::shared_ptr<WorkflowEngine> engine;
};

TEST_F(WorkflowTimerTest, IntervalRunsAtTheFirstCheckThenWaitsItsInterval) {
  std::string id = add("interval::60");
  check();
  EXPECT_EQ(runs(id), 1);
  EXPECT_EQ(engine->list_runs("3", id).front().value("status", ""), "completed");
  check();
  EXPECT_EQ(runs(id), 1);  // fewer than 60 s since the run ended
  clock.advance(std::chrono::seconds(61));
  check();
  EXPECT_EQ(runs(id), 2);
  std::string short_one = add("interval:30");
  check();
  EXPECT_EQ(runs(short_one), 0);
}

TEST_F(WorkflowTimerTest, DailyWeekdaysOnceAndDisabled) {
  std::string daily = add("daily:09:00");
  std::string weekend = add("weekly:08:00:sat,sun");
  std::string once_bad = add("once:0900");
  std::string disabled = add("daily:07:00", {{"enabled", false}});
  check();
  EXPECT_EQ(runs(daily), 0);  // before 09:00
  EXPECT_EQ(runs(weekend), 0);
  EXPECT_EQ(runs(once_bad), 1);  // a time that does not read runs at once, one time
  EXPECT_EQ(runs(disabled), 0);
  clock.advance(std::chrono::hours(1));
  check();
  check();
  EXPECT_EQ(runs(daily), 1);
  EXPECT_EQ(runs(once_bad), 1);

  // A restart neither repeats nor loses the day's run.
  timer = std::make_unique<WorkflowTimerScheduler>(clock);
  timer->set_storage(storage);
  timer->set_engine(engine);
  check();
  EXPECT_EQ(runs(daily), 1);
  EXPECT_EQ(runs(once_bad), 1);
  clock.advance(std::chrono::hours(24));
  check();
  EXPECT_EQ(runs(daily), 2);
}

// A switched-off agent's timers run nothing while it is off (the skip is
// counted as the period's run, so it is told once a period); switched on,
// its next period runs.
TEST_F(WorkflowTimerTest, ASwitchedOffAgentsTimersRunNothingUntilItIsOn) {
  std::string id = add("interval::60");
  ASSERT_TRUE(storage->update("3", Json{{"enabled", false}}));
  check();
  EXPECT_EQ(runs(id), 0);
  clock.advance(std::chrono::seconds(61));
  check();
  EXPECT_EQ(runs(id), 0);
  ASSERT_TRUE(storage->update("3", Json{{"enabled", true}}));
  clock.advance(std::chrono::seconds(61));
  check();
  EXPECT_EQ(runs(id), 1);
}

// The configured zone (+08:00) ahead of the host's (UTC): the schedule, the
// run stamps and "now" are all read in the configured zone.
TEST_F(WorkflowTimerTest, ScheduleTimesAreTheConfiguredZonesWhateverTheHostsZone) {
  set_zones("UTC", "Asia/Shanghai");
  // An every-60-s workflow whose last run (stamped +08:00 by the process
  // before a restart) was a minute ago runs at the first check.
  clock.set(utc(2026, 3, 2, 8, 0));  // 16:00 in the configured zone
  std::string every = add("interval::60", {{"enabled", true}});
  storage->workflow_update("3", every, Json{{"last_run_at", "2026-03-02T15:59:00+08:00"}});
  check();
  EXPECT_EQ(runs(every), 1);

  // A daily 04:15 workflow run by hand at 04:13 still runs at 04:15.
  clock.set(utc(2026, 3, 2, 20, 0));  // 04:00 on 3 March in the configured zone
  std::string daily = add("daily:04:15");
  storage->workflow_update("3", daily, Json{{"last_run_at", "2026-03-02T04:15:00+08:00"}});
  check();
  EXPECT_EQ(runs(daily), 0);
  clock.set(utc(2026, 3, 2, 20, 13));
  Json by_hand = platform::run_until_complete(engine->run_workflow("3", daily, Json::object(), nullptr, nullptr, nullptr));
  EXPECT_EQ(by_hand.value("started_at", ""), "2026-03-03T04:13:00+08:00");
  EXPECT_EQ(runs(daily), 1);
  check();
  EXPECT_EQ(runs(daily), 1);
  clock.set(utc(2026, 3, 2, 20, 15));
  check();
  EXPECT_EQ(runs(daily), 2);
  clock.advance(std::chrono::hours(2));
  check();
  EXPECT_EQ(runs(daily), 2);

  // After a restart the run by hand alone does not count as the day's run.
  clock.set(utc(2026, 3, 3, 20, 0));  // 04:00 on 4 March
  platform::run_until_complete(engine->run_workflow("3", daily, Json::object(), nullptr, nullptr, nullptr));
  timer = std::make_unique<WorkflowTimerScheduler>(clock);
  timer->set_storage(storage);
  timer->set_engine(engine);
  check();
  EXPECT_EQ(runs(daily), 3);
  clock.set(utc(2026, 3, 3, 20, 16));
  check();
  EXPECT_EQ(runs(daily), 4);
}

TEST_F(WorkflowTimerTest, AlarmBoundWorkflowsAreLeftToTheirAlarm) {
  std::string bound = add("interval::60", {{"alarm_id", "alm_1_abcdef"}});
  std::string own = add("interval::60", {{"alarm_id", "wf_timer_x"}});
  check();
  EXPECT_EQ(runs(bound), 0);
  EXPECT_EQ(runs(own), 1);
}

// A timer that builds its own engine gives its runs the rights and the alarm
// scheduler of the run environment its owner handed it, and none before.
TEST_F(WorkflowTimerTest, ItsOwnEnginesRunsHoldOnlyTheRunEnvironmentsRights) {
  storage->create(agent_record("4", "four"));
  std::string id = add("interval::60", {{"steps", Json::array({Json{
                                                      {"type", "alarm"},
                                                      {"params", {{"target_agentid", "4"}, {"message", "m"}}}}})}});
  timer = std::make_unique<WorkflowTimerScheduler>(clock);
  timer->set_storage(storage);
  check();
  EXPECT_EQ(runs(id), 1);
  EXPECT_EQ(engine->get_workflow("3", id)->value("last_status", ""), "failed");
  EXPECT_TRUE(storage->alarm_load("4").empty());

  std::vector<std::string> asked;
  WorkflowEnvironment env;
  env.alarms = &make_scheduler();
  env.permission_check = [&asked](const std::string& agent, const std::string& capability) {
    asked.push_back(agent + ":" + capability);
    return true;
  };
  timer->set_run_environment(env);
  clock.advance(std::chrono::seconds(61));
  check();
  EXPECT_EQ(runs(id), 2);
  EXPECT_EQ(engine->get_workflow("3", id)->value("last_status", ""), "completed");
  EXPECT_EQ(storage->alarm_load("4").size(), 1u);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "3:local_comm"), asked.end());
}

TEST_F(WorkflowTimerTest, StartMigratesOlderIntervalTextsAndMarksInterruptedRuns) {
  std::string old = add("interval:09:00:3600s");
  std::string canonical = add("interval::3600");
  storage->workflow_run_save("3", Json{{"run_id", "run_old"}, {"workflow_id", canonical}, {"status", "running"}});
  timer->start();
  EXPECT_EQ(engine->get_workflow("3", old)->value("schedule", ""), "interval::3600");
  EXPECT_EQ(engine->get_run("3", "run_old")->value("status", ""), "failed");
  platform::run_until_complete(timer->stop());
}

TEST_F(WorkflowTimerTest, StopCancelsARunInFlightAndWaitsForIt) {
  std::string id = start_run_in_flight();
  platform::run_until_complete(timer->stop());
  EXPECT_EQ(live_runs(), 0);  // nothing of the timer resumes after stop()
  auto entry = timer->cache_entry("3", id);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->interval_executing);  // the run's own clean-up ran
  EXPECT_EQ(clock.sleepers(), 0u);

  // Started again, the interrupted run is marked and the timer runs anew.
  timer->start();
  EXPECT_EQ(engine->list_runs("3", id).front().value("status", ""), "failed");
  platform::run_until_complete(timer->stop());
}

TEST_F(WorkflowTimerTest, DestroyingTheTimerEndsItsRunsFirst) {
  start_run_in_flight();
  timer.reset();
  EXPECT_EQ(live_runs(), 0);
  // Fake time passing the run's delay wakes nothing of the destroyed timer.
  clock.advance(std::chrono::seconds(600));
  platform::run_ready();
  EXPECT_EQ(live_runs(), 0);
}

}  // namespace
}  // namespace corvane::workflow::testing
