#include <gtest/gtest.h>

#include <set>

#include "data/memory_manager.hpp"
#include "dispatcher_fixture.hpp"
#include "platform/text.hpp"

namespace corvane::tools {
namespace {

class MemoryToolsTest : public test::DispatcherTest {
 protected:
  MemoryToolsTest() {
    memory = std::make_shared<data::MemoryManager>((home.path() / "memory.db").string());
    memory->initialize();
    ToolDispatcherOptions o;
    o.memory_manager = memory;
    dispatcher = std::make_unique<ToolDispatcher>(std::move(o));
  }
  std::shared_ptr<data::MemoryManager> memory;
};

TEST_F(MemoryToolsTest, SaveTwiceUpdatesAndRecallSeesItEverywhere) {
  const std::string insight = "The user prefers answers in short bullet lists with code samples in Python";
  Json first = run_call(call("save_memory", {{"content", "  " + insight + "  "}, {"key", "user_pref"},
                                            {"session_id", "sess_a"}}));
  EXPECT_EQ(first, (Json{{"success", true}, {"output", "Memory saved (category: user_pref)"}, {"key", "user_pref"}}));
  Json second = run_call(call("save_memory", {{"content", insight}, {"key", "user_pref"}, {"session_id", "sess_b"}}));
  ASSERT_TRUE(second["success"].get<bool>());
  auto stored = memory->get_global_memories("global", "user_pref");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(second["output"], "Memory updated (ID: " + stored[0].id + ")");

  // A default key, and a search from any session finds the memory.
  EXPECT_EQ(run_call(call("save_memory", {{"content", "Deploys happen on Fridays"}}))["key"], "conversation_insight");
  Json recalled = run_call(call("recall_memory", {{"query", "bullet lists"}, {"session_id", "other"}}));
  ASSERT_TRUE(recalled["success"].get<bool>());
  EXPECT_TRUE(recalled["output"].get<std::string>().starts_with("1. " + insight)) << recalled.dump();
}

// The recall tool finds a fact saved through it however many memories came
// after it, for the words of a question in any order.
TEST_F(MemoryToolsTest, RecallFindsAFactSavedBeforeManyNewerMemories) {
  const std::string fact = "QUILLMERE the gate code is 7788";
  ASSERT_TRUE(run_call(call("save_memory", {{"content", fact}}))["success"].get<bool>());
  for (int i = 0; i < 500; ++i)
    memory->add_agent_entry(1, "global", "session_index",
                            "session s" + std::to_string(i) + ": the user asked about the weather " + std::to_string(i),
                            "", 0.4);
  for (const char* query : {"QUILLMERE", "gate code QUILLMERE", "what is the gate code"}) {
    Json recalled = run_call(call("recall_memory", {{"query", query}}));
    ASSERT_TRUE(recalled["success"].get<bool>()) << query;
    EXPECT_EQ(platform::text::split(recalled["output"].get<std::string>(), "\n").at(0), "1. " + fact) << query;
  }
}

// A save replaces an earlier memory only when it repeats every word of it;
// a fact that differs by one word is kept beside the other, for the main
// agent and for another agent alike.
TEST_F(MemoryToolsTest, AFactThatDiffersByOneWordIsKeptBesideTheOther) {
  memory->get_agent_id("3");
  for (const char* agent : {"1", "3"}) {
    SCOPED_TRACE(agent);
    auto save = [&](const std::string& content) {
      ToolCall c = call("save_memory", {{"content", content}, {"key", std::string("family_") + agent}});
      c.agent_path = agent;
      return run_call(std::move(c));
    };
    const std::string sister = "The user's sister lives in Paris and works as a nurse";
    const std::string brother = "The user's brother lives in Paris and works as a nurse";
    EXPECT_EQ(save(sister)["output"], std::string("Memory saved (category: family_") + agent + ")");
    EXPECT_EQ(save(brother)["output"], std::string("Memory saved (category: family_") + agent + ")");
    auto stored = memory->get_global_memories("global", std::string("family_") + agent);
    ASSERT_EQ(stored.size(), 2u);
    std::set<std::string> contents;
    for (const auto& m : stored) contents.insert(m.content);
    EXPECT_EQ(contents, (std::set<std::string>{sister, brother}));

    // The same fact told again with more detail replaces the one it repeats.
    const std::string more = "The user's sister lives in Paris and works as a nurse at night";
    EXPECT_TRUE(save(more)["output"].get<std::string>().starts_with("Memory updated (ID: "));
    contents.clear();
    for (const auto& m : memory->get_global_memories("global", std::string("family_") + agent))
      contents.insert(m.content);
    EXPECT_EQ(contents, (std::set<std::string>{more, brother}));
  }
}

TEST_F(MemoryToolsTest, RefusalsAndLimits) {
  for (int i = 0; i < 4; ++i)
    run_call(call("save_memory", {{"content", "alpha fact number " + std::to_string(i) + std::string(i * 40, 'x')},
                                  {"key", "k" + std::to_string(i)}}));
  Json two = run_call(call("recall_memory", {{"query", "alpha"}, {"limit", "2"}}));
  EXPECT_EQ(platform::text::split(two["output"].get<std::string>(), "\n").size(), 2u);
  EXPECT_EQ(run_call(call("recall_memory", {{"query", "zzzz-nothing"}})),
            (Json{{"success", true}, {"output", "No related memories found"}, {"results", Json::array()}}));

  EXPECT_EQ(run_call(call("save_memory", {{"content", "   "}}))["error"], "Missing content parameter");
  EXPECT_EQ(run_call(call("recall_memory", {{"query", ""}}))["error"], "Missing query parameter");
  EXPECT_EQ(run_call(call("search_chat_history", Json::object()))["error"], "Missing query parameter");
  EXPECT_EQ(run_call(call("update_conversation_title", {{"title", " "}}))["error"], "Missing title parameter");
  EXPECT_EQ(run_call(call("update_conversation_title", {{"title", "x"}}))["error"],
            "Memory manager not initialized or missing session_id");
  EXPECT_TRUE(run_call(call("recall_memory", {{"query", "alpha"}, {"limit", "two"}}))["error"]
                  .get<std::string>()
                  .starts_with("Failed to search memory: "));

  ToolDispatcher bare;
  std::optional<Json> out;
  platform::spawn("bare", test::dispatch_into(&bare, call("save_memory", {{"content", "x"}}), &out));
  ASSERT_TRUE(test::pump_until([&] { return out.has_value(); }));
  EXPECT_EQ((*out)["error"], "Memory manager not initialized");
}

TEST_F(MemoryToolsTest, ChatHistoryBlocksAndTitles) {
  const std::string long_text = "needle " + std::string(600, 'y');
  memory->add_session("sess_0123456789", 1, "user", long_text);
  memory->add_session("sess_other_9999", 2, "assistant", "the needle answer");
  memory->add_session("sess_other_9999", 2, "tool", "needle in a tool record");

  Json all = run_call(call("search_chat_history", {{"query", "needle"}}));
  ASSERT_TRUE(all["success"].get<bool>()) << all.dump();
  EXPECT_EQ(all["count"], 2);
  const auto blocks = platform::text::split(all["output"].get<std::string>(), "\n\n");
  ASSERT_EQ(blocks.size(), 2u);
  for (const auto& b : blocks) EXPECT_NE(b.find(" (Session:sess_"), std::string::npos) << b;
  // The long record is cut to 500 characters without a mark.
  const std::string& user_block = blocks[0].find("[User]") != std::string::npos ? blocks[0] : blocks[1];
  EXPECT_TRUE(user_block.ends_with("\n" + long_text.substr(0, 500))) << user_block;

  Json one = run_call(call("search_chat_history", {{"query", "needle"}, {"session_id", "sess_other_9999"}}));
  EXPECT_EQ(one["count"], 1);
  EXPECT_TRUE(one["output"].get<std::string>().starts_with("1. [Assistant] [")) << one.dump();
  EXPECT_EQ(one["output"].get<std::string>().find("(Session:"), std::string::npos);
  EXPECT_EQ(run_call(call("search_chat_history", {{"query", "absent-word"}}))["output"],
            "No chat records found related to 'absent-word'");

  const std::string title = "A thirty character title text!";
  Json t = run_call(call("update_conversation_title", {{"title", title}, {"session_id", "sess_0123456789"}}));
  EXPECT_EQ(t["output"], "Session title updated to: " + title.substr(0, 20));
  EXPECT_EQ(memory->get_session_name("sess_0123456789"), title.substr(0, 20));
}

// The main agent reads every agent's conversations and memories; another
// agent reads only the records of its own turns and its own memories, its
// saves never touch another agent's memory, and every agent names only its
// own conversations.
TEST_F(MemoryToolsTest, AnAgentReadsOnlyItsOwnConversationsAndMemories) {
  auto as = [this](const std::string& agent, std::string tool, Json params) {
    ToolCall c = call(std::move(tool), std::move(params));
    c.agent_path = agent;
    return run_call(std::move(c));
  };
  const std::int64_t three = memory->get_agent_id("3");
  const std::int64_t two = memory->get_agent_id("2");
  memory->add_session("web_1", 1, "user", "zephyr plans of the owner");
  memory->add_session("cfg_2", two, "assistant", "zephyr admin-api call of the assistant");
  memory->add_session("mine_3", three, "user", "zephyr question to three");
  memory->add_session("mixed", 1, "user", "zephyr words of the owner in a shared session");

  const std::string owners = "The owner's zephyr vault code is 4711 and stays private";
  ASSERT_TRUE(as("1", "save_memory", {{"content", owners}, {"key", "user_pref"}})["success"].get<bool>());

  // Agent 3: its own record only, searched everywhere or in one session.
  for (const char* session : {"", "mixed", "cfg_2"}) {
    Json found = as("3", "search_chat_history", {{"query", "zephyr"}, {"session_id", session}});
    const std::string out = found.value("output", "");
    EXPECT_EQ(out.find("owner"), std::string::npos) << session << ": " << out;
    EXPECT_EQ(out.find("admin-api"), std::string::npos) << session << ": " << out;
    EXPECT_EQ(found.value("count", 0) > 0, *session == '\0') << session << ": " << out;
  }
  EXPECT_EQ(as("3", "recall_memory", {{"query", "zephyr vault"}})["output"], "No related memories found");

  // A save of the same words is agent 3's own memory; the owner's stays as it was.
  const std::string mine = "The owner's zephyr vault code is 0000 and stays private";
  EXPECT_EQ(as("3", "save_memory", {{"content", mine}, {"key", "user_pref"}})["output"],
            "Memory saved (category: user_pref)");
  EXPECT_TRUE(as("3", "save_memory", {{"content", mine}, {"key", "user_pref"}})["output"]
                  .get<std::string>()
                  .starts_with("Memory updated (ID: "));
  const std::string recalled = as("3", "recall_memory", {{"query", "zephyr vault"}})["output"];
  EXPECT_EQ(recalled, "1. " + mine);
  const auto prefs = memory->get_global_memories("global", "user_pref");
  ASSERT_EQ(prefs.size(), 2u);
  for (const auto& m : prefs) EXPECT_EQ(m.agent_id, m.content == owners ? 1 : three) << m.content;

  // The main agent, with or without its path, reads every conversation and memory.
  for (const char* main : {"1", ""}) {
    EXPECT_EQ(as(main, "search_chat_history", {{"query", "zephyr"}})["count"], 4) << main;
    EXPECT_EQ(as(main, "recall_memory", {{"query", "zephyr vault"}})["count"], 2) << main;
  }

  // Titles: another conversation than the turn's own is renamed as the
  // rename route decides (the real program's rule, tested through it); the
  // turn's own is the agent's.
  // The session of the calling turn is the agent's own, even before it holds a record.
  ToolCall own = call("update_conversation_title", {{"title", "fresh"}, {"session_id", "fresh_3"}});
  own.agent_path = "3";
  own.request.session_id = "fresh_3";
  EXPECT_EQ(run_call(std::move(own))["success"], true);
  EXPECT_EQ(memory->get_session_name("fresh_3"), "fresh");
}

// The main agent's recall tool reads every agent's memories: its own fact
// (what it or the person saved) comes before another agent's notes holding
// the same words, in every script, however many newer notes that agent
// keeps; the notes follow, shown as that agent's.
TEST_F(MemoryToolsTest, TheMainAgentsOwnFactComesBeforeAnotherAgentsNotes) {
  const std::int64_t four = memory->get_agent_id("4");
  struct Case {
    const char* script;
    std::string fact, note, question;
  };
  const std::vector<Case> cases = {
      {"Chinese", "我的银行密码是 MANGO-zh-1", "银行密码的笔记", "银行密码"},
      {"Japanese", "ロッカーの暗証番号は KIWI-ja-1 です", "ロッカーの暗証番号のメモ", "ロッカーの暗証番号"},
      {"Russian", "Мой пароль от почты: ЛИМОН-ru-1", "заметка: пароль от почты", "Пароль от почты?"},
      {"English", "The boiler code for QUOKKA is K-en-1", "note on the boiler code for quokka", "boiler code quokka"},
  };
  for (const auto& c : cases) ASSERT_TRUE(run_call(call("save_memory", {{"content", c.fact}}))["success"].get<bool>());
  for (int i = 0; i < 1500; ++i) {
    const Case& c = cases[static_cast<std::size_t>(i) % cases.size()];
    memory->add_agent_entry(four, "global", "conversation_insight", c.note + " " + std::to_string(i), "", 0.7);
  }
  for (const auto& c : cases) {
    const auto lines = platform::text::split(
        run_call(call("recall_memory", {{"query", c.question}}))["output"].get<std::string>(), "\n");
    ASSERT_EQ(lines.size(), 5u) << c.script;
    EXPECT_EQ(lines[0], "1. " + c.fact) << c.script;
    EXPECT_TRUE(lines[1].starts_with("2. [Saved by agent 4, not by you nor the user] " + c.note)) << lines[1];
  }
}

}  // namespace
}  // namespace corvane::tools
