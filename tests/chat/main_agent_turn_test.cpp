// The streamed chain and the plain chain over the real main agent, against a
// fake model provider on loopback.
#include "chat/main_agent_turn.hpp"

#include <gtest/gtest.h>

#include "agents/main_agent.hpp"
#include "core/config.hpp"
#include "data/memory_manager.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"
#include "chat/agent_turn_fakes.hpp"

namespace corvane::chat {
namespace {

// Real time, but retry pauses end at once.
struct InstantClock : platform::Clock {
  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  platform::Task<void> sleep_for(platform::Duration) override { co_return; }
};

struct MainAgentTurnTest : ::testing::Test {
  InstantClock clock;
  corvane::test::TempHome home;
  corvane::test::FakeModelServer provider;
  std::shared_ptr<data::MemoryManager> memory;
  std::shared_ptr<agents::MainAgent> agent;
  ChatServices services;
  testing::StringSink sink;
  ModelChain chain;

  void SetUp() override {
    memory = std::make_shared<data::MemoryManager>((home.path() / "memory.db").string());
    memory->initialize();
    agents::AgentDeps deps;
    deps.llm = std::make_shared<llm::LLMClient>(llm::LLMSettings{}, &clock);
    deps.memory = memory;
    agents::MainAgentOptions options;
    options.data_dir = home.path() / "data";
    options.clock = &clock;
    agent = std::make_shared<agents::MainAgent>(deps, nullptr, nullptr, nullptr, options);
    services.main_agent = std::make_shared<MainAgentConversationPort>(agent);
    services.models = chat::model_access([] { return std::make_shared<core::AppConfig>(); }, [this] { return agent->llm; });
    services.data_dir = home.path() / "data";
    services.host = testing::fake_reply_host([this](std::string m, std::string sid, agents::RequestOverrides ov) {
      return run_plain_turn(services.main_agent, std::move(m), std::move(sid), std::move(ov));
    });
    for (const char* name : {"first", "second"}) {
      ModelChainEntry e;
      e.id = e.name = name;
      e.model = name;
      e.provider = "openai";
      e.base_url = provider.openai_base_url();
      e.api_key = "k";
      chain.push_back(e);
    }
  }
};

TEST_F(MainAgentTurnTest, StreamedChainFallsBackAndStreamsTheSecondModel) {
  chain[0].base_url = "http://127.0.0.1:1/v1";  // nothing listens there
  provider.set_default_reply(corvane::test::ModelReply::say("hello there").with_pieces({"hello ", "there"}));
  memory->add_session("web_1", 1, "user", "hi");
  std::string reply = platform::run_until_complete(
      try_model_chain_stream(services, chain, testing::stream_request("hi", "web_1"), sink)).text;
  EXPECT_EQ(reply, "hello there");
  std::string streamed;
  for (const auto& e : sink.events())
    if (e["type"] == "text_delta") streamed += e["content"].get<std::string>();
  EXPECT_NE(streamed.find("hello there"), std::string::npos);
  bool second_asked = false;
  for (const auto& r : provider.requests()) second_asked |= r.json()["model"] == "second";
  EXPECT_TRUE(second_asked);
  // One reply row for the turn, whoever stored it.
  int assistant_rows = 0;
  for (const auto& row : memory->get_conversation("web_1").items) assistant_rows += row.role == "assistant";
  EXPECT_GE(assistant_rows, 1);
  EXPECT_TRUE(agent->active_contexts.empty());
}

TEST_F(MainAgentTurnTest, AStreamedTurnLeavesTheStoreOffTheLoopThread) {
  // History, a stop word (the intent record), a tool call and the reply: every
  // store call of the turn runs on the worker pool.
  memory->add_session("web_loop", 1, "user", "earlier question");
  memory->add_session("web_loop", 1, "assistant", "earlier answer");
  provider.enqueue(corvane::test::ModelReply::call("recall_memory", R"({"query": "deploy"})"));
  provider.set_default_reply(corvane::test::ModelReply::say("done").with_pieces({"do", "ne"}));
  const auto before = memory->loop_thread_calls();
  std::string reply = platform::run_until_complete(
      try_model_chain_stream(services, chain, testing::stream_request("stop and switch to the docs", "web_loop"), sink)).text;
  EXPECT_EQ(reply, "done");
  EXPECT_EQ(memory->loop_thread_calls(), before);
}

// A model that answers with no text at all leaves the turn to the backup,
// plain or streamed, also when it stopped at its length limit (its tokens all
// went to reasoning); only the last model's empty answer is the turn's
// "Processing completed." (or the cut-off line). A model's answer that begins
// with a warning sign is the answer, and the backup is never asked.
TEST_F(MainAgentTurnTest, AnEmptyAnswerLeavesTheTurnToTheBackupAndAWarningSignDoesNot) {
  auto cut_empty = corvane::test::ModelReply::say("");
  cut_empty.finish_reason = "length";
  // A reasoning model that spent its whole limit thinking: reasoning, no text.
  auto cut_thinking = corvane::test::ModelReply::think("Let me weigh every option in turn...");
  cut_thinking.finish_reason = "length";
  const std::string cut_line = "[The answer was cut off here: the model reached its output length limit.]";
  struct Case {
    std::string what;
    std::vector<corvane::test::ModelReply> replies;  // first model, then the backup
    std::string reply;
    std::size_t requests;
  } cases[] = {
      {"empty, then the backup",
       {corvane::test::ModelReply::say(""), corvane::test::ModelReply::say("from the backup")}, "from the backup", 2},
      {"every model empty", {corvane::test::ModelReply::say(""), corvane::test::ModelReply::say("")},
       "Processing completed.", 2},
      {"empty at the length limit, then the backup", {cut_empty, corvane::test::ModelReply::say("from the backup")},
       "from the backup", 2},
      {"every model empty at the length limit", {cut_empty, cut_empty}, cut_line, 2},
      {"reasoning alone at the length limit, then the backup",
       {cut_thinking, corvane::test::ModelReply::say("from the backup")}, "from the backup", 2},
      {"every model reasoning alone at the length limit", {cut_thinking, cut_thinking}, cut_line, 2},
      {"an answer beginning with a warning sign",
       {corvane::test::ModelReply::say("⚠️ Email sending is not configured yet.")},
       "⚠️ Email sending is not configured yet.", 1},
  };
  int n = 0;
  for (const auto& c : cases)
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(c.what + (streamed ? " (streamed)" : " (plain)"));
      const std::string sid = "web_empty_" + std::to_string(n++);
      const std::size_t before = provider.request_count();
      for (const auto& r : c.replies) provider.enqueue(r);
      sink.frames.clear();
      StreamTurnRequest request = testing::stream_request("hi", sid);
      request.quiet_reply_as_text = true;  // as the web chat asks
      TurnReply reply = streamed ? platform::run_until_complete(
                                       try_model_chain_stream(services, chain, std::move(request), sink))
                                 : platform::run_until_complete(try_model_chain(services, chain, "hi", sid, "", "", ""));
      EXPECT_EQ(reply.text, c.reply);
      EXPECT_FALSE(reply.failed);
      EXPECT_EQ(provider.request_count() - before, c.requests);
      // One reply row: the empty attempt left none behind (a model's
      // reasoning is kept in records the conversation never shows).
      std::vector<std::string> replies;
      for (const auto& row : memory->get_conversation_all(sid))
        if (row.role == "assistant" && row.key != "reasoning") replies.push_back(row.content);
      EXPECT_EQ(replies, std::vector<std::string>{c.reply});
      EXPECT_EQ(provider.queued(), 0u);
      if (streamed) {
        // The screen shows the reply the row holds.
        std::string shown;
        for (const auto& e : sink.events()) {
          if (e["type"] == "text_delta" || e["type"] == "text") shown += e["content"].get<std::string>();
          if (e["type"] == "clear_text") shown = e.value("content", "");
        }
        EXPECT_EQ(shown, c.reply);
      }
    }
}

TEST_F(MainAgentTurnTest, PlainChainRunsThroughProcess) {
  provider.set_default_reply(corvane::test::ModelReply::say("plain answer"));
  std::string reply = platform::run_until_complete(try_model_chain(services, chain, "hi", "web_2", "", "", "")).text;
  EXPECT_EQ(reply, "plain answer");
  EXPECT_EQ(provider.last_request().json()["model"], "first");
}


TEST_F(MainAgentTurnTest, AnAttachedTextFileLeavesTheUsersMessageOnceInTheModelRequest) {
  provider.set_default_reply(corvane::test::ModelReply::say("summary"));
  memory->add_session("web_3", 1, "user", "please summarise", "user_input");  // stored by the stream first
  Json files = Json::array({{{"name", "notes.txt"}, {"type", "text/plain"}, {"data", "YWxwaGEgYmV0YQ=="}}});
  Json images = Json::array();
  std::string reply = platform::run_until_complete(try_model_chain_stream(
      services, chain, testing::stream_request("please summarise", "web_3", "", images, files), sink)).text;
  EXPECT_EQ(reply, "summary");
  int mentions = 0;
  bool file_text_sent = false;
  const Json request = provider.last_request().json();
  for (const auto& m : request["messages"]) {
    if (m["role"] == "system" || !m["content"].is_string()) continue;
    const auto content = m["content"].get<std::string>();
    mentions += content.find("please summarise") != std::string::npos;
    file_text_sent |= content.find("alpha beta") != std::string::npos;
  }
  EXPECT_EQ(mentions, 1);
  EXPECT_TRUE(file_text_sent);
}

}  // namespace
}  // namespace corvane::chat
