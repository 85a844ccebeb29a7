// Whose conversation a session is: the owner record of the memory store (one
// owner, recorded once, kept through a clear or a delete), the forms of the
// ids the service gives its own conversations, read with the agent registry's
// paths (which may hold "_"), and the owners an older file's sessions get
// once.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "data/session_owners.hpp"
#include "memory_fixture.hpp"
#include "support/test_cipher.hpp"

namespace corvane::data {
namespace {

class SessionOwners : public testing::MemoryStoreTest {
 protected:
  void SetUp() override {
    MemoryStoreTest::SetUp();
    std::filesystem::create_directories(home() / ".corvane" / "data");
    registry = std::make_unique<AgentStorage>(home() / ".corvane" / "data" / "agents.db", corvane::test::test_cipher(home()));
    for (const std::string path : {"3", "4", "team_lead"}) {
      AgentConfig a;
      a.path = a.id = path;
      a.name = "Agent " + path;
      registry->create(a);
    }
  }

  AgentLookup lookup() {
    return [this](std::string_view reference) { return resolve_agent(registry.get(), reference); };
  }

  void row(const std::string& sid, const std::string& agent, const std::string& text) {
    store->add_session(sid, store->get_agent_id(agent), "user", text, "user_input");
    advance(std::chrono::seconds(1));
  }

  std::unique_ptr<AgentStorage> registry;
};

// The forms name the agent on record (`agent`) and the agents the id is
// kept for (`reserved_for`): a part shaped like an agent path names that
// path also before the agent is made, as paths are handed out in order.
TEST_F(SessionOwners, TheServicesIdFormsNameTheAgentWhoseConversationTheyAre) {
  using Agents = std::vector<std::string>;
  struct Case {
    std::string sid;
    SessionIdKind kind;
    std::string pattern, agent;
    Agents reserved_for;
  };
  const std::vector<Case> cases{
      {"private_3_4_1767225600", SessionIdKind::private_message, "private_...", "4", {"4"}},
      {"private_team_lead_3_1767225600", SessionIdKind::private_message, "private_...", "3", {"3"}},
      {"private_3_team_lead_1767225600", SessionIdKind::private_message, "private_...", "team_lead", {"team_lead"}},
      {"private_9_4_1767225600", SessionIdKind::private_message, "private_...", "4", {"4"}},  // a sender no longer on record
      {"private_3_9_1767225600", SessionIdKind::private_message, "private_...", "", {"9"}},
      {"private_team_lead_17_1767225600", SessionIdKind::private_message, "private_...", "", {"17"}},
      {"private_notes", SessionIdKind::private_message, "private_...", "", {}},
      {"reminder_3_1767225600", SessionIdKind::reminder, "reminder_...", "3", {"3"}},
      {"reminder_team_lead_alm_1_1767225600", SessionIdKind::reminder, "reminder_...", "team_lead", {"team_lead"}},
      {"reminder_main_agent_1767225600", SessionIdKind::reminder, "reminder_...", "1", {"1"}},
      {"reminder_99_1767225600", SessionIdKind::reminder, "reminder_...", "", {"99"}},
      {"telegram_dm_42", SessionIdKind::chat_platform, "<platform>_dm_...", "1", {"1"}},
      {"feishu_group_oc_77", SessionIdKind::chat_platform, "<platform>_group_...", "1", {"1"}},
      {"cli_default", SessionIdKind::console, "cli_...", "1", {"1"}},
      {"group_g1_3", SessionIdKind::group_member, "group_...", "3", {"3"}},
      {"group_grp_x_team_lead", SessionIdKind::group_member, "group_...", "team_lead", {"team_lead"}},
      {"group_g1_17", SessionIdKind::group_member, "group_...", "", {"17"}},
      {"group_g1", SessionIdKind::group_member, "group_...", "", {}},
      {"ovix_pv_3_friend_9", SessionIdKind::ovix_private, "ovix_pv_...", "3", {"3"}},
      {"ovix_grp_team_lead_room", SessionIdKind::ovix_group, "ovix_grp_...", "team_lead", {"team_lead"}},
      {"ovix_pv_17_friend", SessionIdKind::ovix_private, "ovix_pv_...", "", {"17"}},
      {"3_web_voice", SessionIdKind::agent_prefixed, "<agent>_...", "3", {"3"}},
      {"team_lead_web_voice", SessionIdKind::agent_prefixed, "<agent>_...", "team_lead", {"team_lead"}},
      {"main_agent_notes", SessionIdKind::agent_prefixed, "<agent>_...", "1", {"1"}},
      // Paths not handed out yet, a child's among them.
      {"17_web_voice", SessionIdKind::agent_prefixed, "<agent>_...", "", {"17"}},
      {"4/12_notes", SessionIdKind::agent_prefixed, "<agent>_...", "", {"4/12"}},
      {"sess_0123456789abcdef0123", SessionIdKind::none, "", "", {}},
      {"team_notes", SessionIdKind::none, "", "", {}},
      {"017_notes", SessionIdKind::none, "", "", {}},
      {"4", SessionIdKind::none, "", "", {}},
      {"17", SessionIdKind::none, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    const SessionIdForm form = session_id_form(c.sid, lookup());
    EXPECT_EQ(form.kind, c.kind);
    EXPECT_EQ(form.pattern, c.pattern);
    EXPECT_EQ(form.agent, c.agent);
    EXPECT_EQ(form.reserved_for, c.reserved_for);
  }
  // Every prefix that names an agent is told: "3_4_x" is agent 3's and agent 4's form.
  EXPECT_EQ(session_id_form("3_4_x", lookup()).reserved_for, (std::vector<std::string>{"3"}));
  registry->create([] {
    AgentConfig a;
    a.path = a.id = "3_4";
    return a;
  }());
  EXPECT_EQ(session_id_form("3_4_x", lookup()).reserved_for, (std::vector<std::string>{"3", "3_4"}));
}

// The first agent recorded keeps the session; its records may go, the owner
// stays, so the id is never free again.
TEST_F(SessionOwners, AnOwnerIsRecordedOnceAndOutlivesTheRecords) {
  EXPECT_EQ(store->owner_of("s"), std::nullopt);
  EXPECT_TRUE(store->record_owner("s", "3"));
  EXPECT_TRUE(store->record_owner("s", "3"));
  EXPECT_FALSE(store->record_owner("s", "4"));
  EXPECT_FALSE(store->record_owner("t", ""));
  EXPECT_EQ(store->owner_of("t"), std::nullopt);
  row("s", "3", "three's words");
  row("s", "4", "four's words make no owner");
  EXPECT_EQ(store->owner_of("s"), "3");
  store->clear_conversation("s");
  EXPECT_EQ(store->owner_of("s"), "3");
  row("s", "3", "again");
  store->delete_session("s");
  EXPECT_EQ(store->count_visible_messages("s"), 0);
  EXPECT_EQ(store->owner_of("s"), "3");
  EXPECT_FALSE(store->record_owner("s", "4"));

  // A record written where no owner was recorded first files the session
  // under that record's agent (agent 1 for the main agent's other names).
  row("unrecorded", "4", "written without an owner");
  row("unrecorded", "3", "later words");
  row("platform_like", "main_agent", "the main agent's turn");
  EXPECT_EQ(store->owner_of("unrecorded"), "4");
  EXPECT_EQ(store->owner_of("platform_like"), "1");
  const auto owners = store->owners_of({"s", "unrecorded", "platform_like", "never"});
  EXPECT_EQ(owners, (std::unordered_map<std::string, std::string>{{"s", "3"}, {"unrecorded", "4"}, {"platform_like", "1"}}));
}

// Where the service's turns of an agent went when their id was another
// agent's: recorded once (a racing turn joins the first record), found again
// by a reader of that agent's conversation, and never the other agent's.
TEST_F(SessionOwners, AConversationMovedOffATakenIdIsFoundWhereItWent) {
  ASSERT_TRUE(store->record_owner("telegram_dm_42", "4"));
  EXPECT_EQ(store->conversation_of("telegram_dm_42", "4"), "telegram_dm_42");
  EXPECT_EQ(store->conversation_of("telegram_dm_42", "1"), std::nullopt);
  EXPECT_EQ(store->conversation_of("never_made", "1"), "never_made");

  ASSERT_TRUE(store->record_owner("telegram_dm_42_aaaa", "1"));
  EXPECT_EQ(store->record_move("telegram_dm_42", "1", "telegram_dm_42_aaaa"), "telegram_dm_42_aaaa");
  EXPECT_EQ(store->record_move("telegram_dm_42", "1", "telegram_dm_42_bbbb"), "telegram_dm_42_aaaa");
  EXPECT_EQ(store->moved_session("telegram_dm_42", "1"), "telegram_dm_42_aaaa");
  EXPECT_EQ(store->conversation_of("telegram_dm_42", "1"), "telegram_dm_42_aaaa");
  EXPECT_EQ(store->moved_session("telegram_dm_42", "3"), std::nullopt);
  // A recorded session no longer the agent's is replaced only by the turn that found it so.
  EXPECT_EQ(store->record_move("telegram_dm_42", "1", "telegram_dm_42_cccc", "telegram_dm_42_aaaa"),
            "telegram_dm_42_cccc");
  // A move to a session another agent owns reads nothing of it.
  ASSERT_TRUE(store->record_owner("telegram_dm_42_cccc", "3"));
  EXPECT_EQ(store->conversation_of("telegram_dm_42", "1"), std::nullopt);
}

// A file written before owners were recorded: its sessions are nobody's as it
// opens, and get their owner once from their id's form, else from their
// oldest record's agent; rows of other agents make no owner, and an agent no
// longer on record makes the session nobody's.
TEST_F(SessionOwners, SessionsOfAnOlderFileGetTheirOwnersOnce) {
  const std::map<std::string, std::vector<std::string>> rows{
      // session: the agents of its records, oldest first
      {"private_3_4_1767225600", {"3", "4"}},
      {"reminder_4_1767225600", {"3", "4"}},
      {"telegram_dm_42", {"3", "main_agent"}},
      {"cli_default", {"3"}},
      {"group_g1_4", {"3", "4"}},
      {"ovix_pv_team_lead_friend", {"3"}},
      {"4_web_voice", {"3"}},
      {"sess_plain", {"4", "3"}},
      {"sess_main", {"main_agent", "3"}},
      {"sess_gone", {"99", "3"}},
      {"private_99_98_1767225600", {"3"}},
      {"17_web_voice", {"3"}},
  };
  for (const auto& [sid, agents] : rows)
    for (const auto& agent : agents) row(sid, agent, agent + " wrote this");
  // As the previous version left the file: the same tables but the owners'.
  {
    auto& db = store->connection();
    db.exec("DROP TRIGGER trg_session_owner_unrecorded");
    db.exec("DROP TABLE session_owners");
    db.exec("DROP TABLE session_owners_unsettled");
    db.exec("PRAGMA user_version = 6");
  }
  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  store->initialize();
  EXPECT_EQ(query_int("PRAGMA user_version"), 13);
  for (const auto& [sid, agents] : rows) EXPECT_EQ(store->owner_of(sid), "") << sid << " is nobody's until settled";
  // A session made after the upgrade is recorded as usual.
  EXPECT_TRUE(store->record_owner("sess_new", "3"));

  const std::map<std::string, std::string> owners{
      {"private_3_4_1767225600", "4"}, {"reminder_4_1767225600", "4"}, {"telegram_dm_42", "1"},
      {"cli_default", "1"},            {"group_g1_4", "4"},             {"ovix_pv_team_lead_friend", "team_lead"},
      {"4_web_voice", "4"},            {"sess_plain", "4"},             {"sess_main", "1"},
      {"sess_gone", ""},               {"private_99_98_1767225600", ""},
      // Kept for a path no agent has yet: not the planter's.
      {"17_web_voice", ""},
  };
  EXPECT_EQ(store->settle_older_owners(lookup()), 9);
  for (const auto& [sid, owner] : owners) EXPECT_EQ(store->owner_of(sid), owner) << sid;
  EXPECT_EQ(store->owner_of("sess_new"), "3");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM session_owners_unsettled"), 0);

  // Once: a later start changes nothing, whatever the registry holds then.
  registry->create([] {
    AgentConfig a;
    a.path = a.id = "99";
    return a;
  }());
  EXPECT_EQ(store->settle_older_owners(lookup()), 0);
  EXPECT_EQ(store->owner_of("sess_gone"), "");
}

}  // namespace
}  // namespace corvane::data
