/*
 * Runs AlarmScheduler against a fake clock to check when alarms fire, what is written back and
 * what a restart restores. Most tests build an alarm as Json, save its row, arm it and move time
 * with tick, then look at the recorded firings and the stored row. The row is saved first because
 * a firing works on it, and an alarm whose row has gone is dropped. The fixture's clock begins at
 * 10:00 on 2025-03-10, so an alarm for 09:00 is first due the next day. The last tests cover the
 * store and the form of alarm ids.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "alarm_test_support.hpp"
#include "platform/sqlite.hpp"
#include "workflow/alarm_record.hpp"

namespace corvane::workflow::testing {
namespace {

using namespace std::chrono_literals;

// Holds only what the modes have in common. Tests add weekdays, interval, maximum or a next
// trigger themselves, and without a next trigger the scheduler works one out from the time.
Json make_alarm(const std::string& id, const std::string& mode, const std::string& time = "09:00") {
  Json a = Json::object();
  a["alarm_id"] = id;
  a["mode"] = mode;
  a["time"] = time;
  a["label"] = id + " label";
  a["enabled"] = true;
  a["trigger_count"] = 0;
  return a;
}

using AlarmSchedulerTest = AlarmFixture;

TEST_F(AlarmSchedulerTest, OnceAlarmFiresNextDayIsStoredDisabledAndNotRestored) {
  auto& s = make_scheduler();
  Json a = make_alarm("alm_once", "once");  // 09:00, created at 10:00
  storage->alarm_save("bob", a);
  s.schedule("bob", a);
  ASSERT_TRUE(s.armed("alm_once"));
  // 09:00 has already passed on the 10th, so the alarm moves to the 11th, 23 hours ahead.
  EXPECT_EQ(s.armed("alm_once")->value("next_trigger", ""), "2025-03-11T09:00:00");

  // Stops at 08:59, a minute short, so the next tick shows that the alarm fires on time and not
  // merely at some point during the day.
  tick(22h + 59min);
  EXPECT_TRUE(fired.empty());
  tick(1min);
  EXPECT_EQ(fired, (std::vector<std::string>{"bob|alm_once"}));
  Json stored = row("bob", "alm_once");
  EXPECT_FALSE(stored["enabled"].get<bool>());
  EXPECT_TRUE(stored["triggered_once"].get<bool>());
  EXPECT_EQ(stored["trigger_count"], 1);
  EXPECT_EQ(stored["last_triggered"], "2025-03-11T09:00:00");
  EXPECT_FALSE(s.is_scheduled("alm_once"));

  tick(48h);
  EXPECT_EQ(fired.size(), 1u);
  // A second scheduler on the same storage plays the restart. It has no memory of the first, so
  // only the disabled row can keep the alarm from coming back.
  AlarmScheduler restarted(clock);
  restarted.set_storage(storage);
  restarted.start();
  restarted.schedule_all_for_agent("bob");
  EXPECT_TRUE(restarted.scheduled_ids().empty());
}

TEST_F(AlarmSchedulerTest, DailyAlarmSwitchesItselfOffAtItsMaximum) {
  auto& s = make_scheduler();
  Json a = make_alarm("alm_max", "daily");
  a["max_triggers"] = 3;
  storage->alarm_save("bob", a);
  s.schedule("bob", a);
  // Each firing reads and writes its row on the worker pool.
  const std::uint64_t before = platform::sqlite::loop_thread_statements();
  // Each step from 10:00 to 10:00 passes 09:00 once. Five chances against a maximum of three leave
  // two days on which nothing may happen.
  for (int day = 0; day < 5; ++day) tick(24h);
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
  EXPECT_EQ(fired.size(), 3u);
  Json stored = row("bob", "alm_max");
  EXPECT_EQ(stored["trigger_count"], 3);
  EXPECT_FALSE(stored["enabled"].get<bool>());
  EXPECT_TRUE(stored["triggered_once"].get<bool>());
  EXPECT_FALSE(s.is_scheduled("alm_max"));
}

TEST_F(AlarmSchedulerTest, LongWaitsAreCutIntoDaysAndNeverFireEarly) {
  auto& s = make_scheduler();
  Json a = make_alarm("alm_far", "once");
  // A stored time that lies ahead wins over the 09:00 in the alarm, so it is due in 72 hours.
  a["next_trigger"] = "2025-03-13T10:00:00";  // three days ahead
  storage->alarm_save("bob", a);
  s.schedule("bob", a);
  tick(24h);
  tick(24h);
  // 24 h + 24 h + 23 h 59 min is one minute short of three days. Waking after a day's part of the
  // wait must not count as being due.
  tick(23h + 59min);
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(s.is_scheduled("alm_far"));
  tick(1min);
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(AlarmSchedulerTest, EarlyWakeWithinToleranceFiresOnceAndMovesToTheFollowingOccurrence) {
  auto& s = make_scheduler();
  Json a = make_alarm("alm_early", "daily", "11:00");
  storage->alarm_save("bob", a);
  s.schedule("bob", a);
  // Lets the task work out its one-hour sleep before the clock is set back. Done the other way
  // round, the sleep would be a second longer and the early wake would not occur.
  platform::run_ready_with_pool();
  // The wall clock falls back a second while the task sleeps: it wakes at 10:59:59.
  clock.set(clock.now() - 1s);
  tick(1h);
  EXPECT_EQ(fired.size(), 1u);
  // The following occurrence must be counted from the 11:00 just served. Counted from 10:59:59 it
  // would be 11:00 today, a second ring one second later.
  EXPECT_EQ(row("bob", "alm_early")["next_trigger"], "2025-03-11T11:00:00");
  // Carries the clock past the real 11:00:00, where such a second ring would show.
  tick(10s);
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(AlarmSchedulerTest, StoredNextTriggerAheadIsKeptAndPastOneIsReplaced) {
  auto& s = make_scheduler();
  Json ahead = make_alarm("alm_ahead", "daily");
  ahead["next_trigger"] = "2025-03-12T09:00:00";
  // Armed without a saved row: this test looks only at the time the scheduler picks and never lets
  // an alarm come due.
  s.schedule("bob", ahead);
  // Kept although the daily rule alone would give the 11th, so a stored time ahead is not worked
  // out again.
  EXPECT_EQ(s.armed("alm_ahead")->value("next_trigger", ""), "2025-03-12T09:00:00");

  Json past = make_alarm("alm_past", "daily");
  past["next_trigger"] = "2025-03-09T09:00:00+08:00";
  s.schedule("bob", past);
  EXPECT_EQ(s.armed("alm_past")->value("next_trigger", ""), "2025-03-11T09:00:00");

  Json unusable = make_alarm("alm_bad", "weekly");  // no weekdays: never due
  s.schedule("bob", unusable);
  EXPECT_FALSE(s.is_scheduled("alm_bad"));
  // Cancelling an unknown id does nothing, and the two alarms armed above stay.
  s.cancel("no_such_alarm");
  EXPECT_EQ(s.scheduled_ids().size(), 2u);
}

TEST_F(AlarmSchedulerTest, FailingCallbackStillAdvancesCountersAndNextTrigger) {
  auto& s = make_scheduler();
  int calls = 0;
  s.set_callback([&calls](std::string, Json) -> platform::Task<void> {
    ++calls;
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call itself instead of coming out of the awaited task.
    throw std::runtime_error("handler broke");
    co_return;
  });
  Json a = make_alarm("alm_fail", "interval");
  a["interval_seconds"] = 600;
  storage->alarm_save("bob", a);
  s.schedule("bob", a);
  tick(10min);
  tick(10min);
  EXPECT_EQ(calls, 2);
  Json stored = row("bob", "alm_fail");
  EXPECT_EQ(stored["trigger_count"], 2);
  // Two firings at 10:10 and 10:20, then ten minutes more. Had the failure stopped the
  // bookkeeping, the row would still name an earlier time.
  EXPECT_EQ(stored["next_trigger"], "2025-03-10T10:30:00");
  EXPECT_TRUE(s.is_scheduled("alm_fail"));
}

TEST_F(AlarmSchedulerTest, FiringsOfOneAlarmNeverOverlap) {
  auto& s = make_scheduler();
  int active = 0;
  int max_active = 0;
  int calls = 0;
  // Keeps the first handler waiting for as long as the test likes, so later due times fall into
  // its run.
  platform::AsyncEvent release;
  s.set_callback([&](std::string, Json) -> platform::Task<void> {
    ++calls;
    // Counted up before the wait and down after it, so the maximum would reach 2 if two handlers
    // were ever inside together.
    max_active = std::max(max_active, ++active);
    co_await release.wait();
    --active;
  });
  Json a = make_alarm("alm_slow", "interval");
  a["interval_seconds"] = 60;
  storage->alarm_save("bob", a);
  s.schedule("bob", a);
  tick(60s);
  EXPECT_EQ(calls, 1);
  // Re-armed while the first handler still runs (as a resume would do).
  s.schedule("bob", row("bob", "alm_slow"));
  // Two more minutes pass with the first handler still held, and no further call may begin.
  tick(60s);
  tick(60s);
  EXPECT_EQ(calls, 1);
  release.set();
  platform::run_ready_with_pool();
  // Once it is released just one more call follows, although two minutes went by, and the stored
  // count agrees with it.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(max_active, 1);
  EXPECT_EQ(row("bob", "alm_slow")["trigger_count"], 2);
}

TEST_F(AlarmSchedulerTest, RemovedAgentsStopFiring) {
  auto& s = make_scheduler();
  storage->create(data::AgentConfig::from_fields(Json{{"path", "team"}, {"name", "team"}}));
  storage->create(data::AgentConfig::from_fields(Json{{"path", "team/bob"}, {"name", "bob"}}));
  // teamx begins with the same letters but is not below team. Cancelling team must take team/bob
  // along and leave teamx, so the path has to be matched by its parts and not as plain text.
  for (const char* agent : {"team", "team/bob", "teamx"}) {
    Json a = make_alarm(std::string("alm_") + agent, "daily", "11:00");
    storage->alarm_save(agent, a);
    s.schedule(agent, a);
  }
  s.cancel_agent("team");
  EXPECT_EQ(s.scheduled_ids(), (std::vector<std::string>{"alm_teamx"}));

  // Rows deleted behind the scheduler's back end the schedule at the due time.
  Json other = make_alarm("alm_other", "daily", "11:00");
  storage->alarm_save("team/bob", other);
  s.schedule("team/bob", other);
  // Removes the agent rows without telling the scheduler. The alarm of team/bob is still armed and
  // finds out only when it comes due.
  ASSERT_TRUE(storage->delete_agent("team"));
  tick(1h);
  // At 11:00 teamx rings as usual. The alarm without a row does not, and is then no longer
  // scheduled.
  EXPECT_EQ(fired, (std::vector<std::string>{"teamx|alm_teamx"}));
  EXPECT_FALSE(s.is_scheduled("alm_other"));
}

TEST_F(AlarmSchedulerTest, StopEndsWaitingTasksAndTasksNeedARunningScheduler) {
  auto& s = make_scheduler();
  Json a = make_alarm("alm_stop", "daily", "11:00");
  s.schedule("bob", a);
  platform::run_until_complete(s.stop());
  EXPECT_TRUE(s.scheduled_ids().empty());
  // Arming after the stop is ignored without an error, so a late caller cannot bring a stopped
  // scheduler back to life.
  s.schedule("bob", a);
  tick(1h);
  EXPECT_TRUE(fired.empty());
  EXPECT_FALSE(s.is_scheduled("alm_stop"));
}

// A firing in flight belongs to the scheduler: stopping (or destroying) the
// scheduler cancels it and waits for it, so no handler outlives its owner.
TEST_F(AlarmSchedulerTest, StopAndDestructionEndTheFiringsInFlight) {
  // The same check for both ways of ending: an awaited stop, and destruction with no stop before
  // it.
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    fired.clear();
    auto& s = make_scheduler();
    platform::AsyncEvent never;
    bool handler_alive = false;
    s.set_callback([&](std::string, Json) -> platform::Task<void> {
      handler_alive = true;
      // Its destructor runs when the handler's frame is unwound. The flag thus falls back to false
      // even though the handler never gets past its wait.
      struct Alive {
        bool* flag;
        ~Alive() { *flag = false; }
      } alive{&handler_alive};
      co_await never.wait();
    });
    // One hour ahead of the fake clock in each round.
    Json a = make_alarm("alm_busy", "daily", destroy ? "12:00" : "11:00");
    storage->alarm_save("bob", a);
    s.schedule("bob", a);
    tick(1h);
    ASSERT_TRUE(handler_alive);
    if (destroy)
      scheduler.reset();
    else
      platform::run_until_complete(s.stop());
    EXPECT_FALSE(handler_alive);
    // rfind from position 0 gives 0 only for a name that begins with alarm, so no task of the
    // scheduler may be left.
    for (const auto& name : platform::live_task_names()) EXPECT_NE(name.rfind("alarm", 0), 0u) << name;
    // A cut-off firing leaves the stored counters as they were.
    EXPECT_EQ(row("bob", "alm_busy").value("trigger_count", 0), 0);
  }
}

// ---- restore after a restart ----------------------------------------------------------

struct RestoreCase {
  const char* name;
  Json alarm;
  platform::Clock::SysTime restart_at;
  // Checked right after the restore and again after the ten seconds, since a catch-up ring must
  // not move the next regular time.
  const char* expected_next;
  // Whether a missed firing is made up for: one ring ten seconds after the restore, or none at
  // all.
  bool catches_up;
  const char* late_note = "";  // what a catch-up's ring says
};

TEST_F(AlarmSchedulerTest, RestoreRollsStaleTimesForwardAndCatchesUpMissedFirings) {
  auto daily = make_alarm("alm_r", "daily");
  daily["next_trigger"] = "2025-03-10T09:00:00";
  daily["last_triggered"] = "2025-03-09T09:00:00";
  daily["trigger_count"] = 4;

  auto weekly = make_alarm("alm_r", "weekly");
  // Weekday 0 is Monday, and 2025-03-10 is one.
  weekly["weekdays"] = Json::array({0});
  weekly["next_trigger"] = "2025-03-10T09:00:00";
  weekly["last_triggered"] = "2025-03-03T09:00:00";

  auto interval = make_alarm("alm_r", "interval");
  interval["interval_seconds"] = 3600;
  interval["next_trigger"] = "2025-03-10T09:00:00";
  interval["last_triggered"] = "2025-03-10T08:00:00";

  auto monthly = make_alarm("alm_r", "monthly");
  monthly["month_days"] = Json::array({10});
  monthly["next_trigger"] = "2025-03-10T09:00:00";
  monthly["last_triggered"] = "2025-02-10T09:00:00";

  // A catch-up rings 10 s after the restore, late by that too.
  const RestoreCase cases[] = {
      {"daily missed this morning", daily, utc(2025, 3, 10, 10), "2025-03-11T09:00:00", true,
       "this alarm was due at 2025-03-10 09:00, while the service was not running; it rings 1 hour(s) 0 minute(s) late"},
      {"daily within its minute", daily, utc(2025, 3, 10, 9, 0, 30), "2025-03-11T09:00:00", false},
      {"daily a minute after", daily, utc(2025, 3, 10, 9, 1, 5), "2025-03-11T09:00:00", true,
       "this alarm was due at 2025-03-10 09:00, while the service was not running; it rings 1 minute(s) late"},
      {"weekly Monday seen on Tuesday", weekly, utc(2025, 3, 11, 10), "2025-03-17T09:00:00", false},
      {"interval two hours late", interval, utc(2025, 3, 10, 10), "2025-03-10T11:00:00", true,
       "this alarm was due at 2025-03-10 09:00, while the service was not running; it rings 1 hour(s) 0 minute(s) late"},
      {"monthly missed today", monthly, utc(2025, 3, 10, 10), "2025-04-10T09:00:00", true,
       "this alarm was due at 2025-03-10 09:00, while the service was not running; it rings 1 hour(s) 0 minute(s) late"},
  };
  // The daily cases mark the lower limit: 30 s late is let go, while 65 s late is made up for and
  // told as 1 minute, being 75 s by the time it rings. The weekly alarm, missed by 25 hours, only
  // moves on to the 17th.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set outright because the cases are not in order of time: the second restart lies before the
    // first.
    clock.set(c.restart_at);
    fired.clear();
    // Takes away the row the last case left, so each case starts from its own record alone.
    storage->alarm_delete("bob", "alm_r");
    storage->alarm_save("bob", c.alarm);
    const auto count_before = c.alarm.value("trigger_count", 0);
    auto& s = make_scheduler();
    s.schedule_all_for_agent("bob");
    ASSERT_TRUE(s.is_scheduled("alm_r"));
    EXPECT_EQ(row("bob", "alm_r")["next_trigger"], c.expected_next);
    // Nine seconds without a ring, then the tenth: the delay is checked from both sides.
    tick(9s);
    EXPECT_TRUE(fired.empty());
    tick(1s);
    EXPECT_EQ(fired.size(), c.catches_up ? 1u : 0u);
    EXPECT_EQ(row("bob", "alm_r")["trigger_count"], count_before + (c.catches_up ? 1 : 0));
    EXPECT_EQ(row("bob", "alm_r")["next_trigger"], c.expected_next);
    if (c.catches_up) {
      // Stops here if nothing was recorded, since back() on an empty list is undefined.
      ASSERT_FALSE(rings.empty());
      EXPECT_EQ(alarm_late_note(rings.back()), c.late_note) << rings.back().dump();
      // The stored and armed records keep no lateness: the next ring is on time.
      EXPECT_FALSE(row("bob", "alm_r").contains("late_by_seconds"));
      EXPECT_FALSE(s.armed("alm_r")->contains("late_by_seconds"));
    }
  }
}

// How late a ring says it is: under a minute in seconds, then minutes,
// hours and minutes, days.
TEST(AlarmLateNoteTest, SaysHowLateInTheUnitThatFits) {
  // The values sit at or near the changes of unit, and what is left over is dropped: 25 min 59 s
  // is told as 25 minutes, three days and five seconds as 3 days.
  const struct {
    long long late;
    const char* span;
  } cases[] = {{43, "43 second(s)"},  {56, "56 second(s)"},           {60, "1 minute(s)"},
               {25 * 60 + 59, "25 minute(s)"}, {61 * 60, "1 hour(s) 1 minute(s)"}, {3 * 86400 + 5, "3 day(s)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late);
    const Json ring = {{"late_by_seconds", c.late}, {"due_at", "2026-03-02T09:00:00"}, {"next_trigger", "2026-03-03T09:00:00"}};
    EXPECT_EQ(alarm_late_note(ring),
              std::string("this alarm was due at 2026-03-02 09:00, while the service was not running; it rings ") +
                  c.span + " late");
  }
  // A ring without a lateness field was on time and gets no note.
  EXPECT_EQ(alarm_late_note(Json{{"next_trigger", "2026-03-03T09:00:00"}}), "");
}

// A one-off alarm whose time passed while the service was down rings once at
// the restore, told how late it is, and is then done: not moved to the next
// day, not rung again by a later restore.
TEST_F(AlarmSchedulerTest, AOneOffAlarmMissedWhileDownRingsOnceAtTheRestoreSayingHowLate) {
  auto once = make_alarm("alm_once", "once");
  once["next_trigger"] = "2025-03-10T09:00:00";
  storage->alarm_save("bob", once);
  std::vector<Json> rung;
  // Two restarts on the same storage: the first makes up for the missed ring, the second must find
  // it done.
  for (int restart = 0; restart < 2; ++restart) {
    scheduler = std::make_unique<AlarmScheduler>(clock);
    scheduler->set_storage(storage);
    // Set before the restore, so that the catch-up ring reaches it. It keeps the whole record,
    // because the lateness is in what is handed over and not in the row.
    scheduler->set_callback([&rung](std::string, Json alarm) -> platform::Task<void> {
      rung.push_back(std::move(alarm));
      co_return;
    });
    scheduler->start();
    scheduler->schedule_all_for_agent("bob");
    // The ring is still to come, yet the alarm does not count as scheduled: the catch-up stands
    // apart from the regular times.
    EXPECT_FALSE(scheduler->is_scheduled("alm_once"));
    tick(10s);
    // Leaves time for a second ring, should the alarm have been armed again.
    tick(1h);
  }
  ASSERT_EQ(rung.size(), 1u);
  // Counted when it rings, after the restore's 10 s.
  EXPECT_EQ(rung[0].value("late_by_seconds", 0), 3610) << rung[0].dump();
  EXPECT_EQ(rung[0].value("due_at", ""), "2025-03-10T09:00:00");
  const Json stored = row("bob", "alm_once");
  EXPECT_EQ(stored["enabled"], false) << stored.dump();
  EXPECT_EQ(stored["triggered_once"], true);
  EXPECT_EQ(stored["trigger_count"], 1);
  EXPECT_FALSE(stored.contains("late_by_seconds"));
}

TEST_F(AlarmSchedulerTest, CatchUpRespectsTheMaximum) {
  auto a = make_alarm("alm_cap", "daily");
  a["next_trigger"] = "2025-03-10T09:00:00";
  a["last_triggered"] = "2025-03-09T09:00:00";
  // One firing is left before the maximum of 2. The catch-up uses it up, so the alarm switches
  // itself off just as a regular firing would make it do.
  a["trigger_count"] = 1;
  a["max_triggers"] = 2;
  storage->alarm_save("bob", a);
  auto& s = make_scheduler();
  s.schedule_all_for_agent("bob");
  tick(10s);
  EXPECT_EQ(fired.size(), 1u);
  Json stored = row("bob", "alm_cap");
  EXPECT_EQ(stored["trigger_count"], 2);
  EXPECT_FALSE(stored["enabled"].get<bool>());
  EXPECT_TRUE(stored["triggered_once"].get<bool>());
  EXPECT_FALSE(s.is_scheduled("alm_cap"));
  tick(24h);
  EXPECT_EQ(fired.size(), 1u);

  // Already at its maximum (as after a resume): no catch-up at all.
  a["alarm_id"] = "alm_full";
  a["trigger_count"] = 2;
  // Saved for another agent, so that restoring it does not touch what is stored for bob.
  storage->alarm_save("carl", a);
  s.schedule_all_for_agent("carl");
  tick(10s);
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(AlarmSchedulerTest, RestoreWithoutStorageDoesNothingAndSkipsFinishedAlarms) {
  // No storage is set, so there is nothing to restore from, and the call must return quietly
  // instead of failing.
  AlarmScheduler bare(clock);
  bare.start();
  bare.schedule_all_for_agent("bob");
  EXPECT_TRUE(bare.scheduled_ids().empty());

  auto& s = make_scheduler();
  // One row for each reason to be passed over, switched off or already rung, and a live one to
  // show that the restore did run.
  auto paused = make_alarm("alm_paused", "daily");
  paused["enabled"] = false;
  auto done = make_alarm("alm_done", "once");
  done["triggered_once"] = true;
  storage->alarm_save("bob", paused);
  storage->alarm_save("bob", done);
  storage->alarm_save("bob", make_alarm("alm_live", "daily"));
  s.schedule_all_for_agent("bob");
  EXPECT_EQ(s.scheduled_ids(), (std::vector<std::string>{"alm_live"}));
}

// ---- store -------------------------------------------------------------------------

TEST_F(AlarmSchedulerTest, StoreReplacesAnAgentsAlarmsAsAWhole) {
  AlarmStore store(storage);
  storage->alarm_save("bob", make_alarm("alm_1", "daily"));
  storage->alarm_save("bob", make_alarm("alm_2", "daily"));
  storage->alarm_save("carl", make_alarm("alm_3", "daily"));
  Json w = make_alarm("alm_4", "weekly");
  w["weekdays"] = Json::array({0, 2});
  // Both earlier alarms of bob must go, though neither is named: what is not in the list is
  // deleted.
  store.save("bob", {w});
  auto bob = store.load("bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0]["alarm_id"], "alm_4");
  EXPECT_EQ(bob[0]["weekdays"], Json::array({0, 2}));
  EXPECT_EQ(bob[0]["enabled"], true);
  // An empty list is no special case and clears the agent. The alarm of carl is still there
  // afterwards, so the replacing stays within one agent.
  store.save("bob", {});
  EXPECT_TRUE(store.load("bob").empty());
  EXPECT_EQ(store.load("carl").size(), 1u);
  EXPECT_TRUE(store.list_all_agents().count("carl"));
}

TEST(AlarmIds, HaveTheExpectedShape) {
  // A fixed time makes the middle part of the id known. Only the ending differs from call to call,
  // so it is checked by length and by its characters.
  platform::FakeClock clock(platform::Clock::SysTime(std::chrono::seconds(1765600000)));
  const std::string id = new_alarm_id(clock);
  ASSERT_EQ(id.size(), std::string("alm_1765600000_3fa2c1").size());
  EXPECT_TRUE(id.starts_with("alm_1765600000_"));
  // The search begins at 15, the length of alm_ plus ten digits plus the second underscore, and so
  // covers just the six characters at the end.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 15), std::string::npos);
}

}  // namespace
}  // namespace corvane::workflow::testing
