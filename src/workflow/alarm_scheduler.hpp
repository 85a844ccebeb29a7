#pragma once
// Alarms of agents: one waiting task per armed alarm on the event loop, the
// firing of the alarm handler when one is due, the trigger counters and next
// trigger time kept in the agent registry, and the restore after a restart
// (stale trigger times rolled forward, one catch-up for a missed recurring
// firing). AlarmStore is the list-style view of one agent's alarm rows.
//
// Alarm records are maps with the column names of the registry's alarm rows.
// Everything here runs on the event loop; the waiting uses the injected clock.
// The waiting tasks, firings, catch-ups and test rings are tasks of the scheduler's group:
// stop() (and the destructor) cancels them and waits until each has ended.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"
#include "workflow/recurrence.hpp"

namespace corvane::data {
class AgentStorage;
}

namespace corvane::workflow {

// Awaited at every firing with the owning agent's path and the alarm record.
using AlarmCallback = std::function<platform::Task<void>(std::string agent_path, Json alarm)>;

// "alm_" + epoch seconds + "_" + six random lower-case hex digits.
std::string new_alarm_id(const platform::Clock& clock);

class AlarmScheduler {
 public:
  explicit AlarmScheduler(platform::Clock& clock = platform::system_clock());
  ~AlarmScheduler();
  AlarmScheduler(const AlarmScheduler&) = delete;
  AlarmScheduler& operator=(const AlarmScheduler&) = delete;

  // The scheduler the program's owner installed (the application builds
  // one, over the real clock); throws std::logic_error when none is.
  static AlarmScheduler& get_instance();

  void set_storage(std::shared_ptr<data::AgentStorage> storage);
  std::shared_ptr<data::AgentStorage> storage() const;
  void set_callback(AlarmCallback callback);
  AlarmCallback callback() const;
  platform::Clock& clock() const;

  // A second start does nothing; a start after stop() runs again.
  void start();
  // Cancels and forgets every waiting task, cancels the firings and
  // catch-ups in flight, and waits until all of them have ended. Alarms
  // scheduled before the next start() are not armed.
  platform::Task<void> stop();
  bool running() const;

  // (Re)arms one alarm: a stored next trigger still ahead is kept, otherwise
  // the next occurrence from now is used. Enabled or not is the caller's
  // concern. Cancelling an alarm ends its waiting task; a firing already
  // running finishes.
  void schedule(const std::string& agent_path, Json alarm);
  // Fires the handler once for `alarm` of the agent now, as a task of the
  // scheduler (a test ring: no row, no counters); the caller does not wait
  // for it. False when there is no handler or the scheduler is not running.
  bool ring(const std::string& agent_path, Json alarm);
  // Unknown ids are ignored.
  void cancel(const std::string& alarm_id);
  // Every waiting task of the agent and of the agents below it (its rows are
  // gone with the agent).
  void cancel_agent(const std::string& agent_path);
  // Restore after start-up. Throws when the agent's rows cannot be read.
  void schedule_all_for_agent(const std::string& agent_path);

  bool is_scheduled(const std::string& alarm_id) const;
  std::vector<std::string> scheduled_ids() const;
  // The armed record (with its current next trigger), if any.
  std::optional<Json> armed(const std::string& alarm_id) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  // Last member: every task ends before the scheduler's state goes.
  platform::TaskGroup tasks_{"alarm scheduler"};
};

// List-style view of the registry's alarm rows, for the admin pages.
class AlarmStore {
 public:
  // Empty path: the registry's default database.
  explicit AlarmStore(const std::filesystem::path& db_path = std::filesystem::path());
  explicit AlarmStore(std::shared_ptr<data::AgentStorage> storage);

  // The agent's alarms ordered by id, lists parsed and flags as booleans.
  std::vector<Json> load(const std::string& agent_path);
  // Full replace of the agent's alarms by `alarms`.
  void save(const std::string& agent_path, const std::vector<Json>& alarms);
  // Every agent path the registry knows in any of its tables.
  std::set<std::string> list_all_agents();

 private:
  std::shared_ptr<data::AgentStorage> storage_;
};

}  // namespace corvane::workflow
