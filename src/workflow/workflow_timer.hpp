#pragma once
// Runs scheduled workflows without any alarm: a monitor on the event loop
// wakes every 60 s (on an injectable clock), reads the schedule text of every
// enabled workflow of every agent, and runs the due ones one after another.
// What it last ran is kept in memory and rebuilt from each workflow's
// `last_run_at` after a restart, so a restart neither repeats nor loses a
// day's run.
//
// A workflow whose schedule was bound to an alarm by the admin API's schedule
// route (its `alarm_id` is not "wf_timer_<id>") is started by that alarm only;
// the timer leaves it alone, so one due time starts one run.
//
// The monitor and every run are tasks of the scheduler's group: stop()
// cancels them and waits until each has ended, so nothing resumes into a
// stopped (or destroyed) scheduler.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"
#include "workflow/recurrence.hpp"
#include "workflow/workflow_engine.hpp"

namespace corvane::data {
class AgentStorage;
}
namespace corvane::llm {
class LLMClient;
}
namespace corvane::tools {
class SkillRegistry;
class ExecutionEngine;
}  // namespace corvane::tools

namespace corvane::workflow {

class WorkflowEngine;

class WorkflowTimerScheduler {
 public:
  explicit WorkflowTimerScheduler(platform::Clock& clock = platform::system_clock());
  ~WorkflowTimerScheduler();
  WorkflowTimerScheduler(const WorkflowTimerScheduler&) = delete;
  WorkflowTimerScheduler& operator=(const WorkflowTimerScheduler&) = delete;

  // The timer the program's owner installed (the application builds one,
  // over the real clock); throws std::logic_error when none is.
  static WorkflowTimerScheduler& get_instance();

  void set_storage(std::shared_ptr<data::AgentStorage> storage);
  void set_engine(std::shared_ptr<WorkflowEngine> engine);
  // What the runs it starts are given (alarm scheduler, permission check,
  // ...); its own clock, this timer and the shared model client replace the
  // fields of the same meaning. Without it, runs get no rights at all.
  void set_run_environment(WorkflowEnvironment env);
  void set_runtime_components(std::shared_ptr<tools::SkillRegistry> skills,
                              std::shared_ptr<tools::ExecutionEngine> executor,
                              std::shared_ptr<llm::LLMClient> llm,
                              std::function<std::shared_ptr<llm::LLMClient>()> shared_llm = {});

  // Loads the once marks, migrates older interval texts, and starts the
  // monitor (first check at once). A second start does nothing; a start
  // after stop() runs again.
  void start();
  // Cancels the monitor and the runs in flight and waits until they have
  // ended (an interrupted run keeps its "running" record until the next
  // start marks it interrupted).
  platform::Task<void> stop();
  bool running() const { return running_; }

  // Called by the engine after it stored a new schedule / removed one.
  void schedule_workflow(const std::string& agent_path, const std::string& workflow_id, const Json& schedule_config);
  void clear_workflow_timer(const std::string& agent_path, const std::string& workflow_id);

  // One pass over every workflow (the monitor's body; public for tests).
  platform::Task<void> check_all();
  // Stops every in-memory run and entry of an agent (its rows are gone).
  void forget_agent(const std::string& agent_path);

  struct CacheEntry {
    std::string last_exec_date;  // "YYYY-MM-DD"
    std::optional<LocalTime> last_exec_time;
    bool interval_executing = false;
  };
  std::optional<CacheEntry> cache_entry(const std::string& agent_path, const std::string& workflow_id) const;

 private:
  platform::Task<void> monitor();
  bool is_due(const std::string& key, const std::string& agent_path, const Json& wf, const ParsedSchedule& sched);
  void restore_cache_from_db(const std::string& key, const std::string& agent_path, const std::string& workflow_id,
                             const ParsedSchedule& sched);
  platform::Task<void> execute_workflow(std::string key, std::string agent_path, std::string workflow_id,
                                        std::string name);
  void load_once_marks();
  void migrate_interval_formats();
  std::shared_ptr<WorkflowEngine> engine();

  platform::Clock& clock_;
  std::shared_ptr<data::AgentStorage> storage_;
  std::shared_ptr<WorkflowEngine> engine_;
  bool engine_given_ = false;  // set_engine's, kept; else built from run_env_ when first needed
  WorkflowEnvironment run_env_;
  std::shared_ptr<tools::SkillRegistry> skills_;
  std::shared_ptr<tools::ExecutionEngine> executor_;
  std::shared_ptr<llm::LLMClient> llm_;
  // The owner's shared model client (WorkflowEnvironment::global_llm of runs).
  std::function<std::shared_ptr<llm::LLMClient>()> shared_llm_;
  std::atomic<bool> running_{false};

  mutable std::mutex mu_;
  std::map<std::string, CacheEntry> cache_;
  std::map<std::string, bool> once_triggered_;
  std::map<std::string, bool> executing_;
  // Last member: the monitor and the runs end before the state they use goes.
  platform::TaskGroup tasks_{"workflow timer"};
};

}  // namespace corvane::workflow
