// The agent-to-agent tables of the message database: private messages,
// reminders, conversation records, resume points; and the group message and
// session tables underneath the group store.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <memory>
#include <set>

#include "data/agent_chat_store.hpp"
#include "platform/clock.hpp"
#include "platform/time.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temporary folder, message database and clock. Time moves only when a test
// calls advance, so time stamps, due times and expiry can be checked exactly. The store works
// through the same MessagesDb object that the tests hold, which is why closing or reopening db
// changes what the store returns. Group messages and sessions are tested on db directly, while
// private chats, wake-ups, reminders, conversations and resume points go through store.
class AgentChatStoreTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so dir and clock must stay above db, which
  // takes the folder's path and the clock's address. Destruction runs in reverse, so the clock
  // outlives the database that points to it.
  AgentChatStoreTest()
      : db(std::make_shared<MessagesDb>(messages_db_path(dir.path()), &clock)), store(db) {
    db->open();
  }
  // Current fake time in epoch seconds, the unit that reminder due times and last_activity use.
  double now() const { return platform::time::epoch_seconds(clock.now()); }

  corvane::test::TempDir dir;
  platform::FakeClock clock;
  std::shared_ptr<MessagesDb> db;
  AgentChatStore store;
};

TEST_F(AgentChatStoreTest, SchemaHasSixTablesAndIndexesAndReopens) {
  db->close();
  db->open();  // a second opening finds everything in place
  SQLite::Database raw(messages_db_path(dir.path()).string());
  std::set<std::string> names;
  // The filter drops SQLite's own entries, such as automatic indexes. Tables and indexes land in
  // the same set.
  SQLite::Statement q(raw, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (q.executeStep()) names.insert(q.getColumn(0).getString());
  // Only presence is checked, so adding another table or index does not break this test, but
  // renaming one of these does.
  for (const char* n : {"group_sessions", "group_messages", "agent_chat", "scheduled_reminders", "conversation_tracker",
                        "agent_resume_points", "idx_group_messages_group_id", "idx_agent_chat_pair",
                        "idx_reminders_pending", "idx_conversation_agent", "idx_resume_points_agent"})
    EXPECT_TRUE(names.count(n)) << n;
}

// With the database closed, each call must return an empty id, zero, false or an empty result; an
// exception would fail the test.
TEST_F(AgentChatStoreTest, ClosedDatabaseGivesEmptyValues) {
  db->close();
  EXPECT_EQ(store.add_agent_chat("2", "a", "5", "b", "hi"), "");
  EXPECT_TRUE(store.get_agent_chats().empty());
  EXPECT_EQ(store.clear_agent_chats(), 0);
  EXPECT_EQ(store.add_reminder("2", now()), "");
  EXPECT_EQ(store.count_pending_reminders("2"), 0);
  EXPECT_FALSE(store.cancel_reminder("x"));
  EXPECT_EQ(store.create_conversation("2", "5"), "");
  EXPECT_FALSE(store.get_conversation_by_agents("2", "5"));
  // Resume point ids are numbers, so 0 is the "nothing stored" answer where other calls return an
  // empty string.
  EXPECT_EQ(store.save_resume_point("2", "s", "[]"), 0);
  EXPECT_FALSE(store.get_resume_point("2"));
  EXPECT_EQ(db->get_or_create_group_session("g"), "");
  EXPECT_FALSE(db->clear_group_messages("g"));
}

TEST_F(AgentChatStoreTest, PrivateMessageQueriesAndPairs) {
  const std::string id1 = store.add_agent_chat("2", "Two", "5", "Five", "a", "");
  // Each message needs its own time stamp, otherwise the newest-first checks below would rest on a
  // tie.
  clock.advance(1s);
  store.add_agent_chat("5", "Five", "2", "Two", "b");
  clock.advance(1s);
  store.add_agent_chat("3", "Three", "5", "Five", "c");
  clock.advance(1s);
  store.add_agent_chat("2", "Two", "3", "Three", "d", R"([{"name": "x.txt"}])");
  EXPECT_EQ(id1.size(), 16u);

  auto pair = store.get_agent_chats("2", "5");
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].content, "b");  // newest first, both directions
  EXPECT_EQ(pair[1].content, "a");
  EXPECT_EQ(pair[1].round, 1);
  EXPECT_EQ(pair[1].conversation_id, "");

  auto five = store.get_agent_chats("", "5");
  ASSERT_EQ(five.size(), 3u);  // everything 5 sent or received
  EXPECT_EQ(store.get_agent_chats("5").size(), 3u);
  // The last argument is an exclusive lower bound: c is the newest message involving 5, and
  // nothing is later than its time stamp.
  EXPECT_TRUE(store.get_agent_chats("5", "", 200, five.front().timestamp).empty());
  EXPECT_EQ(store.get_agent_chats("", "", 2).size(), 2u);

  // Pairs ignore direction and are ordered by their newest message: 2-3 (d, at 3 s), then 3-5 (c,
  // at 2 s), then 2-5 (b, at 1 s).
  auto pairs = store.get_agent_chat_pairs();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].from_agent, "2");
  EXPECT_EQ(pairs[0].to_agent, "3");
  const auto& p25 = pairs[2];
  EXPECT_EQ(p25.from_agent, "5");  // direction of the newest message
  EXPECT_EQ(p25.to_name, "Two");
  // Messages a and b went opposite ways but count as one pair.
  EXPECT_EQ(p25.cnt, 2);
  EXPECT_EQ(p25.to_json().size(), 6u);

  // The return value is the number of messages removed, here a to d.
  EXPECT_EQ(store.clear_agent_chats(), 4);
  EXPECT_TRUE(store.get_agent_chats().empty());
}

// Wake-ups owed to receivers outlive the process that stored them, in the
// order they were sent, until they are done with.
TEST_F(AgentChatStoreTest, OwedWakeUpsAreKeptInOrderUntilRemoved) {
  const std::string first = store.add_pending_wakeup("2", "5", "first words", "7");
  clock.advance(1s);
  const std::string second = store.add_pending_wakeup("3", "5", "second words", "");
  // Closing and reopening stands in for a restart: both rows must come back from the file, not
  // from memory.
  db->close();
  db->open();
  auto owed = store.get_pending_wakeups();
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(owed[0].id, first);
  EXPECT_EQ(owed[0].from_agent, "2");
  EXPECT_EQ(owed[0].to_agent, "5");
  EXPECT_EQ(owed[0].text, "first words");
  EXPECT_EQ(owed[0].origin, "7");
  EXPECT_EQ(owed[1].id, second);
  store.remove_pending_wakeups({first});
  owed = store.get_pending_wakeups();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0].id, second);
  db->close();
  EXPECT_EQ(store.add_pending_wakeup("2", "5", "lost", ""), "");
  EXPECT_TRUE(store.get_pending_wakeups().empty());
}

TEST_F(AgentChatStoreTest, RemindersPendingDueAndCancel) {
  const std::string soon = store.add_reminder("2", now() + 60, "check", true, "5");
  const std::string later = store.add_reminder("2", now() + 600, "", false);
  // Added last but due first, so the order of the pending list must come from the due time, not
  // from insertion.
  const std::string other = store.add_reminder("3", now() + 30);
  EXPECT_EQ(soon.size(), 12u);
  EXPECT_EQ(store.count_pending_reminders("2"), 2);
  auto pending = store.get_pending_reminders();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].id, other);  // earliest first
  EXPECT_EQ(store.get_pending_reminders("2")[0].with_agent, "5");
  EXPECT_FALSE(store.get_pending_reminders("2")[1].check_private_chat);

  EXPECT_TRUE(store.get_due_reminders().empty());  // nothing in the future
  // At 61 s the reminders due at 30 s and 60 s have come up, while the one at 600 s has not.
  clock.advance(61s);
  auto due = store.get_due_reminders();
  ASSERT_EQ(due.size(), 2u);

  store.update_reminder_status(soon, "triggered");
  store.update_reminder_status(other, "failed");
  EXPECT_EQ(store.count_pending_reminders("2"), 1);
  EXPECT_EQ(store.count_pending_reminders("3"), 0);

  // The optional second argument limits the cancel to that agent's reminders; without it, the id
  // alone decides.
  EXPECT_FALSE(store.cancel_reminder(later, "3"));  // wrong agent
  EXPECT_FALSE(store.cancel_reminder(soon, "2"));   // it already fired: nothing to cancel
  EXPECT_FALSE(store.cancel_reminder(other));       // nor a failed one
  EXPECT_TRUE(store.cancel_reminder(later));
  EXPECT_FALSE(store.cancel_reminder(later));       // a second cancel changes nothing
  EXPECT_EQ(store.count_pending_reminders("2"), 0);
  // A second connection reads the status column itself, to prove that the refused cancels left
  // "triggered" and "failed" untouched.
  SQLite::Database raw(messages_db_path(dir.path()).string());
  auto status_of = [&raw](const std::string& id) {
    SQLite::Statement q(raw, "SELECT status FROM scheduled_reminders WHERE id = ?");
    q.bind(1, id);
    // A missing row gives "(none)", so a deleted reminder cannot pass for one with a status.
    return q.executeStep() ? q.getColumn(0).getString() : std::string("(none)");
  };
  EXPECT_EQ(status_of(soon), "triggered");
  EXPECT_EQ(status_of(other), "failed");
  EXPECT_EQ(status_of(later), "cancelled");
}

TEST_F(AgentChatStoreTest, ConversationsTrackRoundsAndActivity) {
  const std::string c1 = store.create_conversation("2", "5", "2");
  EXPECT_TRUE(c1.starts_with("conv_"));
  // The five characters of "conv_" plus twelve more.
  EXPECT_EQ(c1.size(), 17u);
  auto rec = store.get_conversation(c1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "active");
  EXPECT_EQ(rec->round_count, 0);
  EXPECT_EQ(rec->pending_for_agent, "2");

  auto found = store.get_conversation_by_agents("5", "2");  // either direction
  ASSERT_TRUE(found);
  EXPECT_EQ(found->conversation_id, c1);

  clock.advance(10s);
  // Only the fields set here are written. The summary-only update further down relies on this: c1
  // stays completed and so is absent from the active list.
  ConversationUpdate up;
  up.round_count = 1;
  up.pending_for_agent = "5";
  store.update_conversation(c1, up);
  rec = store.get_conversation(c1);
  EXPECT_EQ(rec->round_count, 1);
  EXPECT_EQ(rec->pending_for_agent, "5");
  EXPECT_DOUBLE_EQ(rec->last_activity, now());

  ConversationUpdate done;
  done.status = "completed";
  store.update_conversation(c1, done);
  EXPECT_TRUE(store.get_active_conversations("2").empty());
  // Without a status argument the lookup considers active conversations only, so a completed one
  // must be asked for by name.
  EXPECT_FALSE(store.get_conversation_by_agents("2", "5"));
  EXPECT_TRUE(store.get_conversation_by_agents("2", "5", "completed"));

  clock.advance(30s);
  ConversationUpdate summary;
  summary.summary = "talked";
  store.update_conversation(c1, summary);  // a summary on a completed one still moves the activity
  EXPECT_DOUBLE_EQ(store.get_conversation(c1)->last_activity, now());

  store.create_conversation("3", "4");
  clock.advance(1s);
  const std::string c3 = store.create_conversation("4", "2");
  // The most recently active comes first, so c3, created a second later, leads.
  auto active = store.get_active_conversations();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].conversation_id, c3);
  // Agent 2 is the receiving side of c3, so the filter matches either side.
  EXPECT_EQ(store.get_active_conversations("2").size(), 1u);
  EXPECT_FALSE(store.get_conversation("conv_missing"));
}

TEST_F(AgentChatStoreTest, ResumePointsExpireAndCleanUp) {
  const auto first = store.save_resume_point("2", "s1", "[1]", "task");
  clock.advance(1s);
  // Saving again for the same agent turns the earlier paused point into an expired one, so the
  // default lookup finds just the newest.
  const auto second = store.save_resume_point("2", "s2", "[2]");
  EXPECT_GT(second, first);
  auto paused = store.get_resume_point("2");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->id, second);
  EXPECT_DOUBLE_EQ(paused->expires_at, paused->created_at + 86400);
  auto expired = store.get_resume_point("2", "expired");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->id, first);

  // 25 hours is past the 86400 seconds a point lives, so the cleanup has the second one to act on.
  clock.advance(std::chrono::hours(25));
  store.cleanup_expired_resume_points();
  EXPECT_FALSE(store.get_resume_point("2"));             // paused and past its day: gone
  EXPECT_TRUE(store.get_resume_point("2", "expired"));  // expired ones stay

  store.save_resume_point("3", "s", "[]");
  // The update names the agent rather than a point's id.
  store.update_resume_point_status("3", "resumed");
  EXPECT_TRUE(store.get_resume_point("3", "resumed"));
}

TEST_F(AgentChatStoreTest, GroupMessagePagingNeverRepeats) {
  for (int i = 0; i < 7; ++i) {
    GroupMessage m;
    m.group_id = "g";
    m.sender = "user";
    m.content = "m" + std::to_string(i);
    db->add_group_message(m);
    // add_group_message fills in the id on the caller's object.
    EXPECT_EQ(m.id.size(), 16u);
    if (i != 3) clock.advance(1s);  // m3 and m4 share a time stamp
  }
  // A message in another group, which must not show up in the pages, the count or the clearing of
  // "g".
  GroupMessage other;
  other.group_id = "h";
  other.sender = "user";
  other.content = "elsewhere";
  db->add_group_message(other);

  // A page that would end between m3 and m4 (one time stamp) takes m3 too,
  // so paging on by time stamp shows every message exactly once.
  auto page = db->get_group_messages("g", 3);
  // The limit of 3 covers m4, m5 and m6; m3 shares m4's time stamp and makes it 4.
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page.front().content, "m3");  // oldest first
  EXPECT_EQ(page[1].content, "m4");
  EXPECT_EQ(page.back().content, "m6");
  // The time stamp is an exclusive upper bound. Had m3 been left off the first page, this call
  // would skip it as well, since its time equals the bound.
  auto older = db->get_group_messages("g", 3, page.front().timestamp);
  ASSERT_EQ(older.size(), 3u);
  EXPECT_EQ(older.front().content, "m0");
  EXPECT_EQ(older.back().content, "m2");
  // A page that ends on a time stamp of its own is not widened.
  EXPECT_EQ(db->get_group_messages("g", 2).size(), 2u);
  EXPECT_EQ(db->count_group_messages("g"), 7);
  EXPECT_TRUE(db->clear_group_messages("g"));
  EXPECT_EQ(db->count_group_messages("g"), 0);
  EXPECT_EQ(db->count_group_messages("h"), 1);
}

TEST_F(AgentChatStoreTest, GroupSessionIdsAreStableUniqueAndDeleted) {
  const std::string a = db->get_or_create_group_session("g1");
  EXPECT_EQ(a.size(), 13u);
  EXPECT_EQ(a[0], '9');
  EXPECT_EQ(db->get_or_create_group_session("g1"), a);
  EXPECT_EQ(db->get_group_id_by_session(a), "g1");
  // Many groups in the same second: no insert ever collides.
  std::set<std::string> seen{a};
  // The clock stands still throughout, so the ids cannot differ by time alone. insert reports
  // false in second for a repeated id, including the one given to g1.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(seen.insert(db->get_or_create_group_session("x" + std::to_string(i))).second);
  // Deleting must end the mapping in both directions, from group to session and from session to
  // group. Neither lookup creates a session, unlike get_or_create_group_session.
  db->delete_group_rows("g1");
  EXPECT_FALSE(db->get_session_by_group("g1"));
  EXPECT_FALSE(db->get_group_id_by_session(a));
}

}  // namespace
}  // namespace corvane::data
