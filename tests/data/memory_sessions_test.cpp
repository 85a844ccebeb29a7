// Session lists and counts from the session tables, keyed paging, the bounded
// memory index, schema upgrade of older files and the store's error policy.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <tuple>

#include "core/utils.hpp"
#include "memory_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/sqlite.hpp"
#include "support/log_lines.hpp"

namespace corvane::data {
namespace {

using namespace std::chrono_literals;
using testing::MemoryStoreTest;

constexpr const char* kVisibleRows =
    "role IS NOT NULL AND role != '' AND COALESCE(key, '') NOT IN "
    "('llm_output', 'llm_input', 'tool_result_raw', 'conversation_insight')";

// The figures as a full scan of the records computes them: what the session
// tables must agree with.
struct ScanReference {
  SQLite::Database& db;

  std::vector<MemoryManager::SessionSummary> sessions(std::optional<std::int64_t> agent) {
    const std::string v = kVisibleRows;
    const std::string fl = agent ? " AND l.agent_id = ?" : "";
    const std::string fm = agent ? " AND m.agent_id = ?" : "";
    SQLite::Statement st(db,
                         "SELECT m.session_id, COUNT(*), MAX(m.created_at), (SELECT l.agent_id FROM session_messages l "
                         "WHERE l.session_id = m.session_id AND " + v + fl +
                             " ORDER BY l.rowid DESC LIMIT 1), (SELECT substr(p.content, 1, 200) "
                             "FROM session_messages p WHERE p.session_id = m.session_id AND p.role = 'user' ORDER BY "
                             "p.rowid DESC LIMIT 1) FROM session_messages m WHERE " + v +
                             fm +
                             " AND EXISTS (SELECT 1 FROM session_messages u WHERE u.session_id = m.session_id AND "
                             "u.role = 'user') GROUP BY m.session_id ORDER BY MAX(m.rowid) DESC LIMIT 100");
    if (agent) st.bind(1, *agent), st.bind(2, *agent);
    return read(st);
  }
  std::vector<MemoryManager::SessionSummary> agent_sessions(std::int64_t agent) {
    SQLite::Statement st(db,
                         "SELECT session_id, COUNT(*), MAX(created_at), agent_id FROM session_messages WHERE agent_id = ? "
                         "GROUP BY session_id ORDER BY MAX(rowid) DESC LIMIT 100");
    st.bind(1, agent);
    return read(st);
  }
  std::vector<std::string> agent_session_ids(std::int64_t agent) {
    SQLite::Statement st(db, "SELECT DISTINCT session_id FROM session_messages WHERE agent_id = ? ORDER BY session_id");
    st.bind(1, agent);
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }
  std::map<std::string, std::int64_t> totals() {
    SQLite::Statement st(db, "SELECT session_id, COUNT(*) FROM session_messages GROUP BY session_id");
    std::map<std::string, std::int64_t> out;
    while (st.executeStep()) out[st.getColumn(0).getString()] = st.getColumn(1).getInt64();
    return out;
  }
  std::int64_t visible(const std::string& sid) {
    SQLite::Statement st(db, std::string("SELECT COUNT(*) FROM session_messages WHERE session_id = ? AND ") + kVisibleRows);
    st.bind(1, sid);
    st.executeStep();
    return st.getColumn(0).getInt64();
  }
  static std::vector<MemoryManager::SessionSummary> read(SQLite::Statement& st) {
    std::vector<MemoryManager::SessionSummary> out;
    while (st.executeStep()) {
      MemoryManager::SessionSummary s;
      s.session_id = st.getColumn(0).getString();
      s.messages = st.getColumn(1).getInt64();
      s.last = st.getColumn(2).getString();
      s.agent_id = st.getColumn(3).isNull() ? 0 : st.getColumn(3).getInt64();
      if (st.getColumnCount() > 4) s.preview = st.getColumn(4).getString();
      out.push_back(s);
    }
    return out;
  }
};

void expect_same(const std::vector<MemoryManager::SessionSummary>& want,
                 const std::vector<MemoryManager::SessionSummary>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].session_id, got[i].session_id) << what << " #" << i;
    EXPECT_EQ(want[i].messages, got[i].messages) << what << " " << want[i].session_id;
    EXPECT_EQ(want[i].last, got[i].last) << what << " " << want[i].session_id;
    EXPECT_EQ(want[i].agent_id, got[i].agent_id) << what << " " << want[i].session_id;
    EXPECT_EQ(want[i].preview, got[i].preview) << what << " " << want[i].session_id;
  }
}

class SessionTables : public MemoryStoreTest {
 protected:
  // A history with every kind of record: several agents per session, hidden
  // keys, empty roles, sessions without a user message. Times strictly rise,
  // so "newest" is never a tie.
  void generate(int records, unsigned seed) {
    store->connection().exec("PRAGMA synchronous = OFF");  // speed only: the test never crashes mid-write
    std::mt19937 rng(seed);
    const char* roles[] = {"user", "assistant", "tool", "", "system"};
    const char* keys[] = {"", "user_input", "llm_output", "tool_result_raw", "conversation_insight", "reasoning"};
    for (int i = 0; i < records; ++i) {
      advance(1ms);
      const std::string sid = "s" + std::to_string(rng() % 60);
      const std::int64_t agent = 1 + static_cast<std::int64_t>(rng() % 3);
      const std::string role = roles[rng() % 5];
      const std::string key = keys[rng() % 6];
      // Every tenth text is longer than the part the session table keeps.
      const std::string text = "text " + std::to_string(i) + (i % 10 == 0 ? std::string(300, 'x') : "");
      ids.push_back(store->add_session(sid, agent, role, text, key));
    }
  }

  void expect_tables_match_scan(const std::string& stage) {
    ScanReference ref{store->connection()};
    expect_same(ref.sessions(std::nullopt), store->list_session_summaries(std::nullopt), stage + " all");
    for (std::int64_t a = 1; a <= 3; ++a) {
      expect_same(ref.sessions(a), store->list_session_summaries(a), stage + " agent " + std::to_string(a));
      expect_same(ref.agent_sessions(a), store->list_agent_session_summaries(a), stage + " of agent " + std::to_string(a));
      auto got_ids = store->agent_session_ids(a);
      std::sort(got_ids.begin(), got_ids.end());
      EXPECT_EQ(ref.agent_session_ids(a), got_ids) << stage;
    }
    auto counts = store->count_messages_by_session();
    std::map<std::string, std::int64_t> got(counts.begin(), counts.end());
    EXPECT_EQ(ref.totals(), got) << stage;
    for (const auto& [sid, n] : got) {
      EXPECT_EQ(ref.visible(sid), store->count_visible_messages(sid)) << stage << " " << sid;
      EXPECT_EQ(ref.visible(sid), store->get_conversation(sid, 1).total_count) << stage << " " << sid;
    }
  }

  std::vector<std::string> ids;
};

TEST_F(SessionTables, ListsAndCountsMatchAFullScanThroughWritesUpdatesAndDeletes) {
  generate(1200, 7);
  expect_tables_match_scan("after inserts");

  // Updates that move records in and out of view, deletes of single records
  // (the newest of a session too), and the store's bulk removals.
  for (std::size_t i = 0; i < ids.size(); i += 37) store->update_session_message(ids[i], "edited", "llm_output");
  for (std::size_t i = 5; i < ids.size(); i += 41) store->update_session_message(ids[i], "shown", "user_input");
  expect_tables_match_scan("after updates");
  store->connection().exec("DELETE FROM session_messages WHERE rowid % 13 = 0");
  store->connection().exec(
      "DELETE FROM session_messages WHERE rowid IN (SELECT MAX(rowid) FROM session_messages GROUP BY session_id)");
  expect_tables_match_scan("after deletes");
  store->delete_session("s3");
  store->clear_conversation("s4");
  store->prune_conversation("s5", 3);
  store->compress_session_tool_calls("s6", 2);
  expect_tables_match_scan("after removals");
  EXPECT_EQ(store->count_visible_messages("s3"), 0);
}

TEST_F(SessionTables, AnOlderFileIsUpgradedInPlaceWithNothingLost) {
  generate(500, 11);
  ScanReference ref{store->connection()};
  const auto want = ref.sessions(std::nullopt);
  const auto totals = ref.totals();
  // Make the file look like one written before the session tables existed.
  auto& db = store->connection();
  db.exec("DROP TRIGGER trg_session_messages_insert");
  db.exec("DROP TRIGGER trg_session_messages_delete");
  db.exec("DROP TRIGGER trg_session_messages_update");
  db.exec("DROP TABLE chat_sessions");
  db.exec("DROP TABLE chat_session_agents");
  db.exec("PRAGMA user_version = 0");
  store.reset();

  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  store->initialize();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM session_messages"), 500);
  EXPECT_GE(query_int("PRAGMA user_version"), 1);
  expect_same(want, store->list_session_summaries(std::nullopt), "upgraded");
  auto counts = store->count_messages_by_session();
  EXPECT_EQ(totals, (std::map<std::string, std::int64_t>(counts.begin(), counts.end())));
  // And the triggers keep it current from then on.
  advance(1ms);
  store->add_session("fresh", 2, "user", "hello", "user_input");
  EXPECT_EQ(store->list_session_summaries(std::nullopt).front().session_id, "fresh");
  expect_tables_match_scan("after upgrade");
}

// Makes the file look as the version of schema 8 left it: session tables and
// record indexes that followed the stamps' text, no conversation clears.
void make_schema_eight(SQLite::Database& db) {
  for (const char* trigger : {"trg_session_messages_insert", "trg_session_messages_delete", "trg_session_messages_update"})
    db.exec(std::string("DROP TRIGGER ") + trigger);
  for (const char* index : {"idx_chat_sessions_written", "idx_chat_session_agents_written",
                            "idx_chat_session_agents_any_written", "idx_session_visible", "idx_session_user"})
    db.exec(std::string("DROP INDEX ") + index);
  db.exec("ALTER TABLE chat_session_agents DROP COLUMN last_visible_rowid");
  db.exec("ALTER TABLE chat_session_agents DROP COLUMN last_any_rowid");
  db.exec("CREATE INDEX idx_chat_sessions_recent ON chat_sessions(last_visible_at)");
  db.exec("CREATE INDEX idx_chat_session_agents_visible ON chat_session_agents(agent_id, last_visible_at)");
  db.exec("CREATE INDEX idx_chat_session_agents_any ON chat_session_agents(agent_id, last_any_at)");
  db.exec(std::string("CREATE INDEX idx_session_visible ON session_messages(session_id, created_at) WHERE ") +
          "COALESCE(role, '') != '' AND COALESCE(key, '') != 'llm_output' AND COALESCE(key, '') != 'llm_input' AND "
          "COALESCE(key, '') != 'tool_result_raw' AND COALESCE(key, '') != 'conversation_insight'");
  db.exec("CREATE INDEX idx_session_user ON session_messages(session_id, created_at) WHERE role = 'user'");
  db.exec("DROP TABLE conversation_clears");
  db.exec("PRAGMA user_version = 8");
}

// The most SQLite steps one run of a statement took on a connection while an
// instance lives, and which statement that was.
class WorstStatement {
 public:
  explicit WorstStatement(SQLite::Database& db) : db_(db) {
    sqlite3_trace_v2(db_.getHandle(), SQLITE_TRACE_PROFILE, &WorstStatement::on_finished, this);
  }
  ~WorstStatement() { sqlite3_trace_v2(db_.getHandle(), 0, nullptr, nullptr); }
  long long steps() const { return steps_; }
  const std::string& sql() const { return sql_; }

 private:
  static int on_finished(unsigned, void* self, void* stmt, void*) {
    auto* me = static_cast<WorstStatement*>(self);
    auto* st = static_cast<sqlite3_stmt*>(stmt);
    const long long steps = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
    if (steps > me->steps_) {
      me->steps_ = steps;
      me->sql_ = sqlite3_sql(st) ? sqlite3_sql(st) : "";
    }
    return 0;
  }
  SQLite::Database& db_;
  long long steps_ = 0;
  std::string sql_;
};

// The conversion of a file of schema 8 reads each record a bounded number of
// times, however many sessions hold them: no statement of it takes more
// than a hundred SQLite steps per record (a look-up per session that reads
// the records of its agents across the file takes sessions times records), and
// the session tables come out as a scan of the records computes them.
TEST_F(SessionTables, AFileOfSchemaEightIsConvertedInStepsThatGrowWithTheRecordsAlone) {
  generate(600, 13);  // every kind of record, in sixty sessions
  constexpr int kSessions = 3000;
  {
    SQLite::Transaction tx(store->connection());
    for (int s = 0; s < kSessions; ++s)
      for (int i = 0; i < 4; ++i) {
        advance(1ms);
        store->add_session("c" + std::to_string(s), 1 + i % 2, i % 2 ? "assistant" : "user",
                           "line " + std::to_string(i), i % 2 ? "reply" : "user_input");
      }
    tx.commit();
  }
  const long long records = query_int("SELECT COUNT(*) FROM session_messages");
  make_schema_eight(store->connection());
  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  {
    WorstStatement worst(store->connection());  // opened, not converted yet
    store->initialize();
    EXPECT_LT(worst.steps(), 100 * records) << worst.sql();
  }
  EXPECT_EQ(query_int("PRAGMA user_version"), 13);
  expect_tables_match_scan("converted");
  // The newest record (and newest visible one) of every session and agent,
  // as the conversion found them.
  EXPECT_EQ(query_int(std::string("SELECT COUNT(*) FROM chat_session_agents a LEFT JOIN (SELECT session_id, agent_id, "
                                  "MAX(rowid) AS newest, MAX(CASE WHEN ") +
                      kVisibleRows +
                      " THEN rowid END) AS visible FROM session_messages GROUP BY session_id, agent_id) m ON "
                      "m.session_id = a.session_id AND m.agent_id = a.agent_id WHERE a.last_any_rowid IS NOT m.newest "
                      "OR a.last_visible_rowid IS NOT m.visible"),
            0);
}

// A conversion that runs for more than a second says so in the log while it
// runs, with its step, and when it ends; a quick one says nothing.
TEST_F(SessionTables, AConversionThatTakesMoreThanASecondIsToldInTheLog) {
  generate(300, 17);
  make_schema_eight(store->connection());
  const std::string copy = db_file + ".copy";
  store.reset();
  std::filesystem::copy_file(db_file, copy);
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "a slow conversion" : "a quick one");
    corvane::test::LogLines log("corvane.memory");
    // Every look at the clock finds it 400 ms later on the slow machine.
    auto clock = [this, slow] {
      if (slow) advance(400ms);
      return now;
    };
    MemoryManager converted(slow ? copy : db_file, clock);
    converted.initialize();
    EXPECT_EQ(log.has("Memory store: converting the file from schema 8 to 13, once; step "), slow) << log.text();
    EXPECT_EQ(log.has("Memory store: converted from schema 8 to 13 in "), slow) << log.text();
  }
}

TEST_F(SessionTables, SessionTablesWithoutPreviewsGainThemInPlace) {
  generate(400, 5);
  ScanReference ref{store->connection()};
  const auto want = ref.sessions(std::nullopt);
  // A file whose session tables predate the newest user record's columns.
  auto& db = store->connection();
  db.exec("DROP TRIGGER trg_session_messages_insert");
  db.exec("DROP TRIGGER trg_session_messages_delete");
  db.exec("DROP TRIGGER trg_session_messages_update");
  db.exec("DROP TRIGGER trg_session_messages_preview");
  for (const char* column : {"last_user_at", "last_user_rowid", "last_user_preview"})
    db.exec(std::string("ALTER TABLE chat_sessions DROP COLUMN ") + column);
  db.exec("PRAGMA user_version = 3");
  store.reset();

  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  store->initialize();
  EXPECT_EQ(query_int("PRAGMA user_version"), 13);
  expect_same(want, store->list_session_summaries(std::nullopt), "upgraded");
  advance(1ms);
  store->add_session("s1", 2, "user", "newest words", "user_input");
  EXPECT_EQ(store->list_session_summaries(std::nullopt).front().preview, "newest words");
  expect_tables_match_scan("after upgrade");
}

TEST_F(SessionTables, SessionListReadsOnlyTheSessionTable) {
  generate(200, 3);
  for (const char* sql :
       {"SELECT session_id, visible_count, last_visible_at, last_agent_id FROM chat_sessions WHERE visible_count > 0 "
        "AND user_count > 0 ORDER BY last_visible_rowid DESC LIMIT 100"}) {
    SQLite::Statement st(store->connection(), std::string("EXPLAIN QUERY PLAN ") + sql);
    std::string plan;
    while (st.executeStep()) plan += st.getColumn(3).getString() + "\n";
    EXPECT_EQ(plan.find("session_messages"), std::string::npos) << plan;
    EXPECT_NE(plan.find("idx_chat_sessions_written"), std::string::npos) << plan;
  }
}

TEST_F(SessionTables, KeyedPagesWalkTheWholeSessionBothWays) {
  std::vector<std::string> want;
  for (int i = 0; i < 23; ++i) {
    advance(1ms);
    const bool hidden = i % 5 == 4;
    store->add_session("p", 1, i % 2 ? "assistant" : "user", "m" + std::to_string(i), hidden ? "llm_output" : "");
    if (!hidden) want.push_back("m" + std::to_string(i));
  }
  // Two records with the same time still page in insertion order.
  store->add_session("p", 1, "user", "tie-a");
  store->add_session("p", 1, "user", "tie-b");
  want.push_back("tie-a");
  want.push_back("tie-b");

  std::vector<std::string> forward;
  MemoryManager::PageCursor cursor;
  for (int guard = 0; guard < 20; ++guard) {
    auto page = store->get_conversation_page("p", 4, cursor);
    for (const auto& e : page) forward.push_back(e.content);
    EXPECT_EQ(page.total_count, static_cast<std::int64_t>(want.size()));
    if (!page.has_more) break;
    cursor.after = page.items.back().id;
  }
  EXPECT_EQ(forward, want);

  std::vector<std::string> backward;
  cursor = {};
  auto last = store->get_conversation_page("p", 1000, cursor);
  cursor.before = last.items.back().id;
  backward.push_back(last.items.back().content);
  for (int guard = 0; guard < 20; ++guard) {
    auto page = store->get_conversation_page("p", 4, cursor);
    backward.insert(backward.begin(), page.items.size(), "");
    for (std::size_t i = 0; i < page.size(); ++i) backward[i] = page[i].content;
    if (!page.has_more) break;
    cursor.before = page.items.front().id;
  }
  EXPECT_EQ(backward, want);

  cursor = {};
  cursor.after = "msg_unknown";
  EXPECT_TRUE(store->get_conversation_page("p", 4, cursor).empty());
}

// The stamps carry the zone they were written in: after a change of zone
// westward the text of the newer ones reads earlier than the older ones'.
// Every read of a session and every list still follows the order the records
// were written in.
TEST_F(SessionTables, AfterAZoneChangeWestwardTheRecordsWrittenLastAreTheNewest) {
  const auto zone = [this](const std::string& name) {
    std::filesystem::create_directories(home() / ".corvane");
    platform::fs::write_private_file(home() / ".corvane" / "config.json", "{\"timezone\": \"" + name + "\"}");
    core::clear_tz_cache();
  };
  zone("Asia/Tokyo");
  store->add_session("used", 2, "user", "first question");
  store->add_session("used", 2, "assistant", "first answer");
  advance(1min);
  store->add_session("other", 2, "user", "another chat");
  store->add_session("other", 2, "assistant", "its answer");
  advance(1min);
  zone("America/Los_Angeles");
  store->add_session("used", 2, "user", "second question");
  store->add_session("used", 2, "assistant", "second answer");
  // The last stamp's text reads earlier than every Tokyo stamp: the test
  // shows the fault only while that holds.
  const auto page = store->get_conversation("used", 10);
  ASSERT_EQ(page.size(), 4u);
  ASSERT_LT(page.items.back().created_at, page.items.front().created_at);
  std::filesystem::remove(home() / ".corvane" / "config.json");
  core::clear_tz_cache();

  auto texts = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& e : rows) out.push_back(e.content);
    return out;
  };
  const std::vector<std::string> written{"first question", "first answer", "second question", "second answer"};
  EXPECT_EQ(texts(page.items), written) << "the session page";
  EXPECT_EQ(texts(store->get_recent_for_summary("used", 2)),
            (std::vector<std::string>{"second question", "second answer"}))
      << "the model's window of the newest records";
  MemoryManager::PageCursor cursor;
  cursor.after = page.items[1].id;
  EXPECT_EQ(texts(store->get_conversation_page("used", 10, cursor).items),
            (std::vector<std::string>{"second question", "second answer"}))
      << "a keyed page after the first exchange";
  cursor = {};
  cursor.before = page.items[2].id;
  EXPECT_EQ(texts(store->get_conversation_page("used", 10, cursor).items),
            (std::vector<std::string>{"first question", "first answer"}))
      << "a keyed page before the second exchange";
  EXPECT_EQ(store->latest_user_messages({"used"})["used"], "second question");

  struct List {
    const char* what;
    std::vector<MemoryManager::SessionSummary> sessions;
  };
  for (const auto& [what, sessions] : std::vector<List>{{"all sessions", store->list_session_summaries(std::nullopt)},
                                                        {"the agent's", store->list_session_summaries(2)},
                                                        {"the agent's own", store->list_agent_session_summaries(2)}}) {
    ASSERT_EQ(sessions.size(), 2u) << what;
    EXPECT_EQ(sessions[0].session_id, "used") << what;
    EXPECT_EQ(sessions[0].last, page.items.back().created_at) << what;
  }
  EXPECT_EQ(store->list_session_summaries(std::nullopt)[0].preview, "second question");
}

// The plans of the SELECT statements over session_messages that `fn` runs.
template <class F>
std::string session_read_plans(SQLite::Database& db, F&& fn) {
  std::vector<std::string> sqls;
  auto on_statement = [](unsigned, void* out, void* stmt, void*) -> int {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::string_view(sql).starts_with("SELECT") &&
        std::string_view(sql).find(" FROM session_messages") != std::string_view::npos)
      static_cast<std::vector<std::string>*>(out)->push_back(sql);
    return 0;
  };
  sqlite3_trace_v2(db.getHandle(), SQLITE_TRACE_STMT, on_statement, &sqls);
  fn();
  sqlite3_trace_v2(db.getHandle(), 0, nullptr, nullptr);
  std::string out;
  EXPECT_FALSE(sqls.empty());
  for (const auto& sql : sqls) {
    SQLite::Statement st(db, "EXPLAIN QUERY PLAN " + sql);
    out += sql + "\n";
    while (st.executeStep()) out += st.getColumn(3).getString() + "\n";
  }
  return out;
}

TEST_F(SessionTables, OffsetPagesMatchAScanOfTheVisibleRecords) {
  generate(900, 21);
  // Ties in time: the row id keeps them in insertion order.
  for (int i = 0; i < 6; ++i) store->add_session("s1", 1 + i % 2, i % 3 ? "assistant" : "user", "tie " + std::to_string(i));
  auto reference = [&](const std::string& sid, std::int64_t limit, std::int64_t offset, std::optional<std::int64_t> agent) {
    SQLite::Statement st(store->connection(),
                         std::string("SELECT id FROM session_messages WHERE session_id = ? AND ") + kVisibleRows +
                             (agent ? " AND agent_id = ?" : "") + " ORDER BY rowid ASC LIMIT ? OFFSET ?");
    int at = 1;
    st.bind(at++, sid);
    if (agent) st.bind(at++, *agent);
    st.bind(at++, static_cast<std::int64_t>(limit));
    st.bind(at++, static_cast<std::int64_t>(offset));
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  };
  for (const char* sid : {"s1", "s2", "s7", "none"})
    for (std::optional<std::int64_t> agent : {std::optional<std::int64_t>(), std::optional<std::int64_t>(2)})
      for (auto [limit, offset] : {std::pair<int, int>{1, 0}, {5, 0}, {5, 3}, {4, 9}, {500, 2}, {3, 1000}}) {
        auto page = store->get_conversation(sid, limit, offset, {}, agent);
        std::vector<std::string> got;
        for (const auto& e : page) got.push_back(e.id);
        EXPECT_EQ(got, reference(sid, limit, offset, agent))
            << sid << " agent " << agent.value_or(0) << " limit " << limit << " offset " << offset;
        EXPECT_EQ(page.has_more, offset + static_cast<std::int64_t>(got.size()) < page.total_count) << sid;
      }
}

TEST_F(SessionTables, SessionReadsSkipThroughTheIndexOfVisibleRecords) {
  generate(300, 5);
  auto& db = store->connection();
  MemoryManager::PageCursor after;
  after.after = store->get_conversation("s3", 1).items.at(0).id;
  // Each read walks idx_session_visible in its own order: the visibility test
  // and the skipped records of an offset cost index entries, not table rows.
  // The session list's previews read one entry of the user records' index each.
  struct Read {
    const char* name;
    std::function<void()> read;
    const char* index;
  };
  const std::vector<Read> reads = {
      {"offset page", [&] { store->get_conversation("s3", 50, 5); }, "idx_session_visible"},
      {"offset page of an agent", [&] { store->get_conversation("s3", 50, 5, {}, 2); }, "idx_session_visible"},
      {"page before a time", [&] { store->get_conversation("s3", 50, 0, {}, std::nullopt, "2025-06-01"); },
       "idx_session_visible"},
      {"keyed page", [&] { store->get_conversation_page("s3", 20, after); }, "idx_session_visible"},
      {"newest records", [&] { store->get_recent_for_summary("s3", 20); }, "idx_session_visible"},
      {"previews", [&] { store->latest_user_messages({"s3", "s4"}); }, "idx_session_user"},
  };
  for (const auto& [name, read, index] : reads) {
    const std::string plans = session_read_plans(db, read);
    EXPECT_NE(plans.find(index), std::string::npos) << name << "\n" << plans;
    EXPECT_EQ(plans.find("TEMP B-TREE"), std::string::npos) << name << "\n" << plans;
  }
  // The previews are each session's newest user record, as a scan finds it.
  for (const auto& [sid, text] : store->latest_user_messages({"s1", "s2", "s3", "none"})) {
    SQLite::Statement st(db, "SELECT content FROM session_messages WHERE session_id = ? AND role = 'user' "
                             "ORDER BY rowid DESC LIMIT 1");
    st.bind(1, sid);
    ASSERT_TRUE(st.executeStep()) << sid;
    EXPECT_EQ(text, st.getColumn(0).getString()) << sid;
  }
  // A file written before the index existed gets it when opened.
  db.exec("DROP INDEX idx_session_visible");
  db.exec("PRAGMA user_version = 10");
  store.reset();
  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  store->initialize();
  const std::string plans = session_read_plans(store->connection(), [&] { store->get_conversation("s3", 50, 5); });
  EXPECT_NE(plans.find("idx_session_visible"), std::string::npos) << plans;
}

TEST_F(SessionTables, MemoryIndexIsBoundedToTheMostImportantAndTheNewest) {
  for (int i = 0; i < 300; ++i) {
    advance(1s);
    MemoryEntry m;
    m.session_id = "global";
    m.key = "k";
    m.content = "memory " + std::to_string(i);
    m.importance = i == 10 ? 0.99 : (i < 150 ? 0.8 : 0.3);
    m.created_at = m.updated_at = store->creation_time();
    store->insert_memory(m);
  }
  auto index = store->list_memory_index(store->creation_time(), 20, 5);
  ASSERT_EQ(index.size(), 25u);
  EXPECT_EQ(index.front().content, "memory 10");
  auto has = [&](const std::string& c) {
    return std::any_of(index.begin(), index.end(), [&](const MemoryEntry& m) { return m.content == c; });
  };
  EXPECT_TRUE(has("memory 299"));
  EXPECT_TRUE(has("memory 295"));
}

TEST(MemoryStoreErrors, DriverFailuresReachCallersAsStoreError) {
  corvane::test::TempHome home;
  const auto dir = home.path() / "not-a-file.db";
  std::filesystem::create_directories(dir);  // a folder where the file should be
  MemoryManager store(dir.string());
  EXPECT_THROW(store.initialize(), StoreError);
  EXPECT_THROW(store.get_conversation("s"), StoreError);
  EXPECT_THROW(store.list_session_summaries(std::nullopt), StoreError);
  // Tolerant members answer a default.
  EXPECT_EQ(store.get_session_name("s"), "");
  EXPECT_EQ(store.get_agent_id("x"), 1);
}

}  // namespace
}  // namespace corvane::data
