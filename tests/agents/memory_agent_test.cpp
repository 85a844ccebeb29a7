// The memory sub-agent: actions against a real store in a temp folder, the
// rolling summary with its five-minute gap on a fake clock, and recall.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "agents/memory_agent.hpp"
#include "agents_test_util.hpp"
#include "data/memory_manager.hpp"
#include "platform/clock.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
using corvane::test::FakeModelServer;
using corvane::test::ModelReply;
using testing::run;

// Fixture giving each test its own store in a temp folder, a scripted model server and a fake
// clock that the store and the agent share. Stored timestamps and the agent's idea of elapsed time
// therefore move only when a test sets or advances that clock. Tests drive the agent through
// action() and judge it by the returned working memory, the rows found in the store and the number
// of requests that reached the server.
class MemoryAgentTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    // The store asks the fixture's clock through this callback instead of taking a fixed time, so
    // moving the clock later in a test also changes the time given to rows written after that.
    store = std::make_shared<data::MemoryManager>((home() / "data" / "memory.db").string(),
                                                  [this] { return clock.now(); });
    store->initialize();
    client = std::make_shared<llm::LLMClient>(testing::openai_settings(srv.openai_base_url()));
    agent = std::make_unique<MemoryAgent>(testing::deps(client, store), &clock);
  }

  // Builds the smallest context that process() can dispatch on. The action name is written after
  // the caller's metadata is taken, so it replaces any memory_action passed in. The session id is
  // the same one rows() writes to, which is how the agent finds those rows.
  AgentContext action(const std::string& name, Json metadata = Json::object()) {
    AgentContext ctx;
    ctx.session_id = "sess_abcdef12";
    metadata["memory_action"] = name;
    ctx.metadata = std::move(metadata);
    return ctx;
  }

  // Adds chat rows in the order given under agent number 1, the main agent. The third value is the
  // row's key; it is empty for plain chat and names the kind of row otherwise, which decides what
  // a summary leaves out.
  void rows(std::initializer_list<std::tuple<const char*, const char*, const char*>> list) {
    for (const auto& [role, content, key] : list) store->add_session("sess_abcdef12", 1, role, content, key);
  }

  // The limit of 100 is far above what a test stores, so the sizes checked on the result are real
  // counts and not a cut-off.
  std::vector<data::MemoryEntry> memories(const std::string& session, const std::string& key) {
    return store->query_memories(session, key, 100);
  }

  // A model reply with one entry for each kind of memory, plus a second intent whose text is
  // empty. That blank one must be dropped, so tests expect a single stored intent. Leaving out
  // key_points lets a test check a reply that lacks an expected field.
  static std::string summary_json(bool with_key_points = true) {
    Json j = {{"summary", "User set up a build"},
              {"preferences", {{"lang", "C++"}}},
              {"errors_learned", Json::array({{{"error", "link failed"}, {"fix", "add -lz"}}})},
              {"useful_commands", Json::array({"make"})},
              {"user_intents", Json::array({{{"intent", "stop the deploy"}, {"context", "late"}}, {{"intent", ""}}})},
              {"importance", 0.8}};
    if (with_key_points) j["key_points"] = Json::array({"uses cmake", "needs zlib"});
    return j.dump();
  }

  // Members are destroyed in reverse order, so the clock, declared first, outlives the store's
  // callback and the agent's pointer to it. Keep it above them.
  platform::FakeClock clock;  // 2025-01-01T08:00:00+08:00
  FakeModelServer srv;
  std::shared_ptr<data::MemoryManager> store;
  std::shared_ptr<llm::LLMClient> client;
  std::unique_ptr<MemoryAgent> agent;
};

TEST_F(MemoryAgentTest, ShortOrMostlyToolConversationsAreNotSummarised) {
  // Four rows are too few even though all of them are dialog. Other tests use the same rows with a
  // fifth added, and those are summarised.
  rows({{"user", "a", ""}, {"assistant", "b", "reply"}, {"user", "c", ""}, {"assistant", "d", ""}});
  auto ctx = run(agent->process(action("summarize")));
  EXPECT_FALSE(ctx.working_memory.contains("summary_result"));

  // Five rows of which only two are dialog.
  AgentContext tools_only = action("summarize");
  tools_only.session_id = "s2";
  // The tool and reasoning rows bring this session to five rows, so the row count alone would
  // allow a summary. A separate session keeps the four rows above out of the count.
  for (const char* key : {"tool_call", "tool_call", "reasoning"}) store->add_session("s2", 1, "assistant", "x", key);
  store->add_session("s2", 1, "user", "q");
  store->add_session("s2", 1, "assistant", "a", "reply");
  run(agent->process(tools_only));
  // Covers both attempts: the conversation is judged too short before the model is called, so no
  // request is spent on it.
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(MemoryAgentTest, SummaryFiltersRowsAndStoresWhatTheModelLearned) {
  // The first row opens with a bracketed header line. The transcript expected below has lost that
  // whole line and keeps only "please build it"; the tool_call row is missing from it altogether.
  rows({{"user", "[Ovix from 7] hello\nplease build it", ""},
        {"assistant", "Building now", "reply"},
        {"assistant", "call tool: shell", "tool_call"},
        {"user", "thanks", ""},
        {"assistant", "Done", ""}});
  srv.enqueue(ModelReply::say(summary_json()));
  auto ctx = run(agent->process(action("summarize")));
  ASSERT_FALSE(ctx.working_memory.contains("memory_error")) << ctx.working_memory.dump();

  Json request = srv.last_request().json();
  EXPECT_EQ(request["messages"][0]["content"], MemoryAgent::SUMMARY_PROMPT);
  EXPECT_EQ(request["messages"][1]["content"],
            "Please summarize the following conversation:\n\n"
            "[user] please build it\n[assistant] Building now\n[user] thanks\n[assistant] Done");

  EXPECT_EQ(ctx.working_memory["summary_result"], "User set up a build\nkey points: uses cmake; needs zlib");
  // This counts the rows read, not the lines sent: five rows were taken in, though only four
  // reached the model.
  EXPECT_EQ(ctx.working_memory["summarized_count"], 5);
  ASSERT_EQ(memories("sess_abcdef12", "conversation_summary").size(), 1u);
  auto prefs = memories("global", "user_pref");
  ASSERT_EQ(prefs.size(), 1u);
  EXPECT_EQ(prefs[0].content, "lang: C++");
  EXPECT_EQ(memories("global", "error_pattern").size(), 1u);
  auto insight = memories("global", "conversation_insight");
  ASSERT_EQ(insight.size(), 1u);
  // An insight lives in the global session, so its text carries the first eight characters of the
  // session it came from: "sess_abcdef12" becomes "sess_abc".
  EXPECT_EQ(insight[0].content, "[sess_abc] uses cmake; needs zlib");
  auto intents = memories("sess_abcdef12", "user_intent");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_NE(intents[0].content.find("stop the deploy"), std::string::npos);
  // The chat rows stay.
  EXPECT_EQ(store->get_recent_for_summary("sess_abcdef12", 20).size(), 5u);
}

// The summary of another agent's turn is that agent's: every memory it
// makes is filed under the agent's number, none among the main agent's.
TEST_F(MemoryAgentTest, AnotherAgentsSummaryIsFiledUnderThatAgent) {
  // The path "3" is turned into the store's own number for that agent. It has to differ from 1, or
  // the checks below could not tell this agent's memories from the main agent's.
  const std::int64_t three = store->get_agent_id("3");
  ASSERT_GT(three, 1);
  // The role follows from the first letter: "ok" and "done" become assistant rows, the other three
  // user rows. That makes five dialog rows, enough for a summary.
  for (const char* content : {"run the deploy", "ok", "and the backup", "done", "thanks"})
    store->add_session("sess_abcdef12", three, content[0] == 'o' || content[0] == 'd' ? "assistant" : "user", content);
  srv.enqueue(ModelReply::say(summary_json()));
  // The agent_path in the metadata selects whose rows are summarised, and the memories made from
  // them take the same agent number.
  auto ctx = run(agent->process(action("summarize", {{"agent_path", "3"}})));
  ASSERT_FALSE(ctx.working_memory.contains("memory_error")) << ctx.working_memory.dump();
  ASSERT_TRUE(ctx.working_memory.contains("summary_result"));
  std::size_t filed = 0;
  for (const auto& [session, key] : std::vector<std::pair<std::string, std::string>>{
           {"sess_abcdef12", "conversation_summary"}, {"global", "user_pref"}, {"global", "error_pattern"},
           {"global", "conversation_insight"}, {"sess_abcdef12", "user_intent"}}) {
    auto found = memories(session, key);
    EXPECT_EQ(found.size(), 1u) << key;
    for (const auto& m : found) {
      EXPECT_EQ(m.agent_id, three) << key << ": " << m.content;
      ++filed;
    }
  }
  EXPECT_EQ(filed, 5u);
  // None of it is filed under the main agent; agent 3 recalls its own.
  EXPECT_TRUE(store->search_agent_memories("cmake", 1, 10).empty());
  // The word comes from the key point "uses cmake" in the reply, so a hit here shows that the
  // summary's memories can be searched under their owner.
  EXPECT_FALSE(store->search_agent_memories("cmake", three, 10).empty());
}

TEST_F(MemoryAgentTest, SummariesOfOneSessionKeepFiveMinutesApart) {
  rows({{"user", "a", ""}, {"assistant", "b", "reply"}, {"user", "c", ""}, {"assistant", "d", ""}, {"user", "e", ""}});
  // A default reply answers however many requests arrive, so a summary made too early would show
  // up as a wrong request count.
  srv.set_default_reply(ModelReply::say(summary_json(false)));
  run(agent->process(action("summarize")));
  ASSERT_EQ(srv.request_count(), 1u);
  clock.advance(3min);
  auto skipped = run(agent->process(action("summarize")));
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_FALSE(skipped.working_memory.contains("summary_result"));
  // Six minutes have now passed since the first summary, but only three since the skipped attempt.
  // The second request is made only if a skipped attempt does not restart the five-minute gap.
  clock.advance(3min);
  auto again = run(agent->process(action("summarize")));
  EXPECT_EQ(srv.request_count(), 2u);
  // Without key points: the summary alone and no insight memory.
  EXPECT_EQ(again.working_memory["summary_result"], "User set up a build");
  EXPECT_TRUE(memories("global", "conversation_insight").empty());
}

// Two facts that differ in one word are two memories, whichever way the
// memory agent stores them; only a true repeat rewrites the stored one.
TEST_F(MemoryAgentTest, FactsDifferingInOneWordAreBothKept) {
  rows({{"user", "a", ""}, {"assistant", "b", "reply"}, {"user", "c", ""}, {"assistant", "d", ""}, {"user", "e", ""}});
  // Puts one fact into a preference, an error and a key point at once, so a single reply tries all
  // three ways of storing it. The preference name stays "pet" throughout, which means a changed
  // value must not replace the earlier one.
  auto learned = [](const std::string& fact) {
    return Json{{"summary", "talked about pets"},
                {"preferences", {{"pet", fact}}},
                {"errors_learned", Json::array({{{"error", fact}, {"fix", "none"}}})},
                {"key_points", Json::array({fact})}}
        .dump();
  };
  auto contents = [&](const std::string& key) {
    std::set<std::string> out;
    for (const auto& m : memories("global", key)) out.insert(m.content);
    return out;
  };
  // The third fact repeats the first word for word, so three summaries should leave two distinct
  // texts of each kind.
  for (const char* fact : {"user's dog is named Rex", "user's cat is named Rex", "user's dog is named Rex"}) {
    srv.enqueue(ModelReply::say(learned(fact)));
    auto ctx = run(agent->process(action("summarize")));
    ASSERT_TRUE(ctx.working_memory.contains("summary_result")) << ctx.working_memory.dump();
    // Six minutes clears the five-minute gap; without this step the next summary would be skipped
    // and the assertion above would fail.
    clock.advance(6min);
  }
  EXPECT_EQ(contents("user_pref"), (std::set<std::string>{"pet: user's dog is named Rex", "pet: user's cat is named Rex"}));
  EXPECT_EQ(contents("error_pattern"), (std::set<std::string>{"Error: user's dog is named Rex\nFix: none",
                                                               "Error: user's cat is named Rex\nFix: none"}));
  EXPECT_EQ(contents("conversation_insight"),
            (std::set<std::string>{"[sess_abc] user's dog is named Rex", "[sess_abc] user's cat is named Rex"}));

  // The stored preference action: the same.
  for (const char* value : {"green tea in the morning", "black tea in the morning", "green tea in the morning"})
    run(agent->process(action("save_preference", {{"pref_key", "drink"}, {"pref_value", value}})));
  EXPECT_EQ(contents("user_pref"),
            (std::set<std::string>{"pet: user's dog is named Rex", "pet: user's cat is named Rex",
                                   "drink: green tea in the morning", "drink: black tea in the morning"}));
}

TEST_F(MemoryAgentTest, SummaryUsesTheRequestsModelClientAndStopsAtABadField) {
  rows({{"user", "a", ""}, {"assistant", "b", "reply"}, {"user", "c", ""}, {"assistant", "d", ""}, {"user", "e", ""}});
  // A second server separates the two clients: its count shows that the request's client was used,
  // and the fixture server's count of zero that the other was not.
  FakeModelServer chosen;
  // Preferences arrive as a list where a map is expected. The summary is stored before that field
  // is read and the key points after it, so the first survives and no insight is written.
  chosen.enqueue(ModelReply::say(R"({"summary": "s", "preferences": ["not", "a map"], "key_points": ["k"]})"));
  // With no client of its own, this agent can only reach a model through the one set in the
  // request's overrides.
  MemoryAgent no_own_client(testing::deps(nullptr, store), &clock);
  AgentContext ctx = action("summarize");
  ctx.overrides = ctx.overrides.with_llm(
      std::make_shared<llm::LLMClient>(testing::openai_settings(chosen.openai_base_url(), "chosen")));
  auto out = run(no_own_client.process(ctx));
  EXPECT_EQ(chosen.request_count(), 1u);
  EXPECT_EQ(srv.request_count(), 0u);
  EXPECT_TRUE(out.working_memory.contains("memory_error"));
  EXPECT_FALSE(out.working_memory.contains("summary_result"));
  // What came before the bad field is kept.
  EXPECT_EQ(memories("sess_abcdef12", "conversation_summary").size(), 1u);
  EXPECT_TRUE(memories("global", "conversation_insight").empty());
}

TEST_F(MemoryAgentTest, FailedModelCallStoresNothing) {
  rows({{"user", "a", ""}, {"assistant", "b", "reply"}, {"user", "c", ""}, {"assistant", "d", ""}, {"user", "e", ""}});
  srv.enqueue(ModelReply::fail(400, "bad request"));
  auto out = run(agent->process(action("summarize")));
  EXPECT_FALSE(out.working_memory.contains("summary_result"));
  // A failed call is not reported as a memory error, unlike a reply with a bad field. Working
  // memory simply lacks both entries, and the store is left as it was.
  EXPECT_FALSE(out.working_memory.contains("memory_error"));
  EXPECT_TRUE(memories("sess_abcdef12", "conversation_summary").empty());
}

TEST_F(MemoryAgentTest, RelevantMemoriesPrepareTheIndexLines) {
  AgentContext ctx = action("get_relevant");
  ctx.user_message = "deploy the server";
  auto empty = run(agent->process(ctx));
  EXPECT_FALSE(empty.working_memory.contains("memory_context_prompt"));
  // With nothing stored, the three lists are still present but empty, while the prompt entry is
  // left out entirely.
  EXPECT_EQ(empty.working_memory["relevant_memories"],
            Json({{"global", Json::array()}, {"error_patterns", Json::array()}, {"preferences", Json::array()}}));

  store->add_global("global", "user_pref", "editor: vim", "editor=vim", 0.7);
  store->record_error_pattern("ssh timeout", "use -o ConnectTimeout");
  // This memory belongs to another session and is still found for the message "deploy the server",
  // so related experience is not limited to the current session.
  store->add_global("s9", "task_summary", "deploy the server with ansible", "ansible deploy", 0.7);
  auto full = run(agent->process(ctx));
  std::string prompt = full.working_memory["memory_context_prompt"];
  EXPECT_TRUE(prompt.starts_with("## user preferences\n- editor: vim\n\n## Historical errors (avoid repeating)\n- "))
      << prompt;
  EXPECT_NE(prompt.find("\n\n## Related experience\n- "), std::string::npos) << prompt;
  // This is the memory's summary, not its content, where those two words never stand side by side.
  // The preference line above shows the content "editor: vim" instead of its summary "editor=vim".
  EXPECT_NE(prompt.find("ansible deploy"), std::string::npos) << prompt;
}

TEST_F(MemoryAgentTest, PreferencesErrorsAndUnknownActions) {
  // An empty value is ignored without an error. The same holds for the empty error text further
  // down, which is why one stored entry is expected after two calls in both cases.
  run(agent->process(action("save_preference", {{"pref_key", "tone"}, {"pref_value", ""}})));
  EXPECT_TRUE(memories("global", "user_pref").empty());
  run(agent->process(action("save_preference", {{"pref_key", "tone"}, {"pref_value", "formal"}})));
  auto prefs = memories("global", "user_pref");
  ASSERT_EQ(prefs.size(), 1u);
  EXPECT_EQ(prefs[0].content, "tone: formal");

  run(agent->process(action("record_error", {{"error", ""}})));
  run(agent->process(action("record_error", {{"error", "oom"}, {"fix", "smaller batch"}})));
  EXPECT_EQ(store->get_error_patterns("sess_abcdef12").size(), 1u);

  // An unknown action passes through and adds nothing to working memory, not even an error entry.
  AgentContext before = action("forget");
  auto after = run(agent->process(before));
  EXPECT_EQ(after.working_memory, Json::object());
}

TEST_F(MemoryAgentTest, ConversationProgressAndSearchActions) {
  AgentContext save = action("save_conversation");
  // Only the user and assistant messages come back from get_context; the message with the role
  // "observer" is dropped.
  save.conversation_history = {llm::Message::user("hi"), llm::Message::assistant("hello"),
                               llm::Message("observer", "skipped")};
  run(agent->process(save));
  auto got = run(agent->process(action("get_context")));
  EXPECT_EQ(got.working_memory["conversation_context"],
            Json::parse(R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}])"));

  AgentContext progress = action("save_progress", {{"progress_data", {{"step", 2}, {"note", "half"}}}});
  // The status is picked up from working memory, not from progress_data, and saved beside its
  // entries: two steps plus the status give the three keys expected below.
  progress.working_memory["task_status"] = "blocked";
  run(agent->process(progress));
  auto read = run(agent->process(action("get_progress")));
  std::set<std::string> keys;
  for (const auto& m : read.working_memory["task_progress"]) keys.insert(m["key"].get<std::string>());
  EXPECT_EQ(keys, (std::set<std::string>{"step", "note", "task_status"}));

  // The content is 2106 characters long and its only "zebra" stands at the very end. The search
  // must still match it, although the returned content is cut to 2000 characters and no longer
  // holds the word.
  store->add_global("sess_abcdef12", "task_summary", std::string(2100, 'q') + " zebra", "zebra", 0.7);
  auto found = run(agent->process(action("search", {{"search_query", "zebra"}, {"search_limit", 3}})));
  const Json& results = found.working_memory["search_results"];
  ASSERT_FALSE(results.empty());
  EXPECT_LE(results.size(), 3u);
  EXPECT_TRUE(results[0]["summary"].get<std::string>().ends_with("zebra"));
  EXPECT_EQ(results[0]["content"].get<std::string>().size(), 2000u);
  // The order of the fields is checked too, which works because Json keeps keys in the order they
  // were added; sorted keys would put "content" first.
  std::vector<std::string> fields;
  for (auto it = results[0].begin(); it != results[0].end(); ++it) fields.push_back(it.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "key", "content", "summary", "importance", "created_at"}));
}

// A year and month give midnight on the first of that month, and single digits are padded, so
// "2025-1-5" becomes "2025-01-05 00:00:00". Text after the date is ignored, but a point that does
// not begin with the year gives an empty string, meaning no start time.
TEST(MemoryAgentRecall, StartTimeFromTimePoints) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025year3month", "2025-03-01 00:00:00"}, {"2025-03", "2025-03-01 00:00:00"},
      {"2025-1-5", "2025-01-05 00:00:00"},       {"2025-01-15 later", "2025-01-15 00:00:00"},
      {"March 2025", ""},                        {"", ""},
  };
  for (const auto& [point, start] : cases) EXPECT_EQ(MemoryAgent::recall_start_time(point), start) << point;
}

TEST_F(MemoryAgentTest, RecallByTimePointOrKeyword) {
  // Both dates lie days away from the first of March, so a time zone offset of some hours cannot
  // move either memory across that boundary.
  clock.set(std::chrono::system_clock::time_point(std::chrono::seconds(1739577600)));  // 2025-02-15
  store->add_global("s", "task_summary", "february work", "feb", 0.7);
  clock.set(std::chrono::system_clock::time_point(std::chrono::seconds(1741132800)));  // 2025-03-05
  store->add_global("s", "task_summary", "march work", "mar", 0.7);

  // The start time is 2025-03-01 00:00:00, which leaves out the February memory even though no
  // keyword was given.
  auto march = run(agent->recall_memory("", "2025-03"));
  ASSERT_EQ(march.size(), 1u);
  EXPECT_EQ(march[0]["content"], "march work");
  std::vector<std::string> keys;
  for (auto it = march[0].begin(); it != march[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "created_at", "key", "summary"}));

  // The time point cannot be read and the keyword is empty, so recall returns nothing instead of
  // every memory.
  EXPECT_TRUE(run(agent->recall_memory("", "March 2025")).empty());
  // No memory holds the keyword as written, so the ranked search answers.
  auto ranked = run(agent->recall_memory("march february", ""));
  ASSERT_FALSE(ranked.empty());
  EXPECT_EQ(ranked[0]["content"], "march work");

  // An agent built without a store answers recall with an empty list.
  MemoryAgent storeless;
  EXPECT_TRUE(run(storeless.recall_memory("work")).empty());
}

}  // namespace
}  // namespace corvane::agents
