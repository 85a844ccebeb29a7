/*
 * Runs safe_request() against a local fake server and checks how each outcome is reported: the
 * failure kind, the HTTP status, the body and the log line. Tests register a route, fill in a
 * GuardedRequest and pass it to the fixture's run(), which blocks until the task is done; the
 * server's record then shows what was really sent. A request with no guard policy reaches the
 * loopback server freely, while one with a policy is checked at the first address and again at
 * each redirect. The last test covers the URL, header and advice helpers without a server.
 */
#include <gtest/gtest.h>

#include "browser/search/guarded_request.hpp"
#include "platform/async.hpp"
#include "search_rig.hpp"

namespace corvane::browser {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using Failure = GuardedResponse::Failure;

class GuardedRequestTest : public ::testing::Test {
 protected:
  // Started before each test body; the tests add their routes to the running server.
  void SetUp() override { server.start(); }

  // Takes the request by value, so a test can change its own copy and send it again.
  GuardedResponse run(GuardedRequest r) { return platform::run_until_complete(safe_request(std::move(r), log.logger)); }

  FakeHttpServer server;
  test::CapturedLog log;
};

// Each status has its own wording in the log, with 418 falling through to the general "HTTP Error"
// line. The URL in that line must end at /page: both the token in the URL and the added parameter
// are left out.
TEST_F(GuardedRequestTest, FailureStatusTravelsWithTheOutcomeAndLogsNoQuery) {
  struct Case {
    int status;
    const char* line;
  };
  const Case cases[] = {
      {429, "Rate limited ("},
      {403, "Access denied ("},
      {404, "Page not found ("},
      {503, "Server error ("},
      {418, "HTTP Error ("},
  };
  for (const auto& c : cases) {
    server.route("GET", "/page", FakeResponse::text("no", c.status));
    GuardedRequest r;
    r.url = server.url("/page?token=secret123");
    // Merged with the query already in the URL, so the server has to see both token and q.
    r.params = {{"q", "a b"}};
    GuardedResponse out = run(r);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.failure, Failure::http_status);
    EXPECT_EQ(out.error_status, c.status);
    EXPECT_TRUE(log.has(std::string(c.line) + server.url("/page") + ")")) << log.text();
  }
  // Looks through the log of all five requests, not just the last one.
  EXPECT_EQ(log.text().find("secret123"), std::string::npos);
  // The query parameters and the standard header set reached the server.
  auto req = server.last_request();
  EXPECT_EQ(req.query_param("token"), "secret123");
  EXPECT_EQ(req.query_param("q"), "a b");
  EXPECT_EQ(req.header("User-Agent"), kBrowserUserAgent);
  EXPECT_EQ(req.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
}

// Port 1 is expected to have no listener. With no answer there is no HTTP status either, so
// error_status stays 0 and the failure kind alone tells what happened.
TEST_F(GuardedRequestTest, RefusedConnectionHasNoStatus) {
  GuardedRequest r;
  r.url = "http://127.0.0.1:1/nothing";
  GuardedResponse out = run(r);
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.failure, Failure::connection);
  EXPECT_EQ(out.error_status, 0);
  EXPECT_TRUE(log.has("Connection failed (http://127.0.0.1:1/nothing)"));
}

TEST_F(GuardedRequestTest, MethodsAndBodies) {
  // Sends the request body back, so the response shows whether the data was transmitted.
  server.route("*", "/echo", [](const corvane::test::RecordedRequest& r) { return FakeResponse::text(r.body); });
  GuardedRequest get;
  get.url = server.url("/echo");
  // A GET drops its data, so the echo comes back empty.
  get.data = "ignored";
  EXPECT_EQ(run(get).response->body, "");
  GuardedRequest post;
  post.url = server.url("/echo");
  // The lower-case name is sent as POST, which the recorded method confirms.
  post.method = "post";
  post.data = R"({"a":1})";
  post.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(run(post).response->body, R"({"a":1})");
  EXPECT_EQ(server.last_request().method, "POST");
  EXPECT_FALSE(server.last_request().header("Accept-Language"));  // given headers replace the standard set
  GuardedRequest del;
  del.url = server.url("/echo");
  del.method = "DELETE";
  // Unlike GET, DELETE does carry its data.
  del.data = "gone";
  EXPECT_EQ(run(del).response->body, "gone");
  EXPECT_EQ(server.last_request().method, "DELETE");
}

// Follows redirects under a policy that admits loopback. The first hop allowed is no pass for the
// next: /start is reachable, yet its target is link-local and is refused. The log names the URL
// the caller asked for, not the redirect target.
TEST_F(GuardedRequestTest, GuardedRequestsGoThroughTheOutboundGuardAtEveryHop) {
  server.route("GET", "/start", FakeResponse::redirect("http://169.254.169.254/latest/meta-data/"));
  server.route("GET", "/hop", FakeResponse::redirect("/final", 301));
  server.route("GET", "/final", FakeResponse::text("done"));
  platform::outbound::Policy loopback;  // the fake server plays a public host
  loopback.allow_loopback = true;

  GuardedRequest r;
  r.url = server.url("/start");
  r.guard = loopback;
  GuardedResponse out = run(r);
  EXPECT_EQ(out.failure, Failure::refused_address);
  EXPECT_NE(out.error.find("link-local"), std::string::npos) << out.error;
  EXPECT_TRUE(log.has("Refused a request to an internal address (" + server.url("/start") + ")")) << log.text();

  // Here the Location is relative and has to be resolved against the current URL before it is
  // checked and fetched.
  r.url = server.url("/hop");
  out = run(r);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.response->body, "done");

  // A hop to another origin does not carry the caller's credentials along.
  server.route("GET", "/to-other", FakeResponse::redirect("http://localhost:" + std::to_string(server.port()) + "/final"));
  // The name localhost leads to the same fake server but makes a different origin, so
  // last_request() shows the headers of the hop itself. Authorization must be gone, while an
  // ordinary header stays.
  GuardedRequest cred;
  cred.url = server.url("/to-other");
  cred.headers = {{"Authorization", "Bearer abc"}, {"X-Other", "kept"}};
  cred.guard = loopback;
  ASSERT_TRUE(run(cred).ok());
  EXPECT_FALSE(server.last_request().header("Authorization"));
  EXPECT_EQ(server.last_request().header("X-Other"), "kept");

  // The default policy refuses this machine.
  GuardedRequest direct;
  direct.url = server.url("/final");
  direct.guard = platform::outbound::Policy();
  // Clears the earlier traffic so that a count of zero proves the refusal came before any
  // connection was used for a request.
  server.clear_requests();
  EXPECT_EQ(run(direct).failure, Failure::refused_address);
  EXPECT_EQ(server.request_count(), 0u);
}

// A result link gives up its decoded uddg target and loses the other parameters. A link without a
// target, or with an empty one, comes back unchanged.
TEST(GuardedRequestHelpersTest, DuckDuckGoLinksAdviceAndUrls) {
  EXPECT_EQ(extract_ddg_url("//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fy%3D1&rut=z"),
            "https://a.example/x?y=1");
  EXPECT_EQ(extract_ddg_url("https://plain.example/?q=1"), "https://plain.example/?q=1");
  EXPECT_EQ(extract_ddg_url("//duckduckgo.com/l/?uddg=&rut=z"), "//duckduckgo.com/l/?uddg=&rut=z");
  EXPECT_EQ(extract_ddg_url(""), "");

  // Known kinds have fixed advice and ignore the detail; an unknown kind is the case where the
  // detail is shown.
  EXPECT_EQ(build_error_suggestion("network", "some detail"), build_error_suggestion("network"));
  EXPECT_EQ(build_error_suggestion("unknown", "boom"), "Operation failed: boom");
  for (const char* kind : {"network", "no_results", "timeout", "deps", "stock_not_found", "academic_no_results"}) {
    std::string advice = build_error_suggestion(kind);
    EXPECT_EQ(advice.find("Operation failed"), std::string::npos) << kind;
    EXPECT_NE(advice.find("\n  "), std::string::npos) << kind;  // lines indented by two blanks
  }

  EXPECT_EQ(redact_url("https://h.example/p?token=1#frag"), "https://h.example/p");
  EXPECT_EQ(url_with_params("http://h/p", {{"q", "a b&c"}, {"n", "5"}}), "http://h/p?q=a+b%26c&n=5");
  // With a query already present the new parameter is joined by an ampersand, and it goes in front
  // of the fragment. Encoding is by UTF-8 byte, so one Chinese character becomes three escapes.
  EXPECT_EQ(url_with_params("http://h/p?x=1#f", {{"q", "中"}}), "http://h/p?x=1&q=%E4%B8%AD#f");
  EXPECT_EQ(BAIDU_HEADERS("http://127.0.0.1:5/").back().second, "http://127.0.0.1:5/");
}

}  // namespace
}  // namespace corvane::browser
