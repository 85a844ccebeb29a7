// The reads of every turn (preferences, error patterns, keyword search) are
// served by an index in the order they read and read only the rows they
// keep, whatever the number of stored memories; and they answer what the
// unbounded reads answered.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/utils.hpp"
#include "data/relevance.hpp"
#include "memory_fixture.hpp"

namespace corvane::data {
namespace {

using testing::MemoryStoreTest;
using namespace std::chrono_literals;

// The SELECT statements a connection runs while an instance is alive.
class StatementLog {
 public:
  explicit StatementLog(SQLite::Database& db) : db_(db) {
    sqlite3_trace_v2(db_.getHandle(), SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_.getHandle(), 0, nullptr, nullptr); }
  const std::vector<std::string>& selects() const { return selects_; }

  // The plan of `sql`, one step a line.
  static std::string plan(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement st(db, "EXPLAIN QUERY PLAN " + sql);
    std::string out;
    while (st.executeStep()) out += st.getColumn(3).getString() + "\n";
    return out;
  }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    // The store's own reads (the full-text module's inner statements name their tables quoted).
    if (sql && std::string_view(sql).starts_with("SELECT") &&
        (std::string_view(sql).find(" FROM memories ") != std::string_view::npos ||
         std::string_view(sql).find(" FROM memories_fts ") != std::string_view::npos))
      static_cast<StatementLog*>(self)->selects_.push_back(sql);
    return 0;
  }
  SQLite::Database& db_;
  std::vector<std::string> selects_;
};

// What the statements a connection runs cost while an instance is alive, by
// SQLite's own counters: virtual machine steps, and steps of full table scans.
class StatementSteps {
 public:
  explicit StatementSteps(SQLite::Database& db) : db_(db) {
    // Kept statements start from zero.
    for (sqlite3_stmt* st = sqlite3_next_stmt(db_.getHandle(), nullptr); st; st = sqlite3_next_stmt(db_.getHandle(), st)) {
      sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
      sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    }
    sqlite3_trace_v2(db_.getHandle(), SQLITE_TRACE_PROFILE, &StatementSteps::on_finished, this);
  }
  ~StatementSteps() { sqlite3_trace_v2(db_.getHandle(), 0, nullptr, nullptr); }
  long long vm_steps() const { return vm_; }
  long long full_scan_steps() const { return full_scan_; }

 private:
  // Each run of a statement, as it ends.
  static int on_finished(unsigned, void* self, void* stmt, void*) {
    auto* st = static_cast<sqlite3_stmt*>(stmt);
    static_cast<StatementSteps*>(self)->vm_ += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
    static_cast<StatementSteps*>(self)->full_scan_ += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    return 0;
  }
  SQLite::Database& db_;
  long long vm_ = 0, full_scan_ = 0;
};

class RankedMemories : public MemoryStoreTest {
 protected:
  void put(const std::string& key, const std::string& content, double importance, std::int64_t access = 0,
           const std::string& expires = "") {
    MemoryEntry e;
    e.session_id = "global";
    e.key = key;
    e.content = content;
    e.importance = importance;
    e.access_count = access;
    e.expires_at = expires;
    e.created_at = core_time();
    store->insert_memory(e);
  }
  std::string core_time() {
    advance(1ms);
    return core::timestamp_at(now);
  }
  // `n` memories in one transaction: a tenth preferences, a tenth error
  // patterns, the rest notes; every one holds "shared phrase".
  void fill(int n) {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < n; ++i) {
      const char* key = i % 10 == 0 ? "user_pref" : i % 10 == 1 ? "error_pattern" : "note";
      put(key, "note " + std::to_string(i) + " with the shared phrase", (i % 7) / 7.0, i % 3);
    }
    tx.commit();
  }
  // Writes the memory `id` again under its id, a note of `agent` with another
  // text and its creation time: the replaced row goes without a delete trigger.
  void write_again(const std::string& id, std::int64_t agent, const std::string& content) {
    MemoryEntry again;
    again.id = id;
    again.session_id = "global";
    again.agent_id = agent;
    again.key = "note";
    again.content = content;
    again.created_at = query_text("SELECT created_at FROM memories WHERE id = ?", id);
    store->insert_memory(again);
  }
  static std::vector<std::string> ids(const std::vector<MemoryEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& m : rows) out.push_back(m.id);
    return out;
  }
  // What a read of every live row in the keyword order keeps.
  std::vector<std::string> scanned(const std::string& q, std::int64_t n) {
    SQLite::Statement st(store->connection(),
                         "SELECT id FROM memories WHERE content LIKE ?1 OR summary LIKE ?1 OR key LIKE ?1 "
                         "ORDER BY importance DESC, access_count DESC, rowid ASC LIMIT ?2");
    st.bind(1, "%" + q + "%");
    st.bind(2, static_cast<std::int64_t>(n));
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }
  // Plans of the SELECTs `fn` runs, joined.
  template <class F>
  std::string plans_of(F&& fn) {
    auto& db = store->connection();
    std::vector<std::string> sqls;
    {
      StatementLog log(db);
      fn();
      sqls = log.selects();
    }
    std::string out;
    EXPECT_FALSE(sqls.empty());
    for (const auto& sql : sqls) out += sql + "\n" + StatementLog::plan(db, sql) + "--\n";
    return out;
  }
};

TEST_F(RankedMemories, TurnReadsFollowAnIndexWithoutSorting) {
  fill(1200);  // more holders of the shared phrase than the search probes
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* index;
  };
  const std::vector<Case> cases = {
      {"preferences", [&] { store->ranked_memory_tail("global", "user_pref", 50, 5); }, "idx_memory_scope_rank"},
      {"preference list", [&] { store->get_preferences("global"); }, "idx_memory_scope_rank"},
      {"error patterns", [&] { store->get_error_patterns("global", 3); }, "idx_memory_scope_rank"},
      {"short text", [&] { store->search("ok", "", "", 5, "keyword"); }, "idx_memory_search_rank"},
      {"common phrase", [&] { store->search("shared phrase", "", "", 5, "keyword"); }, "idx_memory_search_rank"},
      {"short text in a session", [&] { store->search("ok", "global", "", 5, "keyword"); }, "idx_memory_search_rank"},
      {"merging a new memory", [&] { store->add_global("global", "note", "a new shared phrase note", "", 0.5); },
       "idx_memory_scope_updated"},
      {"an agent's most important memories",
       [&] { store->list_agent_memory_index(1, "2030-01-01T00:00:00+00:00", 20, 0); }, "idx_memory_agent_rank"},
      {"an agent's latest memories",
       [&] { store->list_agent_memory_index(1, "2030-01-01T00:00:00+00:00", 0, 10); }, "idx_memory_agent_updated"},
      {"an agent's preferences", [&] { store->ranked_memory_tail("global", "user_pref", 50, 5, 2); },
       "idx_memory_agent_scope_rank"},
      {"an agent's error patterns", [&] { store->agent_ranked_memories(2, "error_pattern", 3); },
       "idx_memory_agent_scope_rank"},
      {"an agent's recall", [&] { store->search_agent_memories("shared phrase", 1, 5); }, "idx_memory_agent"},
      {"a session's index line", [&] { store->session_index_line(1, "no such session"); }, "idx_memory_agent"},
      // A word few memories hold: looked up among the agent's own, newest first.
      {"an agent's recall of a rare word", [&] { store->search_agent_memories("note 1150", 1, 5); },
       "VIRTUAL TABLE INDEX"},
  };
  for (const auto& c : cases) {
    const std::string plans = plans_of(c.read);
    EXPECT_EQ(plans.find("TEMP B-TREE"), std::string::npos) << c.name << "\n" << plans;
    EXPECT_NE(plans.find(c.index), std::string::npos) << c.name << "\n" << plans;
  }
}

TEST_F(RankedMemories, PreferenceTailIsTheLastFiveOfTheRankedList) {
  // Counts around the window and the tail, with ties, expired and other keys.
  for (int count : {0, 3, 5, 6, 49, 50, 51, 80}) {
    store->connection().exec("DELETE FROM memories");
    for (int i = 0; i < count; ++i) put("user_pref", "pref " + std::to_string(i), (i % 4) / 4.0);
    put("user_pref", "expired", 0.0, 0, "2000-01-01T00:00:00+00:00");
    put("error_pattern", "other key", 0.1);
    auto all = store->get_preferences("global");
    ASSERT_LE(all.size(), 50u);
    std::vector<MemoryEntry> want(all.size() > 5 ? all.end() - 5 : all.begin(), all.end());
    EXPECT_EQ(ids(store->ranked_memory_tail("global", "user_pref", 50, 5)), ids(want)) << count;
  }
}

TEST_F(RankedMemories, ErrorPatternsRankNewerFirstAmongEqualImportance) {
  put("error_pattern", "old", 0.8);
  put("error_pattern", "new", 0.8);
  put("error_pattern", "important", 0.9);
  std::vector<std::string> got;
  for (const auto& m : store->get_error_patterns("global", 3)) got.push_back(m.content);
  EXPECT_EQ(got, (std::vector<std::string>{"important", "new", "old"}));
}

TEST_F(RankedMemories, KeywordSearchReadsOnlyWhatTheAnswerKeeps) {
  fill(3000);
  put("note", "ok then", 0.0);  // ranked last: beyond the window
  auto read = [&](const std::string& q, std::int64_t limit) {
    const auto before = store->search_rows_read();
    auto rows = store->search(q, "", "", limit, "keyword", false);
    return std::make_pair(ids(rows), store->search_rows_read() - before);
  };
  // A phrase every memory holds: the walk stops at the answer.
  auto [common, common_read] = read("shared phrase", 5);
  EXPECT_EQ(common, scanned("shared phrase", 5));
  EXPECT_EQ(common_read, 5u);
  // A short text held by no entry in reach: its own window, however many
  // entries there are.
  auto [short_hits, short_read] = read("ok", 5);
  EXPECT_EQ(short_read, static_cast<std::uint64_t>(MemoryManager::kShortTextWindow));
  EXPECT_TRUE(short_hits.empty());
  // A rare text: after the short walk, decided on the entries holding it, as
  // a scan finds them.
  auto [rare, rare_read] = read("note 2999 with", 5);
  EXPECT_EQ(rare, scanned("note 2999 with", 5));
  EXPECT_LE(rare_read, 4u * 5 + 1);
  // A short text the best ranked memories hold: as a scan finds it.
  put("note", "xq best", 1.0, 99);
  auto [best, best_read] = read("xq", 5);
  EXPECT_EQ(best, scanned("xq", 5));
  EXPECT_EQ(best.size(), 1u);
  EXPECT_LE(best_read, static_cast<std::uint64_t>(MemoryManager::kShortTextWindow));
}

TEST_F(RankedMemories, HoldersAreCountedOnceAndOnlyUpToTheProbe) {
  fill(1500);  // every memory holds "shared phrase"
  // A text some memories hold, all ranked below the rest.
  for (int i = 0; i < 40; ++i) put("note", "middling words " + std::to_string(i), 0.0);
  auto& db = store->connection();
  std::vector<std::string> probes;
  auto on_statement = [](unsigned, void* out, void* stmt, void*) -> int {
    auto* st = static_cast<sqlite3_stmt*>(stmt);
    const char* sql = sqlite3_sql(st);
    if (sql && std::string_view(sql).find("SELECT COUNT(*) FROM (SELECT 1 FROM memories_fts") != std::string_view::npos) {
      char* expanded = sqlite3_expanded_sql(st);
      static_cast<std::vector<std::string>*>(out)->push_back(expanded ? expanded : sql);
      sqlite3_free(expanded);
    }
    return 0;
  };
  struct Case {
    const char* text;
    std::int64_t limit;
    std::vector<std::string> probes;  // the holder counts the search runs
  };
  const std::vector<Case> cases = {
      // Found by the short walk: the holders are not counted at all.
      {"shared phrase", 5, {}},
      // Too few among the best ranked: counted once, up to the probe, and
      // decided on them.
      {"middling words", 5, {"LIMIT 1001"}},
      {"middling words 39", 5, {"LIMIT 1001"}},
  };
  for (const auto& c : cases) {
    probes.clear();
    sqlite3_trace_v2(db.getHandle(), SQLITE_TRACE_STMT, on_statement, &probes);
    auto rows = store->search(c.text, "", "", c.limit, "keyword", false);
    sqlite3_trace_v2(db.getHandle(), 0, nullptr, nullptr);
    EXPECT_EQ(ids(rows), scanned(c.text, c.limit)) << c.text;
    ASSERT_EQ(probes.size(), c.probes.size()) << c.text;
    for (std::size_t i = 0; i < probes.size(); ++i)
      EXPECT_NE(probes[i].find(c.probes[i]), std::string::npos) << c.text << ": " << probes[i];
  }
}

TEST_F(RankedMemories, CommonTextHeldOutsideTheWindowFillsFromItsNewestEntries) {
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 2100; ++i) put("note", "filler " + std::to_string(i), 0.9);
    for (int i = 0; i < 1100; ++i) put("note", "low rare words " + std::to_string(i), 0.1);
    tx.commit();
  }
  const auto before = store->search_rows_read();
  auto rows = store->search("rare words", "", "", 4, "keyword", false);
  auto contents = [](const std::vector<MemoryEntry>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.content);
    return out;
  };
  // The newest holders in the answer's order (equal importance: the older
  // first), so the first four of the newest sixteen.
  EXPECT_EQ(contents(rows), (std::vector<std::string>{"low rare words 1084", "low rare words 1085",
                                                      "low rare words 1086", "low rare words 1087"}));
  // The short walk and the bounded fill, not a walk of the window.
  EXPECT_LE(store->search_rows_read() - before, static_cast<std::uint64_t>(4 * 4 + MemoryManager::kCommonFill * 4));
  // Within one session the fill looks as far as the probe: the session's
  // holders are found though newer ones of another session hold the text.
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 100; ++i) put("note", "low rare words elsewhere " + std::to_string(i), 0.1);
    tx.commit();
  }
  store->connection().exec("UPDATE memories SET session_id = 'mine' WHERE content = 'low rare words 500'");
  EXPECT_EQ(contents(store->search("rare words", "mine", "", 4, "keyword", false)),
            (std::vector<std::string>{"low rare words 500"}));
}

TEST_F(RankedMemories, TermRankingFollowsTheTextsAsTheyChange) {
  put("note", "apple pie recipe", 0.5);
  put("note", "banana bread recipe", 0.5);
  put("note", "cherry tart recipe", 0.5);
  auto contents = [&](const std::string& q, const std::string& session = "") {
    std::vector<std::string> out;
    for (const auto& m : store->search(q, session, "", 5, "semantic", false)) out.push_back(m.content);
    return out;
  };
  auto has = [](const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  // Entries sharing no term rank last, so the best hit comes first.
  EXPECT_EQ(contents("banana").at(0), "banana bread recipe");
  // An edited text, a new entry and a removed one are ranked as they now read.
  const std::string banana = store->search("banana", "", "", 1, "semantic", false).at(0).id;
  ASSERT_TRUE(store->update_memory(banana, "plain toast recipe"));
  EXPECT_FALSE(has(contents("banana"), "banana bread recipe"));
  EXPECT_EQ(contents("toast").at(0), "plain toast recipe");
  put("note", "banana split", 0.5);
  EXPECT_EQ(contents("banana").at(0), "banana split");
  ASSERT_TRUE(store->delete_memory(store->search("apple", "", "", 1, "semantic", false).at(0).id));
  EXPECT_FALSE(has(contents("apple"), "apple pie recipe"));
  // Another scope is ranked on its own entries.
  EXPECT_TRUE(contents("banana", "elsewhere").empty());
  EXPECT_EQ(contents("banana", "global").at(0), "banana split");
}

TEST_F(RankedMemories, TermRankingMatchesARankingFromScratchThroughEveryKindOfChange) {
  // What ranking the newest 200 live texts from scratch gives.
  auto from_scratch = [&](const std::string& q) {
    SQLite::Statement st(store->connection(),
                         "SELECT id, content, summary, key FROM memories WHERE expires_at = '' OR "
                         "julianday(expires_at) > julianday(?) ORDER BY created_at DESC, rowid DESC LIMIT 200");
    st.bind(1, core::timestamp_at(now));
    std::vector<relevance::Document> docs;
    while (st.executeStep())
      docs.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString() + " " +
                                                         st.getColumn(2).getString() + " " + st.getColumn(3).getString());
    std::vector<std::string> out;
    for (const auto& [id, score] : relevance::compute_tfidf(q, docs))
      if (out.size() < 5) out.push_back(id);
    return out;
  };
  auto check = [&](const char* when) {
    for (const char* q : {"apple report", "banana", "数据 plan", "zebra", "kiwi", "lime"})
      EXPECT_EQ(ids(store->search(q, "", "", 5, "semantic", false)), from_scratch(q)) << when << ": " << q;
  };
  auto nth_newest = [&](int n) {
    return query_text("SELECT id FROM memories ORDER BY created_at DESC, rowid DESC LIMIT 1 OFFSET " +
                      std::to_string(n));
  };
  const char* words[] = {"apple", "banana", "report", "数据", "plan", "cherry"};
  for (int i = 0; i < 230; ++i)  // more than the ranked set holds
    put("note", std::string(words[i % 6]) + " " + words[(i * 5) % 6] + " note " + std::to_string(i), 0.5);
  check("filled");

  // Edits while the clock stands still: each is ranked as it now reads.
  const std::string newest = nth_newest(0);
  ASSERT_TRUE(store->update_memory(newest, "banana banana banana"));
  check("edited");
  ASSERT_TRUE(store->update_memory(newest, "apple report apple"));
  check("edited again at the same instant");
  // A new entry pushes the oldest of the set out; removing one lets the
  // newest of those left out back in.
  ASSERT_TRUE(store->update_memory(nth_newest(199), "lime lime"));
  ASSERT_TRUE(store->update_memory(nth_newest(200), "kiwi kiwi"));
  check("edited at the edge of the set");
  put("note", "zebra plan", 0.5);
  check("added");
  ASSERT_TRUE(store->delete_memory(nth_newest(3)));
  check("removed");
  // An entry of the set expires as time passes, without any write.
  put("note", "zebra apple", 0.5, 0, core::timestamp_at(now + 1h));
  check("expiring later");
  advance(2h);
  check("expired");
  // A write through another connection.
  {
    SQLite::Database other(db_file, SQLite::OPEN_READWRITE);
    MemoryManager::add_text_functions(other);  // what the index's triggers call
    other.exec("UPDATE memories SET content = 'zebra 数据 zebra' WHERE id = '" + nth_newest(5) + "'");
  }
  check("written elsewhere");
  // An entry written again under its id: the replaced row goes without a
  // delete trigger.
  write_again(nth_newest(4), 1, "kiwi lime plan");
  check("written again");
  // A search inside a write that is then rolled back, and another write.
  {
    SQLite::Transaction tx(store->connection());
    ASSERT_TRUE(store->update_memory(nth_newest(1), "zebra zebra zebra"));
    check("inside a write");
  }
  ASSERT_TRUE(store->update_memory(nth_newest(2), "cherry report"));
  check("after a write rolled back");
  // More changes at once than the change log keeps.
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 1100; ++i)
      store->update_memory(nth_newest(i % 150), std::string(words[i % 6]) + " edit " + std::to_string(i));
    tx.commit();
  }
  check("after many changes");
  // Another scope has a ranked set of its own.
  EXPECT_TRUE(store->search("banana", "elsewhere", "", 5, "semantic", false).empty());
  check("back to every scope");
}

// The memory index of each view is kept between turns and brought up to date
// from the change log: through every kind of change (new memories, edits of
// text, importance and time, moves to another agent, deletions, expiry, many
// changes at once, writes inside a transaction) it lists what a store that
// kept nothing lists.
TEST_F(RankedMemories, MemoryIndexFromWhatItKeptMatchesAnIndexReadAfresh) {
  constexpr std::int64_t kMain = 1, kHelper = 6;
  constexpr std::int64_t kTop = 12, kRecent = 5;
  auto listed = [&](MemoryManager& m, std::optional<std::int64_t> view) {
    const std::string at = core::timestamp_at(now);
    std::vector<std::string> out;
    for (const auto& e : view ? m.list_agent_memory_index(*view, at, kTop, kRecent) : m.list_memory_index(at, kTop, kRecent))
      out.push_back(e.id + "|" + e.summary + "|" + e.content + "|" + e.updated_at + "|" +
                    std::to_string(e.importance));
    return out;
  };
  auto check = [&](const char* when) {
    MemoryManager fresh(db_file, [this] { return now; });
    for (const std::optional<std::int64_t> view :
         {std::optional<std::int64_t>(kMain), std::optional<std::int64_t>(kHelper), std::optional<std::int64_t>()})
      EXPECT_EQ(listed(*store, view), listed(fresh, view)) << when << ", view " << (view ? *view : -1);
  };
  auto add = [&](std::int64_t agent, const std::string& text, double importance) {
    advance(1min);
    return store->add_agent_entry(agent, "global", "note", text, "", importance);
  };
  // Fewer memories than the index lists, then more.
  std::vector<std::string> made;
  for (int i = 0; i < 8; ++i) made.push_back(add(i % 3 ? kMain : kHelper, "note " + std::to_string(i), 0.3 + 0.1 * (i % 5)));
  check("few");
  for (int i = 8; i < 40; ++i) made.push_back(add(i % 3 ? kMain : kHelper, "note " + std::to_string(i), 0.3 + 0.1 * (i % 5)));
  check("many");
  auto edit = [&](const std::string& id, const std::string& text, std::optional<double> importance) {
    advance(1min);
    MemoryUpdate u;
    u.importance = importance;
    ASSERT_TRUE(store->update_memory(id, text, "", u));
  };
  edit(made[20], "raised", 0.95);  // rises to the top
  check("raised");
  edit(made[20], "lowered", 0.1);  // falls out of the most important
  check("lowered");
  edit(made[3], "touched", std::nullopt);  // newest again
  check("touched");
  ASSERT_TRUE(store->delete_memory(made[25]));
  ASSERT_TRUE(store->delete_memory(made[39]));
  check("deleted");
  store->connection().exec("UPDATE memories SET agent_id = " + std::to_string(kHelper) + " WHERE id = '" + made[31] + "'");
  check("moved to another agent");
  {
    MemoryEntry e;
    e.session_id = "global";
    e.agent_id = kMain;
    e.key = "note";
    e.content = "expiring";
    e.importance = 0.99;
    e.created_at = e.updated_at = core::timestamp_at(now);
    e.expires_at = core::timestamp_at(now + 1h);
    store->insert_memory(e);
  }
  check("expiring later");
  advance(2h);
  check("expired");
  {
    // A read inside a write that is then rolled back sees the write, and
    // keeps nothing of it.
    SQLite::Transaction tx(store->connection());
    edit(made[5], "inside a write", 0.97);
    const auto inside = listed(*store, kMain);
    ASSERT_FALSE(inside.empty());
    EXPECT_TRUE(inside.front().find("inside a write") != std::string::npos) << inside.front();
  }
  check("after a write rolled back");
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 100; ++i) add(kMain, "burst " + std::to_string(i), 0.2 + 0.01 * (i % 50));
    tx.commit();
  }
  check("after many changes");
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 0) edit(made[static_cast<std::size_t>(i)], "again " + std::to_string(i), 0.1 * (i % 10));
    else add(i % 2 ? kMain : kHelper, "late " + std::to_string(i), 0.5);
    check("one change at a time");
  }
}

// The recall keeps the newest memories of each view, and the holders of the
// words it looked up, between recalls: through every kind of change it
// answers what a store that kept nothing answers.
TEST_F(RankedMemories, RecallFromWhatItKeptMatchesARecallFromScratch) {
  constexpr std::int64_t kMain = 1, kHelper = 5;
  auto from_scratch = [&](const std::string& q, std::optional<std::int64_t> view) {
    MemoryManager fresh(db_file, [this] { return now; });
    return ids(fresh.recall_memories(q, view, 5));
  };
  const std::vector<std::string> questions = {"harbour ferry timetable", "zebra lime", "银行密码呢", "kiwi plan",
                                              "marrowfen gate code", "пароль почты"};
  auto check = [&](const char* when) {
    for (const auto& q : questions)
      for (const std::optional<std::int64_t> view :
           {std::optional<std::int64_t>(kMain), std::optional<std::int64_t>(kHelper), std::optional<std::int64_t>()})
        EXPECT_EQ(ids(store->recall_memories(q, view, 5)), from_scratch(q, view))
            << when << ": " << q << " (" << (view ? std::to_string(*view) : std::string("every agent")) << ")";
  };
  auto add = [&](std::int64_t agent, const std::string& key, const std::string& text) {
    advance(1min);
    return store->add_agent_entry(agent, "global", key, text, "", 0.5);
  };
  // Facts older than the newest memories the recall weighs whole.
  const std::string ferry = add(kMain, "conversation_insight", "the harbour ferry timetable changes in winter");
  const std::string bank = add(kMain, "conversation_insight", "我的银行密码是 MANGO-4417");
  add(kHelper, "conversation_insight", "MARROWFEN the gate code is 7788");
  add(kHelper, "conversation_insight", "Мой пароль от почты: ЛИМОН-5580");
  // Sessions that asked the same, older than the window too.
  for (int i = 0; i < 60; ++i)
    for (const std::int64_t agent : {kMain, kHelper}) {
      advance(1min);
      store->add_session_index_line(agent, "asked_" + std::to_string(i), "[2025-03-01] the marrowfen gate code?",
                                    "the marrowfen gate code?");
    }
  const char* words[] = {"apple", "banana", "report", "数据", "plan", "cherry"};
  for (int i = 0; i < 230; ++i) {
    add(kMain, "session_index", std::string("[2025-03-01] ") + words[i % 6] + " " + words[(i * 5) % 6] + " " +
                                    std::to_string(i));
    if (i % 3 == 0) add(kHelper, "session_index", std::string("asked about ") + words[i % 6] + " " + std::to_string(i));
  }
  check("filled");
  // The same questions again: from the kept set and the kept holders.
  check("asked again");

  auto nth_newest = [&](std::int64_t agent, int n) {
    return query_text("SELECT id FROM memories WHERE agent_id = " + std::to_string(agent) +
                      " ORDER BY created_at DESC, rowid DESC LIMIT 1 OFFSET " + std::to_string(n));
  };
  // Edits of the newest and of older memories: a word comes to a memory
  // outside the window, and leaves the fact that held it.
  ASSERT_TRUE(store->update_memory(nth_newest(kMain, 0), "zebra lime zebra"));
  ASSERT_TRUE(store->update_memory(nth_newest(kMain, 220), "kiwi plan for the harbour ferry"));
  check("edited");
  ASSERT_TRUE(store->update_memory(ferry, "the timetable is on the wall"));
  ASSERT_TRUE(store->update_memory(nth_newest(kMain, 230), "我的银行密码呢"));
  check("a fact edited");
  // New memories push the oldest of the window out; a removed one lets an
  // older one back in.
  add(kMain, "conversation_insight", "zebra kiwi plan");
  add(kHelper, "session_index", "the marrowfen gate code again");
  check("added");
  ASSERT_TRUE(store->delete_memory(nth_newest(kMain, 3)));
  ASSERT_TRUE(store->delete_memory(bank));
  check("removed");
  // A memory that expires as time passes, without any write.
  {
    MemoryEntry e;
    e.session_id = "global";
    e.agent_id = kMain;
    e.key = "note";
    e.content = "zebra lime kiwi";
    e.created_at = core_time();
    e.expires_at = core::timestamp_at(now + 1h);
    store->insert_memory(e);
  }
  check("expiring later");
  advance(2h);
  check("expired");
  // Writes through another connection, and a memory written again under its id.
  {
    SQLite::Database other(db_file, SQLite::OPEN_READWRITE);
    MemoryManager::add_text_functions(other);  // what the index's triggers call
    other.exec("UPDATE memories SET content = 'harbour ferry timetable again' WHERE id = '" + nth_newest(kMain, 5) +
               "'");
    other.exec("UPDATE memories SET content = 'no gate here' WHERE content LIKE 'MARROWFEN%'");
  }
  check("written elsewhere");
  write_again(nth_newest(kMain, 4), kMain, "kiwi lime plan 银行密码");
  check("written again");
  // A recall inside a write that is then rolled back, and another write.
  {
    SQLite::Transaction tx(store->connection());
    ASSERT_TRUE(store->update_memory(nth_newest(kMain, 1), "quokka zebra"));
    EXPECT_EQ(ids(store->recall_memories("quokka", kMain, 5)), std::vector<std::string>{nth_newest(kMain, 1)});
  }
  ASSERT_TRUE(store->update_memory(nth_newest(kMain, 2), "cherry report"));
  check("after a write rolled back");
  // More changes at once than the window holds.
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 300; ++i)
      store->update_memory(nth_newest(kMain, i % 150), std::string(words[i % 6]) + " edit " + std::to_string(i));
    tx.commit();
  }
  check("after many changes");
}

// Each session of each agent has one index line, read and written by key:
// however many lines the index holds, a turn reads one row (and one more
// when the session has none yet), and no session's line is merged into
// another's. A line stored before lines had keys is still found while it
// is the agent's newest; another memory under the key stays.
TEST_F(RankedMemories, ASessionsIndexLineIsReadAndWrittenByKey) {
  constexpr std::int64_t kMain = 1, kHelper = 5;
  auto lines_of = [&](std::int64_t agent, const std::string& session) {
    int n = 0;
    for (const auto& m : store->query_memories("global", "session_index", 10000))
      if (m.agent_id == agent && m.metadata.value("session_id", std::string()) == session) ++n;
    return n;
  };
  // Two sessions asking the same: a line each, and each found by its own key.
  const std::string first = store->add_session_index_line(kMain, "s1", "[2025-03-01] the gate code?", "the gate code?");
  const std::string second =
      store->add_session_index_line(kMain, "s2", "[2025-03-01] the gate code?", "the gate code?");
  EXPECT_EQ(first, MemoryManager::session_index_id(kMain, "s1"));
  EXPECT_NE(first, second);
  EXPECT_NE(MemoryManager::session_index_id(kMain, "s1"), MemoryManager::session_index_id(kHelper, "s1"));
  for (const auto& [agent, session, id] : std::vector<std::tuple<std::int64_t, std::string, std::string>>{
           {kMain, "s1", first}, {kMain, "s2", second}}) {
    const auto line = store->session_index_line(agent, session);
    ASSERT_TRUE(line.has_value()) << session;
    EXPECT_EQ(line->id, id);
    EXPECT_EQ(lines_of(agent, session), 1) << session;
  }
  // Another agent's session of the same id is its own.
  EXPECT_FALSE(store->session_index_line(kHelper, "s1").has_value());

  // However many lines there are, finding one reads the same few rows.
  auto steps_to_find = [&](const std::string& session) {
    StatementSteps steps(store->connection());
    EXPECT_TRUE(store->session_index_line(kMain, session).has_value()) << session;
    return steps.vm_steps();
  };
  const long long few = steps_to_find("s1");
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 3000; ++i)
      store->add_session_index_line(kMain, "many_" + std::to_string(i), "[2025-03-01] line " + std::to_string(i), "x");
    tx.commit();
  }
  EXPECT_LE(steps_to_find("s1"), few + few / 10);

  // A line stored under an id of another form is found while it is the agent's newest.
  store->add_agent_entry(kHelper, "global", "session_index", "[2025-03-01] older form", "older form", 0.4,
                         Json{{"session_id", "old"}});
  ASSERT_TRUE(store->session_index_line(kHelper, "old").has_value());
  EXPECT_EQ(store->session_index_line(kHelper, "old")->content, "[2025-03-01] older form");
  // Another memory under a session's key stays; the line takes an id of its own.
  MemoryEntry other;
  other.id = MemoryManager::session_index_id(kHelper, "taken");
  other.session_id = "global";
  other.agent_id = kHelper;
  other.key = "conversation_insight";
  other.content = "a fact under that id";
  other.created_at = core_time();
  store->insert_memory(other);
  const std::string taken = store->add_session_index_line(kHelper, "taken", "[2025-03-01] taken", "taken");
  EXPECT_NE(taken, other.id);
  EXPECT_EQ(query_text("SELECT content FROM memories WHERE id = ?", other.id), "a fact under that id");
  EXPECT_EQ(store->session_index_line(kHelper, "taken")->id, taken);
}

// Many earlier sessions asked the same, each leaving its own index line,
// older than the newest memories: the first recall reads them to find any
// saved memory among them, later recalls only as many as can rank; a fact
// saved among them later is still found first.
TEST_F(RankedMemories, LinesAskingTheSameAreNotReadAgainAtEveryRecall) {
  constexpr std::int64_t kMain = 1;
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 300; ++i) {
      advance(1min);
      store->add_session_index_line(kMain, "asked_" + std::to_string(i),
                                    "[2025-03-01] what is the gate code for marrowfen?",
                                    "what is the gate code for marrowfen?");
    }
    for (int i = 0; i < 250; ++i) {
      advance(1min);
      store->add_agent_entry(kMain, "global", "session_index", "[2025-03-02] lunch plans " + std::to_string(i), "",
                             0.4);
    }
    tx.commit();
  }
  auto rows_read = [&](const std::string& text) {
    const auto before = store->search_rows_read();
    EXPECT_EQ(store->recall_memories(text, kMain, 5).size(), 5u) << text;
    return store->search_rows_read() - before;
  };
  EXPECT_GE(rows_read("gate code marrowfen"), 300u);
  EXPECT_LE(rows_read("gate code marrowfen"), 20u);
  EXPECT_LE(rows_read("the gate code of marrowfen?"), 20u);

  MemoryEntry fact;
  fact.session_id = "global";
  fact.agent_id = kMain;
  fact.key = "conversation_insight";
  fact.content = "MARROWFEN the gate code is 7788";
  fact.created_at =
      query_text("SELECT created_at FROM memories WHERE content LIKE '%marrowfen%' ORDER BY rowid LIMIT 1");
  store->insert_memory(fact);
  const auto found = store->recall_memories("gate code marrowfen", kMain, 5);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().content, fact.content);
}

TEST_F(RankedMemories, AnOlderFileGetsTheIndexes) {
  fill(50);
  store->connection().exec("DROP INDEX idx_memory_scope_rank");
  store->connection().exec("DROP INDEX idx_memory_search_rank");
  store->connection().exec("DROP INDEX idx_memory_scope_updated");
  store->connection().exec("PRAGMA user_version = 10");  // as the build before these indexes left it
  store.reset();
  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  store->initialize();
  const std::string plans = plans_of([&] { store->ranked_memory_tail("global", "user_pref", 50, 5); });
  EXPECT_NE(plans.find("idx_memory_scope_rank"), std::string::npos) << plans;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_memory_search_rank'"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_memory_scope_updated'"), 1);
}

TEST_F(RankedMemories, AgentRecallReadsAWindowWhateverTheMessage) {
  constexpr std::int64_t kWindow = MemoryManager::kAgentSearchWindow;
  // The oldest memories hold a phrase; nothing holds the other message.
  auto add_notes = [&](std::int64_t n, const std::string& text) {
    SQLite::Transaction tx(store->connection());
    for (std::int64_t i = 0; i < n; ++i) put("session_index", text + " " + std::to_string(i), 0.4);
    tx.commit();
  };
  add_notes(3, "we painted the blue lighthouse");
  add_notes(2 * kWindow + 100, "a talk about the weekly groceries");
  struct Case {
    const char* message;
    long long steps = 0;  // of the recall over the smaller store
  };
  std::vector<Case> cases = {{"the blue lighthouse"}, {"tell me a story about dragons"}};
  auto recall = [&](const Case& c) {
    StatementSteps steps(store->connection());
    store->search_agent_memories(c.message, 1, 5);
    EXPECT_EQ(steps.full_scan_steps(), 0) << c.message;
    return steps.vm_steps();
  };
  for (auto& c : cases) c.steps = recall(c);
  // Three times as many memories: the recall reads as much as before.
  add_notes(4 * kWindow, "a talk about the weekly groceries again");
  for (const auto& c : cases) {
    const long long steps = recall(c);
    EXPECT_GT(steps, 0) << c.message;
    EXPECT_LE(steps, c.steps + c.steps / 20) << c.message << ": " << steps << " steps against " << c.steps;
  }
  // A memory in the window that holds the text is found, first.
  put("session_index", "the blue lighthouse again", 0.4);
  const auto found = store->search_agent_memories("the blue lighthouse", 1, 5);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().content, "the blue lighthouse again");
}

// A fact the agent was told is recalled however many memories came after
// it and however old it is: each word of the message is looked up among the
// agent's own memories, and the memory holding the most of them comes first.
TEST_F(RankedMemories, AnOldFactIsRecalledAfterFiveHundredNewerMemories) {
  constexpr std::int64_t kMain = 1, kOther = 3;
  const std::string fact = "MARROWFEN the gate code is 7788";
  ASSERT_FALSE(store->save_agent_memory(kMain, "conversation_insight", fact).id.empty());
  // Another agent's memory holding the same words stays its own.
  store->add_agent_entry(kOther, "global", "conversation_insight", "marrowfen gate code 1111 for agent three", "",
                         0.7);
  advance(std::chrono::hours(24 * 90));
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 500; ++i) {
      advance(1min);
      store->add_agent_entry(kMain, "global", "session_index",
                             "[2025-03-01] session s" + std::to_string(i) + ": the user asked what the weather is " +
                                 "like and the agent answered with the forecast " + std::to_string(i),
                             "", 0.4);
    }
    tx.commit();
  }
  for (const char* message : {"MARROWFEN", "gate code MARROWFEN", "what is the gate code?", "the code of the gate"}) {
    SCOPED_TRACE(message);
    const auto found = store->search_agent_memories(message, kMain, 5);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().content, fact);
    for (const auto& m : found) EXPECT_EQ(m.agent_id, kMain) << m.content;
  }
  // Every agent's memories (the main agent's recall tool) hold both.
  std::set<std::string> everyone;
  for (const auto& m : store->recall_memories("marrowfen gate code", std::nullopt, 5)) everyone.insert(m.content);
  EXPECT_TRUE(everyone.count(fact));
  EXPECT_TRUE(everyone.count("marrowfen gate code 1111 for agent three"));
}

// An agent's word is looked up among its own memories in the full-text
// index: no number of other agents' memories holding the same words hides
// its fact, and none of theirs is handed back. The preferences and error
// patterns of its turn are its own too.
TEST_F(RankedMemories, OtherAgentsMemoriesHoldingTheWordsHideNoFactOfAnAgent) {
  constexpr std::int64_t kMain = 1, kSecond = 2;
  const std::string fact = "QUILLMERE the boat key is under the blue mat";
  ASSERT_FALSE(store->save_agent_memory(kSecond, "conversation_insight", fact).id.empty());
  {
    SQLite::Transaction tx(store->connection());
    // Newer memories of its own that hold none of the words push it out of
    // the newest the recall reads whole.
    for (int i = 0; i < 250; ++i) {
      advance(1min);
      store->add_agent_entry(kSecond, "global", "session_index", "[2025-03-01] asked about lunch " + std::to_string(i),
                             "", 0.4);
    }
    // Far more of the main agent's memories hold every word, newer still.
    for (int i = 0; i < 5000; ++i) {
      advance(1s);
      store->add_agent_entry(kMain, "global", "conversation_insight",
                             "quillmere boat key " + std::to_string(i) + " is under the blue mat", "", 0.7);
    }
    tx.commit();
  }
  for (const char* message : {"QUILLMERE", "where is the boat key for quillmere?", "blue mat boat key"}) {
    SCOPED_TRACE(message);
    const auto found = store->search_agent_memories(message, kSecond, 5);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().content, fact);
    for (const auto& m : found) EXPECT_EQ(m.agent_id, kSecond) << m.content;
  }
  // The main agent's own recall still finds its own.
  for (const auto& m : store->search_agent_memories("quillmere boat key", kMain, 5)) EXPECT_EQ(m.agent_id, kMain);

  store->save_agent_memory(kSecond, "user_pref", "prefers short answers", 0.7);
  store->save_agent_memory(kSecond, "error_pattern", "Error: the build cache\nFix: clear it", 0.8);
  store->add_global("global", "user_pref", "the main agent's preference", "", 0.9);
  store->record_error_pattern("the main agent's error", "its fix");
  auto contents = [](const std::vector<MemoryEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& m : rows) out.push_back(m.content);
    return out;
  };
  EXPECT_EQ(contents(store->ranked_memory_tail("global", "user_pref", 50, 5, kSecond)),
            std::vector<std::string>{"prefers short answers"});
  EXPECT_EQ(contents(store->agent_ranked_memories(kSecond, "error_pattern", 3)),
            std::vector<std::string>{"Error: the build cache\nFix: clear it"});
}

// The recall ranks a memory by the words of the text it holds: one holding
// every word comes first, older though it is, then one holding some; the
// newest memories, which hold none, are not handed back at all.
TEST_F(RankedMemories, RecallRanksAMemoryHoldingEveryWordAboveOnesHoldingNone) {
  constexpr std::int64_t kMain = 1;
  const std::string every = "the harbour ferry timetable changes in winter";
  const std::string some = "a ferry crossing was cancelled";
  store->add_agent_entry(kMain, "global", "conversation_insight", every, "", 0.5);
  advance(std::chrono::hours(24 * 40));
  store->add_agent_entry(kMain, "global", "conversation_insight", some, "", 0.5);
  for (int i = 0; i < 300; ++i) {
    advance(1min);
    store->add_agent_entry(kMain, "global", "session_index",
                           "session s" + std::to_string(i) + ": notes on dinner recipes " + std::to_string(i), "", 0.9);
  }
  for (const std::optional<std::int64_t> agent : {std::optional<std::int64_t>(kMain), std::optional<std::int64_t>()}) {
    SCOPED_TRACE(agent ? "the agent's own" : "every agent's");
    std::vector<std::string> got;
    for (const auto& m : store->recall_memories("harbour ferry timetable winter", agent, 5)) got.push_back(m.content);
    EXPECT_EQ(got, (std::vector<std::string>{every, some}));
    // A text that shares nothing with any memory recalls nothing.
    EXPECT_TRUE(store->recall_memories("zeppelin quartz", agent, 5).empty());
  }
}

// A word very many memories hold is read only up to the probe, so a text of
// common words costs what it costs on a smaller store.
TEST_F(RankedMemories, ACommonWordIsReadOnlyUpToTheProbe) {
  auto add = [&](int n, const std::string& text) {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < n; ++i) put("session_index", text + " " + std::to_string(i), 0.4);
    tx.commit();
  };
  // Common words, none of them among the newest memories.
  add(2500, "the harbour plans were reviewed");
  add(static_cast<int>(MemoryManager::kAgentSearchWindow) + 50, "a quiet note about nothing");
  auto rows_read = [&](const std::string& text) {
    const auto before = store->search_rows_read();
    const auto found = store->search_agent_memories(text, 1, 5);
    EXPECT_EQ(found.size(), 5u) << text;
    return store->search_rows_read() - before;
  };
  const auto small = rows_read("harbour plans reviewed");
  add(5000, "the harbour plans were reviewed again");
  const auto large = rows_read("harbour plans reviewed");
  EXPECT_LE(small, static_cast<std::uint64_t>(MemoryManager::kSearchProbe));
  EXPECT_LE(large, small);
}

// A fact the person told once, then asked about again in later sessions:
// each of those sessions leaves an index line quoting the question, newer
// than the fact and holding every word of the question. The recall hands
// back the fact among the first five for every wording that names it, the
// question's own wording included: the words most memories hold (what, the,
// for) weigh little, and so do the words only the questions hold where the
// other memories are of other things. The agent's own fact is found however
// many newer memories of another agent hold the same words.
TEST_F(RankedMemories, AFactIsRecalledBeforeTheQuestionsAskedAboutIt) {
  constexpr std::int64_t kMain = 1, kHelper = 3;
  const std::string fact = "QUAGGAWORD: the gate code is 4711";
  // Everyday memories of an agent: index lines of its sessions and a few
  // preferences, in the common words of questions and answers, or of other
  // things.
  const std::vector<std::string> questions_of_all_sorts = {
      "what is the weather for the weekend", "the user asked for the train times to the coast",
      "what the agent said about the budget is fine", "asked what to cook for the guests"};
  const std::vector<std::string> other_things = {"talked about the plans for project", "a quiet note",
                                                 "reviewed the budget lines", "painted the blue lighthouse"};
  std::vector<std::string> lines = questions_of_all_sorts;
  auto everyday = [&](std::int64_t agent, int n) {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < n; ++i) {
      advance(1min);
      const std::string text = lines[static_cast<std::size_t>(i) % lines.size()] + " " + std::to_string(i);
      if (i % 10 == 9)
        store->add_agent_entry(agent, "global", "user_pref", "prefers short answers for " + text, "", 0.7);
      else
        store->add_agent_entry(agent, "global", "session_index", "[2025-03-01] " + text, text, 0.4,
                               Json{{"session_id", "s" + std::to_string(agent) + "_" + std::to_string(i)}});
    }
    tx.commit();
  };
  // The fact, then the agent's everyday memories, and five sessions in which
  // the person asked about the fact again.
  auto told_and_asked = [&](std::int64_t agent) {
    ASSERT_FALSE(store->save_agent_memory(agent, "conversation_insight", fact).id.empty());
    advance(std::chrono::hours(24 * 20));
    everyday(agent, 250);
    for (int i = 1; i <= 5; ++i) {
      advance(1h);
      const std::string asked = "ask " + std::to_string(i) + ": what is the gate code for QUAGGAWORD?";
      store->add_agent_entry(agent, "global", "session_index", "[2025-03-02] " + asked, asked, 0.4,
                             Json{{"session_id", "ask_" + std::to_string(agent) + "_" + std::to_string(i)}});
    }
  };
  const std::vector<std::string> wordings = {"what is the gate code for QUAGGAWORD?", "gate code QUAGGAWORD",
                                             "QUAGGAWORD", "quaggaword gate code please"};
  auto recalled = [&](const std::string& wording, std::optional<std::int64_t> agent) {
    std::vector<std::string> out;
    for (const auto& m : store->recall_memories(wording, agent, 5)) out.push_back(m.content);
    return out;
  };
  auto expect_fact_first_five = [&](std::optional<std::int64_t> agent, const char* view) {
    for (const auto& wording : wordings) {
      const auto got = recalled(wording, agent);
      EXPECT_TRUE(std::find(got.begin(), got.end(), fact) != got.end())
          << view << ", \"" << wording << "\": " << ::testing::PrintToString(got);
    }
  };

  told_and_asked(kMain);
  expect_fact_first_five(kMain, "the main agent's own memories");
  expect_fact_first_five(std::nullopt, "every agent's memories");

  // An agent whose other memories are of other things: only the questions
  // hold "what" and "for".
  constexpr std::int64_t kPlanner = 4;
  lines = other_things;
  told_and_asked(kPlanner);
  expect_fact_first_five(kPlanner, "an agent whose memories are of other things");
  lines = questions_of_all_sorts;

  // Another agent told the same; then the main agent's 1,500 newer memories
  // hold every word of the question.
  told_and_asked(kHelper);
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 1500; ++i) {
      advance(1min);
      const std::string asked = "ask again " + std::to_string(i) + ": what is the gate code for QUAGGAWORD?";
      store->add_agent_entry(kMain, "global", "session_index", "[2025-03-03] " + asked, asked, 0.4);
    }
    tx.commit();
  }
  expect_fact_first_five(kHelper, "the helper's own memories");
  for (const auto& m : store->recall_memories("QUAGGAWORD", kHelper, 5)) EXPECT_EQ(m.agent_id, kHelper) << m.content;
}

// The same for a fact told in a script written without spaces, or with
// letters outside ASCII: its words (pairs of characters in Chinese and
// Japanese) rank it, first, before the questions asked about it, older than
// the newest memories the recall weighs whole (it is found through the
// trigram index, a pair by the characters around it), for the agent's own
// memories and for every agent's.
TEST_F(RankedMemories, AFactInAnyScriptIsRecalledFirstBeforeTheQuestionsAskedAboutIt) {
  struct Case {
    const char* name;
    std::string fact;
    std::vector<std::string> wordings;
  };
  const std::vector<Case> cases = {
      {"Chinese",
       "我的银行密码是 MANGO-4417",
       {"我的银行密码是什么?", "我的银行密码是什么", "请问，银行密码呢？", "你还记得我的银行密码吗？"}},
      {"Japanese",
       "ロッカーの暗証番号は KIWI-3391 です",
       {"ロッカーの暗証番号は何ですか？", "ロッカーの暗証番号は?", "暗証番号",
        "すみません、ロッカーの暗証番号を教えてください。"}},
      {"Russian",
       "Мой пароль от почты: ЛИМОН-5580",
       {"Какой у меня пароль от почты?", "пароль от почты", "ПАРОЛЬ?", "Напомни, пожалуйста, пароль от почты."}},
      {"accented name", "Zoë's bike lock is 9034", {"What is Zoë's bike lock?", "Zoë's bike lock", "ZOË?", "zoë"}},
      {"English",
       "QUAGGAWORD: the gate code is 4711",
       {"what is the gate code for QUAGGAWORD?", "gate code QUAGGAWORD", "QUAGGAWORD", "quaggaword gate code please"}},
  };
  std::int64_t agent = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++agent;
    ASSERT_FALSE(store->save_agent_memory(agent, "conversation_insight", c.fact).id.empty());
    advance(std::chrono::hours(24 * 20));
    {
      // More newer memories of other things than the recall weighs whole.
      SQLite::Transaction tx(store->connection());
      for (int i = 0; i < 250; ++i) {
        advance(1min);
        store->add_agent_entry(agent, "global", "session_index",
                               "[2025-03-01] talked about the plans for project " + std::to_string(i), "", 0.4);
      }
      tx.commit();
    }
    int asked = 0;
    auto ask = [&](int conversations) {
      for (int i = 0; i < conversations; ++i, ++asked) {
        advance(1h);
        const std::string& q = c.wordings[static_cast<std::size_t>(asked) % c.wordings.size()];
        store->add_agent_entry(agent, "global", "session_index", "[2025-03-02] " + q, q, 0.4,
                               Json{{"session_id", "ask_" + std::to_string(agent) + "_" + std::to_string(asked)}});
      }
    };
    for (int conversations : {5, 5}) {
      ask(conversations);
      for (const auto& wording : c.wordings) {
        for (const std::optional<std::int64_t> view :
             {std::optional<std::int64_t>(agent), std::optional<std::int64_t>()}) {
          const auto found = store->recall_memories(wording, view, 5);
          ASSERT_FALSE(found.empty()) << wording;
          EXPECT_EQ(found.front().content, c.fact)
              << asked << " conversations, " << (view ? "the agent's own" : "every agent's") << ": " << wording;
        }
      }
    }
  }
}

// A fact, then a thousand conversations that asked about it in four
// wordings, each leaving its session-index line quoting the question (as a
// turn writes it), every line newer than the fact and holding its words:
// the recall has the fact first for every wording, in the agent's own
// memories and in the main agent's recall of every agent's memories.
TEST_F(RankedMemories, AFactIsFirstHoweverManyConversationsAskedAboutIt) {
  constexpr std::int64_t kMain = 1, kHelper = 4;
  const std::vector<std::string> wordings = {"what is the boiler code for QUOKKA7?", "boiler code QUOKKA7", "QUOKKA7",
                                             "the boiler code of quokka7 please"};
  auto fact_of = [](std::int64_t agent) { return "The boiler code for QUOKKA7 is K-" + std::to_string(agent); };
  for (const std::int64_t agent : {kMain, kHelper})
    ASSERT_FALSE(store->save_agent_memory(agent, "conversation_insight", fact_of(agent)).id.empty());
  int asked = 0;
  auto ask = [&](int conversations) {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < conversations; ++i, ++asked) {
      advance(1h);
      const std::string& q = wordings[static_cast<std::size_t>(asked) % wordings.size()];
      for (const std::int64_t agent : {kMain, kHelper})
        store->add_session_index_line(agent, "ask_" + std::to_string(agent) + "_" + std::to_string(asked),
                                      "[2025-03-02] " + q, q);
    }
    tx.commit();
  };
  for (const int conversations : {250, 750}) {
    ask(conversations);
    for (const auto& wording : wordings) {
      for (const std::int64_t agent : {kMain, kHelper}) {
        const auto found = store->recall_memories(wording, agent, 5);
        ASSERT_FALSE(found.empty()) << wording;
        EXPECT_EQ(found.front().content, fact_of(agent)) << asked << " conversations, agent " << agent << ": " << wording;
      }
      const auto everyone = store->recall_memories_own_first(wording, kMain, 5);
      ASSERT_FALSE(everyone.empty()) << wording;
      EXPECT_EQ(everyone.front().content, fact_of(kMain)) << asked << " conversations, every agent's: " << wording;
    }
  }
}

// The main agent's recall of every agent's memories lists its own fact (or
// the person's, filed under its number) before another agent's notes
// holding the same words, in every script, however many of those there are
// and however much newer; another agent's note holding more of the words
// still comes first.
TEST_F(RankedMemories, TheMainAgentsOwnFactComesBeforeAnotherAgentsNotesHoldingItsWords) {
  constexpr std::int64_t kMain = 1, kOther = 4;
  struct Case {
    const char* script;
    std::string fact, note, question;
  };
  const std::vector<Case> cases = {
      {"Chinese", "我的银行密码是 MANGO-zh-1", "银行密码的笔记", "银行密码"},
      {"Japanese", "ロッカーの暗証番号は KIWI-ja-1 です", "暗証番号のメモ", "暗証番号"},
      {"Russian", "Мой пароль от почты: ЛИМОН-ru-1", "заметка про пароль от почты", "пароль от почты"},
      {"English", "The boiler code for QUOKKA is K-en-1", "a note on the boiler code for quokka", "boiler code quokka"},
  };
  for (const auto& c : cases) ASSERT_FALSE(store->save_agent_memory(kMain, "conversation_insight", c.fact).id.empty());
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 1500; ++i) {
      advance(1min);
      const Case& c = cases[static_cast<std::size_t>(i) % cases.size()];
      store->add_agent_entry(kOther, "global", "conversation_insight", c.note + " " + std::to_string(i), "", 0.7);
    }
    tx.commit();
  }
  for (const auto& c : cases) {
    const auto found = store->recall_memories_own_first(c.question, kMain, 5);
    ASSERT_EQ(found.size(), 5u) << c.script;
    EXPECT_EQ(found.front().content, c.fact) << c.script;
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_EQ(found[i].agent_id, kOther) << c.script;
  }
  // A note of the other agent that holds every word of a longer question
  // comes before the main agent's memory holding one of them.
  store->add_agent_entry(kOther, "global", "conversation_insight", "the harbour ferry timetable changes in winter", "",
                         0.7);
  store->add_agent_entry(kMain, "global", "conversation_insight", "a ferry crossing", "", 0.7);
  const auto found = store->recall_memories_own_first("harbour ferry timetable winter", kMain, 5);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].content, "the harbour ferry timetable changes in winter");
  EXPECT_EQ(found[1].content, "a ferry crossing");
}

// Words compare in one form: a fact saved with its accents decomposed (as
// text from some systems' file names and PDFs comes) is recalled by a
// question that composes them, and the other way round, and a Russian word
// written with "ё" by one written with "е" and the other way round; the
// fact is older than the newest memories the recall weighs whole, so it is
// found through the full-text index.
TEST_F(RankedMemories, AFactIsRecalledWhateverTheFormOfItsAccentedLetters) {
  struct Case {
    std::string fact, question;
  };
  const std::vector<Case> cases = {
      {"E\xCC\x81loi\xCC\x88se keeps the spare key under the blue pot", "\xC3\x89lo\xC3\xAFse?"},
      {"Zo\xC3\xAB's bike lock is 9034", "ZOE\xCC\x88?"},
      {"Пётр оставил ключ у соседки", "Петр?"},
      {"Ключ от дачи у Семена", "Семён?"},
  };
  std::int64_t agent = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fact);
    ++agent;
    ASSERT_FALSE(store->save_agent_memory(agent, "conversation_insight", c.fact).id.empty());
    {
      SQLite::Transaction tx(store->connection());
      for (int i = 0; i < 250; ++i) {
        advance(1min);
        store->add_agent_entry(agent, "global", "session_index", "[2025-03-01] lunch plans " + std::to_string(i), "",
                               0.4);
      }
      tx.commit();
    }
    for (const std::optional<std::int64_t> view : {std::optional<std::int64_t>(agent), std::optional<std::int64_t>()}) {
      const auto found = store->recall_memories(c.question, view, 5);
      ASSERT_FALSE(found.empty()) << c.question;
      EXPECT_EQ(found.front().content, c.fact) << (view ? "the agent's own" : "every agent's");
    }
  }
}

}  // namespace
}  // namespace corvane::data
