// Streamed replies against the fake provider.
#include <gtest/gtest.h>

#include <optional>

#include "llm_test_util.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::llm {
namespace {

using Kind = StreamPiece::Kind;
using corvane::test::FakeModelServer;
using corvane::test::ModelReply;
using testing::drain;
using testing::run;

// One row per wire format. The settings are built by a function because they need the address of a
// fake server that exists only once a test has started it; name labels failures, and dialect
// selects the events render_events() produces.
struct DialectCase {
  const char* name;
  LLMSettings (*settings)(const FakeModelServer&);
  corvane::test::ModelDialect dialect;
};

LLMSettings openai(const FakeModelServer& srv) {
  LLMSettings s;
  s.provider = "openai";
  s.api_key = "k";
  s.base_url = srv.openai_base_url();
  s.model = "m";
  return s;
}

LLMSettings anthropic(const FakeModelServer& srv) {
  LLMSettings s;
  s.provider = "anthropic";
  s.api_key = "k";
  s.model = "claude-test";
  // Here the server address goes in through extra, whereas the other two builders set base_url.
  s.extra["anthropic_base_url"] = srv.base_url();
  return s;
}

LLMSettings ollama(const FakeModelServer& srv) {
  LLMSettings s;
  s.provider = "ollama";
  s.base_url = srv.base_url();
  s.model = "llama3";
  return s;
}

const DialectCase kDialects[] = {{"openai", openai, corvane::test::ModelDialect::openai},
                                 {"anthropic", anthropic, corvane::test::ModelDialect::anthropic},
                                 {"ollama", ollama, corvane::test::ModelDialect::ollama}};

std::vector<std::string> texts(const std::vector<StreamPiece>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    // A non-fatal check is required, since the ASSERT macros work only in functions returning
    // void. A piece of another kind is reported as a failure and its text is still collected.
    EXPECT_EQ(p.kind, Kind::text);
    out.push_back(p.text);
  }
  return out;
}

TEST(ChatStream, TextPiecesInOrderForEveryDialectAndSplit) {
  const std::vector<std::string> pieces = {"你好", "，", "wörld ", "🎉🎉", " done"};
  for (const auto& d : kDialects) {
    // Tiny odd-sized writes cut lines and multi-byte characters apart.
    for (size_t split : {0, 1, 3, 7}) {
      FakeModelServer srv;
      // The reply also carries the reasoning "hidden", which chat_stream() must leave out. The
      // result has to equal the five pieces exactly, so the client may neither merge neighbouring
      // pieces nor break one up where a write happened to end.
      srv.enqueue(ModelReply::think("hidden", "").with_pieces(pieces).split_every(split));
      LLMClient client(d.settings(srv));
      auto got = run(drain(client.chat_stream({Message::user("hi")})));
      EXPECT_EQ(texts(got), pieces) << d.name << " split " << split;
      EXPECT_TRUE(srv.last_request().json()["stream"].get<bool>()) << d.name;
    }
  }
}

TEST(ChatStream, ToolCallOrReasoningOnlyYieldsNothing) {
  for (const auto& d : kDialects) {
    FakeModelServer srv;
    // The two replies are used in order, one for each chat_stream() call below. Both give an empty
    // result without an error piece, so a chat_stream() caller cannot tell a tool call from
    // silence; open_stream() is the one that reports tool calls and reasoning.
    srv.enqueue(ModelReply::call("shell", R"({"command": "ls"})"));
    srv.enqueue(ModelReply::think("only thoughts"));
    LLMClient client(d.settings(srv));
    EXPECT_TRUE(run(drain(client.chat_stream({Message::user("x")}))).empty()) << d.name;
    EXPECT_TRUE(run(drain(client.chat_stream({Message::user("x")}))).empty()) << d.name;
  }
}

TEST(ChatStream, ConnectionCutMidStreamEndsWithAnError) {
  for (const auto& d : kDialects) {
    FakeModelServer srv;
    // Enough events that the cut falls after the first text piece.
    srv.enqueue(ModelReply::say("").with_pieces({"one ", "two ", "three ", "four ", "five "}).cut_after(4));
    LLMClient client(d.settings(srv));
    auto got = run(drain(client.chat_stream({Message::user("x")})));
    ASSERT_FALSE(got.empty()) << d.name;
    EXPECT_EQ(got.back().kind, Kind::error) << d.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.back().text.rfind("Connection error", 0), 0u) << got.back().text;
    // With the error removed, what remains must begin with "one ": text that arrived before the
    // cut is delivered, not discarded.
    got.pop_back();
    ASSERT_FALSE(got.empty()) << d.name;
    EXPECT_EQ(got.front().text, "one ") << d.name;
  }
}

// A server that goes away may end a body cleanly part-way: no transport
// error, only the dialect's end mark missing. That is a broken answer as a
// cut connection is, before or after the first word, whatever frames the
// body (chunks, or a body the close ends); a whole body in either is kept.
TEST(OpenStream, ABodyThatEndsBeforeItsEndMarkIsABrokenAnswer) {
  const std::vector<std::string> words = {"alpha ", "beta ", "gamma"};
  for (const auto& d : kDialects) {
    // The events are rendered here to find where the first word sits, because the number of events
    // ahead of it can differ between dialects. Were "alpha" in event 2, end_after(2) would send
    // events 0 and 1 and stop just short of it, and end_after(3) would include it.
    const auto events = FakeModelServer::render_events(d.dialect, ModelReply::say("").with_pieces(words), "m");
    std::size_t first_word = 0;
    while (first_word < events.size() && events[first_word].find("alpha") == std::string::npos) ++first_word;
    // If no event held the word, the index would equal the event count and the cases below would
    // cut nothing.
    ASSERT_LT(first_word, events.size()) << d.name;
    struct Case {
      const char* what;
      std::optional<std::size_t> end_after;  // unset: the whole body
      bool close_delimited;
      std::string text;  // what came before the end
    } cases[] = {
        {"before the first word, chunked", first_word, false, ""},
        {"before the first word, close-delimited", first_word, true, ""},
        {"after the first word, chunked", first_word + 1, false, "alpha "},
        {"after the first word, close-delimited", first_word + 1, true, "alpha "},
        {"whole, chunked", std::nullopt, false, "alpha beta gamma"},
        {"whole, close-delimited", std::nullopt, true, "alpha beta gamma"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ": " + c.what);
      FakeModelServer srv;
      ModelReply reply = ModelReply::say("").with_pieces(words);
      if (c.end_after) reply.end_after(*c.end_after);
      if (c.close_delimited) reply.close_delimited_body();
      srv.enqueue(reply);
      LLMClient client(d.settings(srv));
      Json settings = client.build_request_settings({Message::user("x")}, ChatOptions());
      auto got = run(drain(client.open_stream(settings)));
      std::string text;
      std::optional<std::string> error;
      for (const auto& p : got) {
        if (p.kind == Kind::text) text += p.text;
        if (p.kind == Kind::error) error = p.text;
      }
      // Partial text is still handed over in the broken cases; the error follows it as the last
      // piece and does not replace it.
      EXPECT_EQ(text, c.text);
      if (c.end_after) {
        ASSERT_TRUE(error);
        EXPECT_EQ(got.back().kind, Kind::error);
        // Told as a connection failure, which the agents ask again.
        EXPECT_EQ(error->rfind("Connection error", 0), 0u) << *error;
      } else {
        // The streamed message is evaluated only when the check fails, so the empty optional is
        // not dereferenced on success.
        EXPECT_FALSE(error) << *error;
      }
    }
  }
}

// The control: a stream with its finish reason but no "[DONE]" (some servers
// send none) is a whole answer.
TEST(OpenStream, AFinishReasonWithoutDoneIsAWholeAnswer) {
  FakeModelServer srv;
  const auto events = FakeModelServer::render_events(corvane::test::ModelDialect::openai, ModelReply::say("whole"), "m");
  // Confirms that the last event is the end mark alone, so that sending one event fewer below
  // removes just that and keeps the finish reason.
  ASSERT_EQ(events.back(), "data: [DONE]\n\n");
  for (bool close_delimited : {false, true}) {
    ModelReply reply = ModelReply::say("whole");
    reply.end_after(events.size() - 1);
    if (close_delimited) reply.close_delimited_body();
    srv.enqueue(reply);
    LLMClient client(openai(srv));
    auto got = run(drain(client.chat_stream({Message::user("x")})));
    EXPECT_EQ(texts(got), std::vector<std::string>{"whole"}) << close_delimited;
  }
}

// An HTTP failure becomes a single error piece holding both the status code and the server's
// message.
TEST(ChatStream, HttpErrorsArePassedOn) {
  for (const auto& d : kDialects) {
    FakeModelServer srv;
    srv.enqueue(ModelReply::fail(500, "internal trouble"));
    LLMClient client(d.settings(srv));
    ModelStream stream = client.chat_stream({Message::user("x")});
    auto got = run(drain(std::move(stream)));
    ASSERT_EQ(got.size(), 1u) << d.name;
    EXPECT_EQ(got[0].kind, Kind::error);
    EXPECT_NE(got[0].text.find("500"), std::string::npos) << got[0].text;
    EXPECT_NE(got[0].text.find("internal trouble"), std::string::npos) << got[0].text;
    EXPECT_EQ(srv.request_count(), 1u);  // streams are not retried
  }
}

// chat_stream() ends without a piece for an unknown provider and sends no request, while
// open_stream() answers the same situation with an error piece.
TEST(ChatStream, UnknownProviderEndsAtOnce) {
  FakeModelServer srv;
  LLMSettings s = openai(srv);
  s.provider = "mystery";
  LLMClient client(s);
  EXPECT_TRUE(run(drain(client.chat_stream({Message::user("x")}))).empty());
  EXPECT_EQ(srv.request_count(), 0u);
}

// The OpenAI and Anthropic bodies are compared as dumped text, so key order is checked along with
// the values. Of the three dialects only OpenAI's applies the temperature and top_p overrides in
// opts.
TEST(ChatStream, RequestSettingsPerDialect) {
  FakeModelServer srv;
  ChatOptions opts;
  opts.settings = Json{{"temperature", 0.1}, {"top_p", 0.5}};
  {
    LLMSettings s = openai(srv);
    s.reasoning = true;  // streams add no reasoning setting
    LLMClient client(s);
    // The cache_control mark must be gone from the body sent to an OpenAI-style server, while the
    // rest of the content part is unchanged.
    Message m("user", Json::parse(R"([{"type": "text", "text": "hi", "cache_control": {"type": "ephemeral"}}])"));
    run(drain(client.chat_stream({m}, opts)));
    Json body = srv.last_request().json();
    EXPECT_EQ(body.dump(),
              R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
              R"("temperature":0.1,"max_tokens":10240,"stream":true,"top_p":0.5})");
  }
  {
    LLMClient client(ollama(srv));
    run(drain(client.chat_stream({Message::user("hi")}, opts)));
    Json body = srv.last_request().json();
    // The limits move into a nested "options" object under Ollama's own names, and temperature is
    // the default 0.8, not the 0.1 from opts.
    EXPECT_EQ(body["options"], Json::parse(R"({"temperature": 0.8, "num_predict": 10240})"));
    EXPECT_EQ(body["stream"], true);
  }
  {
    LLMClient client(anthropic(srv));
    // The system message leaves the message list and becomes the top-level "system" field. The
    // beta header is sent although no message here carries a cache mark.
    run(drain(client.chat_stream({Message::system("sys"), Message::user("hi")}, opts)));
    auto req = srv.last_request();
    EXPECT_EQ(req.header("anthropic-beta").value_or(""), "prompt-caching-2024-07-31");
    EXPECT_EQ(req.json().dump(),
              R"({"model":"claude-test","messages":[{"role":"user","content":"hi"}],"max_tokens":10240,)"
              R"("system":"sys","stream":true})");
  }
}

// The full event stream the agents' streamed turn reads.
TEST(OpenStream, EveryPieceKindPerDialect) {
  for (const auto& d : kDialects) {
    FakeModelServer srv;
    ModelReply reply = ModelReply::think("plan", "text");
    reply.with_tool_call("shell", R"({"command": "ls"})", "call_7").with_usage(5, 6).split_every(5);
    srv.enqueue(reply);
    LLMClient client(d.settings(srv));
    Json settings = client.build_request_settings({Message::user("x")},
                                                  ChatOptions{Json::parse(R"([{"type": "function", "function": {"name": "shell"}}])"),
                                                              "auto", nullptr, Json::object(), nullptr});
    settings["stream"] = true;
    auto got = run(drain(client.open_stream(settings)));
    std::string text, reasoning, name, args, id;
    bool finished = false;
    for (const auto& p : got) {
      ASSERT_NE(p.kind, Kind::error) << d.name << ": " << p.text;
      if (p.kind == Kind::text) text += p.text;
      if (p.kind == Kind::reasoning) reasoning += p.text;
      // A tool call may arrive spread over several pieces. Name and id can be empty on some of
      // them, so only non-empty values are taken, while the argument text is joined in order and
      // parsed once the stream has ended; a single fragment need not be valid JSON.
      if (p.kind == Kind::tool_call) {
        EXPECT_EQ(p.index, 0);
        if (!p.name.empty()) name = p.name;
        if (!p.id.empty()) id = p.id;
        args += p.arguments;
      }
      if (p.kind == Kind::finish) finished = true;
    }
    EXPECT_EQ(text, "text") << d.name;
    EXPECT_EQ(reasoning, "plan") << d.name;
    EXPECT_EQ(name, "shell") << d.name;
    EXPECT_EQ(parse_tool_arguments(args), Json({{"command", "ls"}})) << d.name;
    // Only the presence of an id is required, not that "call_7" comes through in every dialect.
    EXPECT_FALSE(id.empty()) << d.name;
    EXPECT_TRUE(finished) << d.name;
    EXPECT_TRUE(srv.last_request().json().contains("tools")) << d.name;
  }
}

// A shared tool list sends, in every dialect, what the same schemas given
// inline send.
TEST(OpenStream, ASharedToolListIsSentAsTheSchemasInline) {
  // The quoted word in the description makes the comparison cover JSON escaping too.
  const Json schemas = Json::parse(
      R"([{"type": "function", "function": {"name": "shell", "description": "runs \"it\"", "parameters": )"
      R"({"type": "object", "properties": {"command": {"type": "string"}}}}}])");
  auto list = std::make_shared<const ToolList>(schemas);
  for (const auto& d : kDialects) {
    FakeModelServer srv;
    // A default reply serves both requests of the round, so nothing has to be queued for each.
    srv.set_default_reply(ModelReply::say("ok"));
    LLMClient client(d.settings(srv));
    Json inline_settings = client.build_request_settings({Message::user("x")}, ChatOptions{schemas, "auto", nullptr, Json::object(), nullptr});
    inline_settings["stream"] = true;
    run(drain(client.open_stream(inline_settings)));
    const Json inline_body = srv.last_request().json();
    ChatOptions shared;
    shared.tool_list = list;
    Json shared_settings = client.build_request_settings({Message::user("x")}, shared);
    shared_settings["stream"] = true;
    // With a shared list the schemas are not copied into the settings. The same list must
    // therefore also be passed to open_stream(), which puts it into the request.
    ASSERT_TRUE(shared_settings["tools"].is_null()) << d.name;
    run(drain(client.open_stream(shared_settings, list)));
    EXPECT_EQ(srv.last_request().json(), inline_body) << d.name;
    // Guards the comparison above, which would also hold if both bodies had lost their tools.
    EXPECT_FALSE(inline_body.dump().find("shell") == std::string::npos) << d.name;
  }
}

TEST(OpenStream, UnknownProviderIsAnError) {
  FakeModelServer srv;
  LLMSettings s = openai(srv);
  s.provider = "mystery";
  LLMClient client(s);
  auto got = run(drain(client.open_stream(Json{{"messages", Json::array()}})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "Unknown provider, streaming not supported");
}

TEST(OpenStream, DroppingTheStreamClosesTheConnection) {
  FakeModelServer srv;
  // The delay between chunks keeps the server busy sending when the client leaves after the first
  // piece.
  srv.enqueue(ModelReply::say("").with_pieces({"a", "b", "c", "d", "e", "f"}).with_chunk_delay(std::chrono::milliseconds(20)));
  LLMClient client(openai(srv));
  // The coroutine reaches srv and client through the lambda's captures, which live in the lambda
  // object and not in the coroutine. That temporary lasts until the end of this full statement, by
  // which time run() has returned the result.
  auto first = run([&]() -> platform::Task<std::optional<StreamPiece>> {
    ModelStream stream = client.chat_stream({Message::user("x")});
    // Returning after one piece destroys the local stream with the reply unfinished. The client
    // itself outlives the check below, so the closed connection must come from dropping the
    // stream.
    co_return co_await stream.next();
  }());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "a");
  EXPECT_TRUE(srv.http().wait_for_client_closed(1));
}

}  // namespace
}  // namespace corvane::llm
