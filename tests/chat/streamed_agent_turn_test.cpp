/*
 * Runs whole streamed chat turns against a scripted agent and a temporary SQLite store, with no
 * model behind them. SetUp fills a ChatServices with fakes and callbacks into the fixture; run()
 * builds a request, drives the coroutine to its end and returns the reply text. Tests then compare
 * up to four traces of a turn: what the agent was given, the frames written to the sink, the
 * frames kept for reconnecting clients, and the rows stored for the session. Some tests go through
 * try_model_chain_stream instead, where a failed attempt leads to the next model. The last two
 * check the reply choice and the base64 decoder on their own.
 */
#include "chat/streamed_agent_turn.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "core/config.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "support/store_work.hpp"
#include "support/temp_home.hpp"
#include "chat/agent_turn_fakes.hpp"
#include "chat/run_records.hpp"
#include "chat/task_plan.hpp"

namespace corvane::chat {
namespace {

using testing::FakeMainAgent;
using testing::ScriptedTurn;
using testing::StringSink;

struct StreamTurnTest : ::testing::Test {
  corvane::test::TempDir dir;
  std::shared_ptr<FakeMainAgent> agent = std::make_shared<FakeMainAgent>();
  // Holds plain pointers to lists and runs, and callbacks that capture this, so it relies on the
  // fixture staying alive for the whole turn.
  ChatServices services;
  TaskListStore lists;
  StringSink sink;
  // Read by the records callback at the time of each lookup, so a test can set it after SetUp.
  // Empty means the agent has no record.
  std::optional<Json> record;
  platform::FakeClock clock;
  RunRecordStore runs{clock};
  std::vector<std::string> saved_names;
  std::vector<data::UploadRecord> saved_owners;
  // Makes the upload callback report that nothing was stored.
  bool store_fails = false;

  void SetUp() override {
    agent->store = std::make_shared<data::MemoryManager>((dir / "memory.db").string());
    agent->store->initialize();
    services.data_dir = dir / "data";
    services.models = chat::model_access([] { return std::make_shared<core::AppConfig>(); }, [] { return std::make_shared<llm::LLMClient>(); });
    services.main_agent = agent;
    services.task_lists = &lists;
    services.records = chat::agent_records([this](const std::string&) { return record; });
    // Stands in for the upload store without writing any bytes. The name is noted before the
    // failure check, so saved_names lists attempts, including those that fail.
    services.uploads = chat::upload_store([this](const std::string& name, const std::string&, std::string_view,
                                                 const data::UploadRecord& owner) {
      saved_names.push_back(name);
      saved_owners.push_back(owner);
      // An empty id and path are how the callback says that the file was not kept.
      if (store_fails) return std::pair<std::string, std::filesystem::path>{"", {}};
      // Ids follow the number of calls, id1 then id2, so a test can tell a second upload of the
      // same file from the first.
      return std::pair<std::string, std::filesystem::path>{"id" + std::to_string(saved_names.size()),
                                                           dir / "uploads" / name};
    });
    services.run_records = &runs;
    // Opens a run for the default session. buffered() dereferences the result of find("web_s"), so
    // this has to come before any turn.
    runs.open("web_s", "1", "", "");
    // The answer of the plain turn, which takes over when services.main_agent is null.
    auto host = testing::fake_host([](std::string, std::string, agents::RequestOverrides) -> platform::Task<std::string> {
      co_return std::string("plain reply");
    });
    host->knowledge = [this](const std::string& p) { return dir / "data" / "agents" / p / "knowledge"; };
    services.host = host;
  }

  // Blocks until the turn is over, so tests can look at frames and rows right after it returns. An
  // exception from the turn comes out of this call.
  std::string run(std::string message, Json images = Json::array(), Json files = Json::array(),
                  std::string path = "1", std::string sid = "web_s") {
    StreamTurnRequest request;
    request.message = std::move(message);
    request.session_id = std::move(sid);
    request.agent_path = std::move(path);
    request.agent_system_prompt = "PROMPT";
    request.images = std::move(images);
    request.files = std::move(files);
    return platform::run_until_complete(
               stream_process_message(services, std::move(request), sink, agents::RequestOverrides{}))
        .text;
  }
  // The frames kept for the session's reconnecting clients.
  std::deque<std::string> buffered() { return runs.find("web_s")->frames; }
  std::vector<data::SessionMessageEntry> rows(const std::string& sid = "web_s") {
    return agent->store->get_conversation(sid).items;
  }
};

// "hello" and "second" in base64.
const char* kHello = "aGVsbG8=";
const char* kSecond = "c2Vjb25k";

// Of four files two reach the message: none.txt has no data, and the data of bad.txt lacks its
// padding and does not decode. Both are dropped without failing the turn.
TEST_F(StreamTurnTest, FilesBecomeAttachmentText) {
  store_fails = false;
  Json files = Json::array({{{"name", "a.txt"}, {"data", kHello}}, {{"name", "b.md"}, {"data", kSecond}},
                            {{"name", "none.txt"}}, {{"name", "bad.txt"}, {"data", "aGVsbG8"}}});
  run("", Json::array(), files);
  std::string a_path = (dir / "uploads" / "a.txt").string(), b_path = (dir / "uploads" / "b.md").string();
  // With an empty message the text starts at the attachment marker; there is no blank line before
  // it, unlike in the next test.
  EXPECT_EQ(agent->seen.user_message, "[attachmentContent]\n--- File: a.txt ---\nFile path: " + a_path +
                                          "\nhello\n\n--- File: b.md ---\nFile path: " + b_path + "\nsecond");
  auto ev = sink.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0]["type"], "user_files");
  EXPECT_EQ(ev[0]["files"].size(), 2u);
  // The size is that of the decoded content, 5 for "hello", not the 8 characters of base64. The
  // type is empty because the request gave none.
  EXPECT_EQ(ev[0]["files"][0], Json({{"id", "id1"}, {"name", "a.txt"}, {"type", ""}, {"size", 5}}));
  EXPECT_TRUE(buffered().empty());  // attachment frames are not kept for replay
}

TEST_F(StreamTurnTest, UnstoredFileStillReadWithoutPath) {
  store_fails = true;
  run("look", Json::array(), Json::array({{{"name", "a.txt"}, {"data", kHello}}}));
  // The content still reaches the model; what is missing is the "File path:" line, as there is no
  // stored copy to point to.
  EXPECT_EQ(agent->seen.user_message, "look\n\n[attachmentContent]\n--- File: a.txt ---\nhello");
  EXPECT_TRUE(sink.frames.empty());
}

TEST_F(StreamTurnTest, ImagesGoToModelEvenWhenNotStored) {
  store_fails = true;
  // The declared type contradicts the .png name, and it is the declared type that ends up in the
  // data URL. The second image has no data and is skipped before the upload step, so saved_names
  // holds one name.
  Json images = Json::array({{{"name", "p.png"}, {"type", "image/jpeg"}, {"data", kHello}}, {{"name", "nodata"}}});
  run("see", images);
  ASSERT_TRUE(agent->seen.metadata.contains("user_images"));
  EXPECT_EQ(agent->seen.metadata["user_images"],
            Json::array({{{"url", std::string("data:image/jpeg;base64,") + kHello}, {"type", "image/jpeg"}, {"name", "p.png"}}}));
  EXPECT_TRUE(sink.frames.empty());  // nothing stored, no user_files frame
  EXPECT_EQ(saved_names, std::vector<std::string>{"p.png"});
}

// Follows an agent's record and folders into the turn: the workspace becomes the working
// directory, the execution mode is passed on as an override, and the persona fields reach the
// agent.
TEST_F(StreamTurnTest, BindsFoldersModeAndPersonaForTheTurn) {
  // No name and an empty description, so both fallbacks are used: the name becomes the path "1",
  // and the description becomes the first 200 of the prompt's 250 characters.
  record = Json{{"execution_mode", "local"}, {"description", ""}, {"system_prompt", std::string(250, 'p')}};
  run("hi");
  auto ws = dir / "data" / "agents" / "1" / "workspace";
  EXPECT_TRUE(std::filesystem::is_directory(ws / "userfiles"));
  EXPECT_EQ(agent->seen.overrides.work_dir(), ws.string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "agents" / "1" / "knowledge"));
  EXPECT_EQ(agent->seen.overrides.execution_mode(), "local");
  EXPECT_EQ(agent->seen_name, "1");
  EXPECT_EQ(agent->seen_description, std::string(200, 'p'));
  EXPECT_EQ(agent->seen_prompt, "PROMPT");
  // The session is registered while the agent works and is gone afterwards, which the next line
  // checks.
  EXPECT_TRUE(agent->registered_during_turn["web_s"]);
  EXPECT_TRUE(agent->active.empty());
  EXPECT_EQ(agent->seen.metadata["agent_db_id"], 1);
}

// A path that climbs out of the agents folder gets no working directory and no folder, not even
// the agents folder itself. The turn still runs.
TEST_F(StreamTurnTest, InvalidAgentPathMakesNoFolder) {
  run("hi", Json::array(), Json::array(), "../escape");
  EXPECT_TRUE(agent->seen.overrides.work_dir().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "agents"));
}

TEST_F(StreamTurnTest, StreamedTextAndFallbackRow) {
  // Text pieces without a final response, so the reply is the pieces joined.
  agent->script = {ScriptedTurn{{}, {"Hel", "lo"}, std::nullopt}};
  EXPECT_EQ(run("hi"), "Hello");
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"text_delta", "text_delta"}));
  // Text frames are kept for replay, one for each piece, whereas user_files frames are not.
  EXPECT_EQ(buffered().size(), 2u);
  auto r = rows();
  // The scripted loop stored no reply of its own, so the turn writes the row. Without it the
  // answer would be missing from the history.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].role, "assistant");
  EXPECT_EQ(r[0].content, "Hello");
}

TEST_F(StreamTurnTest, NoFallbackRowWhenLoopStoredItsReply) {
  ScriptedTurn t;
  t.final_response = "stored by loop";
  // Makes the fake agent store the reply itself. A second row would show the same answer twice in
  // the history.
  t.store_reply = true;
  agent->script = {t};
  run("hi");
  EXPECT_EQ(rows().size(), 1u);
}

// A streamed turn reads the records its reply decision needs, those written
// since it began: in a conversation of thousands of records it costs the
// store what a turn in one of a few hundred does, whether the loop stored
// its reply or the turn stores it.
TEST_F(StreamTurnTest, ATurnInALongConversationCostsTheStoreWhatOneInAShortConversationDoes) {
  corvane::test::StoreWork work;  // before the turns open their connections
  {
    // One commit for all 6300 seed rows instead of one for each.
    SQLite::Transaction tx(agent->store->connection());
    for (const auto& [sid, rows] : {std::pair<std::string, int>{"short", 300}, {"long", 6000}})
      for (int i = 0; i < rows; ++i)
        agent->store->add_session(sid, 1, i % 2 ? "assistant" : "user", sid + " line " + std::to_string(i),
                                  i % 2 ? "reply" : "user_input");
    tx.commit();
  }
  for (const bool loop_stores : {false, true}) {
    SCOPED_TRACE(loop_stores ? "the loop stored its reply" : "the turn stores the reply");
    // Runs one turn and returns the number of store steps it took. Rows are counted before the
    // first reading and after the second, so the counting is not part of the result.
    auto turn_work = [&](const std::string& sid) {
      ScriptedTurn t;
      t.final_response = "noted";
      t.store_reply = loop_stores;
      agent->script = {t};
      const std::int64_t rows_before = agent->store->count_visible_messages(sid);
      const long long before = work.steps();
      EXPECT_EQ(run("and now?", Json::array(), Json::array(), "1", sid), "noted");
      const long long steps = work.steps() - before;
      // One reply row for the turn either way.
      EXPECT_EQ(agent->store->count_visible_messages(sid), rows_before + 1) << sid;
      return steps;
    };
    turn_work("short");  // each connection is opened and each statement prepared once
    turn_work("long");
    const long long in_short = turn_work("short"), in_long = turn_work("long");
    // The fixed 50 keeps small counts from failing on noise. If the short turn takes 1000 steps,
    // the long one must stay below 1.2 * 1000 + 50 = 1250, while a scan of the whole history would
    // grow about twentyfold.
    EXPECT_LT(static_cast<double>(in_long), 1.2 * static_cast<double>(in_short) + 50)
        << in_long << " steps in the long conversation, " << in_short << " in the short one";
  }
}

// A failing later turn is stored even though older turns have replies.
TEST_F(StreamTurnTest, FailureOfLaterTurnIsStored) {
  for (int i = 0; i < 3; ++i) {
    agent->store->add_session("web_s", 1, "user", "q" + std::to_string(i));
    agent->store->add_session("web_s", 1, "assistant", "a" + std::to_string(i));
  }
  agent->store->add_session("web_s", 1, "user", "this turn");
  ScriptedTurn t;
  t.final_response = "⚠️ LLM call failed (retried 3 times): 500";
  agent->script = {t};
  run("this turn");
  auto r = rows();
  // Three question and answer pairs make 6 rows, the current question is the seventh and the
  // stored failure the eighth. Had an older answer been taken for this turn's reply, there would
  // be 7.
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r.back().content, "⚠️ LLM call failed (retried 3 times): 500");
}

// Tool calls and their results are gathered into one row of role "tool", which follows the reply.
TEST_F(StreamTurnTest, ToolLogRow) {
  ScriptedTurn t;
  t.final_response = "done";
  t.store_reply = true;
  // The arguments are longer than the log allows, so 200 of the 250 characters remain. The
  // thinking event adds no line to the row.
  t.exec_events = {{{"type", "tool_call"}, {"tool_name", "shell"}, {"arguments", std::string(250, 'a')}},
                   {{"type", "tool_result"}, {"tool_name", "shell"}, {"success", false}, {"summary", "bad"}},
                   {{"type", "thinking"}}};
  agent->script = {t};
  run("hi");
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].role, "tool");
  EXPECT_EQ(r[1].content, "🔧 invocationTool: shell(" + std::string(200, 'a') + ")\n  ❌ Result: bad");
}

// Runs three turns on the same stores. The second needs the list left by the first, since a plan
// without tasks can empty a list only where there is one.
TEST_F(StreamTurnTest, TaskPlanEventsUpdateTheSessionList) {
  ScriptedTurn t;
  t.events = {{{"type", "v2_task_plan"}, {"plan", "- [x] a\n- [ ] b"}}};
  t.final_response = "ok";
  agent->script = {t};
  run("hi");
  // The list update goes out ahead of the plan event that caused it, and a further one follows
  // while the list still holds tasks. With the emptied list below, that last frame is absent.
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"task_list_update", "v2_task_plan", "task_list_update"}));
  EXPECT_EQ(lists.get("web_s").size(), 2u);

  // A plan without tasks empties the stored list.
  sink.frames.clear();
  ScriptedTurn empty_plan;
  empty_plan.events = {{{"type", "v2_task_plan"}, {"plan", "nothing here"}}};
  empty_plan.final_response = "ok";
  agent->script = {empty_plan};
  run("hi");
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"task_list_update", "v2_task_plan"}));
  EXPECT_EQ(sink.events()[0]["tasks"], Json::array());

  // A session without a list gets no task frame.
  sink.frames.clear();
  agent->script = {empty_plan};
  run("hi", Json::array(), Json::array(), "1", "web_other");
  // The plan event itself is still passed on; only the update for a list that does not exist is
  // left out.
  EXPECT_EQ(sink.types(), std::vector<std::string>{"v2_task_plan"});
}

TEST_F(StreamTurnTest, WithoutMainAgentThePlainTurnAnswers) {
  services.main_agent = nullptr;
  EXPECT_EQ(run("hi"), "plain reply");
  // The plain turn sends its answer as a single "text" frame, not as text_delta pieces.
  EXPECT_EQ(sink.events(), std::vector<Json>{Json({{"type", "text"}, {"content", "plain reply"}})});
}

// An error inside the loop reaches the caller, but the session is unregistered first. Otherwise it
// would go on looking busy after the failure.
TEST_F(StreamTurnTest, LoopErrorPropagatesAfterUnregistering) {
  ScriptedTurn t;
  t.raise = true;
  agent->script = {t};
  EXPECT_THROW(run("hi"), std::runtime_error);
  EXPECT_TRUE(agent->active.empty());
}

TEST_F(StreamTurnTest, FailedWritesDoNotStopTheTurn) {
  // Acts as a client that has gone away: each write to the sink fails. The reply is still put
  // together and stored, but the frames that could not be written are not kept for replay either.
  sink.fail = true;
  agent->script = {ScriptedTurn{{}, {"a", "b"}, std::nullopt}};
  EXPECT_EQ(run("hi"), "ab");
  EXPECT_TRUE(buffered().empty());
  EXPECT_EQ(rows().size(), 1u);
}

// Each model of the chain gets a full turn of its own, so the attachments are stored and announced
// again for the second attempt. Clients can therefore see two user_files frames with different ids
// for one message.
TEST_F(StreamTurnTest, SecondChainAttemptStoresAttachmentsAgain) {
  ScriptedTurn failed, ok;
  failed.final_response = "LLM call failed (retried 3 times): 500";
  // This flag is what moves the chain on to the next model.
  failed.failed = true;
  ok.final_response = "fine";
  agent->script = {failed, ok};
  ModelChain chain(2);
  chain[0].id = chain[0].name = "a";
  chain[0].model = "model-a";
  chain[1].id = chain[1].name = "b";
  chain[1].model = "model-b";
  Json files = Json::array({{{"name", "a.txt"}, {"data", kHello}}});
  std::string reply = platform::run_until_complete(
      try_model_chain_stream(services, chain, testing::stream_request("hi", "web_s", "1", Json::array(), files), sink)).text;
  EXPECT_EQ(reply, "fine");
  EXPECT_EQ(saved_names, (std::vector<std::string>{"a.txt", "a.txt"}));
  std::vector<std::string> ids;
  for (const auto& e : sink.events())
    if (e["type"] == "user_files") ids.push_back(e["files"][0]["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"id1", "id2"}));
  // The overrides seen last are those of the second attempt, so each attempt carries its own
  // model.
  EXPECT_EQ(agent->seen.overrides.llm()->model, "model-b");
}

// An image answered by the library's image model in place of the bound one:
// the note saying so reaches the client in the frames and stays in the row.
TEST_F(StreamTurnTest, TheImageModelsNoteFollowsTheReplyInFramesAndRow) {
  ScriptedTurn ok;
  ok.final_response = "a cat";
  ok.pieces = {"a ", "cat"};
  agent->script = {ok};
  ModelChain chain(1);
  chain[0].id = chain[0].name = "Vision";
  // Marks the entry as picked for its image support, which is what adds the note. The model named
  // in the note is the entry's name.
  chain[0].auto_vision = true;
  Json images = Json::array({{{"name", "p.png"}, {"data", kHello}}});
  std::string reply = platform::run_until_complete(
      try_model_chain_stream(services, chain, testing::stream_request("what is it", "web_v", "1", images), sink)).text;
  const std::string note = "💡 The bound model does not support images, so this was handled by Vision instead.";
  // A blank line parts the note from the answer. The deltas joined must equal the returned reply,
  // so the note has to be streamed as well as appended.
  EXPECT_EQ(reply, "a cat\n\n" + note);
  std::string shown;
  for (const auto& e : sink.events())
    if (e["type"] == "text_delta") shown += e["content"].get<std::string>();
  EXPECT_EQ(shown, reply);
  std::vector<std::string> assistant;
  for (const auto& r : rows("web_v"))
    if (r.role == "assistant") assistant.push_back(r.content);
  EXPECT_EQ(assistant, std::vector<std::string>{reply});
}

// A failure is stored as the reply only when no model is left to try; otherwise the history would
// show an error ahead of the real answer. What counts as a failure is the failed flag and not the
// wording, as the third case shows with a successful answer that opens with a warning sign.
TEST_F(StreamTurnTest, AFailedAttemptALaterModelMayStillAnswerLeavesNoReplyRow) {
  struct Case {
    std::string what;
    std::vector<TurnReply> replies;  // one per model of the chain
    std::vector<std::string> assistant_rows;
  } cases[] = {
      {"the backup answers",
       {TurnReply::failure("LLM call failed (retried 1 times): 401"), TurnReply::answer("fine")},
       {"fine"}},
      {"every model fails: the last failure is the session's reply",
       {TurnReply::failure("LLM call failed (retried 3 times): 500"),
        TurnReply::failure("LLM call failed (retried 1 times): 401")},
       {"LLM call failed (retried 1 times): 401"}},
      {"an answer that begins with a warning sign is the answer",
       {TurnReply::answer("⚠️ Email sending is not configured yet."), TurnReply::answer("not asked")},
       {"⚠️ Email sending is not configured yet."}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A session of its own for each case, so that rows from one do not show up in the next.
    const std::string sid = "chain_" + std::to_string(n++);
    // In the last case the second scripted turn is not used, so leftovers have to be cleared
    // before the next script is written.
    agent->script.clear();
    for (const auto& r : c.replies) {
      ScriptedTurn t;
      t.final_response = r.text;
      t.failed = r.failed;
      agent->script.push_back(t);
    }
    ModelChain chain(c.replies.size());
    for (std::size_t i = 0; i < chain.size(); ++i) chain[i].id = chain[i].name = "m" + std::to_string(i);
    platform::run_until_complete(try_model_chain_stream(services, chain, testing::stream_request("hi", sid, "1"), sink));
    std::vector<std::string> assistant;
    for (const auto& r : rows(sid))
      if (r.role == "assistant") assistant.push_back(r.content);
    EXPECT_EQ(assistant, c.assistant_rows) << c.what;
  }
}

// The final response wins, then the streamed text if it is more than blanks, then the reasoning.
// When all three are empty, so is the reply.
TEST(ReplyDecision, Table) {
  using R = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(decide_reply("final", {"streamed"}, {}), "final");
  EXPECT_EQ(decide_reply("", {"stre", "amed"}, {}), "streamed");
  EXPECT_EQ(decide_reply("", {"  "}, R{{"reasoning_delta", "ab"}, {"reasoning_delta", "c"}}), "abc");
  // Deltas that follow each other are joined as they are, while a v2_reasoning block stands on
  // lines of its own: "ab", then "block", then "x" gives "ab\nblock\nx".
  EXPECT_EQ(decide_reply("", {}, R{{"reasoning_delta", "ab"}, {"v2_reasoning", "block"}, {"reasoning_delta", "x"}}),
            "ab\nblock\nx");
  // The first block already ends in a line break, so no second one is put between them.
  EXPECT_EQ(decide_reply("", {}, R{{"v2_reasoning", "one\n"}, {"v2_reasoning", "two"}}), "one\ntwo");
  EXPECT_EQ(decide_reply("final", {}, R{{"v2_reasoning", "r"}}), "final");
  EXPECT_EQ(decide_reply("", {}, {}), "");
}

// Line breaks inside the data are skipped, but missing padding is an error: "aGVsbG8" has 7
// characters, not a multiple of 4, and gives no value. Empty input is valid and gives an empty
// string, so callers must tell "no value" from "no bytes".
TEST(Base64, DecodesLeniently) {
  EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64("aGVs\nbG8="), "hello");
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_FALSE(decode_base64("aGVsbG8"));
}

}  // namespace
}  // namespace corvane::chat
