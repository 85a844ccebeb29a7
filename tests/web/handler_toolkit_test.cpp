/*
 * Exercises the helpers a handler uses to read a request and shape its answer: JSON bodies, typed
 * fields, query integers, ClientError and ok(). Most tests call a reader directly on a request
 * built in memory, with no server, and check either the value it returns or the status and JSON
 * body of the ClientError it throws. The readers that are coroutines are driven to their end on
 * the loop and compared with their plain counterparts. The last test installs a handler in a real
 * server and checks how thrown errors and ok() come out as HTTP answers.
 */
#include "web/handler_toolkit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/task.hpp"
#include "support/web/web_test_support.hpp"
#include "web/api_server.hpp"

namespace corvane::test {
namespace {

// The request carries no headers at all, so the body readers are judged on the text alone and not
// on a Content-Type.
platform::ServerRequest request_with_body(std::string body) {
  platform::ServerRequest r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

TEST(HandlerToolkit, BodyReaderRefusesAnythingButAnObject) {
  // An empty body reads as an empty object, so a handler whose fields are optional can be called
  // without one. The required variant below refuses a blank body instead.
  EXPECT_EQ(web::json_body(request_with_body("")), Json::object());
  EXPECT_EQ(web::json_body(request_with_body(R"({"a": 1})"))["a"], 1);
  // Three of these are well-formed JSON: the array, the string and the number parse, yet get the
  // same 400 and message as broken syntax.
  for (const char* bad : {"{", "[1, 2]", "\"text\"", "12", "{\"a\": }"}) {
    try {
      web::json_body(request_with_body(bad));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const web::ClientError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.body(), (Json{{"error", "invalid JSON"}}));
    }
  }
  EXPECT_THROW(web::required_json_body(request_with_body("  ")), web::ClientError);
}

// The readers that parse a large body on the worker pool answer as the plain
// ones do, on both sides of the size at which they leave the loop.
TEST(HandlerToolkit, BodiesParsedOffTheLoopReadAsOnIt) {
  // Ten bytes past the threshold puts the padded cases on the pool side whatever value the
  // constant has, while the two short cases stay on the loop.
  const std::string big(web::kParseOffLoopAbove + 10, 'x');
  const std::string cases[] = {
      "",
      R"({"a": 1})",
      R"({"file": ")" + big + R"("})",
      R"({"file": ")" + big + R"(")",      // cut short
      R"([")" + big + R"("])",            // not an object
      std::string(web::kParseOffLoopAbove + 10, ' '),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 20) + " (" + std::to_string(text.size()) + " bytes)");
    // One request serves all the reads below, so the comparisons rest on each reader leaving the
    // body in place.
    auto request = request_with_body(text);
    EXPECT_EQ(platform::run_until_complete(web::parse_body_off_loop(request)), platform::json::parse(text));
    // An optional that stays empty records a refusal. Comparing the pair therefore checks both
    // outcomes at once: equal values, or both refused; a refusal on one side only shows up as a
    // value against nothing.
    std::optional<Json> plain, off;
    try {
      plain = web::required_json_body(request);
    } catch (const web::ClientError&) {
    }
    try {
      off = platform::run_until_complete(web::required_json_body_off_loop(request));
    } catch (const web::ClientError& e) {
      EXPECT_EQ(e.status(), 400);
    }
    EXPECT_EQ(off, plain);
    // Both must be emptied before the second pair of readers runs. A reader that throws assigns
    // nothing, so a result left from the first pair would be compared again.
    plain.reset(), off.reset();
    try {
      plain = web::json_body(request);
    } catch (const web::ClientError&) {
    }
    try {
      off = platform::run_until_complete(web::json_body_off_loop(request));
    } catch (const web::ClientError&) {
    }
    EXPECT_EQ(off, plain);
  }
}

TEST(HandlerToolkit, TypedFieldsTreatWrongTypesAsMissing) {
  const Json body = Json::parse(R"({"s": "x", "n": 5, "ns": " 7 ", "f": 2.0, "half": 2.5, "b": true,
                                    "bs": "no", "bn": 1, "blank": "  ", "junk": "7a"})");
  EXPECT_EQ(web::text_field(body, "s"), "x");
  // The number 5 is not turned into text. A wrong type counts as missing and gives the fallback,
  // which is nothing unless a third argument names one.
  EXPECT_EQ(web::text_field(body, "n"), std::nullopt);
  EXPECT_EQ(web::text_field(body, "missing", "fb"), "fb");
  EXPECT_EQ(web::int_field(body, "n"), 5);
  // Integers may also come as text with blanks around them or as a float without a fraction: " 7 "
  // gives 7 and 2.0 gives 2. But 2.5 and "7a" are refused whole, not cut to 2 or 7.
  EXPECT_EQ(web::int_field(body, "ns"), 7);
  EXPECT_EQ(web::int_field(body, "f"), 2);
  EXPECT_EQ(web::int_field(body, "half"), std::nullopt);
  EXPECT_EQ(web::int_field(body, "junk", -1), -1);
  EXPECT_EQ(web::number_field(body, "half"), 2.5);
  EXPECT_EQ(web::bool_field(body, "b"), true);
  // Booleans are read from words and numbers too: "no" is false and 1 is true, while "x" is
  // neither and counts as missing.
  EXPECT_EQ(web::bool_field(body, "bs"), false);
  EXPECT_EQ(web::bool_field(body, "bn"), true);
  EXPECT_EQ(web::bool_field(body, "s"), std::nullopt);
  EXPECT_EQ(web::required_text(body, "s"), "x");
  // A blank string, a wrong type and an absent key are refused alike, with a message that names
  // the key.
  for (const char* key : {"blank", "n", "missing"}) {
    try {
      web::required_text(body, key);
      ADD_FAILURE() << key;
    } catch (const web::ClientError& e) {
      EXPECT_EQ(e.body()["error"], std::string(key) + " is required");
    }
  }
}

TEST(HandlerToolkit, QueryIntegerReader) {
  // The smallest int64 stands for no lower bound, as the largest does for no upper one. Only real
  // bounds appear in the message: 0 alone gives "of at least 0", 100 alone "of at most 100", and 1
  // with 9 "from 1 to 9".
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  // Both bounds are inclusive, so 9 passes for 1 to 9. Twenty nines do not fit an int64 and are
  // refused like "abc", not clamped to the maximum.
  const struct {
    const char* query;
    std::int64_t min, max;
    std::optional<std::int64_t> value;  // nothing: refused with `error`
    const char* error;
  } cases[] = {
      {"", kNone, 100, 20, ""},                      // absent: the fallback
      {"n=", kNone, 100, 20, ""},                    // empty counts as absent
      {"n=%20", kNone, 100, 20, ""},                 // so does a blank
      {"n=7", kNone, 100, 7, ""},
      {"n=+7", kNone, 100, 7, ""},
      {"n=%207%20", kNone, 100, 7, ""},              // blanks around are ignored
      {"n=-3", kNone, 100, -3, ""},
      {"n=9223372036854775807", kNone, std::numeric_limits<std::int64_t>::max(), INT64_MAX, ""},
      {"m=5&n=6", kNone, 100, 6, ""},
      {"n=abc", kNone, 100, std::nullopt, "n must be a whole number of at most 100"},
      {"n=7.5", kNone, std::numeric_limits<std::int64_t>::max(), std::nullopt, "n must be a whole number"},
      {"n=0x10", kNone, std::numeric_limits<std::int64_t>::max(), std::nullopt, "n must be a whole number"},
      {"n=99999999999999999999", kNone, std::numeric_limits<std::int64_t>::max(), std::nullopt,
       "n must be a whole number"},
      {"n=101", kNone, 100, std::nullopt, "n must be a whole number of at most 100"},
      {"n=-1", 0, std::numeric_limits<std::int64_t>::max(), std::nullopt, "n must be a whole number of at least 0"},
      {"n=0", 1, 9, std::nullopt, "n must be a whole number from 1 to 9"},
      {"n=9", 1, 9, 9, ""},
  };
  for (const auto& c : cases) {
    platform::ServerRequest r;
    r.query = c.query;
    try {
      const std::int64_t v = web::query_int(r, "n", 20, c.min, c.max);
      // An integer never equals an empty optional, so a query that should have been refused but
      // returned a value fails here. The catch below covers the opposite mistake.
      EXPECT_EQ(v, c.value) << c.query;
    } catch (const web::ClientError& e) {
      EXPECT_FALSE(c.value) << c.query << ": " << e.what();
      EXPECT_EQ(e.status(), 400) << c.query;
      EXPECT_EQ(e.body(), (Json{{"error", c.error}})) << c.query;
    }
  }
}

class HandlerToolkitServer : public ServerTest {};

// A handler holds only what differs: the server answers a ClientError with
// its JSON body and status, and ok() with {"ok": true, ...}.
TEST_F(HandlerToolkitServer, ClientErrorsAndOkAnswersThroughTheServer) {
  // This replaces the handler behind /api/tasks; the query picks one of its three outcomes, so a
  // single route shows them all.
  server->set_handler("handle_list_tasks", [](web::Request& r) -> platform::Task<web::Response> {
    if (r.query_param("fail") == "plain") throw web::ClientError(422, "bad thing");
    // not_ok() adds "ok": false beside the error text, where the plain constructor sends the error
    // alone.
    if (r.query_param("fail") == "flag") throw web::ClientError::not_ok(409, "taken");
    co_return web::ok(Json{{"n", 3}});
  });
  auto good = http_get(port(), "/api/tasks");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.json(), (Json{{"ok", true}, {"n", 3}}));
  auto plain = http_get(port(), "/api/tasks?fail=plain");
  EXPECT_EQ(plain.status, 422);
  EXPECT_EQ(plain.json(), (Json{{"error", "bad thing"}}));
  auto flag = http_get(port(), "/api/tasks?fail=flag");
  EXPECT_EQ(flag.status, 409);
  EXPECT_EQ(flag.json(), (Json{{"ok", false}, {"error", "taken"}}));
}

}  // namespace
}  // namespace corvane::test
