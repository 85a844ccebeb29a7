// Read-only views of the memory store for the context builder and the
// sessions endpoints.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "data/memory_manager.hpp"
#include "data/memory_sql.hpp"

namespace corvane::data {

using namespace memory_detail;

namespace {

std::string view_text(SQLite::Statement& st, int i) {
  auto col = st.getColumn(i);
  return col.isNull() ? std::string() : col.getString();
}

}  // namespace

std::vector<std::pair<std::int64_t, std::string>> MemoryManager::list_agent_numbers() {
  std::vector<std::pair<std::int64_t, std::string>> out;
  SQLite::Statement st(connection(), "SELECT id, name FROM agents");
  while (st.executeStep()) out.emplace_back(st.getColumn(0).getInt64(), view_text(st, 1));
  return out;
}

std::vector<MemoryEntry> MemoryManager::list_live_memories_by_importance(const std::string& now) {
  Params params;
  const std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + live_clause(params, now) +
                          " ORDER BY importance DESC, updated_at DESC";
  return fetch_memories(connection(), sql, params);
}

std::vector<MemoryEntry> MemoryManager::list_user_intents(const std::string& session_id, const std::string& now,
                                                          std::int64_t limit) {
  Params params{session_id};
  const std::string live = live_clause(params, now);
  params.emplace_back(limit);
  const std::string sql = std::string("SELECT ") + kMemoryColumns +
                          " FROM memories WHERE (session_id = ? OR session_id = 'global') AND key = 'user_intent' AND " +
                          live + " ORDER BY updated_at DESC LIMIT ?";
  return fetch_memories(connection(), sql, params);
}

std::vector<MemoryManager::SessionSummary> MemoryManager::list_session_summaries(std::optional<std::int64_t> agent_id) {
  const std::string filter_l = agent_id ? " AND l.agent_id = ?" : "";
  const std::string filter_m = agent_id ? " AND m.agent_id = ?" : "";
  const std::string visible_l = std::string(kVisible);
  const std::string sql =
      "SELECT m.session_id, COUNT(*), MAX(m.created_at), "
      "(SELECT l.agent_id FROM session_messages l WHERE l.session_id = m.session_id AND " +
      visible_l + filter_l +
      " ORDER BY l.created_at DESC, l.rowid DESC LIMIT 1) "
      "FROM session_messages m WHERE " +
      visible_l + filter_m +
      " AND EXISTS (SELECT 1 FROM session_messages u WHERE u.session_id = m.session_id AND u.role = 'user')"
      " GROUP BY m.session_id ORDER BY MAX(m.created_at) DESC LIMIT 100";
  SQLite::Statement st(connection(), sql);
  if (agent_id) {
    st.bind(1, *agent_id);
    st.bind(2, *agent_id);
  }
  std::vector<SessionSummary> out;
  while (st.executeStep()) {
    SessionSummary s;
    s.session_id = view_text(st, 0);
    s.messages = st.getColumn(1).getInt64();
    s.last = view_text(st, 2);
    s.agent_id = st.getColumn(3).isNull() ? 0 : st.getColumn(3).getInt64();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> MemoryManager::count_messages_by_session() {
  SQLite::Statement st(connection(), "SELECT session_id, COUNT(*) FROM session_messages GROUP BY session_id");
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (st.executeStep()) out.emplace_back(view_text(st, 0), st.getColumn(1).getInt64());
  return out;
}

std::vector<std::string> MemoryManager::agent_session_ids(std::int64_t agent_id) {
  SQLite::Statement st(connection(), "SELECT DISTINCT session_id FROM session_messages WHERE agent_id = ?");
  st.bind(1, agent_id);
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(view_text(st, 0));
  return out;
}

std::vector<MemoryManager::SessionSummary> MemoryManager::list_agent_session_summaries(std::int64_t agent_id) {
  SQLite::Statement st(connection(),
                       "SELECT session_id, COUNT(*), MAX(created_at) FROM session_messages WHERE agent_id = ? "
                       "GROUP BY session_id ORDER BY MAX(created_at) DESC LIMIT 100");
  st.bind(1, agent_id);
  std::vector<SessionSummary> out;
  while (st.executeStep()) {
    SessionSummary s;
    s.session_id = view_text(st, 0);
    s.messages = st.getColumn(1).getInt64();
    s.last = view_text(st, 2);
    s.agent_id = agent_id;
    out.push_back(std::move(s));
  }
  return out;
}

std::unordered_map<std::string, std::string> MemoryManager::latest_user_messages(
    const std::vector<std::string>& session_ids) {
  std::unordered_map<std::string, std::string> out;
  if (session_ids.empty()) return out;
  std::string marks;
  for (std::size_t i = 0; i < session_ids.size(); ++i) marks += i ? ",?" : "?";
  SQLite::Statement st(connection(),
                       "SELECT u.session_id, u.content FROM session_messages u WHERE u.role = 'user' AND "
                       "u.session_id IN (" + marks + ") ORDER BY u.created_at ASC, u.rowid ASC");
  for (std::size_t i = 0; i < session_ids.size(); ++i) st.bind(static_cast<int>(i + 1), session_ids[i]);
  while (st.executeStep()) out[view_text(st, 0)] = view_text(st, 1);  // the latest wins
  return out;
}

}  // namespace corvane::data
