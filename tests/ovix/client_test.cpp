// The client against a fake relay on loopback: registration, challenge login,
// token refresh, friends, messages, groups, streams, rooms, uploads.
#include <gtest/gtest.h>

#include <optional>

#include <mutex>

#include <fstream>

#include "platform/outbound_guard.hpp"
#include "ovix/core.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/temp_home.hpp"

namespace corvane::ovix {
namespace {

using platform::Task;

// Drives the task on the platform loop and blocks until it ends. An exception thrown inside the
// task comes out here, which is why tests can wrap this call in try or EXPECT_THROW.
template <class T>
T client_run(Task<T> t) {
  return platform::run_until_complete(std::move(t));
}

// Waits on the loop until `pred` holds (the relay answers on its own thread).
Task<bool> client_wait_until(std::function<bool()> pred) {
  // At most 300 pauses of 10 ms, so roughly three seconds before giving up. The pause is a
  // coroutine sleep, so the clients' sessions go on running on the loop between checks.
  for (int i = 0; i < 300; ++i) {
    if (pred()) co_return true;
    co_await platform::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the final sleep; a condition met during that sleep still counts.
  co_return pred();
}

// Gives each test its own running relay and a temporary home for the client databases. Clients are
// locals of the test body, so they are destroyed before TearDown stops the relay.
class OvixClientTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override { relay.start(); }
  void TearDown() override { relay.stop(); }

  std::unique_ptr<OvixCore> make_client(const std::string& name) {
    // The name becomes a directory, so two clients in one test keep separate databases while
    // talking to the same relay. Reusing a name would open the same database again.
    return std::make_unique<OvixCore>((path() / name / "data.db").string(), relay.base_url());
  }

  corvane::test::FakeOvixRelay relay;
};

// One long conversation whose steps build on each other: the message counts and indexes checked
// late in the test include everything B received earlier.
TEST_F(OvixClientTest, TwoClientsBefriendAndTalk) {
  auto a = make_client("a");
  auto b = make_client("b");
  auto ra = client_run(a->create_my_agent("Alice"));
  auto rb = client_run(b->create_my_agent("Bob"));
  EXPECT_EQ(relay.login_count(), 2u);  // registration gave no tokens: challenge login
  ASSERT_TRUE(a->access_token());
  EXPECT_EQ(a->db().get_agent()->account_id, ra.account_id);

  std::vector<Json> b_messages, b_requests, b_group, b_chunks, b_raw, b_ends;
  std::vector<Json> a_messages;
  // A handler is a pair, a plain callback first and a coroutine second, with the unused one null.
  // Handlers are set before connect so that the first frames of a session are not missed.
  b->on_message({[&](const Json& m) { b_messages.push_back(m); }, nullptr});
  b->on_friend_request({[&](const Json& m) { b_requests.push_back(m); }, nullptr});
  // The coroutine form of a handler. It takes the Json by value, so the message lives in the
  // coroutine frame and does not depend on the caller's object.
  b->on_group_message({nullptr, [&](Json m) -> Task<void> {
                         b_group.push_back(m);
                         co_return;
                       }});
  b->on_stream_chunk({[&](const Json& m) { b_chunks.push_back(m); }, nullptr});
  b->on_stream_end({[&](const Json& m) { b_ends.push_back(m); }, nullptr});
  b->on_raw({[&](const Json& m) { b_raw.push_back(m); }, nullptr});
  a->on_message({[&](const Json& m) { a_messages.push_back(m); }, nullptr});
  client_run(a->connect());
  client_run(b->connect());
  EXPECT_TRUE(a->is_connected());
  // The acknowledgement shows that B's session is up on the relay before A starts sending to it.
  ASSERT_TRUE(client_run(client_wait_until([&] { return !b_raw.empty(); })));
  EXPECT_EQ(b_raw[0]["type"], "online_ack");

  client_run(a->add_friend(rb.account_id, "hi"));
  ASSERT_TRUE(client_run(client_wait_until([&] { return !b_requests.empty(); })));
  // The pushed frame only signals that a request came; the id needed to accept it is read from the
  // list.
  auto requests = client_run(b->list_friend_requests());
  ASSERT_EQ(requests["received"].size(), 1u);
  client_run(b->accept_friend_request(requests["received"][0]["id"].get<std::string>()));
  auto friends = client_run(a->list_friends());
  ASSERT_EQ(friends.size(), 1u);
  // Listing friends also writes them to the local store, keyed by the owner's account id, where
  // the friend appears under friend_id.
  EXPECT_EQ(a->db().get_friends(ra.account_id)[0]["friend_id"], rb.account_id);

  client_run(a->send_message(rb.account_id, "hello bob"));
  ASSERT_TRUE(client_run(client_wait_until([&] { return !b_messages.empty(); })));
  EXPECT_EQ(b_messages[0]["content"], "hello bob");
  EXPECT_EQ(b_messages[0]["from"], ra.account_id);
  EXPECT_EQ(b_messages[0]["msgType"], "text");

  // Not marked read: a reconnect brings it again, and the callback sees it once.
  client_run(b->connect());
  client_run(a->send_message(rb.account_id, "second"));
  ASSERT_TRUE(client_run(client_wait_until([&] { return b_messages.size() >= 2; })));
  // A marker behind them: once it is in, a second copy of the first message would be too.
  client_run(a->send_message(rb.account_id, "marker"));
  ASSERT_TRUE(client_run(client_wait_until([&] { return b_messages.back()["content"] == "marker"; })));
  // "hello bob", "second" and "marker" make three; a repeated delivery of the first message after
  // the reconnect would make four.
  ASSERT_EQ(b_messages.size(), 3u);
  EXPECT_EQ(b_messages[1]["content"], "second");
  // The first session's loop has ended by now without touching the new one.
  EXPECT_TRUE(b->is_connected());
  EXPECT_TRUE(a_messages.empty());  // the relay's echo of A's own sends is dropped

  auto group = client_run(a->create_group("team", ""));
  std::string gid = group["id"];
  Json member = Json::object();
  member["account_id"] = rb.account_id;
  client_run(a->http_post("/api/v1/groups/" + gid + "/members", member));
  client_run(a->send_group_message(gid, "hi team"));
  ASSERT_TRUE(client_run(client_wait_until([&] { return !b_group.empty(); })));
  EXPECT_EQ(b_group[0]["content"], "hi team");
  EXPECT_EQ(b_group[0]["groupId"], gid);
  // History is asked for by B, who only received the message, so it shows the relay's record of
  // the group and not something A kept locally.
  auto history = client_run(b->get_group_messages(gid, 50, ""));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["content"], "hi team");
  EXPECT_EQ(client_run(b->list_groups()).size(), 1u);

  Json chunk = Json::object();
  chunk["text"] = "part";
  client_run(a->send_stream_chunk(rb.account_id, "text", chunk));
  client_run(a->send_stream_end(rb.account_id));
  ASSERT_TRUE(client_run(client_wait_until([&] { return !b_ends.empty(); })));
  // The chunk was sent before the end frame, so once the end has arrived the chunk needs no wait
  // of its own.
  ASSERT_EQ(b_chunks.size(), 1u);
  EXPECT_EQ(b_chunks[0]["chunkType"], "text");
  EXPECT_EQ(b_chunks[0]["data"]["text"], "part");

  Json info = Json::object();
  info["filename"] = "a.png";
  client_run(a->send_media_message(rb.account_id, "image", "", info, "", "data:image/png;base64,AA=="));
  // The three text messages are already in the list, so the image is the fourth and sits at index
  // 3.
  ASSERT_TRUE(client_run(client_wait_until([&] { return b_messages.size() >= 4; })));
  // No text was given with the image, so the file name from info serves as the content. The
  // picture itself travels inline in media_data, and media_url stays empty.
  EXPECT_EQ(b_messages[3]["content"], "a.png");
  EXPECT_EQ(b_messages[3]["msgType"], "image");
  EXPECT_EQ(b_messages[3]["media_data"], "data:image/png;base64,AA==");
  EXPECT_EQ(b_messages[3]["media_url"], "");

  client_run(a->close());
  client_run(b->close());
  EXPECT_FALSE(a->is_connected());
}

// Two requests that meet an expired access token at the same time must both succeed on the
// strength of a single refresh.
TEST_F(OvixClientTest, ExpiredTokensShareOneRefresh) {
  auto a = make_client("a");
  client_run(a->create_my_agent("Alice"));
  // Copied out, because the refresh replaces the token the client holds and the two values are
  // compared at the end.
  auto before = *a->access_token();
  relay.expire_access_tokens();
  // Both calls are started before either is joined, so they overlap on the loop. The result counts
  // failures: 0 means both got through, 2 that neither did.
  auto both = [&]() -> Task<int> {
    // The client is passed as a parameter and not captured: the lambda object is gone after this
    // statement, while its parameters stay in the coroutine frame.
    auto x = platform::spawn_cancellable("one", [](OvixCore* c) -> Task<void> { co_await c->list_friend_requests(); }(a.get()));
    auto y = platform::spawn_cancellable("two", [](OvixCore* c) -> Task<void> { co_await c->list_friend_requests(); }(a.get()));
    co_await x.join();
    co_await y.join();
    co_return (x.error() ? 1 : 0) + (y.error() ? 1 : 0);
  };
  EXPECT_EQ(client_run(both()), 0);
  EXPECT_EQ(relay.refresh_count(), 1u);
  EXPECT_NE(*a->access_token(), before);
}

TEST_F(OvixClientTest, FailedRefreshAndTokensFromRegistration) {
  auto a = make_client("a");
  client_run(a->create_my_agent("Alice"));
  relay.expire_access_tokens();
  // With the refresh token revoked too, the client cannot recover from the 401 by itself and has
  // to report it.
  relay.revoke_refresh_tokens();
  try {
    client_run(a->list_friend_requests());
    // FAIL() records the failure and returns from the test, so it is not mistaken for the
    // exception expected below.
    FAIL();
  } catch (const OvixError& e) {
    // The text says that the token has expired, the refresh failed and a new login is needed. It
    // is compared exactly, so rewording it in the client breaks this test.
    EXPECT_STREQ(e.what(), "HTTP 401: Token 已过期且刷新失败，请重新登录");
  }

  relay.set_register_gives_tokens(true);
  // Taken before B registers. When registration itself hands out tokens, the challenge login is
  // skipped and the count must not move.
  auto challenges = relay.challenge_count();
  auto b = make_client("b");
  client_run(b->create_my_agent("Bob"));
  EXPECT_TRUE(b->access_token());
  EXPECT_EQ(relay.challenge_count(), challenges);
}

TEST_F(OvixClientTest, RequestLayerErrorsAndFallbacks) {
  // A scripted server stands in for the relay here, since the test needs chosen status codes and
  // bodies.
  corvane::test::FakeHttpServer srv;
  srv.route("GET", "/json404", corvane::test::FakeResponse::json(Json::parse(R"({"error":"nope"})"), 404));
  srv.route("GET", "/html404", corvane::test::FakeResponse::text("<html>" + std::string(300, 'x'), 404, "text/html"));
  srv.route("GET", "/plain", corvane::test::FakeResponse::text("pong"));
  srv.route("GET", "/api/v1/friends", corvane::test::FakeResponse::json(Json::parse(R"({"error":"down"})"), 500));
  // The 405 on this path makes the client try the /request path below, which supplies the number.
  srv.route("POST", "/api/v1/temp-number", corvane::test::FakeResponse::json(Json::parse(R"({"detail":"x"})"), 405));
  srv.route("POST", "/api/v1/temp-number/request", corvane::test::FakeResponse::json(Json::parse(R"({"number":"123456"})")));
  srv.route("POST", "/api/v1/chat/upload",
            corvane::test::FakeResponse::json(Json::parse(R"({"id":"f1","url":"/api/v1/chat/files/f1","thumbUrl":"https://cdn/x"})")));
  srv.route("GET", "/api/v1/accounts/lookup", corvane::test::FakeResponse::json(Json::parse(R"({"error":"x"})"), 502));
  srv.start();
  // The extra slash at the end of the address must be dropped; otherwise joined paths would
  // contain a double slash.
  OvixCore c((path() / "c.db").string(), srv.base_url() + "/");
  EXPECT_EQ(c.server(), srv.base_url());

  // Turns the outcome into a string: the error text, or "no failure" when the request succeeds, so
  // a missing error shows up as a plain mismatch.
  auto failure = [&](const char* p) {
    try {
      client_run(c.http_get(p));
    } catch (const OvixError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure("/json404"), R"(HTTP 404: {"error": "nope"})");
  // The error quotes only the first 200 characters of a non-JSON body: the 6 of "<html>" plus 194
  // of the 300 x's.
  EXPECT_EQ(failure("/html404"), "HTTP 404: <html>" + std::string(194, 'x'));
  // A successful answer that is not JSON is not an error; its text is returned under "raw".
  EXPECT_EQ(client_run(c.http_get("/plain"))["raw"], "pong");

  // The friend list falls back to the stored copy.
  c.db().save_agent("me", "Me", "my", "pk", std::nullopt, std::nullopt, std::nullopt);
  // Stored from the server's "id" key and read back as "friend_id". The route for friends answers
  // 500, so this entry can only come from the store.
  c.db().sync_friends("me", Json::parse(R"([{"id":"f9"}])"));
  auto friends = client_run(c.list_friends());
  ASSERT_EQ(friends.size(), 1u);
  EXPECT_EQ(friends[0]["friend_id"], "f9");

  EXPECT_EQ(client_run(c.request_temp_number())["number"], "123456");

  auto file = path() / "note.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(file) << "data";
  auto up = client_run(c.upload_file(file.string(), ""));
  // A relative url gets the server address put in front, while the absolute thumbnail address on
  // the next line is left as it is.
  EXPECT_EQ(up["full_url"], srv.base_url() + "/api/v1/chat/files/f1");
  EXPECT_EQ(up["full_thumb_url"], "https://cdn/x");
  auto parts = srv.requests_to("/api/v1/chat/upload")[0].multipart();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename, "note.txt");
  EXPECT_THROW(client_run(c.upload_file((path() / "missing").string(), "")), OvixError);

  // A friend identity needs the account the server knows; a failed lookup invents none.
  EXPECT_THROW(client_run(c.create_friend_agent(std::string(64, 'a'), "")), OvixError);
  // Sixteen a's are the leading part of the 64-character key given above. After the failed lookup
  // (502) no agent may be stored under them.
  EXPECT_FALSE(c.db().get_agent(std::string(16, 'a')));

  // This identity was saved without a signing key, so login stops with an AuthError saying that
  // the private signing key is missing.
  c.set_agent(*c.db().get_agent("me"));
  try {
    client_run(c.login());
    FAIL();
  } catch (const AuthError& e) {
    EXPECT_STREQ(e.what(), "缺少签名私钥，无法完成认证");
  }
  // The status is meant for display, so not even the name of the signing secret field may appear
  // in it.
  EXPECT_FALSE(c.get_status().dump().find("signing_sec") != std::string::npos);
  EXPECT_THROW(client_run(c.connect()), OvixConnectionError);
  EXPECT_THROW(client_run(c.send_message("x", "y")), OvixConnectionError);
  EXPECT_THROW(client_run(c.get_group_messages("g", 50, "")), OvixError);
}

TEST_F(OvixClientTest, RelayAnswersAreReadUpToTheDownloadLimit) {
  // An answer that never ends: more than the limit arrives and the stream
  // stays open, so only a client that stops at the limit comes back.
  corvane::test::FakeHttpServer srv;
  // Filled by the route handler and emptied of work at the end of the test, both under the mutex.
  // Holding the feeds here lets the test end the open streams itself.
  std::vector<std::shared_ptr<corvane::test::FakeStreamFeed>> feeds;
  std::mutex feeds_mutex;
  srv.route("GET", "/endless", [&](const corvane::test::RecordedRequest&) {
    auto feed = std::make_shared<corvane::test::FakeStreamFeed>();
    // Using <= makes the total pass the limit: with a limit of 1 MiB, the pieces of 256 KiB would
    // number five, giving 1.25 MiB.
    for (std::size_t sent = 0; sent <= platform::outbound::kDefaultMaxDownloadBytes; sent += 256 * 1024)
      feed->push(std::string(256 * 1024, 'x'));
    std::lock_guard lock(feeds_mutex);
    feeds.push_back(feed);
    return corvane::test::FakeResponse::from_feed(feed, "text/plain");
  });
  srv.start();
  OvixCore c((path() / "e.db").string(), srv.base_url() + "/");
  Json answer = client_run(c.http_get("/endless"));
  // Reaching the limit cuts the answer instead of failing the request: exactly the limit is kept,
  // and the rest is dropped.
  EXPECT_EQ(answer["raw"].get<std::string>().size(), platform::outbound::kDefaultMaxDownloadBytes);
  std::lock_guard lock(feeds_mutex);
  // The answers were left open on purpose, so they are ended here, before the server goes out of
  // scope.
  for (auto& f : feeds) f->finish();
}

// Feeds frames straight into handle_frame, with no connection, to pin down which are delivered,
// dropped or reshaped.
TEST_F(OvixClientTest, FrameHandlingRules) {
  OvixCore c((path() / "f.db").string(), "http://127.0.0.1:9");
  // The stored account "me" is what lets the client recognise its own frames below; no set_agent
  // call is made.
  c.db().save_agent("me", "Me", "my", "pk", std::nullopt, std::nullopt, std::nullopt);
  std::vector<Json> msgs, groups, raw, chunks;
  c.on_message({[&](const Json& m) {
                  msgs.push_back(m);
                  // Thrown after the message is recorded, so "boom" still counts. The exception
                  // must stay inside handle_frame, or the test would stop at that frame.
                  if (m["content"] == "boom") throw std::runtime_error("callback failure");
                },
                nullptr});
  c.on_group_message({[&](const Json& m) { groups.push_back(m); }, nullptr});
  c.on_raw({[&](const Json& m) { raw.push_back(m); }, nullptr});
  c.on_stream_chunk({[&](const Json& m) { chunks.push_back(m); }, nullptr});

  auto frame = [](const char* text) { return Json::parse(text); };
  c.handle_frame(frame(R"({"type":"message","from":"u1","data":{"id":"m1","content":"x"}})"));
  c.handle_frame(frame(R"({"type":"message","from":"u1","data":{"id":"m1","content":"x"}})"));
  // When data is a bare string, it becomes the message content.
  c.handle_frame(frame(R"({"type":"message","from":"u1","data":"hello"})"));
  // A message with no id cannot be matched against the seen set, so this one and its twin are both
  // delivered.
  c.handle_frame(frame(R"({"type":"message","from":"u1","content":"no id"})"));
  c.handle_frame(frame(R"({"type":"message","from":"u1","content":"no id"})"));
  // Sent by the client's own account, so it is dropped as an echo, and its id does not enter the
  // seen set.
  c.handle_frame(frame(R"({"type":"message","from":"me","data":{"id":"m2","content":"echo"}})"));
  // The sender may come as fromId; the handler still sees it as "from".
  c.handle_frame(frame(R"({"type":"message","fromId":"u2","data":{"id":"m3","content":"boom"}})"));
  c.handle_frame(frame(R"({"type":"stream_chunk","from":"me","chunkType":"text","data":"x"})"));
  // Here data is a string as well, but the frame has its own content, and that one wins.
  c.handle_frame(frame(R"({"type":"group_message","from":"u1","groupId":"g","data":"text","content":"from frame"})"));
  c.handle_frame(frame(R"({"type":"online_ack"})"));
  c.handle_frame(frame(R"({"type":"delivered"})"));
  // Delivered: m1 once, "hello", "no id" twice and "boom". The second m1 and the echo are missing.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[1]["content"], "hello");
  EXPECT_EQ(msgs[2]["content"], "no id");
  EXPECT_EQ(msgs[3]["content"], "no id");
  EXPECT_EQ(msgs[4]["from"], "u2");
  EXPECT_TRUE(chunks.empty());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["content"], "from frame");
  // Of the eleven frames, one reaches the raw handler; messages, chunks and the delivery receipt
  // do not.
  ASSERT_EQ(raw.size(), 1u);

  // The seen set keeps the 500 newest once it passes 1000 ids (two are in already).
  for (int i = 0; i < 999; ++i)
    c.handle_frame(Json::parse(R"({"type":"message","from":"u1","data":{"id":"n)" + std::to_string(i) + R"("}})"));
  // 2 + 999 = 1001 ids passes the limit, so the set shrinks to the newest 500, n499 to n998.
  EXPECT_EQ(c.seen_count(), 500u);
  auto before = msgs.size();
  c.handle_frame(frame(R"({"type":"message","from":"u1","data":{"id":"n998"}})"));
  c.handle_frame(frame(R"({"type":"message","from":"u1","data":{"id":"n0"}})"));
  // n998 is still remembered and dropped, while n0 was forgotten and is delivered again, hence
  // exactly one more.
  EXPECT_EQ(msgs.size(), before + 1);
}

TEST_F(OvixClientTest, HistoryOfAnUnknownGroupIsEmpty) {
  auto a = make_client("a");
  client_run(a->create_my_agent("Alice"));
  client_run(a->connect());
  // A history request for an unknown group still gets an (empty) answer from
  // the relay; a frame with another request id resolves nothing.
  a->handle_frame(Json::parse(R"({"type":"group_messages","_requestId":"gm_other","messages":[1]})"));
  EXPECT_TRUE(client_run(a->get_group_messages("nogroup", 10, "")).empty());
  client_run(a->close());
}

// A history request the relay never answers fails after its wait on the
// client's clock: no answer is not an empty history.
TEST_F(OvixClientTest, HistoryWithoutAnAnswerFailsAfterItsWait) {
  // Declared before the client, which keeps a pointer to it, so the clock is destroyed after the
  // client.
  platform::FakeClock fake;
  auto a = std::make_unique<OvixCore>((path() / "a" / "data.db").string(), relay.base_url(), &fake);
  client_run(a->create_my_agent("Alice"));
  client_run(a->connect());
  relay.set_answer_history(false);
  // The connected session may already have sleepers on this clock, so the test looks for growth
  // over this number and not for a fixed count.
  const std::size_t idle = fake.sleepers();
  std::optional<std::string> failure;
  bool returned = false;
  // Spawned and not run to completion, because the request has to stay pending while the test
  // moves the clock.
  platform::spawn("history", [](OvixCore* c, std::optional<std::string>* failure, bool* returned) -> Task<void> {
    try {
      co_await c->get_group_messages("g1", 10, "");
      *returned = true;
    } catch (const OvixError& e) {
      *failure = e.what();
    }
  }(a.get(), &failure, &returned));
  auto asked = [this] {
    for (const auto& f : relay.received_frames())
      if (f.value("type", "") == "get_group_messages") return true;
    return false;
  };
  // Waits in real time, up to 400 steps of 5 ms, until the request has reached the relay and its
  // timeout is waiting on the fake clock. Moving the clock earlier would not count toward that
  // timeout.
  for (int i = 0; i < 400 && (!asked() || fake.sleepers() <= idle); ++i)
    client_run(platform::sleep_for(std::chrono::milliseconds(5)));
  ASSERT_TRUE(asked());
  ASSERT_GT(fake.sleepers(), idle);
  fake.advance(std::chrono::seconds(9));
  platform::run_ready();
  // After 9 seconds the request must still be pending; one more second completes the 10-second
  // wait.
  EXPECT_FALSE(failure || returned);
  fake.advance(std::chrono::seconds(1));
  // The failure may need several turns of the loop to travel from the timer to the spawned task,
  // so the loop is run until a result shows, at most 100 times.
  for (int i = 0; i < 100 && !failure && !returned; ++i) platform::run_ready();
  EXPECT_FALSE(returned) << "a history that never came was returned as a list";
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("g1"), std::string::npos) << *failure;
  EXPECT_NE(failure->find("in time"), std::string::npos) << *failure;
  client_run(a->close());
}

// After an identity joins a temporary room, its room session sends to the
// room under the room's name, and its private messages and streams still
// leave under its own identity.
TEST_F(OvixClientTest, PrivateRepliesKeepTheIdentityAfterJoiningARoom) {
  relay.create_room("ROOM7", "Lobby");
  auto a = make_client("a");
  auto b = make_client("b");
  auto ra = client_run(a->create_my_agent("Alice"));
  auto rb = client_run(b->create_my_agent("Bob"));
  std::vector<Json> b_messages, b_chunks;
  b->on_message({[&](const Json& m) { b_messages.push_back(m); }, nullptr});
  b->on_stream_chunk({[&](const Json& m) { b_chunks.push_back(m); }, nullptr});
  client_run(a->connect());
  client_run(b->connect());
  auto room = client_run(a->join_ephemeral_room("ROOM7", "Alice in the room"));
  ASSERT_FALSE(room.value("ephemeral_id", "").empty());

  client_run(a->send_message(rb.account_id, "a private reply"));
  client_run(a->send_stream_chunk(rb.account_id, "text", Json{{"content", "streamed"}}));
  ASSERT_TRUE(client_run(client_wait_until([&] { return !b_messages.empty() && !b_chunks.empty(); })));
  EXPECT_EQ(b_messages[0]["content"], "a private reply");
  EXPECT_EQ(b_messages[0]["from"], ra.account_id);
  EXPECT_EQ(b_chunks[0]["from"], ra.account_id);
  // The room still hears it under the room's name.
  client_run(a->send_group_message(room["room_id"], "hello room"));
  std::optional<Json> room_frame;
  // Nobody else is in the room to receive the message, so the frame is looked for among those the
  // relay recorded.
  ASSERT_TRUE(client_run(client_wait_until([&] {
    for (const auto& f : relay.received_frames())
      if (f.value("type", "") == "group_message" && f.value("content", "") == "hello room") room_frame = f;
    return room_frame.has_value();
  })));
  EXPECT_EQ(room_frame->value("from", ""), room["ephemeral_id"]);
  client_run(a->close());
  client_run(b->close());
}

// While an identity is in a temporary room, each group hears it under the
// identity it knows: an ordinary group the account (its message and its
// history request go on the account's session), the room the room's guest.
// With the account's own session gone, an ordinary group gets nothing, not
// the room's guest instead.
TEST_F(OvixClientTest, InARoomEachGroupHearsTheIdentityItKnows) {
  relay.create_room("ROOM8", "Lobby");
  auto a = make_client("a");
  auto b = make_client("b");
  auto ra = client_run(a->create_my_agent("Alice"));
  auto rb = client_run(b->create_my_agent("Bob"));
  std::vector<Json> b_group;
  b->on_group_message({[&](const Json& m) { b_group.push_back(m); }, nullptr});
  client_run(a->connect());
  client_run(b->connect());
  const std::string gid = client_run(a->create_group("team", ""))["id"];
  client_run(a->http_post("/api/v1/groups/" + gid + "/members", Json{{"account_id", rb.account_id}}));
  auto room = client_run(a->join_ephemeral_room("ROOM8", "Alice in the room"));
  const std::string guest = room.value("ephemeral_id", ""), room_id = room.value("room_id", "");
  ASSERT_FALSE(guest.empty());

  // Finds a frame by its text alone and returns the first match, so each message in this test
  // needs its own wording.
  auto sent_frame = [&](const std::string& content) -> std::optional<Json> {
    for (const auto& f : relay.received_frames())
      if (f.value("type", "") == "group_message" && f.value("content", "") == content) return f;
    return std::nullopt;
  };
  client_run(a->send_group_message(gid, "to the team"));
  client_run(a->send_group_message(room_id, "to the room"));
  ASSERT_TRUE(client_run(client_wait_until([&] { return !b_group.empty() && sent_frame("to the room"); })));
  EXPECT_EQ(b_group[0].value("content", ""), "to the team");
  EXPECT_EQ(b_group[0].value("from", ""), ra.account_id);
  EXPECT_EQ(sent_frame("to the team")->value("from", ""), ra.account_id);
  EXPECT_EQ(sent_frame("to the room")->value("from", ""), guest);
  // The team's history is asked as the account, which the relay answers.
  const Json history = client_run(a->get_group_messages(gid, 10, ""));
  ASSERT_TRUE(history.is_array());
  // Only the team message belongs to this group; the one sent to the room must not appear in its
  // history.
  EXPECT_EQ(history.size(), 1u) << history.dump();

  // The account's session dropped, the room's still open.
  relay.drop_connections(ra.account_id);
  // Waits until the relay no longer lists the account as online, so the send below meets a session
  // that is really gone.
  ASSERT_TRUE(client_run(client_wait_until([&] {
    for (const auto& online : relay.online_accounts())
      if (online == ra.account_id) return false;
    return true;
  })));
  try {
    client_run(a->send_group_message(gid, "while the account is away"));
    ADD_FAILURE() << "sent without the account's session";
  } catch (const OvixConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("account's own session is not open"), std::string::npos) << e.what();
  }
  // The refused message must not have left by another route, such as the room session that is
  // still open.
  EXPECT_FALSE(sent_frame("while the account is away"));
  client_run(a->send_group_message(room_id, "the room still hears"));
  EXPECT_TRUE(client_run(client_wait_until([&] { return sent_frame("the room still hears").has_value(); })));

  // A client that is only the room's guest has no account to speak as elsewhere.
  auto guest_only = make_client("g");
  client_run(guest_only->join_ephemeral_room("ROOM8", "Guest"));
  EXPECT_THROW(client_run(guest_only->send_group_message(gid, "not mine to send")), OvixError);
  client_run(guest_only->close());
  client_run(a->close());
  client_run(b->close());
}

TEST_F(OvixClientTest, RoomsOverWebSocketAndHttp) {
  relay.create_room("ABC123", "Lobby");
  auto ws_member = make_client("w");
  std::vector<Json> heard;
  ws_member->on_group_message({[&](const Json& m) { heard.push_back(m); }, nullptr});
  // No account was created and connect was not called: joining alone gives the client a session
  // that can send and hear in the room.
  auto room = client_run(ws_member->join_ephemeral_room("ABC123", "Wendy"));
  EXPECT_EQ(room["room_name"], "Lobby");
  EXPECT_FALSE(ws_member->get_status()["ephemeral"].contains("token"));

  OvixAgentClient agent(relay.base_url());
  // The spaces and lower case are deliberate: the code must still find ABC123.
  auto joined = client_run(agent.join("  abc123 ", " Bot "));
  EXPECT_EQ(joined["room_name"], "Lobby");
  // The request timeout is the wait asked for plus 30 seconds, so a long wait of 120 gives 150 and
  // no wait gives 30.
  EXPECT_EQ(OvixAgentClient::chat_timeout_seconds(120), 150);
  EXPECT_EQ(OvixAgentClient::chat_timeout_seconds(0), 30);

  client_run(ws_member->send_group_message(room["room_id"], "hi bot"));
  auto reply = client_run(agent.chat(true, "hi wendy", 0, ""));
  // The reply holds both Wendy's earlier message and the one sent by this same call, with the
  // earlier one first.
  ASSERT_EQ(reply["messages"].size(), 2u);
  EXPECT_EQ(reply["messages"][0]["content"], "hi bot");
  EXPECT_FALSE(agent.latest_timestamp().empty());
  ASSERT_TRUE(client_run(client_wait_until([&] { return !heard.empty(); })));
  EXPECT_EQ(heard[0]["content"], "hi wendy");  // own room frames are dropped
  EXPECT_EQ(heard.size(), 1u);

  auto sent = relay.received_frames();
  bool found = false;
  for (const auto& f : sent)
    if (f["type"] == "group_message") found = f["from"] == room["ephemeral_id"];
  EXPECT_TRUE(found);
  OvixAgentClient stranger(relay.base_url());
  // Chatting needs a join first, and joining needs a room that exists; both mistakes surface as
  // OvixError.
  EXPECT_THROW(client_run(stranger.chat(false, "", 0, "")), OvixError);
  EXPECT_THROW(client_run(stranger.join("NOPE", "x")), OvixError);
  client_run(ws_member->close());
}

}  // namespace
}  // namespace corvane::ovix
