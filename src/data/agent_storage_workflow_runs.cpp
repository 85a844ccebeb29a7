// Workflow run bookkeeping that must happen in one statement (or one transaction).
#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <utility>
#include <vector>

#include "data/agent_storage.hpp"
#include "platform/json.hpp"
#include "platform/sqlite.hpp"
#include "data/agent_storage_detail.hpp"

namespace corvane::data {

bool AgentStorage::workflow_record_run(const std::string& agent_path, const std::string& workflow_id,
                                       const std::string& status, const std::string& started_at,
                                       const std::string& updated_at) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(),
                       "UPDATE workflows SET last_status = ?, last_run_at = ?, updated_at = ?, "
                       "run_count = COALESCE(run_count, 0) + 1 WHERE agent_path = ? AND id = ?");
  st->bind(1, status);
  st->bind(2, started_at);
  st->bind(3, updated_at);
  st->bind(4, detail::owner_key(agent_path));
  st->bind(5, workflow_id);
  return st->exec() > 0;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_record_run");
}

long long AgentStorage::workflow_run_mark_interrupted(const std::string& finished_at) try {
  std::lock_guard lock(mu_);
  SQLite::Transaction tx(db());
  struct Interrupted {
    std::string run_id, steps_log, workflow_id, agent_path, started_at;
  };
  std::vector<Interrupted> runs;
  {
    platform::sqlite::Prepared read(
        db(), "SELECT run_id, steps_log, workflow_id, agent_path, started_at FROM workflow_runs WHERE status = 'running'");
    while (read->executeStep())
      runs.push_back({read->getColumn(0).getString(), read->getColumn(1).getString(), read->getColumn(2).getString(),
                      read->getColumn(3).getString(), read->getColumn(4).getString()});
  }
  // The step a run was in when its process ended failed with it, and says why.
  for (const auto& [run_id, text, workflow_id, agent_path, started_at] : runs) {
    Json log = platform::json::parse(text).value_or(Json::array());
    if (!log.is_array()) log = Json::array();
    for (auto& step : log) {
      if (!step.is_object() || step.value("status", Json("")) != "running") continue;
      step["status"] = "failed";
      step["finished_at"] = finished_at;
      step["error"] = kInterruptedStep;
    }
    platform::sqlite::Prepared update(
        db(), "UPDATE workflow_runs SET status = 'failed', finished_at = ?, steps_log = ? WHERE run_id = ?");
    update->bind(1, finished_at);
    update->bind(2, detail::json_text(log));
    update->bind(3, run_id);
    update->exec();
    // The run counts for its workflow as a finished one does: one more run,
    // and the newest run's status, so the workflow never reads as not run
    // while its run list shows the failure.
    platform::sqlite::Prepared count(
        db(),
        "UPDATE workflows SET run_count = COALESCE(run_count, 0) + 1, updated_at = ?, "
        "last_status = CASE WHEN COALESCE(last_run_at, '') <= ? THEN 'failed' ELSE last_status END, "
        "last_run_at = CASE WHEN COALESCE(last_run_at, '') <= ? THEN ? ELSE last_run_at END "
        "WHERE agent_path = ? AND id = ?");
    count->bind(1, finished_at);
    count->bind(2, started_at);
    count->bind(3, started_at);
    count->bind(4, started_at);
    count->bind(5, agent_path);
    count->bind(6, workflow_id);
    count->exec();
  }
  tx.commit();
  return static_cast<long long>(runs.size());
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_run_mark_interrupted");
}

}  // namespace corvane::data
