// The main agent's tool list, permission hint, execution events, compression,
// session index, task summary, memory merge and knowledge notes.
#include <gtest/gtest.h>

#include <tuple>

#include "agents/context_builder.hpp"
#include "agents/main_agent.hpp"
#include "agents_test_util.hpp"
#include "core/config.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/sqlite.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"
#include "tools/tool_tables.hpp"
#include "support/test_cipher.hpp"

namespace corvane::agents {
namespace {

using corvane::test::FakeModelServer;
using corvane::test::ModelReply;
using testing::run;

// Shared setup for the tests below: a temporary home, a clock the test moves by hand, a fake model
// server and a memory store. The agents a test makes work on these same objects, so what a test
// writes to the store or the data directory is what its agent reads.
class MainAgentParts : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    // The callback reads the fixture's clock at the time of each call, so advancing `clock` moves
    // the store's idea of now as well.
    store = std::make_shared<data::MemoryManager>((home() / "data" / "memory.db").string(),
                                                  [this] { return clock.now(); });
    store->initialize();
    // The client talks to the fake server, so a reply a test enqueues on `srv` is what the agent's
    // next model call gets back.
    client = std::make_shared<llm::LLMClient>(testing::openai_settings(srv.openai_base_url()));
  }
  // Returns a new agent on each call. Two agents made in one test share the store, the clock and
  // the data directory, but each starts with its own in-memory state.
  std::shared_ptr<MainAgent> make(bool with_llm = true, bool with_memory = true) {
    MainAgentOptions o;
    o.clock = &clock;
    o.data_dir = home() / "data";
    return std::make_shared<MainAgent>(deps(with_llm ? client : nullptr, with_memory ? store : nullptr), nullptr,
                                       nullptr, nullptr, o);
  }
  // The agent checks with `pm` (none while it is null).
  AgentDeps deps(std::shared_ptr<llm::LLMClient> llm, std::shared_ptr<data::MemoryManager> memory) {
    // The qualifier matters: a plain `deps` here would find this member instead of the helper.
    AgentDeps d = testing::deps(std::move(llm), std::move(memory));
    d.permissions = pm;
    return d;
  }
  // Grants the rights as defaults and not for one named agent, so the hint tests that use it need
  // no setup per agent path.
  std::shared_ptr<data::PermissionManager> all_granted() {
    auto m = std::make_shared<data::PermissionManager>(home() / "data");
    for (const auto& p : data::PermissionManager::ALL_PERMISSIONS) m->set_default_permission(p, true);
    return m;
  }

  // Keeps the order and any repeats of the schemas, which lets callers compare whole lists and
  // count names.
  static std::vector<std::string> names(const std::vector<Json>& schemas) {
    std::vector<std::string> out;
    for (const auto& s : schemas) out.push_back(s["function"]["name"]);
    return out;
  }

  // Members are destroyed in reverse order, so the clock outlives the store whose callback reads
  // it, and the server outlives the client that points at it. Keep this order when adding members.
  platform::FakeClock clock;
  FakeModelServer srv;
  std::shared_ptr<data::MemoryManager> store;
  std::shared_ptr<llm::LLMClient> client;
  // Copied into the agent's dependencies by deps(), so a test must set it before it makes the
  // agent. Later changes to the manager's rights are still seen, since both hold the same object.
  std::shared_ptr<data::PermissionManager> pm;
};

// Compares the unrestricted list with one derived from the tables, then checks how four forms of
// enabled_tools narrow it or leave it alone.
TEST_F(MainAgentParts, ToolListIsTheTablesInOrderAndHonoursAnAgentsEnabledTools) {
  auto agent = make();
  auto all = names(run(agent->get_tools()));
  // The dispatcher's tables, built-in tools first, only those with a working
  // handler; nothing else without skills.
  std::vector<std::string> expected;
  // The vectors are compared element by element, so the two loops must stay in this order:
  // built-in tools, then agent tools.
  for (const auto& e : tools::builtin_tools())
    if (tools::tool_is_built(e.name)) expected.push_back(e.name);
  for (const auto& e : tools::agent_tools())
    if (tools::tool_is_built(e.name)) expected.push_back(e.name);
  EXPECT_EQ(all, expected);
  // Two names fixed by hand, because the expected list comes from the same tables and would follow
  // them if an entry were lost.
  EXPECT_EQ(all.front(), "command");
  EXPECT_NE(std::find(all.begin(), all.end(), "save_memory"), all.end());

  // Opens the agents.db inside the data directory handed to the agents, so rows created here are
  // the records they look up.
  data::AgentStorage storage(home() / "data" / "agents.db", corvane::test::test_cipher(home()));
  storage.init_tables();
  auto add = [&](const std::string& path, const std::string& tools) {
    data::AgentConfig a;
    a.path = path;
    a.id = path;
    a.name = path;
    a.enabled_tools = tools;
    storage.create(a);
  };
  add("only_cmd", R"(["command"])");
  // An empty list sets no restriction: the agent gets the full tool list, not an empty one.
  add("empty_list", "[]");
  // Spaces around the names are ignored and the trailing comma adds no name. The text names
  // save_memory first, yet the result has command first, as in the tables.
  add("by_hand", " save_memory, command ,");
  // Valid JSON that is not an array counts as no restriction, even though it mentions a tool name.
  add("not_a_list", R"({"command": true})");
  auto fresh = make();
  EXPECT_EQ(names(run(fresh->get_tools("only_cmd"))), std::vector<std::string>{"command"});
  EXPECT_EQ(run(fresh->get_tools("empty_list")).size(), expected.size());
  EXPECT_EQ(run(fresh->get_tools("not_a_list")).size(), expected.size());
  // Names between commas, written by hand, restrict like the JSON list (table order kept).
  EXPECT_EQ(names(run(fresh->get_tools("by_hand"))), (std::vector<std::string>{"command", "save_memory"}));
}

// Every turn of an agent shares one tool list until what decides it changes:
// its enabled tools or its remote_comm right.
TEST_F(MainAgentParts, TurnToolsAreBuiltOncePerAgentAndRebuiltWhenItsSettingsChange) {
  data::AgentStorage storage(home() / "data" / "agents.db", corvane::test::test_cipher(home()));
  storage.init_tables();
  data::AgentConfig a;
  a.path = a.id = a.name = "a";
  // ovix needs both this entry and the remote_comm right, so the test can take it away through
  // either one.
  a.enabled_tools = R"(["command", "ovix"])";
  storage.create(a);
  pm = std::make_shared<data::PermissionManager>(home() / "data");
  pm->set_permission("a", "remote_comm", true);
  auto agent = make();
  // The build counter is the evidence in this test. It goes 1 for the first turn, 2 for another
  // agent, 3 after the tool change, 4 when the right goes and 5 when it returns; turns in between
  // leave it as it was.
  auto first = run(agent->turn_tools("a"));
  auto second = run(agent->turn_tools("a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());  // the same list, not a copy
  EXPECT_EQ(agent->tool_list_builds(), 1u);
  EXPECT_EQ(first->size(), 2u);
  // An agent with no record gets a list of its own. Asking for "a" again leaves the count at 2, so
  // lists of several agents are kept side by side and one does not push out the other.
  run(agent->turn_tools("other"));
  EXPECT_EQ(agent->tool_list_builds(), 2u);
  run(agent->turn_tools("a"));
  EXPECT_EQ(agent->tool_list_builds(), 2u);

  // A turn's list is one JSON array, so the fixture's names(), which takes a vector of schemas,
  // does not fit.
  auto names_of = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["function"]["name"]);
    return out;
  };
  // The change goes through the test's own storage object and the agent is not told. It has to
  // notice on its next turn by reading the record again.
  storage.update("a", Json{{"enabled_tools", R"(["command"])"}});
  auto changed = run(agent->turn_tools("a"));
  EXPECT_EQ(agent->tool_list_builds(), 3u);
  EXPECT_EQ(names_of(*changed), std::vector<std::string>{"command"});
  EXPECT_EQ(names_of(*first), (std::vector<std::string>{"command", "ovix"}));  // a running turn keeps its list
  // The text a request carries is the rebuilt list's.
  EXPECT_EQ(run(agent->turn_tool_list("a"))->text(), platform::json::dumps(*changed));
  EXPECT_EQ(agent->tool_list_builds(), 3u);

  // Both settings change before the next turn, which costs one rebuild and not two. With ovix back
  // in enabled_tools, the missing right alone is what keeps it out.
  storage.update("a", Json{{"enabled_tools", R"(["command", "ovix"])"}});
  pm->set_permission("a", "remote_comm", false);
  EXPECT_EQ(names_of(*run(agent->turn_tools("a"))), std::vector<std::string>{"command"});
  EXPECT_EQ(agent->tool_list_builds(), 4u);
  // The settings now equal those of the first turn, but the list is built again: a return to
  // earlier settings does not bring back the earlier list.
  pm->set_permission("a", "remote_comm", true);
  EXPECT_EQ(names_of(*run(agent->turn_tools("a"))), (std::vector<std::string>{"command", "ovix"}));
  EXPECT_EQ(agent->tool_list_builds(), 5u);
}

// The agent's record and its remote_comm right are read for every turn; that
// SQLite work runs on the worker pool, never on the loop the turn runs on.
TEST_F(MainAgentParts, TurnToolsReadTheAgentsSettingsOffTheLoop) {
  data::AgentStorage storage(home() / "data" / "agents.db", corvane::test::test_cipher(home()));
  storage.init_tables();
  data::AgentConfig a;
  a.path = a.id = a.name = "a";
  a.enabled_tools = R"(["command", "ovix"])";
  storage.create(a);
  pm = std::make_shared<data::PermissionManager>(home() / "data");
  pm->set_permission("a", "remote_comm", false);
  auto agent = make();
  run(agent->turn_tools("a"));  // first use opens the stores
  // Only the growth of the counter is checked, so statements run by the setup and by the first
  // turn do not matter.
  const std::uint64_t before = platform::sqlite::loop_thread_statements();
  auto tools = run(agent->turn_tools("a"));
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
  // The settings read off the loop still decide the list: ovix is listed but
  // the right is off.
  ASSERT_TRUE(tools);
  // Stops the test here if the list has another size, because the next line indexes the first
  // element.
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0]["function"]["name"], "command");
}

// A model offered a tool that only answers "not available" wastes turns on
// it: every tool offered has a working handler, the messaging and network
// tools included now that they are built.
TEST_F(MainAgentParts, EveryOfferedToolHasAHandler) {
  auto offered = names(run(make()->get_tools()));
  for (const char* built : {"send_private_message", "set_reminder", "check_private_messages",
                            "end_private_conversation", "ovix"}) {
    EXPECT_TRUE(tools::tool_is_built(built)) << built;
    // A count of exactly 1 fails for a tool that is missing and also for one offered twice.
    EXPECT_EQ(std::count(offered.begin(), offered.end(), built), 1) << built;
  }
  // The other direction: the loop above covers five named tools, this one whatever else is
  // offered.
  for (const auto& name : offered) EXPECT_TRUE(tools::tool_is_built(name)) << name;
}

// Covers three states: no permission manager gives an empty hint, all rights denied gives six
// sections in a fixed order, and all rights granted leaves the Ovix section at the front.
TEST_F(MainAgentParts, PermissionHintListsTheMissingRightsInOrder) {
  EXPECT_EQ(make()->build_permission_hint("main_agent"), "");

  pm = std::make_shared<data::PermissionManager>(home() / "data");
  for (const auto& p : data::PermissionManager::ALL_PERMISSIONS) pm->set_default_permission(p, false);
  auto agent = make();
  std::string hint = agent->build_permission_hint("main_agent");
  std::vector<std::string> heads{"## Local communication permission", "## Code execution permission",
                                 "## File read permission", "## File write permission", "## Network permission",
                                 "## Ovix cross-device communication permission"};
  // Each search starts where the previous heading was found, so a heading that exists but comes
  // too early is reported as missing.
  std::size_t at = 0;
  for (const auto& h : heads) {
    std::size_t pos = hint.find(h, at);
    ASSERT_NE(pos, std::string::npos) << h;
    at = pos;
  }
  EXPECT_NE(hint.find("You **do not have** the Ovix cross-device"), std::string::npos);

  // The same agent is asked again after the rights change, so the hint has to follow the manager's
  // current state and not what it held when the agent was made.
  for (const auto& p : data::PermissionManager::ALL_PERMISSIONS) pm->set_default_permission(p, true);
  hint = agent->build_permission_hint("main_agent");
  // rfind with position 0 matches only at the start of the text. The hint therefore opens with the
  // Ovix section, with no section about a missing right before it. Having the right and being
  // online are separate conditions.
  EXPECT_EQ(hint.rfind("\n\n## Ovix cross-device communication permission\nYou have the Ovix cross-device communication "
                       "permission but are not online on Ovix yet.",
                       0),
            0u)
      << hint;
}

TEST_F(MainAgentParts, PermissionHintNamesTheDepartmentsOfOtherAgents) {
  data::AgentStorage storage(home() / "data" / "agents.db", corvane::test::test_cipher(home()));
  storage.init_tables();
  data::AgentConfig a;
  a.path = a.id = "2";
  a.name = "Alice";
  storage.create(a);
  data::AgentConfig off;
  off.path = off.id = "3";
  off.name = "Bob";
  // A disabled agent stays in storage but must not appear among the agents the hint offers.
  off.enabled = false;
  storage.create(off);
  storage.add_agent_to_department("2", "tech");
  storage.add_agent_to_department("2", "ops");
  MainAgentOptions o;
  o.clock = &clock;
  o.data_dir = home() / "data";
  // Knows "tech" and returns an empty name for anything else, so "ops" falls back to its path and
  // the line ends in "Tech Team/ops" or the reverse.
  o.department_name = [](const std::string& path) { return path == "tech" ? std::string("Tech Team") : ""; };
  pm = all_granted();
  // Built directly because make() fills in its own options and has no way to pass the department
  // lookup.
  auto agent = std::make_shared<MainAgent>(deps(client, store), nullptr, nullptr, nullptr, o);
  const std::string hint = agent->build_permission_hint("main_agent");
  // Unknown departments keep their path.
  EXPECT_NE(hint.find("  - ID: 2, name: Alice, brief: none, department: "), std::string::npos) << hint;
  // The order in which an agent's departments come back is not part of what is tested, so both are
  // accepted.
  const bool either_order = hint.find("department: Tech Team/ops") != std::string::npos ||
                            hint.find("department: ops/Tech Team") != std::string::npos;
  EXPECT_TRUE(either_order) << hint;
  EXPECT_EQ(hint.find("Bob"), std::string::npos) << "a disabled agent is not offered: " << hint;
}

// The main agent's own hint counts its private-message inbox: messages other
// agents sent lately, without acknowledgements, at most once a minute.
TEST_F(MainAgentParts, PermissionHintCountsThePrivateInbox) {
  data::AgentStorage storage(home() / "data" / "agents.db", corvane::test::test_cipher(home()));
  storage.init_tables();
  // The first element spells out the tuple type, and the braces of the second are converted to it.
  for (auto [id, name, desc] : {std::tuple{"1", "Main", ""}, {"2", "Alice", "Reviews drafts"}}) {
    data::AgentConfig a;
    a.path = a.id = id;
    a.name = name;
    a.description = desc;
    storage.create(a);
  }
  storage.add_agent_to_department("2", "tech");
  // Message times are seconds since the epoch taken from the fake clock, so their ages below are
  // exact however long the test runs.
  const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  auto msg = [](std::string from, std::string from_name, std::string to, std::string content, double ts) {
    data::AgentChatRecord r;
    r.from_agent = std::move(from);
    r.from_name = std::move(from_name);
    r.to_agent = std::move(to);
    r.content = std::move(content);
    r.timestamp = ts;
    return r;
  };
  // Records the path of each inbox read, which shows both how often the agent reads and under
  // which key.
  std::vector<std::string> asked;
  MainAgentOptions o;
  o.clock = &clock;
  o.data_dir = home() / "data";
  o.department_name = [](const std::string&) { return std::string("Tech Team"); };
  // Of the seven messages, one is the agent's own and one is 1801 seconds old, one past the 30
  // minutes. Two of the other five count as acknowledgements, which leaves the 3 the hint reports.
  o.private_messages = [&](const std::string& path) {
    asked.push_back(path);
    return std::vector<data::AgentChatRecord>{
        msg("2", "Alice", "1", "Please check the draft", now - 60),
        msg("1", "Main", "2", "Sent by me", now - 50),
        msg("2", "Alice", "1", " ok ", now - 40),
        msg("2", "Alice", "1", "I am looking at it", now - 30),
        msg("2", "Alice", "1", "okay, and one more thing", now - 20),
        msg("2", "Alice", "1", std::string(250, 'x'), now - 10),
        msg("2", "Alice", "1", "Too old", now - 1801)};
  };
  pm = all_granted();
  auto agent = std::make_shared<MainAgent>(deps(client, store), nullptr, nullptr, nullptr, o);

  const std::string hint = agent->build_permission_hint("1");
  EXPECT_EQ(asked, std::vector<std::string>{"1"});
  // The hint says how many arrived (its own, the acknowledgements and the
  // old one left out) and where to read them; no sender's words enter a
  // prompt of a turn the sender did not start.
  EXPECT_NE(hint.find("### 📬 Private messages\n3 private messages from other agents arrived in the last 30 minutes"),
            std::string::npos)
      << hint;
  EXPECT_NE(hint.find("check_private_messages"), std::string::npos) << hint;
  for (const char* left_out : {"Please check the draft", "one more thing", "xxxxxxxx", "Sent by me", "I am looking",
                               "Too old"})
    EXPECT_EQ(hint.find(left_out), std::string::npos) << left_out;
  // Within a minute of the last read the inbox is not read again.
  EXPECT_EQ(agent->build_permission_hint("1").find("📬"), std::string::npos);
  // 61 seconds ends the one-minute pause. The counted messages are then at most 121 seconds old,
  // well inside the 30 minutes, so the number is still 3.
  clock.advance(std::chrono::seconds(61));
  EXPECT_NE(agent->build_permission_hint("Main").find("3 private messages"), std::string::npos);
  EXPECT_EQ(asked.back(), "1");  // the key resolved to the agent's path
}

// Pins the cap, the numbering and the separation of sessions for execution events.
TEST_F(MainAgentParts, ExecutionEventsKeepTheNewest500PerSession) {
  auto agent = make();
  for (int i = 0; i < 501; ++i) agent->add_exec_event("s", "tool_call", Json{{"title", "t"}});
  auto events = agent->get_execution_events("s");
  ASSERT_EQ(events.size(), 500u);
  // Ids start at 1 and keep counting when old events drop out: adding 501 events pushes out id 1,
  // so the kept ones run from 2 to 501.
  EXPECT_EQ(events.front()["id"], 2);
  EXPECT_EQ(events.back()["id"], 501);
  // An event in another session must not use up room in this one.
  agent->add_exec_event("other", "tool_call", Json{{"title", "x"}});
  EXPECT_EQ(agent->get_execution_events("s").size(), 500u);
  agent->clear_execution_events("s");
  agent->add_exec_event("s", "tool_result", Json{{"id", 99}, {"summary", "ok"}});
  events = agent->get_execution_events("s");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], 99);  // a passed field replaces the built one
}

TEST_F(MainAgentParts, InitContextBuilderTakesTheClientsWindow) {
  // Set before init_context_builder(), which takes the window from the client. Until that call the
  // agent has no builder.
  client->context_window = 128000;
  auto agent = make();
  agent->init_context_builder();
  ASSERT_TRUE(agent->context_builder);
  EXPECT_EQ(agent->context_builder->context_window.load(), 128000);
  EXPECT_EQ(agent->context_builder->max_message_chars, 10000);
}

llm::Message text_msg(const std::string& role, const std::string& text) { return llm::Message(role, text); }

// The first two cases come back unchanged, for lack of old messages and for lack of old text. The
// third is summarised by the model, and the last shows what happens when the model fails.
TEST_F(MainAgentParts, CompressionSummarisesAllButTheLastTenMessages) {
  auto agent = make();
  std::vector<llm::Message> small{text_msg("system", "sys")};
  for (int i = 0; i < 10; ++i) small.push_back(text_msg("user", std::string(100, 'a')));
  // The system message and ten others: nothing is older than the last ten, so all 11 stay.
  EXPECT_EQ(run(agent->smart_compress_messages({}, small)).size(), 11u);

  std::vector<llm::Message> short_old{text_msg("system", "sys")};
  // Twelve messages leave two old ones of 190 characters, 380 in all, too little to be worth a
  // model call.
  for (int i = 0; i < 12; ++i) short_old.push_back(text_msg("user", std::string(190, 'b')));
  EXPECT_EQ(run(agent->smart_compress_messages({}, short_old)).size(), 13u);  // old text under 500

  std::vector<llm::Message> big{text_msg("system", "sys")};
  // Fourteen messages leave four old ones of 301 characters, 1204 together, so this time a summary
  // is made.
  for (int i = 0; i < 14; ++i) big.push_back(text_msg(i % 2 ? "assistant" : "user", "n" + std::string(300, 'c')));
  srv.enqueue(ModelReply::say("  the summary  "));
  auto out = run(agent->smart_compress_messages({}, big));
  // One system message, one summary in place of the four old messages, and the last ten make 12.
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0].get_text_content(), "sys");
  EXPECT_EQ(out[1].role, "system");
  EXPECT_EQ(out[1].get_text_content(), "[Conversation history summary - compressed to 30%]\nthe summary");

  // A failed model call keeps the tail of the old text.
  srv.enqueue(ModelReply::fail(400, "bad"));
  out = run(agent->smart_compress_messages({}, big));
  // The result has the same shape after a failure: the second message is still a summary entry,
  // but its body opens with "..." and is cut from the old text.
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[1].get_text_content().rfind("[Conversation history summary - compressed to 30%]\n...", 0), 0u);
}

// Follows the index through one session's turns, then through two agents, then through two
// sessions that alternate.
TEST_F(MainAgentParts, SessionIndexUsesTheFirstOwnLineAndAddsNewBriefsOnce) {
  // The first line carries an Ovix prefix and is passed over. The brief comes from the next line,
  // with its outer spaces removed.
  MainAgent::write_session_index(*store, 1, "sess_one_long", "[Ovix from 7] hi\n  deploy the site \n");
  auto rows = store->query_memories("global", "session_index", 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].summary.find("deploy the site"), std::string::npos);
  EXPECT_EQ(rows[0].metadata["session_id"], "sess_one_long");

  // The brief is already in the entry, so the summary must stay exactly as it was.
  MainAgent::write_session_index(*store, 1, "sess_one_long", "deploy the site");
  auto again = store->query_memories("global", "session_index", 5);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].summary, rows[0].summary);

  MainAgent::write_session_index(*store, 1, "sess_one_long", "now the docs");
  auto third = store->query_memories("global", "session_index", 5);
  ASSERT_EQ(third.size(), 1u);
  // A new brief is appended to the same entry after "; ", so one session still has one row.
  EXPECT_NE(third[0].summary.find("; now the docs"), std::string::npos);
  // The content starts with a shortened session id: the first eight characters of "sess_one_long",
  // then three dots.
  EXPECT_EQ(third[0].content.rfind("[sess_one...] ", 0), 0u) << third[0].content;

  // Here both lines carry the prefix. An entry is still written, and the last line appears in it
  // with its prefix.
  MainAgent::write_session_index(*store, 1, "s2", "[Ovix a]\n[Ovix b] last");
  bool found = false;
  for (const auto& m : store->query_memories("global", "session_index", 10))
    found |= m.summary.find("[Ovix b] last") != std::string::npos;
  EXPECT_TRUE(found);

  // Another agent's session is filed under its own number, and a later turn
  // of it extends that entry; the main agent's index does not show it.
  MainAgent::write_session_index(*store, 5, "s5", "the sandboxed agent's words");
  // A write by the main agent comes between the two of agent 5, so the entry to extend is not
  // simply the newest one.
  MainAgent::write_session_index(*store, 1, "s2", "back to the main agent");
  MainAgent::write_session_index(*store, 5, "s5", "and more of them");
  std::vector<data::MemoryEntry> fives;
  // The query returns rows of several agents, so the agent number has to be checked on each row.
  for (auto& m : store->query_memories("global", "session_index", 10))
    if (m.agent_id == 5) fives.push_back(m);
  ASSERT_EQ(fives.size(), 1u);
  EXPECT_NE(fives[0].summary.find("the sandboxed agent's words; and more of them"), std::string::npos)
      << fives[0].summary;
  for (const auto& m : store->query_memories("", "", 50)) {
    if (m.agent_id != 1) continue;
    EXPECT_EQ(m.content.find("sandboxed agent"), std::string::npos) << m.content;
  }

  // Conversations that take turns keep one entry each.
  for (int i = 0; i < 6; ++i)
    MainAgent::write_session_index(*store, 1, i % 2 ? "s_odd" : "s_even", "ask " + std::to_string(i) + ": the gate code?");
  std::map<std::string, int> entries;
  for (const auto& m : store->query_memories("global", "session_index", 20))
    if (m.agent_id == 1) ++entries[m.metadata.value("session_id", std::string())];
  EXPECT_EQ(entries["s_odd"], 1);
  EXPECT_EQ(entries["s_even"], 1);
}

// The row that holds the current message must be left out of the replayed history. The agent is
// given that row's id, because neither its text nor its position identifies it in these cases.
TEST_F(MainAgentParts, TheHistoryLeavesOutTheTurnsOwnRowWhereverItSitsAndHoweverItWasCut) {
  auto agent = make();
  // 12,001 characters, so the stored row is shorter than the message and comparing the two texts
  // would not match them.
  const std::string long_text = "L" + std::string(12000, 'x');  // the store keeps 10,000 characters of it
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> rows;  // role, content; the turn's own row is "<own>"
    std::string message;
    std::vector<std::string> replayed;
  } cases[] = {
      {"a message longer than a row holds", {{"user", "before"}, {"assistant", "ok"}, {"user", "<own>"}}, long_text,
       {"before", "ok"}},
      {"a follow-up stored before rows of the turn it followed",
       {{"user", "first"}, {"user", "<own>"}, {"assistant", "answer to first"}}, "second",
       {"first", "answer to first"}},
      {"a repeated answer: the earlier one stays", {{"user", "yes"}, {"assistant", "sure?"}, {"user", "<own>"}}, "yes",
       {"yes", "sure?"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate session id for each case, since they share one store and rows of an earlier case
    // would otherwise be replayed.
    const std::string sid = "own_row_" + std::to_string(n++);
    std::string own;
    for (const auto& [role, content] : c.rows) {
      if (content == "<own>")
        own = store->add_session(sid, 1, "user", c.message, "user_input");
      else
        store->add_session(sid, 1, role, content);
    }
    AgentContext context;
    context.session_id = sid;
    context.user_message = c.message;
    context.overrides.own_user_row = own;
    std::vector<std::string> replayed;
    for (const auto& m : agent->build_conversation_history(context, "t")) replayed.push_back(m.get_text_content());
    EXPECT_EQ(replayed, c.replayed) << c.what;
  }
}

// A short conversation is its own summary, an empty one gets a fixed text, and a longer one goes
// to the model.
TEST_F(MainAgentParts, TaskSummaryOfAShortTextNeedsNoModel) {
  auto agent = make();
  std::vector<llm::Message> msgs{text_msg("user", std::string(60, 'x'))};
  EXPECT_EQ(run(agent->generate_task_summary(msgs, "t")), "[user] " + std::string(60, 'x'));
  EXPECT_EQ(run(agent->generate_task_summary({}, "t")), "no summary available");
  // Checked before a reply is enqueued: neither of the two calls above reached the server.
  EXPECT_EQ(srv.request_count(), 0u);

  // 150 characters are enough to ask the model, where 60 were not. Spaces around the reply are
  // removed.
  std::vector<llm::Message> longer{text_msg("user", std::string(150, 'y'))};
  srv.enqueue(ModelReply::say("  building the site  "));
  EXPECT_EQ(run(agent->generate_task_summary(longer, "t")), "building the site");
}

// Checks how a model's merged text is cleaned up, and that no result is given when the model fails
// or there is none.
TEST_F(MainAgentParts, MergedMemoryLosesOnePairOfQuotesOfEachKind) {
  auto agent = make();
  AgentContext ctx;
  ctx.user_message = "u";
  Json old_mem = {{"content", "old"}, {"created_at", "2025-01-01"}};
  srv.enqueue(ModelReply::say("\"merged text\""));
  EXPECT_EQ(run(agent->merge_duplicate_memory(old_mem, "new", ctx, "t")), std::optional<std::string>("merged text"));
  // The reply is wrapped in double quotes with single quotes inside them. One pair of each kind
  // comes off, which leaves the bare word.
  srv.enqueue(ModelReply::say("\"'both'\""));
  EXPECT_EQ(run(agent->merge_duplicate_memory(old_mem, "new", ctx, "t")), std::optional<std::string>("both"));
  // A failed call gives no value, as does an agent without a client, so a caller can tell this
  // apart from merged text.
  srv.enqueue(ModelReply::fail(400, "nope"));
  EXPECT_EQ(run(agent->merge_duplicate_memory(old_mem, "new", ctx, "t")), std::nullopt);
  EXPECT_EQ(run(make(false)->merge_duplicate_memory(old_mem, "new", ctx, "t")), std::nullopt);
}

TEST_F(MainAgentParts, KnowledgeNotesSkipDuplicateLines) {
  // The hyphen is dropped and the slash becomes an underscore. An empty name still needs a file,
  // so it maps to "default".
  EXPECT_EQ(note_file_name("ab-cd/ef"), "abcd_ef");
  EXPECT_EQ(note_file_name(""), "default");

  auto agent = make();
  EXPECT_FALSE(run(agent->save_knowledge_to_base("x", "s", "t")));  // no builder
  // Sets the folder the notes are written under. Saving returns false until a builder exists, as
  // the line above shows.
  agent->init_context_builder(store, nullptr, (home() / "kb").string());
  EXPECT_TRUE(run(agent->save_knowledge_to_base("abcdefg", "ab-cd/ef", "t")));
  const auto file = home() / "kb" / "auto_knowledge" / "abcd_ef.md";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(run(agent->save_knowledge_to_base("abcdefg", "ab-cd/ef", "t")));  // same line
  EXPECT_FALSE(run(agent->save_knowledge_to_base("  ABCDEFG ", "ab-cd/ef", "t")));  // same but for case and spacing
  // One new line is enough for true. Only "uvwxyz" is written; "abcdefg" is already in the file,
  // so the two never stand together, as checked below.
  EXPECT_TRUE(run(agent->save_knowledge_to_base("uvwxyz\nabcdefg", "ab-cd/ef", "t")));
  std::string text = platform::fs::read_file(file).value_or("");
  EXPECT_NE(text.find("\nuvwxyz\n"), std::string::npos);
  EXPECT_EQ(text.find("uvwxyz\nabcdefg"), std::string::npos);
  // A saved note begins with a line break and a second-level heading, even at the top of a new
  // file.
  EXPECT_EQ(text.rfind("\n## ", 0), 0u);

  // A line that differs from a written one in a single word is another fact,
  // though the two share nearly all their characters.
  EXPECT_TRUE(run(agent->save_knowledge_to_base("The build server listens on port 8080", "facts", "t")));
  EXPECT_TRUE(run(agent->save_knowledge_to_base("The build server listens on port 9090", "facts", "t")));
  // One letter away from the stored "abcdefg" and still written: lines are compared whole, after
  // case and outer spaces are evened out, not by how similar they look.
  EXPECT_TRUE(run(agent->save_knowledge_to_base("abcdefh", "ab-cd/ef", "t")));
  const std::string facts =
      platform::fs::read_file(home() / "kb" / "auto_knowledge" / "facts.md").value_or("");
  EXPECT_NE(facts.find("port 8080"), std::string::npos);
  EXPECT_NE(facts.find("port 9090"), std::string::npos);
  EXPECT_NE(platform::fs::read_file(file).value_or("").find("\nabcdefh\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::agents
