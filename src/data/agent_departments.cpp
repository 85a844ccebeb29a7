// Department membership of agents: the agent_departments links, read and
// written either from the agent's side or from the department's.
#include "data/agent_storage.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <mutex>

#include "data/agent_storage_detail.hpp"
#include "platform/logger.hpp"
#include "platform/sqlite.hpp"

namespace corvane::data {

namespace {

// The logger name is the one these link operations report under; only the two tolerant methods
// below use it, since the others throw.
auto agent_departments_log() { return platform::get_logger("corvane.agent_storage"); }

}  // namespace

// Oldest link first; an unknown agent and one without departments both give an empty list. The try
// wraps the whole function body, so the lock is already released when the handler turns a failure
// into the store's error.
std::vector<std::string> AgentStorage::get_agent_departments(const std::string& agent_path) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(),
                       "SELECT dept_path FROM agent_departments WHERE agent_path = ? ORDER BY created_at");
  st->bind(1, agent_path);
  std::vector<std::string> out;
  while (st->executeStep()) out.push_back(st->getColumn(0).getString());
  return out;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "get_agent_departments");
}

std::vector<std::string> AgentStorage::get_department_agents(const std::string& dept_path) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(),
                       "SELECT agent_path FROM agent_departments WHERE dept_path = ? ORDER BY created_at");
  st->bind(1, dept_path);
  std::vector<std::string> out;
  while (st->executeStep()) out.push_back(st->getColumn(0).getString());
  return out;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "get_department_agents");
}

// Answers false on failure instead of throwing, unlike the readers. True means only that the
// statement ran: a link that the table's constraints reject as a duplicate is ignored, keeps its
// old created_at and still gives true.
bool AgentStorage::add_agent_to_department(const std::string& agent_path, const std::string& dept_path) {
  try {
    // The time is taken before waiting for the lock, so created_at marks the request, not the
    // moment the row was written.
    std::string now = registry_now_iso();
    std::lock_guard lock(mu_);
    platform::sqlite::Prepared st(db(),
                         "INSERT OR IGNORE INTO agent_departments (agent_path, dept_path, created_at) "
                         "VALUES (?, ?, ?)");
    st->bind(1, agent_path);
    st->bind(2, dept_path);
    st->bind(3, now);
    st->exec();
    return true;
  } catch (const std::exception& e) {
    agent_departments_log()->warn("Failed to add agent {} to department {}: {}", agent_path, dept_path, e.what());
    return false;
  }
}

// True also when no such link existed, because the count of deleted rows is not looked at; false
// only when the database failed.
bool AgentStorage::remove_agent_from_department(const std::string& agent_path,
                                                const std::string& dept_path) {
  try {
    std::lock_guard lock(mu_);
    platform::sqlite::Prepared st(db(), "DELETE FROM agent_departments WHERE agent_path = ? AND dept_path = ?");
    st->bind(1, agent_path);
    st->bind(2, dept_path);
    st->exec();
    return true;
  } catch (const std::exception& e) {
    agent_departments_log()->warn("Failed to remove agent {} from department {}: {}", agent_path, dept_path, e.what());
    return false;
  }
}

// Replaces the agent's whole set of links, so an empty list removes them all. Every new row
// carries the same created_at, so the order of dept_paths is not what get_agent_departments can
// sort by.
void AgentStorage::set_agent_departments(const std::string& agent_path,
                                         const std::vector<std::string>& dept_paths) try {
  std::string now = registry_now_iso();
  std::lock_guard lock(mu_);
  auto& d = db();
  // Without the commit at the end the destructor rolls back, so a failed insert leaves the former
  // links in place rather than a half-filled set.
  SQLite::Transaction tx(d);
  {
    SQLite::Statement st(d, "DELETE FROM agent_departments WHERE agent_path = ?");
    st.bind(1, agent_path);
    st.exec();
  }
  SQLite::Statement ins(d,
                        "INSERT OR IGNORE INTO agent_departments (agent_path, dept_path, created_at) "
                        "VALUES (?, ?, ?)");
  for (const auto& dept : dept_paths) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the binds in each round.
    ins.reset();
    ins.bind(1, agent_path);
    ins.bind(2, dept);
    ins.bind(3, now);
    ins.exec();
  }
  tx.commit();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "set_agent_departments");
}

// The same replacement from the department's side. Agents that stay in the department also get a
// fresh created_at, which moves it in their own lists: an agent linked to A and then B reads A, B
// before the call, and B, A after A's agents are set again.
void AgentStorage::set_department_agents(const std::string& dept_path,
                                         const std::vector<std::string>& agent_paths) try {
  std::string now = registry_now_iso();
  std::lock_guard lock(mu_);
  auto& d = db();
  SQLite::Transaction tx(d);
  {
    SQLite::Statement st(d, "DELETE FROM agent_departments WHERE dept_path = ?");
    st.bind(1, dept_path);
    st.exec();
  }
  SQLite::Statement ins(d,
                        "INSERT OR IGNORE INTO agent_departments (agent_path, dept_path, created_at) "
                        "VALUES (?, ?, ?)");
  for (const auto& agent : agent_paths) {
    ins.reset();
    ins.bind(1, agent);
    ins.bind(2, dept_path);
    ins.bind(3, now);
    ins.exec();
  }
  tx.commit();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "set_department_agents");
}

}  // namespace corvane::data
