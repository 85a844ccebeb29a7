/*
 * Keeps one waiting task per armed alarm, rings the alarm through a callback when it is due and
 * records the result in the agent storage. `schedule` arms a record; its wait loop sleeps until
 * `next_trigger`, starts a separate firing task and goes on only if that firing set a new trigger
 * time. Alarms missed while the service was down get a single late ring from
 * `schedule_all_for_agent`. The tasks share one `State`, whose `executing` map makes firings and
 * catch-ups of the same alarm take turns. `start` has to come before arming, because a wait loop
 * ends as soon as it sees `running` false.
 */
#include "platform/async.hpp"
#include "workflow/alarm_scheduler.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include <algorithm>

#include "core/utils.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "data/secret_cipher.hpp"
#include "platform/logger.hpp"
#include "platform/process_view.hpp"
#include "workflow/alarm_record.hpp"

namespace corvane::workflow {

namespace chr = std::chrono;
using platform::Task;

namespace {

std::shared_ptr<spdlog::logger> alarm_log() { return platform::get_logger("corvane.skills.alarm"); }

// Longest single sleep. An alarm three days away sleeps one day, finds itself still early, and
// sleeps again.
constexpr auto kMaxSleep = chr::seconds(86400);
// Waking up to two seconds before the due time counts as on time; anything earlier goes back to
// sleep.
constexpr auto kEarlyWakeTolerance = chr::seconds(2);
constexpr auto kCatchupDelay = chr::seconds(10);

}  // namespace

// Unix seconds plus six characters of a generated id, so alarms made within the same second still
// differ by that last part.
std::string new_alarm_id(const platform::Clock& clock) {
  auto secs = chr::duration_cast<chr::seconds>(clock.now().time_since_epoch()).count();
  return "alm_" + std::to_string(secs) + "_" + core::generate_id().substr(0, 6);
}

// ---- state -------------------------------------------------------------------------

struct AlarmScheduler::State {
  // One armed alarm. `record` is the same object the wait loop and its firings hold, so a new
  // `next_trigger` or counter written by a firing shows up here too. `generation` tells this
  // arming from an earlier one under the same id.
  struct Armed {
    platform::TaskHandle handle;
    std::string agent_path;
    std::shared_ptr<Json> record;
    std::uint64_t generation = 0;
  };

  explicit State(platform::Clock& c) : clock(&c) {}

  // Borrowed, not owned: the clock must outlive the scheduler and its tasks.
  platform::Clock* clock;
  bool running = false;
  AlarmCallback callback;
  std::shared_ptr<data::AgentStorage> storage;
  std::map<std::string, Armed> tasks;
  // Alarm id -> set when that alarm's running firing has ended.
  std::map<std::string, std::shared_ptr<platform::AsyncEvent>> executing;
  std::uint64_t next_generation = 1;

  LocalTime now() const { return local_now(*clock); }

  // Writes columns of one alarm row; a registry failure is logged, not raised,
  // so a firing never ends because the database is busy.
  void store(const std::string& agent_path, const std::string& alarm_id, const Json& changes) const {
    if (!storage) return;
    try {
      storage->alarm_update(agent_path, alarm_id, changes);
    } catch (const std::exception& e) {
      alarm_log()->warn("Failed to store alarm {}: {}", alarm_id, e.what());
    }
  }

  // The stored row as it is now. nullopt with `known` false when it could not be read.
  std::optional<Json> stored_row(const std::string& agent_path, const std::string& alarm_id, bool& known) const {
    // Set to true only after the read returned, so `known` with an empty result means the row is
    // gone, while a failed read or absent storage leaves it false.
    known = false;
    if (!storage) return std::nullopt;
    try {
      auto row = storage->alarm_get(agent_path, alarm_id);
      known = true;
      return row;
    } catch (const std::exception& e) {
      alarm_log()->warn("Failed to read alarm {}: {}", alarm_id, e.what());
      return std::nullopt;
    }
  }

  // The same two on the worker pool, for the firings: the registry blocks.
  Task<void> store_off_loop(std::string agent_path, std::string alarm_id, Json changes) const {
    // The worker gets references into this coroutine's frame, which is why the parameters are
    // taken by value: a caller's temporary would not have to last until the write runs.
    auto write = [this, &agent_path, &alarm_id, &changes] { store(agent_path, alarm_id, changes); };
    co_await platform::offload(write);
  }
  struct StoredRow {
    bool known = false;
    std::optional<Json> row;
  };
  Task<StoredRow> stored_row_off_loop(std::string agent_path, std::string alarm_id) const {
    StoredRow out;
    auto read = [this, &agent_path, &alarm_id, &out] { out.row = stored_row(agent_path, alarm_id, out.known); };
    co_await platform::offload(read);
    co_return out;
  }

  // Marks an alarm as firing, after any firing of it still running has ended.
  Task<std::shared_ptr<platform::AsyncEvent>> begin_firing(std::string alarm_id) {
    // Checked again after each wait: several firings can wait on the same event, and the first to
    // resume takes the slot before the others look.
    for (;;) {
      auto it = executing.find(alarm_id);
      if (it == executing.end()) break;
      alarm_log()->debug("Alarm [{}] is still running, this firing waits for it", alarm_id);
      // A copy of the pointer, since `end_firing` erases the map entry before it sets the event.
      auto running_event = it->second;
      co_await running_event->wait();
    }
    // Nothing is awaited between finding the slot free and taking it, so no other firing on the
    // loop can slip in. The caller must hand the returned event to `end_firing` on the ways out,
    // or later firings of this alarm wait forever.
    auto done = std::make_shared<platform::AsyncEvent>();
    executing[alarm_id] = done;
    co_return done;
  }

  void end_firing(const std::string& alarm_id, const std::shared_ptr<platform::AsyncEvent>& done) {
    auto it = executing.find(alarm_id);
    // Erasing comes before `set`, so a woken waiter finds the slot free. The comparison keeps an
    // entry that belongs to another firing.
    if (it != executing.end() && it->second == done) executing.erase(it);
    done->set();
  }

  // Removes the entry of a wait loop that ended by itself. If the alarm was armed as generation 4
  // and again as 5, the end of loop 4 finds 5 in the map and leaves it alone.
  void forget(const std::string& alarm_id, std::uint64_t generation) {
    auto it = tasks.find(alarm_id);
    if (it != tasks.end() && it->second.generation == generation) tasks.erase(it);
  }
};

namespace {

using SchedulerState = AlarmScheduler::State;

// What a firing tells its wait loop. It starts as false, so a deleted or disabled alarm, a
// finished one and a failed firing all end the wait; it turns true once the next trigger is set.
struct AlarmFiringOutcome {
  bool keep_waiting = false;
};

// Runs the handler for one due firing and moves the alarm on: counters, then
// switched off (once, maximum reached, no next occurrence) or the next trigger.
// Spawned apart from the waiting task, so cancelling the wait never cuts a
// running handler (or its counters) short.
Task<void> alarm_fire(std::shared_ptr<SchedulerState> st, std::string agent_path, std::shared_ptr<Json> rec,
                      std::string mode, LocalTime wake, LocalTime due, std::shared_ptr<platform::AsyncEvent> done,
                      std::shared_ptr<AlarmFiringOutcome> outcome) {
  Json& alarm = *rec;
  const std::string id = alarm_text(alarm, "alarm_id", "");
  const std::string label = alarm_text(alarm, "label", "");
  try {
    auto stored = co_await st->stored_row_off_loop(agent_path, id);
    // Three cases follow: the row is gone (stop), the row is there (its flag and counter win over
    // the armed copy), or it could not be read, and then the alarm still rings from the armed
    // record.
    const bool known = stored.known;
    auto row = std::move(stored.row);
    if (known && !row) {
      // The row went away (alarm or agent deleted elsewhere): nothing left to remind.
      alarm_log()->info("Alarm [{}] is no longer stored, its schedule ends", id);
      // The wait loop is blocked on `done`, so each early return has to release it first.
      st->end_firing(id, done);
      co_return;
    }
    if (row) {
      if (!alarm_flag(*row, "enabled", true)) {
        alarm_log()->info("Alarm [{}] was switched off, its schedule ends", id);
        st->end_firing(id, done);
        co_return;
      }
      // Counters may have moved through another path (a catch-up, the admin pages).
      alarm["trigger_count"] = alarm_int(*row, "trigger_count").value_or(0);
    }

    alarm_log()->info("⏰ Alarm triggered: [{}] {}", id, label);
    // The copy keeps the handler alive for the whole await, even if `set_callback` replaces it
    // meanwhile.
    if (auto cb = st->callback) {
      try {
        // The handler gets its own record, so what it changes does not reach the armed one.
        Json copy = alarm;
        co_await cb(agent_path, std::move(copy));
      } catch (const std::exception& e) {
        if (platform::is_operation_aborted(e)) throw;  // the scheduler stops: no counters for a cut-off firing
        // A handler that fails still counts as a firing: the counters below move on and the alarm
        // gets its next trigger.
        alarm_log()->error("Alarm callback exception: {}", e.what());
      } catch (...) {
        alarm_log()->error("Alarm callback exception: unknown error");
      }
    }

    // With a stored `trigger_count` of 2 this firing is number 3; if `max_triggers` is 3, the
    // alarm is switched off below. A maximum of zero, or none, means no limit.
    const std::int64_t count = alarm_int(alarm, "trigger_count").value_or(0) + 1;
    alarm["trigger_count"] = count;
    alarm["last_triggered"] = format_local_iso(wake);
    const std::int64_t max_triggers = alarm_int(alarm, "max_triggers").value_or(0);

    // The changes that switch the alarm off after this firing.
    auto finish = [&] {
      // Both the shared record and the returned changes are updated, so `armed` and the stored row
      // agree. Either flag makes `schedule_all_for_agent` skip the alarm later.
      alarm["enabled"] = false;
      alarm["triggered_once"] = true;
      Json changes = Json::object();
      changes["enabled"] = false;
      changes["triggered_once"] = true;
      changes["trigger_count"] = count;
      changes["last_triggered"] = alarm["last_triggered"];
      return changes;
    };

    if (max_triggers > 0 && count >= max_triggers) {
      co_await st->store_off_loop(agent_path, id, finish());
      alarm_log()->info("Alarm {} reached its maximum of {} firings and is switched off", id, max_triggers);
    } else if (mode == "once") {
      co_await st->store_off_loop(agent_path, id, finish());
    } else {
      // The later of the two times is the base. Waking at 08:59:59 for 09:00 must not yield 09:00
      // today again, and after a long delay the occurrences that have already passed are skipped
      // instead of rung one after another.
      auto next = alarm_next_occurrence(alarm, mode, std::max(wake, due));
      if (!next) {
        // Unlike `finish`, this leaves `triggered_once` as it is: the alarm ends for want of a
        // next time, not because it was used up.
        alarm["enabled"] = false;
        Json changes = Json::object();
        changes["enabled"] = false;
        changes["trigger_count"] = count;
        changes["last_triggered"] = alarm["last_triggered"];
        co_await st->store_off_loop(agent_path, id, std::move(changes));
        alarm_log()->warn("Alarm {} has no further occurrence and is switched off", id);
      } else {
        // The wait loop reads its next due time from this shared record, so it has to be set
        // before `keep_waiting` lets the loop go round again.
        alarm["next_trigger"] = format_local_iso(*next);
        Json changes = Json::object();
        changes["next_trigger"] = alarm["next_trigger"];
        changes["trigger_count"] = count;
        changes["last_triggered"] = alarm["last_triggered"];
        co_await st->store_off_loop(agent_path, id, std::move(changes));
        outcome->keep_waiting = true;
      }
    }
  } catch (const std::exception& e) {
    // An abort is passed on so the task ends as cancelled, but the slot is released first; other
    // errors are logged and fall through to the release at the end.
    if (platform::is_operation_aborted(e)) {
      st->end_firing(id, done);
      throw;
    }
    alarm_log()->error("Alarm {} firing failed: {}", id, e.what());
  } catch (...) {
    alarm_log()->error("Alarm {} firing failed: unknown error", id);
  }
  st->end_firing(id, done);
}

// The waiting task of one armed alarm; its firings join `group`, the group it
// belongs to itself.
Task<void> alarm_wait_loop(std::shared_ptr<SchedulerState> st, platform::TaskGroup& group, std::string agent_path,
                           std::shared_ptr<Json> rec, std::uint64_t generation) {
  const std::string id = alarm_text(*rec, "alarm_id", "");
  // The mode is read once and holds for the life of this task; a changed alarm has to be armed
  // anew through `schedule`.
  const std::string mode = alarm_text(*rec, "mode", "once");
  while (st->running) {
    // Read anew each round, because the previous firing wrote the next time into the shared
    // record.
    auto due = parse_local_iso(alarm_text(*rec, "next_trigger", ""));
    if (!due) break;
    auto wait = *due - st->now();
    // A due time already past means no sleep, and the alarm fires at once.
    if (wait < wait.zero()) wait = wait.zero();
    if (wait > kMaxSleep) wait = kMaxSleep;
    co_await st->clock->sleep_for(chr::duration_cast<platform::Duration>(wait));

    LocalTime wake = st->now();
    // The shared record may have changed during the sleep, so the decision to fire uses its
    // present time.
    due = parse_local_iso(alarm_text(*rec, "next_trigger", ""));
    if (!due) break;
    // True after a shortened sleep: with one day still to go, the loop starts over.
    if (wake < *due - kEarlyWakeTolerance) continue;
    if (!st->running) break;

    // The slot is taken here and not in the firing, so this loop holds the event it is going to
    // wait on; `alarm_fire` releases it.
    auto done = co_await st->begin_firing(id);
    // Time spent waiting for an earlier firing to end counts: the next
    // occurrence is reckoned from when this one really fires.
    wake = std::max(wake, st->now());
    auto outcome = std::make_shared<AlarmFiringOutcome>();
    // A stopping group refuses the firing: then this task is being cancelled
    // too, and the wait below throws.
    group.spawn("alarm-fire:" + id, alarm_fire(st, agent_path, rec, mode, wake, *due, done, outcome));
    // `alarm_fire` writes the outcome before it sets `done`, so the outcome is final when this
    // wait returns.
    co_await done->wait();
    if (!outcome->keep_waiting) break;
  }
  // Reached only when the loop ends by itself. A cancelled wait throws past this, and whoever
  // cancelled it has erased the entry.
  st->forget(id, generation);
}

// One test ring: the handler, without the counters of a firing.
Task<void> alarm_ring(std::shared_ptr<SchedulerState> st, std::string agent_path, Json alarm) {
  // Taken now, because the record is moved into the handler before an error message may need the
  // label.
  const std::string label = alarm_text(alarm, "label", "");
  // No firing slot is taken and nothing is stored, so a test ring may overlap a real firing of the
  // same alarm and leaves its counters alone.
  AlarmCallback callback = st->callback;
  if (!callback) co_return;
  try {
    co_await callback(agent_path, std::move(alarm));
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(e)) throw;
    alarm_log()->error("Test ring of alarm \"{}\" for agent {} failed: {}", label, agent_path, e.what());
  } catch (...) {
    alarm_log()->error("Test ring of alarm \"{}\" for agent {} failed: unknown error", label, agent_path);
  }
}

// One late firing for an alarm missed while the service was down: a recurring
// alarm's catch-up, or a one-off alarm's only ring (which then ends it). The
// ring is told when it was due (`due_at`) and how late it rings
// (`late_by_seconds`, counted when it rings); the stored and armed records
// are not.
Task<void> alarm_catchup(std::shared_ptr<SchedulerState> st, std::string agent_path, std::shared_ptr<Json> rec,
                         LocalTime due) {
  const std::string id = alarm_text(*rec, "alarm_id", "");
  const std::string label = alarm_text(*rec, "label", "");
  alarm_log()->info("⏰ Catch-up firing of alarm: [{}] {}", id, label);
  co_await st->clock->sleep_for(chr::duration_cast<platform::Duration>(kCatchupDelay));
  // Checked after the delay, since the scheduler may have been stopped or the handler taken away
  // in the meantime.
  if (!st->running || !st->callback) co_return;

  // If the regular firing of this alarm is running, the catch-up waits for it, and the other way
  // round.
  auto done = co_await st->begin_firing(id);
  try {
    auto stored = co_await st->stored_row_off_loop(agent_path, id);
    const bool known = stored.known;
    auto row = std::move(stored.row);
    // As in a regular firing, a row that could not be read does not stop the ring.
    if (known && (!row || !alarm_flag(*row, "enabled", true))) {
      alarm_log()->info("Alarm [{}] was removed or switched off, catch-up dropped", id);
      st->end_firing(id, done);
      co_return;
    }
    if (row) (*rec)["trigger_count"] = alarm_int(*row, "trigger_count").value_or(0);
    const std::int64_t max_triggers = alarm_int(*rec, "max_triggers").value_or(0);
    std::int64_t count = alarm_int(*rec, "trigger_count").value_or(0);
    // The maximum may have been used up before this ring, for example by a regular firing that
    // went first; then the handler is not called.
    if (max_triggers > 0 && count >= max_triggers) {
      alarm_log()->info("Alarm [{}] already fired its maximum of {} times, catch-up dropped", id, max_triggers);
      st->end_firing(id, done);
      co_return;
    }

    try {
      Json copy = *rec;
      copy["due_at"] = format_local_iso(due);
      // Due at 09:00:00 and ringing at 09:25:10 gives 1510, which `alarm_late_note` words as "25
      // minute(s)".
      copy["late_by_seconds"] = std::max<std::int64_t>(0, chr::duration_cast<chr::seconds>(st->now() - due).count());
      co_await st->callback(agent_path, std::move(copy));
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(e)) throw;  // the scheduler stops: no counters for a cut-off firing
      alarm_log()->error("Catch-up alarm callback exception: {}", e.what());
    } catch (...) {
      alarm_log()->error("Catch-up alarm callback exception: unknown error");
    }

    count += 1;
    (*rec)["trigger_count"] = count;
    (*rec)["last_triggered"] = format_local_iso(st->now());
    // `next_trigger` is left out on purpose: the wait loop's firings manage it, and a catch-up
    // must not move the regular schedule.
    Json changes = Json::object();
    changes["trigger_count"] = count;
    changes["last_triggered"] = (*rec)["last_triggered"];
    const bool once = alarm_text(*rec, "mode", "once") == "once";
    if (once || (max_triggers > 0 && count >= max_triggers)) {
      // A one-off alarm has rung, or the catch-up used up the last allowed
      // firing: the alarm ends here.
      (*rec)["enabled"] = false;
      (*rec)["triggered_once"] = true;
      changes["enabled"] = false;
      changes["triggered_once"] = true;
      // The wait loop does not hear of a catch-up's result, so it is cancelled directly. This task
      // holds its own pointer to the record, which therefore outlives the erased entry. A one-off
      // alarm ringing late was not armed by `schedule_all_for_agent`, so there is usually nothing
      // to find for it.
      if (auto it = st->tasks.find(id); it != st->tasks.end()) {
        it->second.handle.cancel();
        st->tasks.erase(it);
      }
      if (!once) alarm_log()->info("Alarm {} reached its maximum of {} firings and is switched off", id, max_triggers);
    }
    co_await st->store_off_loop(agent_path, id, std::move(changes));
    alarm_log()->info("⏰ Catch-up firing of alarm complete: [{}] {}", id, label);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(e)) {
      st->end_firing(id, done);
      throw;
    }
    alarm_log()->error("Catch-up firing of alarm {} failed: {}", id, e.what());
  } catch (...) {
    alarm_log()->error("Catch-up firing of alarm {} failed: unknown error", id);
  }
  // Releases the slot after success and after logged errors alike; the branches that return or
  // rethrow have done it themselves.
  st->end_firing(id, done);
}

// When a recurring alarm (other than interval) was due earlier today, if it
// was and has not fired today.
std::optional<LocalTime> alarm_missed_today(const Json& alarm, const std::string& mode, LocalTime now) {
  const int today = weekday_of(now);
  bool due_today = false;
  if (mode == "daily") {
    due_today = true;
  } else if (mode == "weekdays") {
    // Days 0 to 4 are the working days, 5 and 6 the weekend.
    due_today = today < 5;
  } else if (mode == "weekly") {
    auto days = alarm_int_list(alarm, "weekdays");
    due_today = std::find(days.begin(), days.end(), today) != days.end();
  } else if (mode == "monthly") {
    auto days = alarm_int_list(alarm, "month_days");
    const int dom = static_cast<int>(static_cast<unsigned>(chr::year_month_day(chr::floor<chr::days>(now)).day()));
    due_today = std::find(days.begin(), days.end(), dom) != days.end();
  }
  // Interval alarms and unknown modes end here, as no branch above matches them.
  if (!due_today) return std::nullopt;
  if (auto last = parse_local_iso(alarm_text(alarm, "last_triggered", ""))) {
    // One firing on the same calendar day is enough to count as not missed. An absent or
    // unreadable `last_triggered` counts as not fired.
    if (chr::floor<chr::days>(*last) == chr::floor<chr::days>(now)) return std::nullopt;
  }
  // An absent time means 09:00, but a time that cannot be read means midnight.
  auto hm = parse_time_of_day(alarm_text(alarm, "time", "09:00")).value_or(std::make_pair(0, 0));
  chr::hh_mm_ss<chr::microseconds> tod{now - chr::floor<chr::days>(now)};
  const int h = static_cast<int>(tod.hours().count());
  const int m = static_cast<int>(tod.minutes().count());
  // Compared by whole minutes: an alarm for 09:00 is not yet missed at 09:00:40, but it is at
  // 09:01.
  if (!(h > hm.first || (h == hm.first && m > hm.second))) return std::nullopt;
  return LocalTime(chr::floor<chr::days>(now)) + chr::hours(hm.first) + chr::minutes(hm.second);
}

}  // namespace

// ---- AlarmScheduler ------------------------------------------------------------------

AlarmScheduler::AlarmScheduler(platform::Clock& clock) : st_(std::make_shared<State>(clock)) {}

// `running` goes false before the tasks are stopped, so a loop that wakes in between leaves
// instead of firing. The tasks hold the state through their own shared pointers.
AlarmScheduler::~AlarmScheduler() {
  st_->running = false;
  st_->tasks.clear();
  tasks_.stop_blocking();
}

AlarmScheduler& AlarmScheduler::get_instance() {
  return *platform::ProcessView<AlarmScheduler>::required("alarm scheduler");
}

void AlarmScheduler::set_storage(std::shared_ptr<data::AgentStorage> storage) { st_->storage = std::move(storage); }
std::shared_ptr<data::AgentStorage> AlarmScheduler::storage() const { return st_->storage; }
// Tasks look the handler up when they ring, so a new one also serves alarms that are already
// armed.
void AlarmScheduler::set_callback(AlarmCallback callback) { st_->callback = std::move(callback); }
AlarmCallback AlarmScheduler::callback() const { return st_->callback; }
platform::Clock& AlarmScheduler::clock() const { return *st_->clock; }
bool AlarmScheduler::running() const { return st_->running; }

// Arms nothing by itself; alarms come in afterwards through `schedule` or
// `schedule_all_for_agent`. A second call while running does nothing.
void AlarmScheduler::start() {
  if (st_->running) return;
  st_->running = true;
  tasks_.reopen();  // started again after a stop
  alarm_log()->info("AlarmScheduler started");
}

// Drops the armed alarms for good: after another `start` they have to be scheduled again. Their
// stored rows are not touched.
Task<void> AlarmScheduler::stop() {
  st_->running = false;
  st_->tasks.clear();
  co_await tasks_.stop();
  alarm_log()->info("AlarmScheduler stopped");
}

namespace {

// Agent 1's alarms ring for "1", whichever of its spellings armed them (the
// store keeps them under "1" too).
std::string alarm_owner(const std::string& agent) {
  return data::is_main_agent_alias(agent) ? std::string(data::kMainAgentPath) : agent;
}

}  // namespace

// Arms an alarm, replacing an earlier arming under the same id. Only the in-memory record gets the
// computed `next_trigger`; a caller that wants it stored has to write it itself.
void AlarmScheduler::schedule(const std::string& given, Json alarm) {
  if (!alarm.is_object()) return;
  const std::string agent_path = alarm_owner(given);
  if (auto target = alarm.find("target_agentid"); target != alarm.end() && target->is_string())
    *target = alarm_owner(target->get<std::string>());
  const std::string id = alarm_text(alarm, "alarm_id", "");
  if (id.empty()) return;
  // Done before the due time is worked out, so an alarm that turns out to have no next time does
  // not stay armed with its old data.
  cancel(id);
  if (tasks_.stopping()) return;  // stopped: nothing is armed until the next start

  const LocalTime now = st_->now();
  std::optional<LocalTime> due = parse_local_iso(alarm_text(alarm, "next_trigger", ""));
  // A trigger that is missing, unreadable, past or exactly now is replaced by the next occurrence
  // after now.
  if (!due || *due <= now) due = alarm_next_occurrence(alarm, alarm_text(alarm, "mode", "once"), now);
  if (!due) {
    alarm_log()->warn("Alarm {} has no next trigger time, not armed", id);
    return;
  }
  alarm["next_trigger"] = format_local_iso(*due);

  auto rec = std::make_shared<Json>(std::move(alarm));
  // A fresh number for each arming, which `forget` compares before it erases an entry.
  const std::uint64_t generation = st_->next_generation++;
  State::Armed armed;
  armed.agent_path = agent_path;
  armed.record = rec;
  armed.generation = generation;
  armed.handle = tasks_.spawn("alarm:" + id, alarm_wait_loop(st_, tasks_, agent_path, rec, generation));
  st_->tasks[id] = std::move(armed);
  alarm_log()->info("Alarm scheduled: [{}] {} → {}", id, alarm_text(*rec, "label", ""),
                    alarm_text(*rec, "next_trigger", ""));
}

// True means the ring was started, not that the handler succeeded; its errors are only logged.
bool AlarmScheduler::ring(const std::string& given, Json alarm) {
  if (!st_->running || !st_->callback || tasks_.stopping()) return false;
  const std::string agent_path = alarm_owner(given);
  tasks_.spawn("alarm-ring:" + agent_path, alarm_ring(st_, agent_path, std::move(alarm)));
  return true;
}

// Ends the wait only. A firing already under way is a separate task and finishes with its
// counters, and the stored row stays as it is.
void AlarmScheduler::cancel(const std::string& alarm_id) {
  auto it = st_->tasks.find(alarm_id);
  if (it == st_->tasks.end()) return;
  it->second.handle.cancel();
  st_->tasks.erase(it);
}

void AlarmScheduler::cancel_agent(const std::string& agent_path) {
  if (agent_path.empty()) return;
  // The slash keeps siblings apart: for "1/2" the prefix matches "1/2/5" but not "1/20".
  const std::string prefix = agent_path + "/";
  for (auto it = st_->tasks.begin(); it != st_->tasks.end();) {
    const std::string& owner = it->second.agent_path;
    if (owner == agent_path || owner.starts_with(prefix)) {
      it->second.handle.cancel();
      it = st_->tasks.erase(it);
    } else {
      ++it;
    }
  }
}

// Restores an agent's stored alarms: finished or disabled ones are skipped, a missed one-off rings
// late without being armed, and the others are armed, with one catch-up where a recurring firing
// was missed. Call it after `start` and `set_callback`, since catch-ups need both.
void AlarmScheduler::schedule_all_for_agent(const std::string& agent_path) {
  if (!st_->storage) {
    alarm_log()->warn("AlarmScheduler has no agent registry, cannot restore alarms");
    return;
  }
  std::vector<Json> alarms = st_->storage->alarm_load(agent_path);
  const LocalTime now = st_->now();
  int armed = 0;
  int catchups = 0;
  for (Json& alarm : alarms) {
    if (!alarm_flag(alarm, "enabled", true) || alarm_flag(alarm, "triggered_once", false)) continue;
    const std::string id = alarm_text(alarm, "alarm_id", "");
    const std::string mode = alarm_text(alarm, "mode", "once");
    const bool recurring = alarm_is_recurring(mode);
    bool missed = false;
    LocalTime missed_at{};  // when the missed firing was due

    auto next_trigger = parse_local_iso(alarm_text(alarm, "next_trigger", ""));
    // Without a handler or before `start`, a one-off alarm does not ring late but goes on to the
    // step below that looks for a next occurrence.
    if (next_trigger && *next_trigger < now && mode == "once" && st_->callback && st_->running) {
      // A one-off alarm whose time passed while the service was down rings
      // now, once, saying how late it is (one set for a time already past is
      // moved to the next day when it is set, so it never gets here).
      auto rec = std::make_shared<Json>(alarm);
      const auto late = chr::duration_cast<chr::seconds>(now - *next_trigger).count();
      alarm_log()->info("Alarm [{}] was due at {} while the service was down ({}s ago), ringing late", id,
                        alarm_text(alarm, "next_trigger", "").substr(0, 19), late);
      tasks_.spawn("alarm-catchup:" + id, alarm_catchup(st_, agent_path, rec, *next_trigger));
      ++armed;
      ++catchups;
      continue;
    }
    if (next_trigger && *next_trigger < now) {
      if (recurring) {
        if (mode == "interval") {
          auto last = parse_local_iso(alarm_text(alarm, "last_triggered", ""));
          auto interval = alarm_int(alarm, "interval_seconds").value_or(0);
          if (last && interval > 0) {
            auto elapsed = chr::duration_cast<chr::seconds>(now - *last).count();
            // With an interval of 3600 s, a last firing at 08:00 and now 10:30, 9000 s have
            // passed: one catch-up is made, due at 09:00, although two firings were missed. An
            // interval alarm that has no last firing gets none.
            if (elapsed >= interval) {
              missed = true;
              missed_at = *last + chr::seconds(interval);
              alarm_log()->info("Alarm [{}] missed an interval firing (elapsed={}s, interval={}s), catching up", id,
                                elapsed, interval);
            }
          }
        } else if (auto due = alarm_missed_today(alarm, mode, now)) {
          missed = true;
          missed_at = *due;
          alarm_log()->info("Alarm [{}] missed today's {} firing while the service was down, catching up", id, mode);
        }
      }
      auto next = alarm_next_occurrence(alarm, mode, now);
      if (!next) {
        alarm_log()->info("Alarm [{}] next_trigger has passed and no further occurrence exists, skipped",
                          id.substr(0, 16));
        continue;
      }
      const std::string old_text = alarm_text(alarm, "next_trigger", "");
      alarm["next_trigger"] = format_local_iso(*next);
      Json changes = Json::object();
      changes["next_trigger"] = alarm["next_trigger"];
      // Stored here because `schedule` changes only its in-memory record.
      st_->store(agent_path, id, changes);
      alarm_log()->info("Alarm [{}] next_trigger had passed ({}), moved to {}", id.substr(0, 16),
                        old_text.substr(0, 19), alarm_text(alarm, "next_trigger", "").substr(0, 19));
    }

    schedule(agent_path, alarm);
    ++armed;
    if (missed && recurring && st_->callback && st_->running) {
      std::shared_ptr<Json> rec;
      // Sharing the armed record lets the wait loop and its firings see the catch-up's counters. A
      // separate copy serves only when nothing was armed.
      if (auto it = st_->tasks.find(id); it != st_->tasks.end()) rec = it->second.record;
      if (!rec) rec = std::make_shared<Json>(alarm);
      tasks_.spawn("alarm-catchup:" + id, alarm_catchup(st_, agent_path, rec, missed_at));
      ++catchups;
    }
  }
  alarm_log()->info("Restored {}/{} alarms of agent [{}] (catch-ups: {})", armed, alarms.size(), agent_path, catchups);
}

// Tells of armed waits only; a one-off alarm that is ringing late is not among them.
bool AlarmScheduler::is_scheduled(const std::string& alarm_id) const { return st_->tasks.count(alarm_id) > 0; }

std::vector<std::string> AlarmScheduler::scheduled_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, armed] : st_->tasks) ids.push_back(id);
  return ids;
}

std::optional<Json> AlarmScheduler::armed(const std::string& alarm_id) const {
  auto it = st_->tasks.find(alarm_id);
  if (it == st_->tasks.end()) return std::nullopt;
  // A copy, so the caller cannot change the schedule through it.
  return *it->second.record;
}

// ---- AlarmStore ------------------------------------------------------------------------

AlarmStore::AlarmStore(const std::filesystem::path& db_path)
    : storage_(std::make_shared<data::AgentStorage>(db_path, data::default_secret_cipher())) {}

AlarmStore::AlarmStore(std::shared_ptr<data::AgentStorage> storage) : storage_(std::move(storage)) {}

std::vector<Json> AlarmStore::load(const std::string& agent_path) { return storage_->alarm_load(agent_path); }

// Replaces the agent's whole list: stored alarms missing from `alarms` are gone afterwards, and an
// empty list clears them all. Armed waits are not affected.
void AlarmStore::save(const std::string& agent_path, const std::vector<Json>& alarms) {
  for (const auto& old : storage_->alarm_load(agent_path))
    storage_->alarm_delete(agent_path, alarm_text(old, "alarm_id", ""));
  for (const auto& alarm : alarms) storage_->alarm_save(agent_path, alarm);
}

std::set<std::string> AlarmStore::list_all_agents() { return storage_->get_all_agent_paths(); }

}  // namespace corvane::workflow
