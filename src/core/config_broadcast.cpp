/*
 * Lets running tasks stop at a point of their own choosing while a reload happens, then carry on.
 * A task registers, calls check_and_wait between its steps and unregisters at the end. The
 * reloading side awaits begin_reload or request_reload, does its work, then awaits
 * complete_reload. Two events join the sides: reload_requested makes tasks stop, reload_done lets
 * them go. Both waits have time limits, so neither side can hold the other for ever. The
 * coroutines keep references into the shared State while suspended, so the broadcaster must
 * outlive them.
 */
#include "core/config_broadcast.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "platform/logger.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/time.hpp"

namespace corvane::core {

using namespace std::chrono_literals;
using platform::Task;

namespace {

// How long a task stays paused, counted from its own pause. begin_reload may use up to 10 s of it
// (kPauseWaitLimit), so a task that paused at once leaves about 20 s for the reload work, or about
// 110 s for a full one.
constexpr auto kPauseLimit = 30s;
constexpr auto kFullPauseLimit = 120s;
constexpr auto kPauseWaitLimit = 10s;
constexpr auto kPausePoll = 100ms;
constexpr auto kCompleteSettle = 300ms;

std::shared_ptr<spdlog::logger> config_broadcast_log() { return platform::get_logger("corvane.broadcast"); }

}  // namespace

std::string_view reload_type_name(ReloadType type) {
  switch (type) {
    case ReloadType::Config:
      return "config";
    case ReloadType::Code:
      return "code";
    case ReloadType::Dependency:
      return "dependency";
    case ReloadType::Full:
      return "full";
  }
  // Reached only for a value outside the enumerators.
  return "config";
}

struct ConfigBroadcaster::State {
  explicit State(platform::Clock& c) : clock(c) {}

  // Held by reference: the clock must outlive the broadcaster.
  platform::Clock& clock;
  platform::AsyncEvent reload_requested;
  platform::AsyncEvent reload_done;
  platform::AsyncMutex request_lock;
  std::vector<TaskCheckpoint> active;  // registration order
  // Ids now waiting inside check_and_wait; each way out of that wait removes its id, as does
  // unregistering.
  std::set<std::string> paused;
  std::int64_t reload_version = 0;
  bool reloading = false;
  ReloadType reload_type = ReloadType::Config;
  std::int64_t total_reloads = 0;
  std::int64_t total_tasks_paused = 0;
  std::vector<std::pair<CallbackId, ReloadCallback>> callbacks;
  CallbackId next_callback = 1;

  // The pointer goes into the vector, so the next registration or removal can invalidate it; look
  // it up again after a co_await.
  TaskCheckpoint* find(const std::string& id) {
    auto it = std::find_if(active.begin(), active.end(), [&](const auto& c) { return c.task_id == id; });
    return it == active.end() ? nullptr : &*it;
  }
  const TaskCheckpoint* find(const std::string& id) const { return const_cast<State*>(this)->find(id); }

  std::string local_now() const { return platform::time::format_local(clock.now(), "%Y-%m-%d %H:%M:%S"); }

  // Counts over the active tasks, so the result compares directly with active.size().
  std::size_t paused_active_count() const {
    std::size_t n = 0;
    for (const auto& c : active) n += paused.count(c.task_id);
    return n;
  }
};

ConfigBroadcaster::ConfigBroadcaster() : ConfigBroadcaster(platform::system_clock()) {}
ConfigBroadcaster::ConfigBroadcaster(platform::Clock& clock) : st_(std::make_unique<State>(clock)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
ConfigBroadcaster::~ConfigBroadcaster() = default;

void ConfigBroadcaster::register_task(const std::string& task_id, const std::string& agent_name) {
  TaskCheckpoint cp;
  cp.task_id = task_id;
  cp.agent_name = agent_name;
  cp.reload_version = st_->reload_version;
  // A known id gets a fresh checkpoint in its old place, which drops its earlier times and
  // metadata.
  if (TaskCheckpoint* existing = st_->find(task_id)) {
    *existing = std::move(cp);
  } else {
    st_->active.push_back(std::move(cp));
  }
  config_broadcast_log()->debug("Task registered: {} (agent={}, active_tasks={})", task_id, agent_name, st_->active.size());
}

void ConfigBroadcaster::unregister_task(const std::string& task_id) {
  // Leaving both collections means a task that ends during begin_reload no longer counts among
  // those it waits for.
  st_->paused.erase(task_id);
  auto it = std::find_if(st_->active.begin(), st_->active.end(),
                         [&](const auto& c) { return c.task_id == task_id; });
  if (it == st_->active.end()) return;
  st_->active.erase(it);
  config_broadcast_log()->debug("Task unregistered: {} (active_tasks={})", task_id, st_->active.size());
}

// The id is taken by value so that the coroutine owns it across the wait. With no reload
// requested, or for an unregistered id, it returns without suspending.
Task<ReloadWait> ConfigBroadcaster::check_and_wait(std::string task_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  State& st = *st_;
  if (!st.reload_requested.is_set()) co_return ReloadWait();
  TaskCheckpoint* cp = st.find(task_id);
  if (!cp) co_return ReloadWait();

  // Copied before the wait, since a reset followed by another request can change the shared type
  // meanwhile.
  ReloadType type = st.reload_type;
  std::string type_name(reload_type_name(type));
  st.paused.insert(task_id);
  cp->paused_at = st.local_now();
  // Counts pauses, not distinct tasks: one task pausing in two reloads adds 2.
  st.total_tasks_paused += 1;
  config_broadcast_log()->info("[{}] ⏸ Task paused, waiting for {} reload to complete... (agent={}, iteration={})", task_id,
              type_name, cp->agent_name, cp->iteration);

  auto limit = type == ReloadType::Full ? kFullPauseLimit : kPauseLimit;
  auto woke = co_await (st.reload_done.wait() || st.clock.sleep_for(limit));
  // Index 1 is the second operand, the sleep: the limit ran out first. The request may still
  // stand, so the task's next check can pause it again.
  if (woke.index() == 1) {
    st.paused.erase(task_id);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", std::chrono::duration<double>(limit).count());
    config_broadcast_log()->warn("[{}] ⚠️ Reload wait timed out ({}s), continuing execution", task_id, secs);
    co_return ReloadWait();
  }

  // The task may have been unregistered while it waited.
  if (TaskCheckpoint* after = st.find(task_id)) {
    after->resumed_at = st.local_now();
    after->reload_version = st.reload_version;
    after->metadata["reload_type"] = type_name;
  }
  st.paused.erase(task_id);
  config_broadcast_log()->info("[{}] ▶️ Task resumed, {} updated (version={})", task_id, type_name, st.reload_version);
  ReloadWait done;
  done.reloaded = true;
  done.type_name = type_name;
  co_return done;
}

// Folds a refused request into 0, the same answer as no active tasks; call begin_reload to tell
// them apart.
Task<int> ConfigBroadcaster::request_reload(ReloadType type) {
  std::optional<int> paused = co_await begin_reload(type);
  co_return paused.value_or(0);
}

// Answers nullopt when a reload is already running, otherwise the number of tasks active when it
// was announced, not how many paused: with 3 active and 2 paused at the deadline it answers 3.
// After any number, 0 included, complete_reload must follow, or later requests are refused.
Task<std::optional<int>> ConfigBroadcaster::begin_reload(ReloadType type) {
  State& st = *st_;
  auto guard = co_await st.request_lock.scoped_lock();
  // The lock ends with this coroutine but the reload goes on until complete_reload, so the flag is
  // what refuses a second one in between.
  if (st.reloading) {
    config_broadcast_log()->warn("Reload already in progress (type={}), skipping", reload_type_name(st.reload_type));
    co_return std::nullopt;
  }
  st.reloading = true;
  st.reload_type = type;
  int count = static_cast<int>(st.active.size());
  if (count == 0) {
    config_broadcast_log()->info("📡 Config reload broadcast: no active tasks, proceeding directly");
    co_return 0;
  }
  st.reload_requested.set();
  // Still set from the previous reload; left so, tasks would pass straight through their wait. No
  // co_await separates the two events, so a task on the same thread never sees just one changed.
  st.reload_done.clear();
  config_broadcast_log()->info("📡 Config reload broadcast: notified {} active tasks to pause", count);

  auto deadline = st.clock.steady_now() + kPauseWaitLimit;
  // Both sides are recounted each round, so tasks that register or leave meanwhile move the
  // target.
  while (st.paused_active_count() < st.active.size()) {
    if (st.clock.steady_now() >= deadline) {
      config_broadcast_log()->warn("⚠️ Timed out waiting for tasks to pause: {}/{} paused", st.paused_active_count(),
                  st.active.size());
      // Running late is no failure: the reload proceeds, and a slower task still pauses at its
      // next check while the request stands.
      break;
    }
    co_await st.clock.sleep_for(kPausePoll);
  }
  co_return count;
}

Task<void> ConfigBroadcaster::complete_reload() {
  State& st = *st_;
  // Raised before the tasks wake, so that they record the new version.
  st.reload_version += 1;
  st.total_reloads += 1;
  // Cleared before reload_done is set, so a resumed task that checks again at once does not pause
  // a second time.
  st.reload_requested.clear();
  st.reload_done.set();
  // New requests stay refused during this delay, which gives woken tasks time to resume before
  // reload_done can be cleared again.
  co_await st.clock.sleep_for(kCompleteSettle);
  st.reloading = false;
  config_broadcast_log()->info("✅ Config reload broadcast complete (version={}, total_reloads={})", st.reload_version,
              st.total_reloads);
}

ConfigBroadcaster::CallbackId ConfigBroadcaster::on_reload(ReloadCallback callback) {
  // Ids count up from 1 and are not reused, so an old id cannot remove a newer callback.
  CallbackId id = st_->next_callback++;
  st_->callbacks.emplace_back(id, std::move(callback));
  return id;
}

void ConfigBroadcaster::remove_reload_callback(CallbackId id) {
  auto& cbs = st_->callbacks;
  cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [&](const auto& p) { return p.first == id; }), cbs.end());
}

Json ConfigBroadcaster::get_stats() const {
  const State& st = *st_;
  Json tasks = Json::array();
  for (const auto& c : st.active) {
    std::string rt;
    // Stays empty until the task has resumed from a completed reload; a wait that timed out does
    // not set it.
    if (auto it = c.metadata.find("reload_type"); it != c.metadata.end() && it->is_string()) rt = it->get<std::string>();
    tasks.push_back(Json{{"task_id", c.task_id},
                         {"agent_name", c.agent_name},
                         {"iteration", c.iteration},
                         {"paused", st.paused.count(c.task_id) > 0},
                         {"paused_at", c.paused_at},
                         {"resumed_at", c.resumed_at},
                         {"reload_type", rt}});
  }
  return Json{{"reload_version", st.reload_version},
              {"reload_type", std::string(reload_type_name(st.reload_type))},
              {"total_reloads", st.total_reloads},
              {"active_tasks", st.active.size()},
              {"paused_tasks", st.paused.size()},
              {"total_tasks_paused", st.total_tasks_paused},
              {"is_reloading", st.reloading},
              {"tasks", std::move(tasks)}};
}

// Drops the reload in progress but keeps the version, totals, checkpoints and callbacks. It does
// not set reload_done, so a task already waiting leaves by its own time limit or the next
// completed reload.
void ConfigBroadcaster::force_reset() {
  st_->reload_requested.clear();
  st_->reload_done.clear();
  st_->reloading = false;
  st_->paused.clear();
  config_broadcast_log()->warn("Broadcaster state force-reset");
}

std::int64_t ConfigBroadcaster::reload_version() const { return st_->reload_version; }
bool ConfigBroadcaster::is_reloading() const { return st_->reloading; }
std::size_t ConfigBroadcaster::active_task_count() const { return st_->active.size(); }

// Null for an unknown id; otherwise valid only until tasks are next registered or unregistered.
const TaskCheckpoint* ConfigBroadcaster::checkpoint(const std::string& task_id) const { return st_->find(task_id); }

}  // namespace corvane::core
