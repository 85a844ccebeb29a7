/*
 * Checks the session routes end to end: rows go straight into a SQLite store, requests go over the
 * test server's port, and the JSON replies are compared with what was written. SetUp builds the
 * store on the fixture's clock, hands it to the sources object the handlers read from, and
 * installs the routes. A test then seeds rows, sends requests, and looks at the replies, the store
 * and the list of cleaned-up session ids. Because the test and the handlers share one store and
 * one sources object, a test can swap a callback or drop the store midway and the following
 * requests see the change.
 */
#include "chat/sessions.hpp"

#include "platform/async.hpp"
#include "chat/http/chat_routes.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "data/memory_manager.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

// The server around the session handlers: agents "1" (Helper) and "2" (Two,
// with its record), and the sessions whose state was cleaned up.
struct TestSessionSources : SessionSources {
  // Null until SetUp assigns it. WithoutAMemoryStoreReadsAreEmpty resets it again to act as a
  // server without a store.
  std::shared_ptr<data::MemoryManager> store;
  std::vector<std::string> cleaned;
  // Replaceable, so a test can watch or change the lookups. By default agent "1" is in
  // agent_names() but has no record here.
  std::function<std::optional<Json>(const std::string& path)> records = [](const std::string& path) -> std::optional<Json> {
    if (path != "2") return std::nullopt;
    return Json{{"name", "Two"}, {"avatar_color", "#123456"}};
  };
  std::shared_ptr<data::MemoryManager> memory() override { return store; }
  // The empty name of "2" is what makes the session list fall back to the agent's path.
  std::vector<std::pair<std::string, std::string>> agent_names() override { return {{"1", "Helper"}, {"2", ""}}; }
  std::optional<Json> read_agent_config(const std::string& path) override { return records(path); }
  void cleanup_session_state(const std::string& sid) override { cleaned.push_back(sid); }
  platform::Task<std::int64_t> clear_conversation(std::string sid) override {
    // The closure holds its own reference to the store and its own copy of the id, so the
    // offloaded work depends on neither the member nor the coroutine's argument.
    auto clear = [mem = store, sid] { return mem->clear_conversation(sid); };
    co_return co_await platform::offload(clear);
  }
};

class SessionsTest : public corvane::test::ServerTest {
 protected:
  // The base set-up has to run first, because the lines after it use the root() and server of the
  // base class.
  void SetUp() override {
    corvane::test::ServerTest::SetUp();
    // The store takes its time from the fixture's clock, so the times of rows move when a test
    // advances that clock.
    memory = std::make_shared<data::MemoryManager>((root() / "memory.db").string(), [this] { return clock.now(); });
    memory->initialize();
    sources.store = memory;
    install_session_routes(*server, handlers);
  }
  // Moves the clock on by a second before writing, so rows added through here have distinct times
  // and their order in a test is their order in time. Without it, newest-first checks would rest
  // on ties.
  void add(const std::string& sid, const std::string& role, const std::string& content, const std::string& key = "",
           std::int64_t agent = 1, const Json& meta = nullptr) {
    clock.advance(1s);
    memory->add_session(sid, agent, role, content, key, 0.5, meta);
  }
  Json get(const std::string& target) { return corvane::test::http_get(port(), target).json(); }
  corvane::test::HttpReply send(const std::string& method, const std::string& target, const std::string& body = "") {
    return corvane::test::http_call(port(), corvane::test::RawRequest(method, target, {{"Content-Type", "application/json"}}, body));
  }

  std::shared_ptr<data::MemoryManager> memory;
  TestSessionSources sources;
  // Stands after sources, as does cleaned: members are built in declaration order, and both are
  // initialised from that object.
  SessionHandlers handlers{sources};
  std::vector<std::string>& cleaned = sources.cleaned;
};

// Two of the four seeded sessions must be missing from the list: s_agent_only has no user message,
// and group_x is left out although it has one.
TEST_F(SessionsTest, ListShowsSessionsWithAUserMessageNewestFirst) {
  // The agent's id in the store, which is not its path. The reply carries both, as agent_db_id and
  // agent_id.
  auto two = memory->get_agent_id("2");
  add("s_old", "user", "first question", "user_input");
  add("s_old", "assistant", "answer");
  add("s_agent_only", "assistant", "monologue");
  add("group_x", "user", "group talk", "user_input");
  add("s_new", "user", "older text", "user_input", two);
  // 120 characters, so the preview has to be cut to 100. It is also the later of two user
  // messages, which shows that the preview comes from the last one and not from "older text".
  add("s_new", "user", std::string(120, 'q'), "user_input", two);
  add("s_new", "assistant", "hidden", "llm_output", two);
  memory->rename_session("s_new", "Named");

  auto list = get("/api/sessions");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "s_new");
  // Three rows were added to s_new, but the llm_output one is not counted.
  EXPECT_EQ(list[0]["messages"], 2);
  EXPECT_EQ(list[0]["agent_id"], "2");
  EXPECT_EQ(list[0]["agent_name"], "2");  // an agent without a name shows its path
  EXPECT_EQ(list[0]["agent_db_id"], two);
  EXPECT_EQ(list[0]["display_name"], "Named");
  EXPECT_EQ(list[0]["preview"], std::string(100, 'q'));
  EXPECT_EQ(list[1]["id"], "s_old");
  // The preview stays with the user's text although the assistant's answer is the later row.
  EXPECT_EQ(list[1]["preview"], "first question");

  // The filter takes the agent's path and not its id in the store.
  auto filtered = get("/api/sessions?agent=2");
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["id"], "s_new");
}

TEST_F(SessionsTest, ListsAndRawRecordsAreWrittenAsTheJsonWriterWritesThem) {
  // Texts that need every kind of escape: quotes, backslashes, control
  // characters, non-ASCII in and beyond the basic plane, and a preview cut
  // inside a run of multi-byte characters.
  const std::string tricky = "say \"hi\" \\ back\tslash\nnew line \x01 caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80";
  // 97 + 4 = 101 characters but 97 + 8 = 105 bytes. A preview of 100 characters keeps three of the
  // two-byte letters, 103 bytes; a cut at 100 bytes would split the second one.
  const std::string long_text = std::string(97, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  auto two = memory->get_agent_id("2");
  add("s/one", "user", tricky, "user_input");
  add("s/one", "assistant", "fine", "llm_output");
  add("s\xC3\xA9two", "user", long_text, "user_input", two);
  add("s\xC3\xA9two", "tool", "", "");
  memory->rename_session("s/one", "N\xC3\xA4me \"quoted\"");

  // Covers the list with and without a filter, and raw records by path and by query. The last
  // target names a session without rows, which for raw records is still a 200, whereas the
  // messages routes answer an unknown id with 404.
  const std::vector<std::string> targets = {"/api/sessions", "/api/sessions?agent=2", "/api/sessions/s%2Fone/raw",
                                            "/api/session/raw?sid=s%2Fone&offset=1", "/api/session/raw?sid=none"};
  for (const auto& target : targets) {
    auto reply = corvane::test::http_get(port(), target);
    ASSERT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << target;
    // The text is exactly what the JSON writer gives for the value it holds.
    EXPECT_EQ(reply.body, platform::json::dumps(reply.json())) << target;
  }
  auto list = get("/api/sessions");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "s\xC3\xA9two");
  EXPECT_EQ(list[0]["preview"], std::string(97, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(list[1]["preview"], tricky);
  EXPECT_EQ(list[1]["display_name"], "N\xC3\xA4me \"quoted\"");
  auto raw = get("/api/sessions/s%2Fone/raw");
  ASSERT_EQ(raw.size(), 2u);
  // The test cannot know the time and id in advance, so they are copied from the reply. Comparing
  // whole objects still proves that a raw record has these five fields and no others.
  EXPECT_EQ(raw[0], (Json{{"role", "user"}, {"content", tricky}, {"time", raw[0]["time"]}, {"key", "user_input"},
                          {"id", raw[0]["id"]}}));
  EXPECT_EQ(raw[1]["key"], "llm_output");
  EXPECT_EQ(get("/api/sessions/s%C3%A9two/raw")[1]["content"], "");
}

// The reply is the agent's own record with its sessions added as the last field.
TEST_F(SessionsTest, AgentSessionsCarryTheAgentRecord) {
  auto two = memory->get_agent_id("2");
  add("a", "user", "x", "user_input", two);
  add("a", "assistant", "y", "llm_output", two);
  auto out = get("/api/agents/2/sessions");
  EXPECT_EQ(out["name"], "Two");
  EXPECT_EQ(out["avatar_color"], "#123456");
  ASSERT_EQ(out["sessions"].size(), 1u);
  EXPECT_EQ(out["sessions"][0]["messages"], 2);  // every record of the agent counts here
  auto keys = std::vector<std::string>();
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "sessions");
}

// Reading an agent's record may block, so it must not happen on the thread that runs the event
// loop. The replaced callback notes for each lookup whether it was called on that thread.
TEST_F(SessionsTest, TheAgentARequestNamesIsLookedUpOffTheLoop) {
  std::vector<bool> on_loop;
  sources.records = [&on_loop](const std::string& path) -> std::optional<Json> {
    on_loop.push_back(platform::loop().get_executor().running_in_this_thread());
    if (path != "2") return std::nullopt;
    return Json{{"name", "Two"}};
  };
  const auto unknown = corvane::test::http_get(port(), "/api/sessions?agent=nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "unknown agent: nobody");
  EXPECT_EQ(get("/api/agents/2/sessions")["name"], "Two");
  EXPECT_EQ(get("/api/sessions?agent=2"), Json::array());
  // Three requests name an agent, so at least three lookups are due. Without this check the loop
  // below would pass on an empty vector.
  ASSERT_GE(on_loop.size(), 3u);
  for (bool loop_thread : on_loop) EXPECT_FALSE(loop_thread);
}

TEST_F(SessionsTest, MessagesArePagedOldestFirstWithoutHiddenRecords) {
  // Even numbers are user rows and odd ones assistant rows; m12 alone gets the hidden key
  // llm_callback.
  for (int i = 0; i < 20; ++i) add("s", i % 2 ? "assistant" : "user", "m" + std::to_string(i), i == 12 ? "llm_callback" : "");
  auto page = get("/api/sessions/s/messages?limit=5&offset=10");
  std::vector<std::string> texts;
  for (const auto& m : page) texts.push_back(m["content"]);
  // Offset 10 and limit 5 select m10 to m14 from the stored rows, and m12 is dropped after that.
  // The page comes back one short and is not topped up with m15, so a client must not take a short
  // page for the last one.
  EXPECT_EQ(texts, (std::vector<std::string>{"m10", "m11", "m13", "m14"}));
  EXPECT_FALSE(page[0].contains("agent_id"));
  auto query = get("/api/session/messages?sid=s&limit=2");
  ASSERT_EQ(query.size(), 2u);
  // The query form adds agent_id to each message, while the path form above leaves it out.
  EXPECT_EQ(query[0]["agent_id"], 1);
  EXPECT_EQ(get("/api/session/messages"), Json::array());

  // A paging number that is no number is the client's mistake.
  auto bad = corvane::test::http_get(port(), "/api/sessions/s/messages?limit=ten");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "limit must be a whole number of at least 0");
}

// Paging by message id: after gives the rows that follow it, before gives the nearest rows ahead
// of it, and both come oldest first without the named row itself.
TEST_F(SessionsTest, MessagesPageByKeyForwardAndBackward) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    clock.advance(1s);
    // Calls the store directly because add() drops the id that add_session returns, and the ids
    // are the paging keys here.
    ids.push_back(memory->add_session("k", 1, "user", "m" + std::to_string(i), ""));
  }
  auto texts = [](const Json& page) {
    std::vector<std::string> out;
    for (const auto& m : page) out.push_back(m["content"]);
    return out;
  };
  EXPECT_EQ(texts(get("/api/sessions/k/messages?limit=3&after=" + ids[2])), (std::vector<std::string>{"m3", "m4", "m5"}));
  // Just two rows precede ids[2], so a limit of 3 gives m0 and m1.
  EXPECT_EQ(texts(get("/api/sessions/k/messages?limit=3&before=" + ids[2])), (std::vector<std::string>{"m0", "m1"}));
  // Eight rows precede ids[8]; a limit of 2 takes the closest two, m6 and m7, not m0 and m1.
  EXPECT_EQ(texts(get("/api/session/messages?sid=k&limit=2&before=" + ids[8])), (std::vector<std::string>{"m6", "m7"}));
  // A key that matches no message gives an empty page rather than an error.
  EXPECT_EQ(get("/api/sessions/k/messages?after=msg_gone"), Json::array());
  EXPECT_EQ(memory->loop_thread_calls(), 0u);
}

TEST_F(SessionsTest, MessageLimitIsCappedAtFiveHundred) {
  auto& db = memory->connection();
  // One transaction spares a commit for each insert. It must be committed before the request, as
  // an uncommitted SQLiteCpp transaction rolls back when it is destroyed.
  SQLite::Transaction tx(db);
  for (int i = 0; i < 510; ++i) {
    data::SessionMessageEntry e;
    e.session_id = "big";
    e.role = "user";
    e.content = std::to_string(i);
    memory->insert_session_message(e);
  }
  tx.commit();
  // 1000 are asked for and 510 exist, so a size of 500 can come only from the cap.
  EXPECT_EQ(get("/api/sessions/big/messages?limit=1000").size(), 500u);
}

// Entries of "files" whose _type is media go to _media and the others to _files. Images get a
// field of their own, and metadata keeps what is left, here tool_result.
TEST_F(SessionsTest, MessageAttachmentsAreSplitIntoFilesAndMedia) {
  Json meta = {{"images", {{{"id", "i"}}}},
               {"files", {{{"name", "a.pdf"}}, {{"name", "v.mp4"}, {"_type", "media"}}}},
               {"tool_result", "ok"}};
  add("s", "assistant", "c", "tool_call", 1, meta);
  add("s", "user", "plain", "user_input", 1, meta);
  auto msgs = get("/api/sessions/s/messages");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["images"], meta["images"]);
  EXPECT_EQ(msgs[0]["_files"], (Json::array({{{"name", "a.pdf"}}})));
  EXPECT_EQ(msgs[0]["_media"], (Json::array({{{"name", "v.mp4"}, {"_type", "media"}}})));
  EXPECT_EQ(msgs[0]["metadata"], (Json{{"tool_result", "ok"}}));
  // The second row was stored with the same meta, but as a user_input row of the user it is shown
  // without a metadata field.
  EXPECT_FALSE(msgs[1].contains("metadata"));
}

TEST_F(SessionsTest, RawRecordsIncludeInternalOnes) {
  add("s", "user", "a", "user_input");
  add("s", "assistant", "b", "llm_output");
  add("s", "assistant", "c");
  // Skips the user_input row. Of the two left, the llm_output one is a row that the messages view
  // hides.
  auto raw = get("/api/session/raw?sid=s&offset=1");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0]["key"], "llm_output");
  EXPECT_TRUE(raw[0].contains("id"));
  EXPECT_EQ(get("/api/sessions/s/raw?limit=1").size(), 1u);
  EXPECT_EQ(get("/api/session/raw"), Json::array());
  auto bad = corvane::test::http_get(port(), "/api/sessions/s/raw?offset=two");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "offset must be a whole number of at least 0");
}

// Raw listing returns kRawDefaultLimit rows when no limit or a limit of 0 is given, and at most
// kRawMostLimit however many are asked for.
TEST_F(SessionsTest, RawListingHasADefaultLimitACapAndBoundedOffsets) {
  {
    auto& db = memory->connection();
    SQLite::Transaction tx(db);
    for (int i = 0; i < 5100; ++i) {
      data::SessionMessageEntry e;
      e.session_id = "long";
      // Roles repeat every three rows and keys every four, so internal and ordinary records are
      // mixed throughout the slices compared below.
      e.role = i % 3 ? "assistant" : "user";
      e.key = i % 4 ? "" : "llm_output";
      e.content = std::to_string(i);
      memory->insert_session_message(e);
    }
    tx.commit();
  }
  auto contents = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["content"]);
    return out;
  };
  EXPECT_EQ(get("/api/sessions/long/raw").size(), static_cast<std::size_t>(kRawDefaultLimit));
  EXPECT_EQ(get("/api/session/raw?sid=long&limit=0").size(), static_cast<std::size_t>(kRawDefaultLimit));
  EXPECT_EQ(get("/api/sessions/long/raw?limit=100000").size(), static_cast<std::size_t>(kRawMostLimit));
  // Pages are slices of the whole listing, as before.
  std::vector<std::string> all;
  for (const auto& e : memory->get_conversation_all("long", 0)) all.push_back(e.content);
  // Covers the start, the middle and the end: with 5100 rows, offset 5099 leaves one row, while
  // 5100 and 6000 lie at or past the end. Clamping both iterators to all.size() makes the expected
  // slice empty there, and the route must answer with an empty list too.
  for (int offset : {0, 1, 999, 4990, 5099, 5100, 6000}) {
    std::vector<std::string> want(all.begin() + std::min<std::size_t>(offset, all.size()),
                                  all.begin() + std::min<std::size_t>(offset + 20, all.size()));
    EXPECT_EQ(contents(get("/api/sessions/long/raw?limit=20&offset=" + std::to_string(offset))), want) << offset;
  }
  // Deeper plain offsets are refused: they go by key.
  for (const char* target : {"/api/sessions/long/raw?offset=10001", "/api/sessions/long/messages?offset=10001"}) {
    auto refused = corvane::test::http_get(port(), target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_EQ(refused.json()["error"], "offset must be at most 10000; page further with after or before") << target;
  }
  // 10000 is the largest offset accepted, even though this session has fewer rows than that.
  EXPECT_EQ(corvane::test::http_get(port(), "/api/sessions/long/messages?offset=10000").status, 200);
  EXPECT_EQ(memory->loop_thread_calls(), 0u);
}

// An id that contains slashes is passed as sid with %2F. The steps build on each other: rename,
// clear, then delete, each checked in the store before the next.
TEST_F(SessionsTest, SlashedIdsWorkThroughTheQueryForms) {
  add("chat/with/slash", "user", "hi", "user_input");
  EXPECT_EQ(get("/api/session/messages?sid=chat%2Fwith%2Fslash").size(), 1u);
  // The name is trimmed before it is stored and echoed, so " N " becomes "N".
  EXPECT_EQ(send("PUT", "/api/session/rename?sid=chat%2Fwith%2Fslash", R"({"name": " N "})").json(),
            (Json{{"ok", true}, {"name", "N"}}));
  EXPECT_EQ(memory->get_session_name("chat/with/slash"), "N");
  EXPECT_EQ(send("DELETE", "/api/session/messages?sid=chat%2Fwith%2Fslash").json(),
            (Json{{"ok", true}, {"cleared", true}}));
  EXPECT_TRUE(memory->get_conversation_all("chat/with/slash").empty());
  EXPECT_EQ(memory->get_session_name("chat/with/slash"), "N");  // clearing keeps the name
  EXPECT_EQ(send("DELETE", "/api/session?sid=chat%2Fwith%2Fslash").json(), (Json{{"ok", true}, {"deleted", true}}));
  EXPECT_EQ(memory->get_session_name("chat/with/slash"), "");
  // One entry for two DELETE calls: deleting the session cleans up its state, clearing its
  // messages does not.
  EXPECT_EQ(cleaned, std::vector<std::string>{"chat/with/slash"});
}

TEST_F(SessionsTest, QueryFormsWithoutSidAreRefused) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/api/session"}, {"DELETE", "/api/session/messages"}, {"PUT", "/api/session/rename"}}) {
    // The body is a valid rename, so the 400 can come only from the absent sid.
    auto r = send(method, target, R"({"name": "x"})");
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", "missing sid"}}));
  }
  EXPECT_TRUE(cleaned.empty());
}

// The limit is inclusive: 100 characters pass and 101 fail. A name of three spaces is refused as
// empty, since blanks at the ends do not count.
TEST_F(SessionsTest, RenameChecksTheLength) {
  struct Case {
    std::string body;
    int status;
  } cases[] = {{"{\"name\": \"" + std::string(100, 'x') + "\"}", 200},
               {"{\"name\": \"" + std::string(101, 'x') + "\"}", 400},
               {R"({"name": "   "})", 400},
               {"not json", 400}};
  for (const auto& c : cases) EXPECT_EQ(send("PUT", "/api/sessions/s/rename", c.body).status, c.status) << c.body;
  EXPECT_EQ(send("PUT", "/api/sessions/s/rename", "{\"name\": \"" + std::string(101, 'x') + "\"}").json()["error"],
            "Name cannot exceed 100 characters");
  EXPECT_EQ(send("PUT", "/api/sessions/s/rename", R"({"name": "   "})").json()["error"], "Name cannot be empty");
}

// An id no session has had is not found; a session emptied by a clear (its
// owner is kept) is an empty page.
TEST_F(SessionsTest, OnlyAnIdNoSessionHasHadIsNotFound) {
  // The owner record outlives the messages. It is how an emptied session can still be told from an
  // id that was never used.
  ASSERT_TRUE(memory->record_owner("s_kept", "1"));
  add("s_kept", "user", "hello");
  for (const char* path : {"/api/sessions/s_never/messages", "/api/session/messages?sid=s_never"}) {
    auto r = send("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.json()["error"], "No session s_never") << path;
  }
  EXPECT_EQ(get("/api/sessions/s_kept/messages").size(), 1u);
  memory->clear_conversation("s_kept");
  auto emptied = send("GET", "/api/sessions/s_kept/messages");
  EXPECT_EQ(emptied.status, 200);
  EXPECT_EQ(emptied.json(), Json::array());
}

// The handlers ask the sources for the store, so dropping it after SetUp is enough to reach the
// paths without one. Reads give empty lists, not errors.
TEST_F(SessionsTest, WithoutAMemoryStoreReadsAreEmpty) {
  // The fixture and the sources each hold a reference, and both have to go before the store is
  // released.
  memory.reset();
  sources.store.reset();
  EXPECT_EQ(get("/api/sessions"), Json::array());
  EXPECT_EQ(get("/api/sessions/s/messages"), Json::array());
  EXPECT_EQ(get("/api/agents/2/sessions")["sessions"], Json::array());
  EXPECT_EQ(send("DELETE", "/api/sessions/s").json()["deleted"], true);
  // Deleting still cleans up the session's state when there is no store to delete rows from.
  EXPECT_EQ(cleaned, std::vector<std::string>{"s"});
}

}  // namespace
}  // namespace corvane::chat
