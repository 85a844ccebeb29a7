/*
 * Polls the stored workflows and runs those whose schedule has come due. start() prepares the
 * saved state and spawns monitor(), which repeats check_all(); that reads the registry on a
 * worker, asks is_due() about each candidate and spawns execute_workflow() as a task it waits on
 * for a limited time. is_due() records a trigger as it grants it, in maps keyed by agent and
 * workflow that mu_ guards and that are never locked across a co_await. A finished or failed run
 * writes last_run_at to its row, from which load_once_marks() and restore_cache_from_db() rebuild
 * those maps after a restart.
 */
#include "workflow/workflow_timer.hpp"

#include <algorithm>
#include <chrono>

#include "core/utils.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "data/secret_cipher.hpp"
#include "platform/logger.hpp"
#include "platform/process_view.hpp"
#include "platform/text.hpp"
#include "workflow/workflow_engine.hpp"

namespace corvane::workflow {
namespace {

namespace text = platform::text;
using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> timer_log() { return platform::get_logger("corvane.core.workflow_timer"); }

// The agent path comes first and ends in a colon so that forget_agent() can erase all keys of an
// agent by prefix: "main" and "7" give "main:7".
std::string timer_key(const std::string& agent_path, const std::string& workflow_id) {
  return agent_path + ":" + workflow_id;
}

// Hour and minute of a time written as exactly two integers around a colon.
std::optional<std::pair<int, int>> strict_time(const std::string& t) {
  auto colon = t.find(':');
  if (colon == std::string::npos || t.find(':', colon + 1) != std::string::npos) return std::nullopt;
  auto num = [](const std::string& s) -> std::optional<int> {
    std::string v = text::strip(s);
    // Four digits at most keeps stoi within int range, so it cannot throw. Leading zeros pass:
    // "0009" is read as 9.
    if (v.empty() || v.size() > 4) return std::nullopt;
    for (char c : v)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return std::stoi(v);
  };
  auto h = num(t.substr(0, colon));
  auto m = num(t.substr(colon + 1));
  // "23:59" is the latest time accepted; "24:00" gives nullopt.
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return std::make_pair(*h, *m);
}

std::string date_text(LocalTime t) { return format_local(t, "%Y-%m-%d"); }

// Floors to midnight of the same day and adds the time of day: 14:20 with h=9, m=30 gives 09:30
// today, which may already lie in the past.
LocalTime today_at(LocalTime now, int h, int m) {
  auto day = std::chrono::floor<std::chrono::days>(now);
  return LocalTime(day) + std::chrono::hours(h) + std::chrono::minutes(m);
}

// The result is empty when the row has neither field filled; check_all() and load_once_marks()
// skip such rows.
std::string workflow_id_of(const Json& wf) {
  std::string id = platform::json::text_of(wf, "workflow_id", "");
  return id.empty() ? platform::json::text_of(wf, "id", "") : id;
}

// How long the monitor waits for one run before it moves on (the run goes on).
constexpr auto kRunWaitLimit = 300s;

// The two ways the monitor's wait for a run ends: the run ended, or the limit passed.
platform::Task<void> timer_wake_on_end(platform::TaskHandle run, std::shared_ptr<platform::AsyncEvent> wake) {
  co_await run.join();
  wake->set();
}

// The event is shared by pointer because either waiter may finish after the other has already
// woken the monitor.
platform::Task<void> timer_wake_after(platform::Clock& clock, std::shared_ptr<platform::AsyncEvent> wake) {
  co_await clock.sleep_for(kRunWaitLimit);
  wake->set();
}

}  // namespace

WorkflowTimerScheduler::WorkflowTimerScheduler(platform::Clock& clock) : clock_(clock) {}

// A destructor cannot co_await stop(), so it ends the tasks with the blocking call. The flag goes
// down first, so a monitor that resumes meanwhile leaves its loop.
WorkflowTimerScheduler::~WorkflowTimerScheduler() {
  running_ = false;
  tasks_.stop_blocking();
}

WorkflowTimerScheduler& WorkflowTimerScheduler::get_instance() {
  return *platform::ProcessView<WorkflowTimerScheduler>::required("workflow timer");
}

void WorkflowTimerScheduler::set_storage(std::shared_ptr<data::AgentStorage> storage) {
  storage_ = std::move(storage);
  if (!engine_given_) engine_.reset();  // a built engine read the old registry
}
// Passing null goes back to an engine built on demand, since engine_given_ is then false and
// engine() finds nothing stored.
void WorkflowTimerScheduler::set_engine(std::shared_ptr<WorkflowEngine> engine) {
  engine_ = std::move(engine);
  engine_given_ = engine_ != nullptr;
}

void WorkflowTimerScheduler::set_run_environment(WorkflowEnvironment env) {
  run_env_ = std::move(env);
  if (!engine_given_) engine_.reset();  // the next run builds one with it
}

// No engine has to be rebuilt after this: skills, executor and llm are handed over with each run,
// and a built engine reaches shared_llm_ through this scheduler at the time of the call.
void WorkflowTimerScheduler::set_runtime_components(std::shared_ptr<tools::SkillRegistry> skills,
                                                    std::shared_ptr<tools::ExecutionEngine> executor,
                                                    std::shared_ptr<llm::LLMClient> llm,
                                                    std::function<std::shared_ptr<llm::LLMClient>()> shared_llm) {
  skills_ = std::move(skills);
  executor_ = std::move(executor);
  llm_ = std::move(llm);
  shared_llm_ = std::move(shared_llm);
  timer_log()->info("Workflow timer runtime components injected: skill_registry={}, executor={}, llm_client={}",
                    skills_ != nullptr, executor_ != nullptr, llm_ != nullptr);
}

std::shared_ptr<WorkflowEngine> WorkflowTimerScheduler::engine() {
  if (!engine_) {
    // A copy is filled in, so run_env_ stays as the owner gave it. The copy points at this
    // scheduler and its clock, so an engine built here must not be used after the scheduler is
    // gone.
    WorkflowEnvironment env = run_env_;
    env.clock = &clock_;
    env.timer = this;
    env.global_llm = [this]() -> std::shared_ptr<llm::LLMClient> { return shared_llm_ ? shared_llm_() : nullptr; };
    engine_ = std::make_shared<WorkflowEngine>(storage_, env);
  }
  return engine_;
}

void WorkflowTimerScheduler::start() {
  if (running_) return;
  // Must come first: the engine built on the next line and both loading steps use storage_.
  if (!storage_) storage_ = std::make_shared<data::AgentStorage>(std::filesystem::path{}, data::default_secret_cipher());
  // Done before the monitor exists, so the "running" records it finds are left from earlier and
  // not from a run this start is about to make.
  engine()->mark_interrupted_runs();
  load_once_marks();
  migrate_interval_formats();
  // Has to be true before monitor() is spawned, because its loop tests the flag before the first
  // check.
  running_ = true;
  tasks_.reopen();  // started again after a stop
  tasks_.spawn("workflow-timer", monitor());
  timer_log()->info("WorkflowTimerScheduler started");
}

platform::Task<void> WorkflowTimerScheduler::stop() {
  // exchange() gives the old value, so only a stop that really ended a running timer is logged; a
  // repeated stop still waits for the group.
  const bool was_running = running_.exchange(false);
  co_await tasks_.stop();
  {
    // A check_all() cancelled while waiting for a run never reaches its own erase. Marks left
    // behind would make those workflows be skipped after the next start.
    std::lock_guard lock(mu_);
    executing_.clear();
  }
  if (was_running) timer_log()->info("WorkflowTimerScheduler stopped");
}

void WorkflowTimerScheduler::load_once_marks() {
  try {
    int n = 0;
    for (const auto& agent : storage_->get_all_agent_paths()) {
      // Caught per agent, so one unreadable agent does not cost the others their marks. is_due()
      // makes the same last_run_at test on the row, so a mark missed here is set there.
      try {
        for (const auto& wf : storage_->workflow_list(agent)) {
          std::string id = workflow_id_of(wf);
          std::string schedule = platform::json::text_of(wf, "schedule", "");
          if (id.empty() || schedule.empty() || parse_schedule_string(schedule).mode != "once") continue;
          Json last = wf.value("last_run_at", Json());
          // Null and "" both mean the workflow has never run; any other value counts as a run.
          if (!last.is_null() && !(last.is_string() && last.get_ref<const std::string&>().empty())) {
            std::lock_guard lock(mu_);
            once_triggered_[timer_key(agent, id)] = true;
            ++n;
          }
        }
      } catch (const std::exception& e) {
        timer_log()->debug("Once marks of agent {} skipped: {}", agent, e.what());
      }
    }
    timer_log()->info("Loaded {} once mode triggered records from DB", n);
  } catch (const std::exception& e) {
    timer_log()->warn("Failed to load once mode records: {}", e.what());
  }
}

// Rewrites interval texts to one form: a text parsed as 3600 seconds becomes "interval::3600", and
// the next start finds it equal and leaves it. One try covers the whole pass, so an exception ends
// it, while rows already updated stay updated.
void WorkflowTimerScheduler::migrate_interval_formats() {
  try {
    int fixed = 0;
    for (const auto& agent : storage_->get_all_agent_paths()) {
      for (const auto& wf : storage_->workflow_list(agent)) {
        std::string schedule = platform::json::text_of(wf, "schedule", "");
        if (text::ascii_lower(schedule).rfind("interval", 0) != 0) continue;
        auto parsed = parse_schedule_string(schedule);
        // Intervals under a minute keep their text; is_due() refuses them.
        if (parsed.interval_seconds < 60) continue;
        std::string canonical = "interval::" + std::to_string(parsed.interval_seconds);
        if (schedule == canonical) continue;
        storage_->workflow_update(agent, workflow_id_of(wf), Json{{"schedule", canonical}});
        timer_log()->info("Fixed workflow [{}] schedule format: '{}' → '{}'", workflow_id_of(wf), schedule, canonical);
        ++fixed;
      }
    }
    if (fixed > 0) timer_log()->info("Fixed interval schedule format for {} workflows", fixed);
  } catch (const std::exception& e) {
    timer_log()->warn("Failed to fix schedule format: {}", e.what());
  }
}

platform::Task<void> WorkflowTimerScheduler::monitor() {
  while (running_) {
    try {
      co_await check_all();
    } catch (const std::exception& e) {
      // Cancellation arrives as an exception too. Swallowing it here would keep the loop alive
      // while stop() waits for it to end.
      if (platform::is_operation_aborted(std::current_exception())) throw;
      timer_log()->error("Error checking workflow timers: {}", e.what());
    }
    // The pause starts when the pass ends, so checks lie 60 s plus the length of the pass apart.
    // It stands outside the try, so a cancelled sleep leaves the loop.
    co_await clock_.sleep_for(60s);
  }
}

platform::Task<void> WorkflowTimerScheduler::check_all() {
  if (!storage_) co_return;
  // The copy keeps this storage alive on the worker even if set_storage() replaces the member
  // during the read.
  auto storage = storage_;
  // The registry is read on the worker pool, never on the loop thread.
  // Built as a named local: g++ 12 miscompiles a capturing lambda made inside a co_await.
  struct AgentWorkflows {
    std::string agent;
    std::vector<Json> workflows;
    bool disabled = false;  // switched off: its timers run nothing
  };
  auto read_all = [storage] {
    std::vector<AgentWorkflows> out;
    for (const auto& agent : storage->get_all_agent_paths()) {
      // An agent that cannot be read is left out of this pass and the rest are still listed.
      try {
        AgentWorkflows entry{agent, storage->workflow_list(agent)};
        // The main agent is never treated as disabled, and an agent without a record counts as
        // enabled.
        if (agent != data::kMainAgentPath)
          if (auto record = storage->get(agent)) entry.disabled = !record->enabled;
        out.push_back(std::move(entry));
      } catch (const std::exception& e) {
        timer_log()->error("Error checking workflow timers for agent [{}]: {}", agent, e.what());
      }
    }
    return out;
  };
  auto listing = co_await platform::offload(read_all);
  for (const auto& [agent, workflows, disabled] : listing) {
    for (const auto& wf : workflows) {
      const std::string id = workflow_id_of(wf);
      // A row without an "enabled" field counts as enabled.
      if (id.empty() || !platform::json::truthy(wf.value("enabled", Json(true)))) continue;
      const std::string schedule = platform::json::text_of(wf, "schedule", "");
      if (schedule.empty()) continue;
      // Bound to an alarm of the admin API: the alarm starts it.
      const std::string alarm_id = platform::json::text_of(wf, "alarm_id", "");
      if (!alarm_id.empty() && alarm_id.rfind("wf_timer_", 0) != 0) continue;
      ParsedSchedule sched = parse_schedule_string(schedule);
      if (sched.mode == "off") continue;
      const std::string key = timer_key(agent, id);
      {
        std::lock_guard lock(mu_);
        // Guards against a second pass that runs while this one waits. Nothing suspends between
        // this test and setting the mark below, so two passes on the same loop cannot both get
        // through.
        if (executing_[key]) continue;
      }
      // A stopping group refuses runs (and the waits below would never end).
      if (tasks_.stopping()) co_return;
      // Asked last because a true answer uses up the period: the trigger is recorded inside.
      // Asking before the stopping test would spend a day's run on a task the group then refuses.
      if (!is_due(key, agent, wf, sched)) continue;
      if (disabled) {
        // Counted as this period's run, so the skip is told once a period.
        timer_log()->info("Workflow [{}] of agent {} skipped: the agent is disabled", id, agent);
        std::lock_guard lock(mu_);
        // is_due() has just raised this flag for an interval workflow and no run will lower it.
        // Left up, it would block the workflow even after the agent is enabled again.
        cache_[key].interval_executing = false;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        executing_[key] = true;
      }
      // Runs go one after another; a run longer than 300 s goes on while the
      // monitor moves on, and its interval flag keeps it from starting again.
      auto run = tasks_.spawn("workflow-run:" + key,
                              execute_workflow(key, agent, id, platform::json::text_of(wf, "name", "")));
      auto wake = std::make_shared<platform::AsyncEvent>();
      // The destructor cancels whichever waiter is left on every way out, including cancellation
      // of this pass. Otherwise each short run would leave a sleeper in the group for up to 300 s.
      struct Waiters {
        platform::TaskHandle on_end, on_limit;
        ~Waiters() {
          on_end.cancel();
          on_limit.cancel();
        }
      } waiters{tasks_.spawn("workflow-run-end:" + key, timer_wake_on_end(run, wake)),
                tasks_.spawn("workflow-run-limit:" + key, timer_wake_after(clock_, wake))};
      co_await wake->wait();
      // The run is only reported, not cancelled.
      if (!run.done()) timer_log()->error("Workflow [{}] execution error: still running after 300 s", id);
      {
        std::lock_guard lock(mu_);
        // The mark goes even if the run is still busy. From then on interval_executing holds back
        // an interval workflow, and the recorded date or the once mark holds back the other modes.
        executing_.erase(key);
      }
    }
  }
}

// Decides and records in one step: each path that returns true has already stored the trigger, so
// the caller must start the run or undo what it needs to. The entry is written before the run
// begins, which keeps later passes from triggering it again.
bool WorkflowTimerScheduler::is_due(const std::string& key, const std::string& agent_path, const Json& wf,
                                    const ParsedSchedule& sched) {
  const LocalTime now = local_now(clock_);
  const std::string id = workflow_id_of(wf);
  const std::string name = platform::json::text_of(wf, "name", "");
  if (sched.mode == "once") {
    std::lock_guard lock(mu_);
    if (once_triggered_[key]) return false;
    Json last = wf.value("last_run_at", Json());
    if (!last.is_null() && !(last.is_string() && last.get_ref<const std::string&>().empty())) {
      once_triggered_[key] = true;
      return false;
    }
    auto t = strict_time(sched.time);
    // Only the time of day is compared: for 18:00, a pass at 17:59:30 says no and one at 18:00:30
    // says yes. A time already past today is due on the next pass, and so is a time that cannot be
    // read, unlike in the daily modes below.
    if (!t || now >= today_at(now, t->first, t->second)) {
      once_triggered_[key] = true;
      timer_log()->info("Workflow timer triggered: [{}] {}, mode=once, time={}", id, name, sched.time);
      return true;
    }
    return false;
  }
  bool need_restore = false;
  {
    std::lock_guard lock(mu_);
    auto& e = cache_[key];
    // An entry with neither field knows of no earlier run, as after a restart or after
    // schedule_workflow() erased it. The lock is released before restoring because
    // restore_cache_from_db() takes mu_ itself and the mutex is not recursive.
    need_restore = e.last_exec_date.empty() && !e.last_exec_time;
  }
  if (need_restore) restore_cache_from_db(key, agent_path, id, sched);

  std::lock_guard lock(mu_);
  auto& e = cache_[key];
  if (sched.mode == "interval") {
    if (sched.interval_seconds < 60) {
      timer_log()->warn("Workflow [{}] interval_seconds={} invalid (minimum 60)", id, sched.interval_seconds);
      return false;
    }
    // Raised on trigger and lowered by execute_workflow() when the run ends, so a run longer than
    // its interval does not overlap itself.
    if (e.interval_executing) return false;
    std::int64_t elapsed = 0;
    // Without an earlier run the workflow is due at once, with elapsed logged as 0. With interval
    // 3600 and a last run that ended at 10:00:00, a pass at 10:59:30 sees 3570 and waits, and one
    // at 11:00:30 sees 3630 and triggers.
    if (e.last_exec_time) {
      elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *e.last_exec_time).count();
      if (elapsed < sched.interval_seconds) return false;
    }
    timer_log()->info("Workflow timer triggered: [{}] {}, mode=interval, interval={}s, elapsed={}s", id, name,
                      sched.interval_seconds, elapsed);
    e.last_exec_time = now;
    e.last_exec_date = date_text(now);
    e.interval_executing = true;
    return true;
  }
  // All remaining modes run at most once per calendar date. A mode without a test of its own below
  // behaves as daily.
  if (e.last_exec_date == date_text(now)) return false;
  auto t = strict_time(sched.time);
  if (!t) {
    timer_log()->warn("Workflow [{}] invalid time format: {}", id, sched.time);
    return false;
  }
  const int wd = weekday_of(now);
  // An empty list sets no limit, so the workflow runs every day; month_days below works the same
  // way.
  if (sched.mode == "weekly" && !sched.weekdays.empty() &&
      std::find(sched.weekdays.begin(), sched.weekdays.end(), wd) == sched.weekdays.end())
    return false;
  // Day numbers 0 to 4 pass; 5 and 6 are refused.
  if (sched.mode == "weekdays" && wd >= 5) return false;
  // A listed day the month lacks never matches, so a workflow set to 31 does not run in a 30-day
  // month.
  if (sched.mode == "monthly" && !sched.month_days.empty()) {
    int mday = static_cast<int>(static_cast<unsigned>(
        std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).day()));
    if (std::find(sched.month_days.begin(), sched.month_days.end(), mday) == sched.month_days.end()) return false;
  }
  // There is no upper bound, so a missed time is made up later the same day: a 09:00 workflow
  // first checked at 14:00 still runs. After midnight the missed day is lost and the new date's
  // 09:00 applies.
  if (now < today_at(now, t->first, t->second)) return false;
  timer_log()->info("Workflow timer triggered: [{}] {}, mode={}, time={}, current_time={}", id, name, sched.mode,
                    sched.time, format_local(now, "%H:%M"));
  e.last_exec_date = date_text(now);
  e.last_exec_time = now;
  return true;
}

// Fills the memory entry from a freshly loaded row. A missing row or an empty or unreadable
// last_run_at leaves the entry blank, which is_due() takes as never run.
void WorkflowTimerScheduler::restore_cache_from_db(const std::string& key, const std::string& agent_path,
                                                   const std::string& workflow_id, const ParsedSchedule& sched) {
  try {
    auto wf = storage_->workflow_load(agent_path, workflow_id);
    if (!wf) return;
    std::string last_text = platform::json::text_of(*wf, "last_run_at", "");
    if (last_text.empty()) return;
    auto last = parse_local_iso(last_text);
    if (!last) return;
    const LocalTime now = local_now(clock_);
    std::lock_guard lock(mu_);
    auto& e = cache_[key];
    if (sched.mode == "interval") {
      e.last_exec_time = *last;
      e.last_exec_date = date_text(*last);
      return;
    }
    if (date_text(*last) == date_text(now)) {
      // A run today counts as today's only if it came at or after the due time. For 09:00, a last
      // run at 09:02 sets the date and blocks another; one at 07:30 leaves the date empty so 09:00
      // still triggers, while the stored time keeps the entry from being restored again.
      auto t = strict_time(sched.time);
      if (!t || *last >= today_at(now, t->first, t->second)) {
        e.last_exec_date = date_text(now);
        e.last_exec_time = *last;
      } else {
        e.last_exec_time = *last;
      }
      return;
    }
    e.last_exec_time = *last;
    e.last_exec_date = date_text(*last);
    timer_log()->info("Restored from DB: [{}] last execution={} (not today, trigger allowed)", workflow_id, last_text);
  } catch (const std::exception& e) {
    timer_log()->debug("Restoring the timer state of {} failed: {}", workflow_id, e.what());
  }
}

// The strings are taken by value because the run may outlast the pass that spawned it, whose key
// and listing are then gone.
platform::Task<void> WorkflowTimerScheduler::execute_workflow(std::string key, std::string agent_path,
                                                              std::string workflow_id, std::string name) {
  // Looks the entry up with find() so that one erased during the run by clear_workflow_timer() or
  // forget_agent() is not created again.
  auto finish = [this, &key]() {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      // Intervals therefore count from the end of a run. The date is left alone: a daily run
      // triggered at 23:58 that ends at 00:05 keeps the old date, so the new day's run is not
      // blocked.
      it->second.last_exec_time = local_now(clock_);
      it->second.interval_executing = false;
    }
  };
  try {
    Json variables = {{"_trigger_source", "timer"}};
    // The pointer returned by engine() lives until the awaited call completes, so replacing or
    // resetting engine_ during a run does not destroy the engine in use.
    Json record =
        co_await engine()->run_workflow(agent_path, workflow_id, std::move(variables), skills_, executor_, llm_);
    std::string status = platform::json::text_of(record, "status", "");
    timer_log()->info("Workflow timer execution completed: [{}] {}, result: {}", workflow_id, name,
                      status == "completed" ? std::string("Success") : "Failed(" + status + ")");
    storage_->workflow_update(agent_path, workflow_id,
                              Json{{"last_run_at", core::timestamp_at(clock_.now())},
                                   {"last_status", status == "completed" ? "completed" : "failed"}});
    finish();
  } catch (const std::exception& e) {
    // An aborted run lowers its flag but writes nothing to the row, so last_run_at still tells of
    // the previous run. The abort is passed on so the task ends as cancelled.
    if (platform::is_operation_aborted(std::current_exception())) {
      finish();
      throw;
    }
    timer_log()->error("Error executing workflow [{}]: {}", workflow_id, e.what());
    try {
      // A failed run also gets a last_run_at, so a once workflow that threw is not tried again
      // after a restart. This branch is also reached when storing the result of a finished run
      // throws.
      storage_->workflow_update(agent_path, workflow_id,
                                Json{{"last_run_at", core::timestamp_at(clock_.now())}, {"last_status", "error"}});
    } catch (...) {
      // The run already failed; a second failure of the same database adds nothing.
    }
    finish();
  }
}

// Starts nothing itself: the next pass reads the stored schedule text, and erasing the memory here
// lets it be judged afresh. If a daily workflow ran at 09:00 and is moved to 15:00, restoring
// finds 09:00 before the new time and it runs again today.
void WorkflowTimerScheduler::schedule_workflow(const std::string& agent_path, const std::string& workflow_id,
                                               const Json& schedule_config) {
  std::string mode = platform::json::text_of(schedule_config, "mode", "off");
  if (mode == "off") {
    clear_workflow_timer(agent_path, workflow_id);
    return;
  }
  {
    std::lock_guard lock(mu_);
    cache_.erase(timer_key(agent_path, workflow_id));
    // The row still counts: is_due() sets the mark again while last_run_at is filled.
    once_triggered_.erase(timer_key(agent_path, workflow_id));
  }
  std::string time = platform::json::text_of(schedule_config, "time", "");
  // From here on the values serve only the log line with the next due time; the defaults are not
  // stored.
  if (time.empty()) time = "09:00";
  if (mode == "interval") {
    std::int64_t secs = 3600;
    // A missing or non-numeric value keeps the hour set above.
    if (auto it = schedule_config.find("interval_seconds"); it != schedule_config.end() && it->is_number())
      secs = it->get<std::int64_t>();
    if (secs >= 60) {
      auto next = next_occurrence("interval", time, {}, {}, secs, local_now(clock_));
      timer_log()->info("Workflow timer set: [{}] mode=interval, interval={}s, next={}", workflow_id, secs,
                        next ? format_local_iso(*next) : std::string("?"));
    }
    return;
  }
  auto next = next_occurrence(mode, time, parse_weekdays(day_list_text(platform::json::member(schedule_config, "weekdays"))),
                              parse_month_days(day_list_text(platform::json::member(schedule_config, "month_days"))),
                              std::nullopt, local_now(clock_));
  timer_log()->info("Workflow timer set: [{}] mode={}, time={}, next={}", workflow_id, mode, time,
                    next ? format_local_iso(*next) : std::string("?"));
}

// A run in flight is not cancelled: executing_ keeps its mark, and finish() simply finds no entry
// to update.
void WorkflowTimerScheduler::clear_workflow_timer(const std::string& agent_path, const std::string& workflow_id) {
  {
    std::lock_guard lock(mu_);
    cache_.erase(timer_key(agent_path, workflow_id));
    once_triggered_.erase(timer_key(agent_path, workflow_id));
  }
  timer_log()->info("Workflow timer cleared: [{}]", workflow_id);
}

void WorkflowTimerScheduler::forget_agent(const std::string& agent_path) {
  std::lock_guard lock(mu_);
  // The colon keeps agent "a" from matching the keys of agent "ab".
  const std::string prefix = agent_path + ":";
  // erase() returns the following iterator, so the loop advances only when it keeps an entry.
  for (auto* m : {&once_triggered_, &executing_})
    for (auto it = m->begin(); it != m->end();) it = it->first.rfind(prefix, 0) == 0 ? m->erase(it) : std::next(it);
  for (auto it = cache_.begin(); it != cache_.end();) it = it->first.rfind(prefix, 0) == 0 ? cache_.erase(it) : std::next(it);
}

// Hands out a copy made under the lock, so the caller can read it while runs change the map.
// nullopt means no entry exists, as before the first check or after a clear.
std::optional<WorkflowTimerScheduler::CacheEntry> WorkflowTimerScheduler::cache_entry(
    const std::string& agent_path, const std::string& workflow_id) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find(timer_key(agent_path, workflow_id));
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::workflow
