// The `ovix start` loopback API against a fake relay: which requests reach
// which route (decoded path, trailing "/", only the named method), the
// friend-request id taken from the path, and refusals before the client is
// asked.
#include <gtest/gtest.h>

#include "ovix/cli/api_server.hpp"
#include "ovix/core.hpp"
#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/temp_home.hpp"

namespace corvane::ovix {
namespace {

// Calls the API handler directly with hand-built requests, so the answers come from `handle`
// without a connection to the API. Two clients register with the same relay: alice only sends the
// friend request, while bob is the account the API acts for. One test runs a table of requests and
// then searches the relay's log to show that refused ones went no further. The other takes the id
// of a real request from the list answer and puts it back into the path of the accept call.
class OvixApiServerTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    relay.start();
    alice = std::make_unique<OvixCore>((path() / "alice.db").string(), relay.base_url());
    bob = std::make_unique<OvixCore>((path() / "bob.db").string(), relay.base_url());
    alice_id = platform::run_until_complete(alice->create_my_agent("Alice")).account_id;
    bob_id = platform::run_until_complete(bob->create_my_agent("Bob")).account_id;
    api = std::make_unique<cli::APIServer>(*bob, "tok");
  }
  // The API was built on `*bob`, so it goes before bob, and the relay stops only after both of its
  // clients are gone.
  void TearDown() override {
    api.reset();
    alice.reset();
    bob.reset();
    relay.stop();
  }

  // An empty token leaves the header out altogether, which is a different case from sending a
  // wrong one. The path is passed on still percent-encoded, so decoding is left to the handler.
  platform::ServerResponse call(std::string method, std::string path, std::string body = {},
                                std::string token = "tok") {
    platform::ServerRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.target = req.path;
    req.body = std::move(body);
    if (!token.empty()) req.headers.emplace_back("X-API-Token", token);
    return platform::run_until_complete(api->handle(req));
  }
  // Gives "" when the body is not a JSON object or its `error` is not a string, which is what the
  // table expects of successful answers.
  static std::string error_of(const platform::ServerResponse& r) {
    auto j = platform::json::parse(r.body);
    return j && j->is_object() && (*j)["error"].is_string() ? (*j)["error"].get<std::string>() : std::string();
  }

  corvane::test::FakeOvixRelay relay;
  std::unique_ptr<OvixCore> alice, bob;
  std::string alice_id, bob_id;
  std::unique_ptr<cli::APIServer> api;
};

TEST_F(OvixApiServerTest, RequestsReachTheirRouteOrAreRefusedBeforeTheClientIsAsked) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;  // "" when the answer carries none
  };
  // `%61` is the letter a, so `st%61tus` must reach the status route. `a%2Fb` decodes to `a/b`,
  // which holds a slash and is therefore refused as an id.
  const Case cases[] = {
      {"GET", "/api/status", "", 200, ""},
      {"GET", "/api/status//", "", 200, ""},
      {"GET", "/api/st%61tus", "", 200, ""},
      {"HEAD", "/api/status", "", 404, "Not Found"},
      {"DELETE", "/api/agents", "", 404, "Not Found"},
      {"GET", "/api/agents/switch", "", 404, "Not Found"},
      {"GET", "/api/nothing", "", 404, "Not Found"},
      {"POST", "/api/agents", "[]", 400, "无效的 JSON"},
      {"POST", "/api/agents", "{}", 400, "缺少 name 参数"},
      {"POST", "/api/ephemeral/join", "not json", 400, "无效的 JSON"},
      {"POST", "/api/groups/message", R"({"group_id": "g"})", 400, "缺少 group_id 或 content"},
      // The friend-request actions read no body; the id must be one non-empty segment.
      {"POST", "/api/friends/requests//accept", "not json", 400, "缺少 request_id"},
      {"POST", "/api/friends/requests/a%2Fb/reject", "", 400, "缺少 request_id"},
      {"POST", "/api/friends/requests/a/b/accept", "", 400, "缺少 request_id"},
      {"POST", "/api/friends/requests/a/other", "", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.path;
  }
  EXPECT_EQ(call("GET", "/api/status", "", "").status, 401);
  // A token that merely starts with the right one is refused too.
  EXPECT_EQ(call("GET", "/api/status", "", "tok2").status, 401);
  for (const auto& seen : relay.requests()) EXPECT_EQ(seen.find("/friends/requests/"), std::string::npos) << seen;
}

TEST_F(OvixApiServerTest, FriendRequestActionsTakeTheDecodedIdFromThePath) {
  platform::run_until_complete(alice->add_friend(bob_id, "hi"));
  auto listed = call("GET", "/api/friends/requests");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // A body that does not parse becomes an empty object, so the size check below fails with the
  // body printed instead of an empty optional being read.
  auto received = platform::json::parse(listed.body).value_or(Json::object())["received"];
  ASSERT_EQ(received.size(), 1u) << listed.body;
  std::string id = received[0]["id"].get<std::string>();

  auto accepted = call("POST", "/api/friends/requests/" + id + "/accept/");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  auto answer = platform::json::parse(accepted.body).value_or(Json::object());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["result"]["status"], "accepted");

  // An id the relay does not know: the client's failure is the 500 answer's text.
  auto unknown = call("POST", "/api/friends/requests/r%2525x/reject");
  // The API answers with its own 500; the relay's 404 shows only inside the error text.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_NE(error_of(unknown).find("404"), std::string::npos) << unknown.body;
  auto seen = relay.requests();
  // `%25` stands for a percent sign, so one decoding turns `r%2525x` into `r%25x`. A second
  // decoding would have produced `r%x`.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /api/v1/friends/requests/r%25x/reject"), seen.end());
}

}  // namespace
}  // namespace corvane::ovix
