// Chat records, schema, connections and session names of the memory store.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "memory_fixture.hpp"
#include "platform/text.hpp"

namespace corvane::data {
namespace {

using namespace std::chrono_literals;
using testing::MemoryStoreTest;

// Tests write through the public calls of `store`, then compare what its readers return, or what
// raw SQL finds in the file, with literal values. Time comes from the fixture's clock, which the
// tests move on themselves, so stamps are exact and two records written without `advance` share
// one time. `add` moves the clock before each write, which makes the order of records certain.
// Tests that restart the store build a new one over the same `db_file` and clock and must call
// `initialize()` on it again.
class ChatStore : public MemoryStoreTest {
 protected:
  // Adds a record one millisecond after the previous one.
  std::string add(const std::string& session, const std::string& role, const std::string& content,
                  const std::string& key = "") {
    advance(1ms);
    return store->add_session(session, 1, role, content, key);
  }
  // Takes the plain vector, so a page is passed as `page.items`, while search results go in
  // directly. Order is kept, so comparing the result checks the sort as well as the set.
  static std::vector<std::string> contents(const std::vector<SessionMessageEntry>& v) {
    std::vector<std::string> out;
    for (auto& e : v) out.push_back(e.content);
    return out;
  }
};

TEST_F(ChatStore, SchemaHasTablesIndexesAndWal) {
  std::set<std::string> names;
  // The filter leaves out SQLite's own objects, such as automatic indexes. The check below is for
  // presence only, so a new table or index does not break it, but a renamed or dropped one does.
  SQLite::Statement st(store->connection(), "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (st.executeStep()) names.insert(st.getColumn(0).getString());
  for (const char* n : {"agents", "idx_agent_name", "session_messages", "idx_session_msg", "idx_agent_msg",
                        "idx_session_created", "memories", "idx_memory_session", "idx_memory_key",
                        "idx_memory_importance", "idx_memory_created", "session_names"})
    EXPECT_TRUE(names.count(n)) << n;
  EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int("PRAGMA synchronous"), 1) << "NORMAL";
  // A write waits its turn for as long as the store is open, not up to a
  // fixed busy time-out (platform::sqlite::WriteTurns).
  EXPECT_EQ(query_int("PRAGMA busy_timeout"), 0);
}

TEST_F(ChatStore, InitializeTwiceKeepsOneReservedAgentAndNumbersAreStable) {
  store->initialize();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM agents"), 1);
  // The reserved agent is found under the name "1" and has number 1, so the first new name gets 2
  // and the next 3. Asking again for a known name, here through `register_agent`, gives back its
  // number and adds no row.
  EXPECT_EQ(store->get_agent_id("1"), 1);
  EXPECT_EQ(store->get_agent_id("main_agent"), 2);
  EXPECT_EQ(store->get_agent_id("dept/agent_x"), 3);
  EXPECT_EQ(store->register_agent("main_agent"), 2);
  EXPECT_EQ(query_text("SELECT created_at FROM agents WHERE id = 2"), "2025-01-01 08:00:00");
}

TEST_F(ChatStore, AgentNumbersAreUniqueAcrossThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // needs no lock. The values are read after the joins.
  std::vector<std::int64_t> ids(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { ids[static_cast<std::size_t>(i)] = store->get_agent_id("shared_name"); });
  for (auto& t : threads) t.join();
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM agents WHERE name = 'shared_name'"), 1);
}

TEST_F(ChatStore, AddSessionCapsContentAndStampsMetadata) {
  std::string long_text(10001, 'x');
  auto id = store->add_session("s1", 1, "user", long_text, "user_input");
  EXPECT_TRUE(id.starts_with("msg_"));
  EXPECT_EQ(id.size(), 16u);
  auto rows = store->get_conversation("s1");
  ASSERT_EQ(rows.size(), 1u);
  // The cap applies to the text before the note is added: 10001 characters become the first 10000
  // plus a line giving the original length, so the stored content is longer than 10000.
  EXPECT_EQ(rows[0].content, std::string(10000, 'x') + "\n... [truncated, total 10001 chars]");
  EXPECT_EQ(rows[0].metadata["timestamp"], "2025-01-01 08:00:00");
  // The same instant has two forms: metadata uses a space and no zone, while `created_at` uses "T"
  // and the offset.
  EXPECT_EQ(rows[0].created_at, "2025-01-01T08:00:00+08:00");

  // A timestamp supplied by the caller wins over the stamped one, and its other fields are stored
  // beside it.
  store->add_session("s1", 1, "user", "hi", "", 0.5, Json{{"timestamp", "mine"}, {"files", {"a.txt"}}});
  auto again = store->get_conversation("s1");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].metadata["timestamp"], "mine");
  EXPECT_EQ(again[1].metadata["files"][0], "a.txt");
}

TEST_F(ChatStore, ConversationHidesInternalRecordsOnly) {
  add("s", "user", "u1", "user_input");
  add("s", "assistant", "r", "reasoning");
  add("s", "assistant", "t", "tool_call");
  add("s", "assistant", "", "file-send");
  add("s", "", "no role");
  for (const char* k : {"llm_output", "llm_input", "tool_result_raw", "conversation_insight"})
    add("s", "assistant", k, k);
  add("other", "user", "elsewhere");
  auto page = store->get_conversation("s");
  // The record with empty content stays: visibility depends on role and key, not on there being
  // text. Of the nine records in "s", four internal keys and one without a role drop out, leaving
  // four.
  EXPECT_EQ(contents(page.items), (std::vector<std::string>{"u1", "r", "t", ""}));
  EXPECT_EQ(page.total_count, 4);
  EXPECT_FALSE(page.has_more);
  // The whole history keeps internal keys but not role-less records.
  EXPECT_EQ(store->get_conversation_all("s").size(), 8u);
  EXPECT_EQ(store->get_conversation_all("s", 2).size(), 2u);
}

TEST_F(ChatStore, IncludeRolesFiltersThePageButNotTheFigures) {
  add("s", "user", "u");
  add("s", "assistant", "a1");
  add("s", "assistant", "a2");
  auto page = store->get_conversation("s", 500, 0, {"user"});
  EXPECT_EQ(contents(page.items), (std::vector<std::string>{"u"}));
  // The total counts visible records of every role, and `has_more` is worked out from it. It can
  // therefore be true when no further record of the requested role exists, as here.
  EXPECT_EQ(page.total_count, 3);
  EXPECT_TRUE(page.has_more) << "0 + 1 < 3";
}

TEST_F(ChatStore, PagingOrderAgentFilterAndBefore) {
  for (int i = 0; i < 5; ++i) add("s", "user", "m" + std::to_string(i));
  // The clock is not moved, so this record has the same time as "m4" and follows it by insertion
  // order.
  store->add_session("s", 7, "user", "agent7");
  auto page = store->get_conversation("s", 2, 1);
  EXPECT_EQ(contents(page.items), (std::vector<std::string>{"m1", "m2"}));
  // Offset 1 plus 2 returned is 3, which is below the total of 6.
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.total_count, 6);

  auto seven = store->get_conversation("s", 500, 0, {}, 7);
  EXPECT_EQ(contents(seven.items), (std::vector<std::string>{"agent7"}));

  auto all = store->get_conversation("s");
  // The bound is the time of "m2", and the records are 1 ms apart. `created_at` must therefore
  // keep fractions of a second: cut to whole seconds, all times would be equal and the page would
  // come back empty.
  auto before = store->get_conversation("s", 500, 0, {}, std::nullopt, all[2].created_at);
  EXPECT_EQ(contents(before.items), (std::vector<std::string>{"m0", "m1"})) << "equal created_at is excluded";
}

TEST_F(ChatStore, EqualTimesKeepInsertionOrder) {
  // The contents are deliberately out of alphabetical order, so a tie broken by content would
  // fail.
  for (const char* c : {"c", "a", "b"}) store->add_session("s", 1, "user", c);
  EXPECT_EQ(contents(store->get_conversation("s").items), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(ChatStore, RecentForSummaryReturnsTheNewestRecordsOldestFirst) {
  for (int i = 1; i <= 100; ++i) add("s", i % 2 ? "user" : "assistant", std::to_string(i));
  add("s", "assistant", "hidden", "llm_output");
  auto recent = store->get_recent_for_summary("s");
  ASSERT_EQ(recent.size(), 20u);
  // The default limit is 20, so records 81 to 100 come back. The hidden record is the newest of
  // all but takes no place; if it did, the list would start at 82.
  EXPECT_EQ(recent.front().content, "81");
  EXPECT_EQ(recent.back().content, "100");
  // A limit of 0 means no records, not no limit.
  EXPECT_TRUE(store->get_recent_for_summary("s", 0).empty());
}

TEST_F(ChatStore, ConversationTextLabelsAndTimes) {
  add("s", "user", "hello");
  add("s", "assistant", "hi");
  add("s", "system", "sys");
  add("s", "tool", "ran");
  add("s", "critic", "hmm");
  auto textv = store->get_conversation_text("s");
  // User, assistant and tool have set labels, "system" stays in lower case, and an unknown role
  // such as "critic" is put in capitals. The records are 1 to 5 ms past the second, but the text
  // shows whole seconds. Lines are joined without a final line break.
  EXPECT_EQ(textv,
            "[User] [2025-01-01T08:00:00] hello\n"
            "[Assistant] [2025-01-01T08:00:00] hi\n"
            "[system] [2025-01-01T08:00:00] sys\n"
            "[Tool] [2025-01-01T08:00:00] ran\n"
            "[CRITIC] [2025-01-01T08:00:00] hmm");
}

TEST_F(ChatStore, ChatSearchModes) {
  add("s", "user", "Where is the Budget file?");
  add("s", "assistant", "budget report attached");
  add("s", "assistant", "budget reasoning", "reasoning");
  add("s", "tool", "budget tool output");
  add("s", "assistant", "   ");
  add("t", "user", "budget in another session");
  add("s", "user", "unrelated words");

  // Keyword: LIKE is case-insensitive for ASCII; newest first.
  auto kw = store->search_chat_history("budget", "s", 10, "keyword");
  // The reasoning and tool records contain the word too but are not searched.
  EXPECT_EQ(contents(kw), (std::vector<std::string>{"budget report attached", "Where is the Budget file?"}));
  // An empty session id searches across sessions, which adds the one match in "t".
  EXPECT_EQ(store->search_chat_history("budget", "", 10, "keyword").size(), 3u);

  // Semantic: matches first, then non-matching candidates fill the limit.
  auto sem = store->search_chat_history("budget report", "s", 3, "semantic");
  ASSERT_EQ(sem.size(), 3u);
  // This record has both query words and the next only "budget", so it ranks first. "unrelated
  // words" matches nothing and only fills the third place.
  EXPECT_EQ(sem[0].content, "budget report attached");
  EXPECT_EQ(sem[1].content, "Where is the Budget file?");
  EXPECT_EQ(sem[2].content, "unrelated words");
  // Filling needs at least one real match; without one the result is empty.
  EXPECT_TRUE(store->search_chat_history("zebra", "s", 3, "semantic").empty());

  // Hybrid: a record found by both methods appears once, at its keyword place.
  auto hy = store->search_chat_history("budget", "s", 10, "hybrid");
  // The limit of 10 leaves room for filler, so "unrelated words" comes in through the semantic
  // half. The record of blanks is still absent.
  EXPECT_EQ(contents(hy),
            (std::vector<std::string>{"budget report attached", "Where is the Budget file?", "unrelated words"}));
}

TEST_F(ChatStore, PruneKeepsNewestVisibleAndNeverTouchesHidden) {
  for (int i = 0; i < 60; ++i) add("s", "user", std::to_string(i));
  add("s", "assistant", "raw", "llm_output");
  add("s", "", "roleless");
  // The default keeps 50 visible records, so of 60 the oldest ten, "0" to "9", go.
  EXPECT_EQ(store->prune_conversation("s"), 10);
  auto left = store->get_conversation("s");
  ASSERT_EQ(left.size(), 50u);
  EXPECT_EQ(left[0].content, "10");
  // 50 visible records, the internal one and the one without a role. The hidden two neither count
  // towards the 50 nor get removed.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM session_messages WHERE session_id = 's'"), 52);
  EXPECT_EQ(store->prune_conversation("s"), 0);
}

TEST_F(ChatStore, CompressKeepsRecentAndOlderUserMessages) {
  for (int i = 0; i < 60; ++i) add("s", i % 3 == 0 ? "user" : "assistant", std::to_string(i));
  // The newest 50 are "10" to "59". Among the older ten, user records "0", "3", "6" and "9" stay
  // and the other six go, leaving 54.
  EXPECT_EQ(store->compress_session_tool_calls("s", 50), 6) << "records 0..9 hold 4 user messages";
  auto all = store->get_conversation_all("s");
  ASSERT_EQ(all.size(), 54u);
  EXPECT_EQ(all[0].content, "0");
  EXPECT_EQ(all[3].content, "9");
  EXPECT_EQ(all[4].content, "10");
  // Only 54 records remain, fewer than the 100 to keep, so nothing is older than the kept range.
  EXPECT_EQ(store->compress_session_tool_calls("s", 100), 0);
}

TEST_F(ChatStore, DeleteSessionVersusClearConversation) {
  add("a", "user", "x");
  add("b", "user", "y");
  store->add_global("a", "k", "session memory");
  store->add_global("global", "k", "global memory");
  store->add_global("b", "k", "other memory");
  store->rename_session("a", "Session A");
  store->rename_session("b", "Session B");

  EXPECT_EQ(store->clear_conversation("b"), 1);
  // Clearing removes the chat but leaves the session's name and memories, unlike the delete below,
  // which also drops the name.
  EXPECT_EQ(store->get_session_name("b"), "Session B");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories WHERE session_id = 'b'"), 1);

  EXPECT_EQ(store->delete_session("a"), 2);
  EXPECT_EQ(store->get_session_name("a"), "");
  // Session "a" and the global scope use the same key "k", so this shows the delete goes by
  // session and not by key.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories WHERE session_id = 'global'"), 1);
  EXPECT_EQ(store->delete_session("missing"), 0);
}

// A clear is a point the store keeps: the session moves to its next
// generation, a record written later for an earlier generation is dropped
// (its writer is told by an empty id), one for the current generation or
// for none is kept, and the point outlasts the store's restart.
TEST_F(ChatStore, AClearMovesTheSessionToItsNextGenerationAndDropsLateRecords) {
  EXPECT_EQ(store->conversation_generation("s"), 0);
  EXPECT_FALSE(store->add_session("s", 1, "user", "before", "user_input", 0.5, nullptr, std::nullopt, 0).empty());
  EXPECT_EQ(store->clear_conversation("s"), 1);
  EXPECT_EQ(store->conversation_generation("s"), 1);
  EXPECT_EQ(store->conversation_generation("other"), 0);

  struct Write {
    std::optional<std::int64_t> generation;
    bool kept;
  };
  // The session is at generation 1 here. Generation 2 is refused as well as 0, so a given number
  // must match exactly, not merely be recent enough.
  for (const Write& w : {Write{0, false}, Write{1, true}, Write{std::nullopt, true}, Write{2, false}}) {
    SCOPED_TRACE(w.generation ? std::to_string(*w.generation) : "none");
    const auto before = store->count_visible_messages("s");
    const std::string id = store->add_session("s", 1, "assistant", "late", "reply", 0.5, nullptr, std::nullopt,
                                              w.generation);
    EXPECT_EQ(!id.empty(), w.kept);
    EXPECT_EQ(store->count_visible_messages("s"), before + (w.kept ? 1 : 0));
  }
  // Another session's records are not held to this one's generation.
  EXPECT_FALSE(store->add_session("other", 1, "user", "x", "user_input", 0.5, nullptr, std::nullopt, 0).empty());

  EXPECT_EQ(store->clear_conversation("s"), 2);
  // The new store shares no memory with the old one, so the generation it reports must come from
  // the file.
  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  store->initialize();
  EXPECT_EQ(store->conversation_generation("s"), 2);
  EXPECT_TRUE(store->add_session("s", 1, "user", "late", "user_input", 0.5, nullptr, std::nullopt, 1).empty());
  EXPECT_TRUE(store->get_conversation_all("s").empty());
}

TEST_F(ChatStore, SessionNames) {
  EXPECT_TRUE(store->rename_session("s1", "First"));
  EXPECT_TRUE(store->rename_session("s1", "Renamed"));
  store->rename_session("s2", "Second");
  EXPECT_EQ(store->get_session_name("s1"), "Renamed");
  EXPECT_EQ(store->get_session_name("nobody"), "");
  // "s3" has no name and is left out of the result instead of appearing with an empty one.
  auto names = store->list_session_names({"s1", "s2", "s3"});
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names["s2"], "Second");
  EXPECT_TRUE(store->list_session_names({}).empty());
}

TEST_F(ChatStore, RecordsSurviveBadMetadataAndMissingAgent) {
  auto& db = store->connection();
  // Written with raw SQL to get a row with broken metadata and agent number 0. Reading it must not
  // fail: the metadata becomes an empty object and the agent becomes 1.
  db.exec(
      "INSERT INTO session_messages (id, session_id, agent_id, role, content, key, metadata, created_at, "
      "updated_at) VALUES ('msg_x', 's', 0, 'user', 'c', '', 'not json', 't', 't')");
  auto rows = store->get_conversation("s");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].metadata.is_object());
  EXPECT_TRUE(rows[0].metadata.empty());
  EXPECT_EQ(rows[0].agent_id, 1);
  auto d = rows[0].to_dict();
  // `to_dict` gives metadata as JSON text, so this is the string "{}" and not an object.
  EXPECT_EQ(d["metadata"], "{}");
}

// A record keeps the agents whose text it is: as given, empty for a person's
// words, and otherwise the agent whose number it carries. Records of a file
// written before the origin was kept read the same way once it is upgraded.
TEST_F(ChatStore, RecordsKeepWhoseTextTheyAre) {
  // "4" is a name here, and the number returned for it is the store's own choice. The origin shown
  // later is the name, looked up from that number.
  const std::int64_t four = store->get_agent_id("4");
  advance(1ms);
  store->add_session("s", 1, "user", "planted", "interrupt", 0.5, nullptr, std::string("4"));
  advance(1ms);
  store->add_session("s", 1, "user", "typed by a person", "user_input", 0.5, nullptr, std::string());
  advance(1ms);
  store->add_session("s", four, "assistant", "reply of agent 4");
  advance(1ms);
  store->add_session("s", 1, "assistant", "reply of agent 1");
  auto origins = [this] {
    std::vector<std::string> out;
    // A "?" would show a record whose origin was left unset; the expected lists have none, before
    // or after the upgrade.
    for (const auto& e : store->get_recent_for_summary("s", 10)) out.push_back(e.content + "=" + e.origin.value_or("?"));
    return out;
  };
  const std::vector<std::string> want{"planted=4", "typed by a person=", "reply of agent 4=4", "reply of agent 1=1"};
  EXPECT_EQ(origins(), want);

  // A file of the schema before: no origin column, every record NULL once it comes back.
  auto& db = store->connection();
  db.exec("ALTER TABLE session_messages DROP COLUMN origin");
  // The version goes back together with the column, so the file presents itself as an older one
  // when it is next initialized.
  db.exec("PRAGMA user_version = 6");
  // This ends the life of the connection behind `db`, which must not be used from here on. The old
  // store is gone before the new one opens the file.
  store.reset();
  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  store->initialize();
  EXPECT_EQ(query_int("PRAGMA user_version"), 13);
  // The explicit origins were lost with the column, so the first two records, both under agent 1,
  // now read as agent 1's text, even the one typed by a person. The last two come out unchanged
  // because their origin always followed from the agent number.
  EXPECT_EQ(origins(), (std::vector<std::string>{"planted=1", "typed by a person=1", "reply of agent 4=4",
                                                 "reply of agent 1=1"}));
}

TEST_F(ChatStore, ThreadsWriteThroughTheirOwnConnections) {
  std::vector<std::thread> threads;
  std::vector<SQLite::Database*> conns(6);
  std::latch all_written(6);  // keeps every thread (and its id) alive until all have written
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      conns[static_cast<std::size_t>(t)] = &store->connection();
      for (int i = 0; i < 25; ++i) store->add_session("s", 1, "user", std::to_string(t) + ":" + std::to_string(i));
      all_written.arrive_and_wait();
    });
  for (auto& th : threads) th.join();
  // Six threads with 25 records each: a write lost to contention would lower the total.
  EXPECT_EQ(store->get_conversation("s").total_count, 150);
  // The pointers are only compared, never followed, since the threads that used these connections
  // have ended.
  std::set<SQLite::Database*> distinct(conns.begin(), conns.end());
  EXPECT_EQ(distinct.size(), 6u);
}

TEST_F(ChatStore, CloseReopensOnNextUse) {
  add("s", "user", "before");
  store->close();
  // No `initialize()` is needed after `close()`: the read opens a connection by itself and finds
  // the earlier record.
  EXPECT_EQ(store->get_conversation("s").size(), 1u);
}

}  // namespace
}  // namespace corvane::data
