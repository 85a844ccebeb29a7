// Schema of memory.db and its in-place upgrades.
//
// The session tables (chat_sessions, chat_session_agents) hold per-session
// figures of session_messages: record counts, whether a user spoke, and the
// newest record. Triggers keep them current inside the transaction of every
// write, so session lists and counts read a few rows however long the
// history grows.
//
// "Newest" is the record written last (the highest row id), never the one
// whose stamp reads latest: a stamp carries the zone it was written in, and
// after a change of zone the text of the stamps no longer sorts as the
// records were written.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <string>
#include <vector>

#include "data/memory_manager.hpp"
#include "data/memory_sql.hpp"

namespace corvane::data {

using namespace memory_detail;

namespace {

// Schema generations recorded in PRAGMA user_version.
constexpr int kSessionTablesVersion = 2;
constexpr int kMemorySearchVersion = 3;
constexpr int kSessionPreviewVersion = 4;
constexpr int kMemoryCountsVersion = 5;
constexpr int kMemoryChangesVersion = 6;
constexpr int kSessionOwnersVersion = 7;
constexpr int kRowOriginVersion = 8;
constexpr int kConversationClearsVersion = 9;
constexpr int kWriteOrderVersion = 10;
// Every table, index and trigger of create_schema() and the steps above
// exist: a file at this version is opened without running any of them. A
// later change to the schema (an index included) adds a version here.
constexpr int kCompleteSchemaVersion = 11;
// The full-text index knows each memory's agent (a word is looked up among
// one agent's memories), and one agent's ranked memories of a key have an
// index of their own.
constexpr int kAgentWordsVersion = 12;
// The full-text indexes hold the texts folded as the recall's words are
// (normal form C, "ё" as "е"), and the memories saved as such (all but the
// session index's lines) have an index of their own. A change of
// memory_detail::kFoldedWords's fold adds a version here: the indexes are
// built again with it.
constexpr int kFoldedWordsVersion = 13;
constexpr int kLatestVersion = kFoldedWordsVersion;

// Changes kept in memory_text_changes: a reader further behind reads afresh.
constexpr const char* kKeptChanges = "1024";

// The newest user record of a session is kept with its first characters: the
// session list shows them (cut shorter there) without a read per session.
constexpr const char* kPreviewChars = "200";

// Written as plain comparisons: a NOT IN list makes SQLite build a temporary
// table on every trigger run, which costs milliseconds per record written.
std::string schema_visible(const std::string& row) {
  const std::string key = "COALESCE(" + row + ".key, '')";
  return "(COALESCE(" + row + ".role, '') != '' AND " + key + " != 'llm_output' AND " + key + " != 'llm_input' AND " +
         key + " != 'tool_result_raw' AND " + key + " != 'conversation_insight')";
}

std::string schema_is_user(const std::string& row) { return "(COALESCE(" + row + ".role, '') = 'user')"; }

// Statements that count the record `row` (NEW or OLD) in.
std::string schema_add_row(const std::string& row) {
  const std::string v = schema_visible(row);
  const std::string u = schema_is_user(row);
  return "INSERT INTO chat_sessions (session_id, total_count, visible_count, user_count, last_visible_at, "
         "last_visible_rowid, last_agent_id, last_user_at, last_user_rowid, last_user_preview) VALUES (" +
         row + ".session_id, 1, " + v + ", " + u + ", CASE WHEN " + v + " THEN " + row +
         ".created_at END, CASE WHEN " + v + " THEN " + row + ".rowid END, CASE WHEN " + v + " THEN " + row +
         ".agent_id END, CASE WHEN " + u + " THEN " + row + ".created_at END, CASE WHEN " + u + " THEN " + row +
         ".rowid END, CASE WHEN " + u + " THEN substr(" + row + ".content, 1, " + kPreviewChars + ") END) "
         "ON CONFLICT(session_id) DO UPDATE SET total_count = total_count + 1, "
         "visible_count = visible_count + excluded.visible_count, user_count = user_count + excluded.user_count, "
         "last_visible_at = CASE WHEN " + "%NEWER%" + " THEN excluded.last_visible_at ELSE last_visible_at END, "
         "last_visible_rowid = CASE WHEN %NEWER% THEN excluded.last_visible_rowid ELSE last_visible_rowid END, "
         "last_agent_id = CASE WHEN %NEWER% THEN excluded.last_agent_id ELSE last_agent_id END, "
         "last_user_at = CASE WHEN %NEWER_USER% THEN excluded.last_user_at ELSE last_user_at END, "
         "last_user_rowid = CASE WHEN %NEWER_USER% THEN excluded.last_user_rowid ELSE last_user_rowid END, "
         "last_user_preview = CASE WHEN %NEWER_USER% THEN excluded.last_user_preview ELSE last_user_preview END;\n"
         "INSERT INTO chat_session_agents (session_id, agent_id, total_count, visible_count, last_visible_at, "
         "last_any_at, last_visible_rowid, last_any_rowid) VALUES (" +
         row + ".session_id, " + row + ".agent_id, 1, " + v + ", CASE WHEN " + v + " THEN " + row +
         ".created_at END, " + row + ".created_at, CASE WHEN " + v + " THEN " + row + ".rowid END, " + row +
         ".rowid) "
         "ON CONFLICT(session_id, agent_id) DO UPDATE SET total_count = total_count + 1, "
         "visible_count = visible_count + excluded.visible_count, "
         "last_visible_at = CASE WHEN %NEWER% THEN excluded.last_visible_at ELSE last_visible_at END, "
         "last_visible_rowid = CASE WHEN %NEWER% THEN excluded.last_visible_rowid ELSE last_visible_rowid END, "
         "last_any_at = CASE WHEN %NEWER_ANY% THEN excluded.last_any_at ELSE last_any_at END, "
         "last_any_rowid = CASE WHEN %NEWER_ANY% THEN excluded.last_any_rowid ELSE last_any_rowid END;\n";
}

// Whether the record counted in (`excluded`) was written after the one the
// row id column names: the later row id.
std::string schema_written_later(const std::string& rowid_column) {
  return "(excluded." + rowid_column + " IS NOT NULL AND (" + rowid_column + " IS NULL OR excluded." + rowid_column +
         " > " + rowid_column + "))";
}

std::string schema_fill(std::string sql) {
  for (const auto& [mark, clause] : {std::pair{std::string("%NEWER_USER%"), schema_written_later("last_user_rowid")},
                                     std::pair{std::string("%NEWER_ANY%"), schema_written_later("last_any_rowid")},
                                     std::pair{std::string("%NEWER%"), schema_written_later("last_visible_rowid")}})
    for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at + clause.size()))
      sql.replace(at, mark.size(), clause);
  return sql;
}

// The newest user record of the session `sid` (an SQL expression): its time,
// row id and preview, as the session table keeps them.
std::string schema_newest_user(const std::string& sid) {
  return std::string("(SELECT m.created_at, m.rowid, substr(m.content, 1, ") + kPreviewChars +
         ") FROM session_messages m WHERE m.session_id = " + sid +
         " AND m.role = 'user' ORDER BY m.rowid DESC LIMIT 1)";
}

// Statements that count the record `row` out. The newest-record columns are
// looked up again only when the record leaving was the newest one.
std::string schema_remove_row(const std::string& row) {
  const std::string v = schema_visible(row);
  const std::string sid = row + ".session_id";
  const std::string aid = row + ".agent_id";
  return "UPDATE chat_sessions SET total_count = total_count - 1, visible_count = visible_count - " + v +
         ", user_count = user_count - " + schema_is_user(row) + " WHERE session_id = " + sid + ";\n" +
         "UPDATE chat_sessions SET (last_visible_at, last_visible_rowid, last_agent_id) = "
         "(SELECT m.created_at, m.rowid, m.agent_id FROM session_messages m WHERE m.session_id = " + sid +
         " AND " + schema_visible("m") + " ORDER BY m.rowid DESC LIMIT 1) WHERE session_id = " +
         sid + " AND last_visible_rowid = " + row + ".rowid;\n" +
         "UPDATE chat_sessions SET (last_user_at, last_user_rowid, last_user_preview) = " + schema_newest_user(sid) +
         " WHERE session_id = " + sid + " AND last_user_rowid = " + row + ".rowid;\n" +
         "DELETE FROM chat_sessions WHERE session_id = " + sid + " AND total_count <= 0;\n" +
         "UPDATE chat_session_agents SET total_count = total_count - 1, visible_count = visible_count - " + v +
         " WHERE session_id = " + sid + " AND agent_id = " + aid + ";\n" +
         "UPDATE chat_session_agents SET (last_visible_at, last_visible_rowid) = (SELECT m.created_at, m.rowid "
         "FROM session_messages m WHERE m.session_id = " + sid + " AND m.agent_id = " + aid + " AND " +
         schema_visible("m") + " ORDER BY m.rowid DESC LIMIT 1) WHERE session_id = " + sid + " AND agent_id = " +
         aid + " AND last_visible_rowid = " + row + ".rowid;\n" +
         "UPDATE chat_session_agents SET (last_any_at, last_any_rowid) = (SELECT m.created_at, m.rowid FROM "
         "session_messages m WHERE m.session_id = " + sid + " AND m.agent_id = " + aid +
         " ORDER BY m.rowid DESC LIMIT 1) WHERE session_id = " + sid + " AND agent_id = " + aid +
         " AND last_any_rowid = " + row + ".rowid;\n" +
         "DELETE FROM chat_session_agents WHERE session_id = " + sid + " AND agent_id = " + aid +
         " AND total_count <= 0;\n";
}

// An edited text of the newest user record shows in the list at once.
void schema_create_preview_trigger(SQLite::Database& db) {
  db.exec("DROP TRIGGER IF EXISTS trg_session_messages_preview");
  db.exec(std::string("CREATE TRIGGER trg_session_messages_preview AFTER UPDATE OF content ON session_messages "
                      "BEGIN UPDATE chat_sessions SET last_user_preview = substr(NEW.content, 1, ") +
          kPreviewChars + ") WHERE session_id = NEW.session_id AND last_user_rowid = NEW.rowid; END");
}

// The newest records of every session and of every agent in it, found in
// one pass over the records (a temporary table, newest_records): the row ids
// of the newest visible record, the newest record and the newest user record
// of each session and agent. A look-up per session instead reads, for every
// session, the records of the agent across all sessions where no index
// serves the question.
void schema_find_newest_records(SQLite::Database& db) {
  db.exec("DROP TABLE IF EXISTS temp.newest_records");
  db.exec("CREATE TEMP TABLE newest_records (session_id TEXT NOT NULL, agent_id INTEGER NOT NULL, visible INTEGER, "
          "any_row INTEGER, user_row INTEGER, PRIMARY KEY (session_id, agent_id)) WITHOUT ROWID");
  db.exec("INSERT INTO temp.newest_records (session_id, agent_id, visible, any_row, user_row) SELECT m.session_id, "
          "m.agent_id, MAX(CASE WHEN " + schema_visible("m") + " THEN m.rowid END), MAX(m.rowid), MAX(CASE WHEN " +
          schema_is_user("m") + " THEN m.rowid END) FROM session_messages m GROUP BY m.session_id, m.agent_id");
}

// The record whose row id the SQL expression `rowid` gives, its columns
// `columns` (of m) as one row value.
std::string schema_record_at(const std::string& columns, const std::string& rowid) {
  return "(SELECT " + columns + " FROM session_messages m WHERE m.rowid = " + rowid + ")";
}

// The newest of `column` of newest_records over every agent of the session
// `sid` (an SQL expression).
std::string schema_newest_of_session(const std::string& column, const std::string& sid) {
  return "(SELECT MAX(n." + column + ") FROM temp.newest_records n WHERE n.session_id = " + sid + ")";
}

// The newest user record of every session, from newest_records.
void schema_backfill_previews_found(SQLite::Database& db) {
  db.exec("UPDATE chat_sessions SET (last_user_at, last_user_rowid, last_user_preview) = " +
          schema_record_at(std::string("m.created_at, m.rowid, substr(m.content, 1, ") + kPreviewChars + ")",
                           schema_newest_of_session("user_row", "chat_sessions.session_id")));
}

void schema_backfill_previews(SQLite::Database& db) {
  schema_find_newest_records(db);
  schema_backfill_previews_found(db);
  db.exec("DROP TABLE temp.newest_records");
}

// The newest records of every session (and of every agent in it), taken
// from the records in the order they were written.
void schema_backfill_newest(SQLite::Database& db) {
  schema_find_newest_records(db);
  db.exec("UPDATE chat_sessions SET (last_visible_at, last_visible_rowid, last_agent_id) = " +
          schema_record_at("m.created_at, m.rowid, m.agent_id",
                           schema_newest_of_session("visible", "chat_sessions.session_id")));
  schema_backfill_previews_found(db);
  auto of_agent = [](const std::string& column) {
    return "(SELECT n." + column + " FROM temp.newest_records n WHERE n.session_id = chat_session_agents.session_id "
           "AND n.agent_id = chat_session_agents.agent_id)";
  };
  db.exec("UPDATE chat_session_agents SET (last_visible_at, last_visible_rowid) = " +
          schema_record_at("m.created_at, m.rowid", of_agent("visible")));
  db.exec("UPDATE chat_session_agents SET (last_any_at, last_any_rowid) = " +
          schema_record_at("m.created_at, m.rowid", of_agent("any_row")));
  db.exec("DROP TABLE temp.newest_records");
}

void schema_create_session_tables(SQLite::Database& db) {
  db.exec(R"(CREATE TABLE IF NOT EXISTS chat_sessions (
    session_id TEXT PRIMARY KEY,
    total_count INTEGER NOT NULL DEFAULT 0,
    visible_count INTEGER NOT NULL DEFAULT 0,
    user_count INTEGER NOT NULL DEFAULT 0,
    last_visible_at TEXT,
    last_visible_rowid INTEGER,
    last_agent_id INTEGER,
    last_user_at TEXT,
    last_user_rowid INTEGER,
    last_user_preview TEXT))");
  db.exec(R"(CREATE TABLE IF NOT EXISTS chat_session_agents (
    session_id TEXT NOT NULL,
    agent_id INTEGER NOT NULL,
    total_count INTEGER NOT NULL DEFAULT 0,
    visible_count INTEGER NOT NULL DEFAULT 0,
    last_visible_at TEXT,
    last_any_at TEXT,
    last_visible_rowid INTEGER,
    last_any_rowid INTEGER,
    PRIMARY KEY (session_id, agent_id)) WITHOUT ROWID)");
  // Columns a file of an earlier version lacks.
  for (const char* column : {"last_visible_rowid INTEGER", "last_any_rowid INTEGER"}) {
    const std::string name = std::string(column).substr(0, std::string(column).find(' '));
    SQLite::Statement has(db, "SELECT 1 FROM pragma_table_info('chat_session_agents') WHERE name = ?");
    has.bind(1, name);
    if (!has.executeStep()) db.exec(std::string("ALTER TABLE chat_session_agents ADD COLUMN ") + column);
  }
  // The lists read the sessions written in last first.
  db.exec("CREATE INDEX IF NOT EXISTS idx_chat_sessions_written ON chat_sessions(last_visible_rowid)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_chat_session_agents_written ON chat_session_agents(agent_id, "
          "last_visible_rowid)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_chat_session_agents_any_written ON chat_session_agents(agent_id, "
          "last_any_rowid)");

  db.exec("DROP TRIGGER IF EXISTS trg_session_messages_insert");
  db.exec("DROP TRIGGER IF EXISTS trg_session_messages_delete");
  db.exec("DROP TRIGGER IF EXISTS trg_session_messages_update");
  db.exec("CREATE TRIGGER trg_session_messages_insert AFTER INSERT ON session_messages BEGIN\n" +
          schema_fill(schema_add_row("NEW")) + "END");
  db.exec("CREATE TRIGGER trg_session_messages_delete AFTER DELETE ON session_messages BEGIN\n" +
          schema_remove_row("OLD") + "END");
  db.exec("CREATE TRIGGER trg_session_messages_update AFTER UPDATE OF session_id, agent_id, role, key, created_at "
          "ON session_messages BEGIN\n" +
          schema_remove_row("OLD") + schema_fill(schema_add_row("NEW")) + "END");
  schema_create_preview_trigger(db);
}

// Fills the session tables from the records already stored (a database
// written before they existed).
void schema_backfill_session_tables(SQLite::Database& db) {
  db.exec("DELETE FROM chat_sessions");
  db.exec("DELETE FROM chat_session_agents");
  const std::string v = schema_visible("m");
  db.exec("INSERT INTO chat_sessions (session_id, total_count, visible_count, user_count) "
          "SELECT m.session_id, COUNT(*), SUM(" + v + "), SUM(" + schema_is_user("m") +
          ") FROM session_messages m GROUP BY m.session_id");
  db.exec("INSERT INTO chat_session_agents (session_id, agent_id, total_count, visible_count) SELECT m.session_id, "
          "m.agent_id, COUNT(*), SUM(" + v + ") FROM session_messages m GROUP BY m.session_id, m.agent_id");
  schema_backfill_newest(db);
}

// A file whose session tables and record indexes followed the stamps' text:
// from now on they follow the order of writing.
void schema_order_by_writing(SQLite::Database& db) {
  for (const char* index : {"idx_chat_sessions_recent", "idx_chat_session_agents_visible",
                            "idx_chat_session_agents_any", "idx_session_visible", "idx_session_user"})
    db.exec(std::string("DROP INDEX IF EXISTS ") + index);
  create_session_record_indexes(db);
  schema_create_session_tables(db);
  schema_backfill_newest(db);
}

// Trigram indexes over the searchable texts of memories, so a substring
// search reads the entries that hold the text instead of every entry:
// memories_fts of every memory, memory_facts_fts of the memories saved as
// such (every memory but the session index's lines), so a word is looked up
// among those however many lines quote it. They hold each text as the
// recall's words read it (memory_detail::kFoldedWords: normal form C, case
// folded, "ё" as "е") and store no text of their own (contentless);
// triggers keep them in step with every write, a replaced entry included,
// and a removal hands the index what it was given. Their column agent_id
// holds the memory's agent number as a token of its own, "{<number>}", so a
// word is looked up among one agent's memories
// (memory_detail::agent_text_match).
void schema_create_memory_search(SQLite::Database& db) {
  for (const char* index : {"memories_fts", "memory_facts_fts"})
    for (const char* when : {"replace", "insert", "delete", "update"})
      db.exec(std::string("DROP TRIGGER IF EXISTS trg_") + index + "_" + when);
  db.exec("DROP TABLE IF EXISTS memories_fts");
  db.exec("DROP TABLE IF EXISTS memory_facts_fts");
  for (const char* index : {"memories_fts", "memory_facts_fts"})
    db.exec(std::string("CREATE VIRTUAL TABLE ") + index +
            " USING fts5(content, summary, key, agent_id, content='', columnsize=0, tokenize='trigram')");
  // What the indexes hold of the memory `row`, and whether it is a fact.
  auto values = [](const std::string& row) {
    const std::string fold = kFoldedWords;
    return fold + "(" + row + ".content), " + fold + "(" + row + ".summary), " + fold + "(" + row + ".key), '{' || " +
           row + ".agent_id || '}'";
  };
  auto is_fact = [](const std::string& row) {
    return "NOT (COALESCE(" + row + ".key, '') = 'session_index' OR COALESCE(" + row +
           ".key, '') GLOB '*.session_index')";
  };
  const std::string columns = "(rowid, content, summary, key, agent_id)";
  const std::string command = "(memories_fts, rowid, content, summary, key, agent_id)";
  const std::string fact_command = "(memory_facts_fts, rowid, content, summary, key, agent_id)";
  auto remove = [&](const std::string& row) {
    return "INSERT INTO memories_fts " + command + " SELECT 'delete', " + row + ".rowid, " + values(row) + ";\n" +
           "INSERT INTO memory_facts_fts " + fact_command + " SELECT 'delete', " + row + ".rowid, " + values(row) +
           " WHERE " + is_fact(row) + ";\n";
  };
  auto add = [&](const std::string& row) {
    return "INSERT INTO memories_fts " + columns + " SELECT " + row + ".rowid, " + values(row) + ";\n" +
           "INSERT INTO memory_facts_fts " + columns + " SELECT " + row + ".rowid, " + values(row) + " WHERE " +
           is_fact(row) + ";\n";
  };
  // INSERT OR REPLACE deletes the old row without running delete triggers.
  db.exec("CREATE TRIGGER trg_memories_fts_replace BEFORE INSERT ON memories BEGIN\n"
          "INSERT INTO memories_fts " + command + " SELECT 'delete', rowid, " + values("memories") +
          " FROM memories WHERE id = NEW.id;\n"
          "INSERT INTO memory_facts_fts " + fact_command + " SELECT 'delete', rowid, " + values("memories") +
          " FROM memories WHERE id = NEW.id AND " + is_fact("memories") + ";\nEND");
  db.exec("CREATE TRIGGER trg_memories_fts_insert AFTER INSERT ON memories BEGIN\n" + add("NEW") + "END");
  db.exec("CREATE TRIGGER trg_memories_fts_delete AFTER DELETE ON memories BEGIN\n" + remove("OLD") + "END");
  db.exec("CREATE TRIGGER trg_memories_fts_update AFTER UPDATE OF content, summary, key, agent_id ON memories "
          "BEGIN\n" + remove("OLD") + add("NEW") + "END");
  db.exec("INSERT INTO memories_fts " + columns + " SELECT rowid, " + values("memories") + " FROM memories");
  db.exec("INSERT INTO memory_facts_fts " + columns + " SELECT rowid, " + values("memories") + " FROM memories WHERE " +
          is_fact("memories"));
}

// Counts of the memories, kept by triggers inside every write: per scope
// (session id), and the two totals the memory statistics show, so those read
// one row however many memories there are.
void schema_create_memory_counts(SQLite::Database& db) {
  db.exec("CREATE TABLE IF NOT EXISTS memory_counts (session_id TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID");
  db.exec("CREATE TABLE IF NOT EXISTS memory_totals (id INTEGER PRIMARY KEY CHECK (id = 1), total INTEGER NOT NULL, "
          "sessions INTEGER NOT NULL)");
  for (const char* name : {"trg_memory_counts_replace", "trg_memory_counts_insert", "trg_memory_counts_delete",
                           "trg_memory_counts_update"})
    db.exec(std::string("DROP TRIGGER IF EXISTS ") + name);
  // Statements that count a memory of scope `sid` out, and in.
  auto count_out = [](const std::string& sid) {
    return "UPDATE memory_totals SET total = total - 1, sessions = sessions - COALESCE((SELECT n = 1 FROM "
           "memory_counts WHERE session_id = " + sid + "), 0) WHERE id = 1;\n"
           "UPDATE memory_counts SET n = n - 1 WHERE session_id = " + sid + ";\n"
           "DELETE FROM memory_counts WHERE session_id = " + sid + " AND n <= 0;\n";
  };
  auto count_in = [](const std::string& sid) {
    return "INSERT INTO memory_counts (session_id, n) VALUES (" + sid + ", 1) "
           "ON CONFLICT(session_id) DO UPDATE SET n = n + 1;\n"
           "UPDATE memory_totals SET total = total + 1, sessions = sessions + (SELECT n = 1 FROM memory_counts "
           "WHERE session_id = " + sid + ") WHERE id = 1;\n";
  };
  // INSERT OR REPLACE removes the row it replaces without running delete
  // triggers: that row is counted out before the new one comes in.
  db.exec("CREATE TRIGGER trg_memory_counts_replace BEFORE INSERT ON memories "
          "WHEN EXISTS (SELECT 1 FROM memories WHERE id = NEW.id) BEGIN\n" +
          count_out("(SELECT session_id FROM memories WHERE id = NEW.id)") + "END");
  db.exec("CREATE TRIGGER trg_memory_counts_insert AFTER INSERT ON memories BEGIN\n" + count_in("NEW.session_id") +
          "END");
  db.exec("CREATE TRIGGER trg_memory_counts_delete AFTER DELETE ON memories BEGIN\n" + count_out("OLD.session_id") +
          "END");
  db.exec("CREATE TRIGGER trg_memory_counts_update AFTER UPDATE OF session_id ON memories "
          "WHEN OLD.session_id IS NOT NEW.session_id BEGIN\n" +
          count_out("OLD.session_id") + count_in("NEW.session_id") + "END");
  // Filled from what the file holds.
  db.exec("DELETE FROM memory_counts");
  db.exec("INSERT INTO memory_counts (session_id, n) SELECT session_id, COUNT(*) FROM memories GROUP BY session_id");
  db.exec("INSERT OR REPLACE INTO memory_totals (id, total, sessions) VALUES (1, (SELECT COUNT(*) FROM memories), "
          "(SELECT COUNT(*) FROM memory_counts))");
}

// A log of the memories whose searchable texts, scope, age, expiry,
// importance, agent or time of update changed (inserted, deleted or edited;
// not an access count), by row id, in the order of the writes. Readers that
// keep what they read last time read only the entries changed since. Only the
// newest changes are kept.
void schema_create_memory_changes(SQLite::Database& db) {
  db.exec("CREATE TABLE IF NOT EXISTS memory_text_changes (seq INTEGER PRIMARY KEY, memory_rowid INTEGER NOT NULL)");
  for (const char* name : {"trg_memory_changes_replace", "trg_memory_changes_insert", "trg_memory_changes_delete",
                           "trg_memory_changes_update"})
    db.exec(std::string("DROP TRIGGER IF EXISTS ") + name);
  // `rowids`: a SELECT of the row ids changed.
  auto log = [](const std::string& rowids) {
    return "INSERT INTO memory_text_changes (memory_rowid) " + rowids + ";\n"
           "DELETE FROM memory_text_changes WHERE seq <= (SELECT MAX(seq) FROM memory_text_changes) - " +
           kKeptChanges + ";\n";
  };
  // INSERT OR REPLACE removes the row it replaces without running delete triggers.
  db.exec("CREATE TRIGGER trg_memory_changes_replace BEFORE INSERT ON memories "
          "WHEN EXISTS (SELECT 1 FROM memories WHERE id = NEW.id) BEGIN\n" +
          log("SELECT rowid FROM memories WHERE id = NEW.id") + "END");
  db.exec("CREATE TRIGGER trg_memory_changes_insert AFTER INSERT ON memories BEGIN\n" + log("SELECT NEW.rowid") + "END");
  db.exec("CREATE TRIGGER trg_memory_changes_delete AFTER DELETE ON memories BEGIN\n" + log("SELECT OLD.rowid") +
          "END");
  std::string changed;
  for (const char* column : {"rowid", "content", "summary", "key", "session_id", "created_at", "expires_at", "importance",
                             "updated_at", "agent_id"})
    changed += std::string(changed.empty() ? "" : " OR ") + "OLD." + column + " IS NOT NEW." + column;
  // Only for writes of those columns: a count of accesses (every recall
  // writes some) runs no trigger at all.
  db.exec("CREATE TRIGGER trg_memory_changes_update AFTER UPDATE OF content, summary, key, session_id, created_at, "
          "expires_at, importance, updated_at, agent_id ON memories WHEN " + changed + " BEGIN\n" +
          log("SELECT OLD.rowid UNION SELECT NEW.rowid") + "END");
}

// The owner of every session, in a table of its own that no clear or delete
// of records touches. A record written into a session no owner was recorded
// for files it under that record's agent (agent 1 for its other names).
void schema_create_session_owners(SQLite::Database& db) {
  db.exec("CREATE TABLE IF NOT EXISTS session_owners (session_id TEXT PRIMARY KEY, agent TEXT NOT NULL, "
          "recorded_at TEXT NOT NULL) WITHOUT ROWID");
  db.exec("CREATE INDEX IF NOT EXISTS idx_session_owners_agent ON session_owners(agent)");
  // Sessions stored before owners were recorded, waiting for theirs
  // (MemoryManager::settle_older_owners); nobody's until then.
  db.exec("CREATE TABLE IF NOT EXISTS session_owners_unsettled (session_id TEXT PRIMARY KEY) WITHOUT ROWID");
  db.exec("DROP TRIGGER IF EXISTS trg_session_owner_unrecorded");
  db.exec("CREATE TRIGGER trg_session_owner_unrecorded AFTER INSERT ON session_messages "
          "WHEN NOT EXISTS (SELECT 1 FROM session_owners WHERE session_id = NEW.session_id) BEGIN "
          "INSERT OR IGNORE INTO session_owners (session_id, agent, recorded_at) VALUES (NEW.session_id, "
          "COALESCE((SELECT CASE WHEN name IN ('main_agent', 'default') THEN '1' ELSE name END FROM agents "
          "WHERE id = NEW.agent_id), ''), NEW.created_at); END");
}

// The sessions a file written before owners were recorded holds: nobody's,
// and waiting to be settled.
void schema_mark_older_sessions(SQLite::Database& db) {
  db.exec("INSERT OR IGNORE INTO session_owners (session_id, agent, recorded_at) "
          "SELECT session_id, '', strftime('%Y-%m-%dT%H:%M:%S', 'now') FROM chat_sessions");
  db.exec("INSERT OR IGNORE INTO session_owners_unsettled (session_id) SELECT session_id FROM chat_sessions");
}

// The agents whose text each chat record is. Records stored before it was
// kept stay NULL: they read as the words of the agent whose number they carry.
void schema_add_row_origin(SQLite::Database& db) {
  SQLite::Statement has(db, "SELECT 1 FROM pragma_table_info('session_messages') WHERE name = 'origin'");
  if (!has.executeStep()) db.exec("ALTER TABLE session_messages ADD COLUMN origin TEXT");
}

// Where each session's conversation stands: its generation, raised by every
// clear (MemoryManager::clear_conversation). A session never cleared has no
// row and is at generation 0.
void schema_create_conversation_clears(SQLite::Database& db) {
  db.exec("CREATE TABLE IF NOT EXISTS conversation_clears (session_id TEXT PRIMARY KEY, generation INTEGER NOT NULL, "
          "cleared_at TEXT NOT NULL) WITHOUT ROWID");
}

int schema_user_version(SQLite::Database& db) {
  SQLite::Statement st(db, "PRAGMA user_version");
  return st.executeStep() ? st.getColumn(0).getInt() : 0;
}

}  // namespace

bool MemoryManager::schema_current(SQLite::Database& db) { return schema_user_version(db) >= kLatestVersion; }

std::vector<SchemaStep> MemoryManager::schema_steps(SQLite::Database& db) {
  const int version = schema_user_version(db);
  std::vector<SchemaStep> steps;
  if (version >= kLatestVersion) return steps;
  if (version < kSessionTablesVersion) {
    steps.push_back({"session tables", [](SQLite::Database& d) {
                       schema_create_session_tables(d);
                       schema_backfill_session_tables(d);
                       memory_log()->info("Memory store: session tables built from the stored records");
                     }});
  } else if (version < kSessionPreviewVersion) {
    // Session tables of an older file: the newest user record's columns are
    // added and filled, and the triggers that keep them current replaced.
    steps.push_back({"session previews", [](SQLite::Database& d) {
                       for (const char* column :
                            {"last_user_at TEXT", "last_user_rowid INTEGER", "last_user_preview TEXT"}) {
                         const std::string name = std::string(column).substr(0, std::string(column).find(' '));
                         SQLite::Statement has(d, "SELECT 1 FROM pragma_table_info('chat_sessions') WHERE name = ?");
                         has.bind(1, name);
                         if (!has.executeStep()) d.exec(std::string("ALTER TABLE chat_sessions ADD COLUMN ") + column);
                       }
                       schema_create_session_tables(d);
                       schema_backfill_previews(d);
                     }});
  }
  if (version < kFoldedWordsVersion)
    steps.push_back({"memory search index", [version](SQLite::Database& d) {
                       schema_create_memory_search(d);
                       if (version >= kSessionTablesVersion)
                         memory_log()->info("Memory store: search index built from the stored memories");
                     }});
  if (version < kMemoryCountsVersion) steps.push_back({"memory counts", &schema_create_memory_counts});
  steps.push_back({"memory change log", &schema_create_memory_changes});
  if (version < kSessionOwnersVersion)
    steps.push_back({"session owners", [](SQLite::Database& d) {
                       schema_create_session_owners(d);
                       schema_mark_older_sessions(d);
                     }});
  if (version < kRowOriginVersion) steps.push_back({"row origins", &schema_add_row_origin});
  if (version < kConversationClearsVersion) steps.push_back({"conversation clears", &schema_create_conversation_clears});
  if (version < kWriteOrderVersion) steps.push_back({"order of writing", &schema_order_by_writing});
  steps.push_back({"schema version", [](SQLite::Database& d) {
                     d.exec("PRAGMA user_version = " + std::to_string(kLatestVersion));
                   }});
  return steps;
}

int MemoryManager::schema_version(SQLite::Database& db) { return schema_user_version(db); }

int MemoryManager::latest_schema_version() { return kLatestVersion; }

}  // namespace corvane::data
