// Workflow run bookkeeping that must happen in one statement.
#include <SQLiteCpp/SQLiteCpp.h>

#include "data/agent_storage.hpp"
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
  platform::sqlite::Prepared st(db(), "UPDATE workflow_runs SET status = 'failed', finished_at = ? WHERE status = 'running'");
  st->bind(1, finished_at);
  return st->exec();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_run_mark_interrupted");
}

}  // namespace corvane::data
