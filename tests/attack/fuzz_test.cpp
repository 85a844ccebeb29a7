// Bounded random-input runs over the readers that take outside bytes: the
// JSON reader with its depth limit (and the writers on what it returns), the
// multipart reader, the route matcher over the real route table, and the
// event-stream readers of model replies. Each run stops after a short time
// budget; a crash or a hang fails the binary.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "llm/stream_decode.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/multipart.hpp"
#include "platform/router.hpp"
#include "web/api_server.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// Runs `step` with a fresh random generator state until the budget is spent.
template <class Step>
std::size_t fuzz_for(std::chrono::milliseconds budget, Step step) {
  // The seed differs on each execution, and the trace puts it in the message of a failed
  // expectation inside a step, so the same sequence of inputs can be generated again from it.
  const auto seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto end = std::chrono::steady_clock::now() + budget;
  std::size_t runs = 0;
  // The clock is read only between steps: a step must return by itself, and the last one may run
  // past the budget.
  while (std::chrono::steady_clock::now() < end) {
    step(rng);
    ++runs;
  }
  return runs;
}

// A `count` of 0 gives an empty string; `pieces` must not be empty, since its size is the divisor.
std::string fuzz_pick(std::mt19937& rng, const std::vector<std::string>& pieces, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

// The length runs from 0 to `max_len` inclusive, and the bytes may include NUL and invalid UTF-8.
std::string fuzz_bytes(std::mt19937& rng, std::size_t max_len) {
  std::string out(rng() % (max_len + 1), '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Cuts `text` into random pieces (streams arrive cut anywhere).
std::vector<std::string> fuzz_cut(std::mt19937& rng, const std::string& text) {
  // Pieces are 1 to 64 bytes long, never 0, so the loop always advances. For 100 bytes and draws
  // of 64 and 50, the second `substr` stops at the end with 36 bytes and `pos` becomes 114, which
  // ends the loop. Empty text gives no pieces.
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = 1 + rng() % 64;
    out.push_back(text.substr(pos, n));
    pos += n;
  }
  return out;
}

// Fragments rather than whole documents, so that joins make both valid and broken JSON. Among them
// are a lone surrogate escape, the two bytes of one UTF-8 character as separate pieces, and a
// number too large for a double.
const std::vector<std::string> kJsonPieces = {"{", "}", "[", "]", "\"", "\\", ":", ",", "1", "-0.5e9", "true",
                                              "null", "\"k\"", " ", "\n", "\\u00e9", "\\ud800", "\xc3", "\xa9",
                                              "NaN", "1e999", "{\"a\":", "[[[[", "]]]]"};

TEST(Fuzz, JsonReaderAndWriters) {
  auto runs = fuzz_for(1500ms, [](std::mt19937& rng) {
    std::string text = rng() % 4 == 0 ? fuzz_bytes(rng, 200) : fuzz_pick(rng, kJsonPieces, rng() % 80);
    if (rng() % 16 == 0) {
      // Nesting right at and beyond the limit.
      std::size_t depth = platform::json::kMaxDepth - 2 + rng() % 5;
      // The depth falls between `kMaxDepth - 2` and `kMaxDepth + 2`, and the brackets balance, so
      // depth is the only ground for refusing this text.
      text = std::string(depth, '[') + std::string(depth, ']');
    }
    auto value = platform::json::parse(text);
    std::size_t used = 0;
    auto lead = platform::json::parse_leading(text, &used);
    if (lead) {
      // A leading value may be followed by other text, so `used` can be less than the whole length
      // but must not pass it.
      EXPECT_LE(used, text.size());
    }
    if (value) {
      // Whatever the reader accepts the writers take, and the text reads back.
      std::string dumped = platform::json::dumps(*value);
      (void)platform::json::dumps(*value, 2, false);
      (void)platform::json::repr(*value);
      auto again = platform::json::parse(dumped);
      // A failed assertion leaves only this lambda; `fuzz_for` goes on with the next input. The
      // check is that the text parses again, not that the two values are equal.
      ASSERT_TRUE(again) << dumped;
    }
  });
  // Also a floor on speed: 100 runs in 1500 ms is an average of 15 ms each, so a reader that gets
  // very slow on some inputs fails here.
  EXPECT_GT(runs, 100u);

  // Far beyond the limit: refused, never a crash.
  for (std::size_t depth : {std::size_t(600), std::size_t(50000), std::size_t(200000)}) {
    EXPECT_FALSE(platform::json::parse(std::string(depth, '[') + std::string(depth, ']')));
    EXPECT_FALSE(platform::json::parse("{\"a\":" + std::string(depth, '{') + "}"));
    EXPECT_FALSE(platform::json::parse_leading(std::string(depth, '[') + std::string(depth, ']')));
  }
  // Values built in code can be deeper than any read one: the writers still cope.
  Json deep = Json::array();
  // Each pass wraps the value in one more array: the starting `[]` and 100000 wraps make 100001
  // arrays, each written as two brackets with no separators, hence 200002 characters.
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(platform::json::dumps(deep).size(), 2u * 100001u);
  EXPECT_EQ(platform::json::repr(deep).size(), 2u * 100001u);
}

TEST(Fuzz, MultipartReader) {
  const std::vector<std::string> pieces = {"--b", "--b--", "\r\n", "\r\n\r\n", "Content-Disposition: form-data; name=\"f\"",
                                           "; filename=\"a.txt\"", "; filename*=UTF-8''%e9", "Content-Type: text/plain",
                                           "data", "\"", ";", "--", "b", "\xff"};
  // The boundary is `b`, so `--b` and `--b--` act as delimiters, and the loose `--` and `b` pieces
  // can form one across a join.
  auto runs = fuzz_for(1000ms, [&](std::mt19937& rng) {
    std::string body = rng() % 4 == 0 ? fuzz_bytes(rng, 300) : fuzz_pick(rng, pieces, rng() % 40);
    try {
      auto parts = platform::parse_multipart(body, "b");
      // `MultipartError` is an accepted answer to a malformed body; another exception type would
      // escape the step and fail the test.
      for (const auto& p : parts) EXPECT_LE(p.data.size(), body.size());
    } catch (const platform::MultipartError&) {
    }
    (void)platform::multipart_boundary(fuzz_pick(rng, {"multipart/form-data", "; boundary=", "\"", "x", " ", ";"}, rng() % 8));
  });
  EXPECT_GT(runs, 100u);
}

TEST(Fuzz, RouteMatcherOverTheRouteTable) {
  platform::Router router;
  for (const auto& r : web::route_table()) router.add(r.method, r.path);
  router.add_prefix("/ui", {"GET", "HEAD"});
  const std::vector<std::string> segments = {"/", "api", "agents", "x", "%2F", "%00", "..", "groups", "members",
                                             "a/b/c", "{", "}", "sessions", "ui", "%", "%zz", "\xc3\xa9", "//",
                                             "workflows", "departments", "run", "?"};
  const std::vector<std::string> methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "BREW", ""};
  auto runs = fuzz_for(1000ms, [&](std::mt19937& rng) {
    std::string path = "/" + fuzz_pick(rng, segments, rng() % 12);
    if (rng() % 8 == 0) path = fuzz_bytes(rng, 100);
    // This can replace either path chosen above with one segment of 10000 to 29999 letters.
    if (rng() % 32 == 0) path = "/api/" + std::string(10000 + rng() % 20000, 'a');
    auto res = router.resolve(methods[rng() % methods.size()], path);
    if (res.kind == platform::Router::Resolution::Kind::Found) {
      // The id is checked only for a found route, where it must be below the router's size.
      EXPECT_LT(res.id, router.size());
    }
  });
  EXPECT_GT(runs, 100u);
}

TEST(Fuzz, EventStreamReadersOfModelReplies) {
  const std::vector<std::string> pieces = {"data: ", "event: ", "message_start", "content_block_delta", "\n", "\r\n",
                                           "\r", "[DONE]", "{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
                                           "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"y\"}}",
                                           "{\"message\":{\"content\":\"z\"},\"done\":false}", "{", "[[[[", ":", "\xe2\x82",
                                           "\xac", "tool_calls", "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":9999999999}]}}]}"};
  auto runs = fuzz_for(1500ms, [&](std::mt19937& rng) {
    std::string stream = rng() % 4 == 0 ? fuzz_bytes(rng, 400) : fuzz_pick(rng, pieces, rng() % 60);
    // One event whose data is a single run of 100000 open brackets, to try nesting depth through
    // the stream readers as well.
    if (rng() % 16 == 0) stream = "data: " + std::string(100000, '[') + "\n\n";
    auto cut = fuzz_cut(rng, stream);
    std::vector<llm::StreamPiece> out;
    std::vector<llm::SseEvent> events;
    // Decoders are built anew for each input, so no state carries over. All four get the same
    // pieces, so each also meets the formats meant for the others.
    llm::SseDecoder sse;
    llm::OpenAIStreamReader openai;
    llm::AnthropicStreamReader anthropic;
    llm::OllamaStreamReader ollama;
    for (const auto& piece : cut) {
      sse.feed(piece, events);
      openai.feed(piece, out);
      anthropic.feed(piece, out);
      ollama.feed(piece, out);
    }
    // Random streams often stop in the middle of a line or an event, so ending the stream is tried
    // with unfinished input too.
    sse.finish(events);
    openai.finish(out);
    anthropic.finish(out);
    ollama.finish(out);
  });
  EXPECT_GT(runs, 100u);
}

}  // namespace
}  // namespace corvane::test
