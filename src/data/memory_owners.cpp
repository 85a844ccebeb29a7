// The owner record of the memory store's sessions (table session_owners,
// see memory_schema.cpp): who a conversation belongs to, kept apart from its
// records so no clear or delete of them frees the id.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>

#include "data/memory_manager.hpp"
#include "data/memory_sql.hpp"
#include "data/session_owners.hpp"
#include "platform/sqlite.hpp"
#include "platform/time.hpp"

namespace corvane::data {

using namespace memory_detail;

// Records which agent holds a session and where another agent's conversation continues instead.
// Writers settle races in SQL: a claim inserts only where no row exists, a move replaces only the
// target its caller expected, and both then read the table back, so each caller gets what is
// stored. conversation_of combines the two lookups into the session an agent may use. No row
// (nullopt) differs from a row with an empty agent, which settle_older_owners tries to fill for
// sessions older than this record.
std::optional<std::string> MemoryManager::owner_of(const std::string& session_id) {
  return store_guard("read session owner", [&]() -> std::optional<std::string> {
    platform::sqlite::Prepared st(connection(), "SELECT agent FROM session_owners WHERE session_id = ?");
    st->bind(1, session_id);
    if (!st->executeStep()) return std::nullopt;
    return text_column(*st, 0);
  });
}

// True also when the same agent claims again. A row with an empty agent counts as taken: the
// insert is ignored, the read gives "", and the claim returns false.
bool MemoryManager::record_owner(const std::string& session_id, const std::string& agent) {
  if (session_id.empty() || agent.empty()) return false;
  // The first writer wins; every caller reads back who that was.
  execute(connection(), "INSERT OR IGNORE INTO session_owners (session_id, agent, recorded_at) VALUES (?, ?, ?)",
          {session_id, agent, creation_time()});
  const auto owner = owner_of(session_id);
  return owner && *owner == agent;
}

// Ids without a row are absent from the result, while ids waiting to be settled map to an empty
// string.
std::unordered_map<std::string, std::string> MemoryManager::owners_of(const std::vector<std::string>& session_ids) {
  return store_guard("read session owners", [&] {
    std::unordered_map<std::string, std::string> out;
    auto& db = connection();
    // In slices, well under SQLite's bound-parameter limit.
    for (std::size_t start = 0; start < session_ids.size(); start += 500) {
      // With 1200 ids the slices are 0 to 500, 500 to 1000 and 1000 to 1200.
      const std::size_t end = std::min(session_ids.size(), start + 500);
      std::string sql = "SELECT session_id, agent FROM session_owners WHERE session_id IN (";
      Params params;
      for (std::size_t i = start; i < end; ++i) {
        sql += i == start ? "?" : ", ?";
        params.emplace_back(session_ids[i]);
      }
      sql += ")";
      platform::sqlite::Prepared st(db, sql);
      bind_all(*st, params);
      while (st->executeStep()) out[text_column(*st, 0)] = text_column(*st, 1);
    }
    return out;
  });
}

// Looked up by session and agent together, so several agents can each have their own target for
// one session.
std::optional<std::string> MemoryManager::moved_session(const std::string& session_id, const std::string& agent) {
  return store_guard("read session move", [&]() -> std::optional<std::string> {
    platform::sqlite::Prepared st(connection(), "SELECT moved_to FROM session_moves WHERE session_id = ? AND agent = ?");
    st->bind(1, session_id);
    st->bind(2, agent);
    if (!st->executeStep()) return std::nullopt;
    return text_column(*st, 0);
  });
}

// A compare and swap: an existing move changes only while it still points at replacing. If "b" is
// stored, a call with moved_to "c" and replacing "a" leaves it and returns "b"; with replacing "b"
// it stores and returns "c". Callers must go on with the returned id, not the one they passed.
std::string MemoryManager::record_move(const std::string& session_id, const std::string& agent,
                                       const std::string& moved_to, const std::string& replacing) {
  execute(connection(),
          "INSERT INTO session_moves (session_id, agent, moved_to, recorded_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(session_id, agent) DO UPDATE SET moved_to = excluded.moved_to, recorded_at = "
          "excluded.recorded_at WHERE session_moves.moved_to = ?",
          {session_id, agent, moved_to, creation_time(), replacing});
  return moved_session(session_id, agent).value_or(moved_to);
}

std::optional<std::string> MemoryManager::conversation_of(const std::string& session_id, const std::string& agent) {
  const auto owner = owner_of(session_id);
  // An unowned session is open to the agent, but one with an empty owner is not, since "" differs
  // from the agent's name.
  if (!owner || *owner == agent) return session_id;
  const auto moved = moved_session(session_id, agent);
  // The target counts only while its own owner row names this agent; a target without a row gives
  // nullopt here. One move is followed, not a chain.
  if (moved && owner_of(*moved) == agent) return moved;
  return std::nullopt;
}

// Only records of this session with origin_unrecorded get an entry; true means the record is older
// than the owner's row.
std::unordered_map<std::string, bool> MemoryManager::records_without_origin(
    const std::string& session_id, const std::vector<SessionMessageEntry>& records) {
  std::unordered_map<std::string, bool> out;
  const bool any = std::any_of(records.begin(), records.end(), [](const SessionMessageEntry& e) {
    return e.origin_unrecorded;
  });
  if (session_id.empty() || !any) return out;
  // The records carry all but the owner's time: one read of its row.
  const auto owner_at = store_guard("read records without origin", [&]() -> std::optional<platform::time::SysTime> {
    platform::sqlite::Prepared st(connection(), "SELECT recorded_at FROM session_owners WHERE session_id = ?");
    st->bind(1, session_id);
    if (!st->executeStep()) return std::nullopt;
    return platform::time::parse_iso(text_column(*st, 0));
  });
  for (const auto& e : records) {
    if (!e.origin_unrecorded || e.session_id != session_id) continue;
    // A stamp no one can read is not taken for an older one, nor one of the
    // owner's own second (stamps of whole seconds come before the owner's
    // finer one).
    const auto at = platform::time::parse_iso(e.created_at);
    // With the owner recorded at 12:00:05.400, a record stamped 12:00:05 becomes 12:00:06 and
    // gives false, while 12:00:04 becomes 12:00:05 and gives true.
    out[e.id] = owner_at && at && *at + std::chrono::seconds(1) < *owner_at;
  }
  return out;
}

std::int64_t MemoryManager::settle_older_owners(
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  auto& db = connection();
  return store_guard("settle session owners", [&]() -> std::int64_t {
    std::vector<std::string> waiting;
    {
      // The ids are collected first because the loop below deletes from this same table; the block
      // ends the read before the transaction begins.
      platform::sqlite::Prepared st(db, "SELECT session_id FROM session_owners_unsettled");
      while (st->executeStep()) waiting.push_back(text_column(*st, 0));
    }
    if (waiting.empty()) return 0;
    // Takes the write lock at the start. An exception before the commit rolls back the whole
    // batch, so its sessions are still waiting at the next call.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    std::int64_t settled = 0;
    for (const auto& sid : waiting) {
      const SessionIdForm form = session_id_form(sid, lookup);
      std::string owner = form.agent;
      if (form.kind == SessionIdKind::none) {
        // No form names an agent: the agent of the oldest record, by the
        // name the store numbers it under.
        platform::sqlite::Prepared oldest(
            db,
            "SELECT n.name FROM session_messages m LEFT JOIN agents n ON n.id = m.agent_id "
            "WHERE m.session_id = ? ORDER BY m.rowid ASC LIMIT 1");
        oldest->bind(1, sid);
        // The lowest rowid is the first record written, whatever its stamp says.
        if (oldest->executeStep()) {
          const std::string name = text_column(*oldest, 0);
          // A name that lookup doesn't know leaves the owner empty.
          if (!name.empty() && lookup) owner = lookup(name).value_or("");
        }
      }
      // Fills only an empty owner, so one recorded meanwhile stays. recorded_at is left as it was
      // on an existing row, since records_without_origin compares against it.
      execute(db,
              "INSERT INTO session_owners (session_id, agent, recorded_at) VALUES (?, ?, ?) "
              "ON CONFLICT(session_id) DO UPDATE SET agent = excluded.agent WHERE session_owners.agent = ''",
              {sid, owner, creation_time()});
      // Removed even when no agent was found, so the session isn't tried again and keeps its empty
      // owner.
      execute(db, "DELETE FROM session_owners_unsettled WHERE session_id = ?", {sid});
      if (!owner.empty()) ++settled;
    }
    tx.commit();
    memory_log()->info("Memory store: {} of {} sessions stored before owners were recorded now have their owner; the "
                       "rest belong to no agent on record",
                       settled, waiting.size());
    return settled;
  });
}

}  // namespace corvane::data
