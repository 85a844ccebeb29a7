// The middleware chain over real HTTP: API token on the protected routes,
// failure answers, no-cache headers, 404/405/413/501, HEAD, keep-alive, and
// the checks against other machines, foreign Hosts and cross-site requests.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/run_credentials.hpp"
#include "platform/async.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

using platform::HttpHeaders;

const Json kUnauthorized = Json{{"error", "Unauthorized: valid API Token required"}};

class MiddlewareTest : public ServerTest {};

TEST_F(MiddlewareTest, ShutdownTokenForms) {
  struct Case {
    const char* what;
    std::function<RawRequest(const std::string&)> make;
    bool accepted;
  } cases[] = {
      {"no token", [](const std::string&) { return RawRequest{"POST", "/api/shutdown"}; }, false},
      {"wrong token",
       [](const std::string&) { return RawRequest{"POST", "/api/shutdown", {{"X-API-Token", "nope"}}}; }, false},
      {"lower-case bearer",
       [](const std::string& t) { return RawRequest{"POST", "/api/shutdown", {{"Authorization", "bearer " + t}}}; },
       false},
      {"wrong Authorization hides a right X-API-Token",
       [](const std::string& t) {
         return RawRequest{"POST", "/api/shutdown", {{"Authorization", "Bearer x"}, {"X-API-Token", t}}};
       },
       false},
      {"Bearer", [](const std::string& t) { return RawRequest{"POST", "/api/shutdown", {{"Authorization", "Bearer " + t}}}; },
       true},
      {"whole Authorization header",
       [](const std::string& t) { return RawRequest{"POST", "/api/shutdown", {{"Authorization", t}}}; }, true},
      {"X-API-Token", [](const std::string& t) { return RawRequest{"POST", "/api/shutdown", {{"X-API-Token", t}}}; },
       true},
      {"query", [](const std::string& t) { return RawRequest{"POST", "/api/shutdown?token=" + t}; }, true},
  };
  for (const auto& c : cases) {
    core->running_ = true;
    int before = core->shutdowns;
    auto reply = http_call(port(), c.make(token()));
    for (int i = 0; i < 5; ++i) platform::run_ready();
    if (c.accepted) {
      EXPECT_EQ(reply.status, 200) << c.what;
      EXPECT_EQ(reply.json(), (Json{{"ok", true}})) << c.what;
      EXPECT_FALSE(core->running_) << c.what;
      EXPECT_EQ(core->shutdowns, before + 1) << c.what;
    } else {
      EXPECT_EQ(reply.status, 401) << c.what;
      EXPECT_EQ(reply.json(), kUnauthorized) << c.what;
      EXPECT_TRUE(core->running_) << c.what;
      EXPECT_EQ(core->shutdowns, before) << c.what;
    }
  }
}

TEST_F(MiddlewareTest, ProtectedPrefixesComeBeforeRouting) {
  HttpHeaders tok = {{"X-API-Token", token()}};
  EXPECT_EQ(http_call(port(), {"POST", "/api/shutdown/x"}).status, 401);
  EXPECT_EQ(http_call(port(), {"POST", "/api/shutdown/x", tok}).status, 404);
  EXPECT_EQ(http_call(port(), {"POST", "/api/config/setx"}).status, 404);
  EXPECT_EQ(http_get(port(), "/api/config/set").status, 401);
  auto r = http_get(port(), "/api/config/set", tok);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "POST");
  // A percent-encoded spelling of a protected path is protected too.
  EXPECT_EQ(http_call(port(), {"POST", "/api/%73hutdown"}).status, 401);
}

TEST_F(MiddlewareTest, RoutesNotBuiltYetAnswer501WithTheirHandler) {
  auto r = http_get(port(), "/api/agents/tree");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.json()["handler"], "handle_agents_tree");
  // A protected route still wants its token first.
  EXPECT_EQ(http_call(port(), {"POST", "/api/config/export"}).status, 401);
  auto ex = http_call(port(), {"POST", "/api/config/export", {{"X-API-Token", token()}}});
  EXPECT_EQ(ex.status, 501);
  EXPECT_EQ(ex.json()["handler"], "handle_export_config");
}

TEST_F(MiddlewareTest, FailingHandlerAnswers500WithoutItsInternalsAndTheServerGoesOn) {
  server->set_handler("handle_agents_tree", [](web::Request&) -> platform::Task<web::Response> {
    throw std::runtime_error("boom in /secret/store.db");
    co_return web::Response{};
  });
  auto r = http_get(port(), "/api/agents/tree?x=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), (Json{{"error", "Internal server error"}, {"path", "/api/agents/tree"}}));
  EXPECT_EQ(r.body.find("boom"), std::string::npos);
  EXPECT_EQ(r.body.find("runtime_error"), std::string::npos);
  EXPECT_EQ(http_get(port(), "/api/status").status, 200);
}

TEST_F(MiddlewareTest, NoCacheHeadersOnlyOnReturnedUiAnswers) {
  std::ofstream(core->program_folder() / "web" / "ui" / "index.html") << "<html></html>";
  // The static folder is looked for at construction: rebuild the server.
  make_server();
  auto page = http_get(port(), "/ui/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html></html>");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(page.header("Pragma"), "no-cache");
  EXPECT_EQ(page.header("Expires"), "0");

  auto redirect = http_get(port(), "/ui/");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/ui/index.html");
  EXPECT_FALSE(redirect.header("Cache-Control"));

  EXPECT_FALSE(http_get(port(), "/api/status").header("Cache-Control"));
  EXPECT_EQ(http_get(port(), "/").header("Location"), "/ui/chat/chat_container.html");
  EXPECT_EQ(http_get(port(), "/chat").header("Location"), "/ui/chat/chat_container.html");
  EXPECT_EQ(http_get(port(), "/favicon.ico").status, 404);  // no icon in this client
  {
    std::filesystem::create_directories(core->program_folder() / "web" / "ui" / "chat");
    std::ofstream(core->program_folder() / "web" / "ui" / "chat" / "favicon.png") << "png";
    EXPECT_EQ(http_get(port(), "/favicon.ico").header("Location"), "/ui/chat/favicon.png");
  }
}

TEST_F(MiddlewareTest, PagesSayThatNoWebClientIsInstalledInsteadOfRedirectingToNothing) {
  std::filesystem::remove_all(core->program_folder() / "web" / "ui");
  make_server();
  for (const char* page : {"/", "/chat", "/ui/"}) {
    auto r = http_get(port(), page);
    EXPECT_EQ(r.status, 404) << page;
    EXPECT_FALSE(r.header("Location")) << page;
    EXPECT_EQ(r.json()["error"], "No web client is installed on this server; its API answers under /api/.") << page;
    EXPECT_EQ(r.json()["api"], "/api/") << page;
  }
}

TEST_F(MiddlewareTest, NotFoundHeadAndKeepAlive) {
  // Answered as JSON, as every other error is.
  auto nf = http_get(port(), "/api/unknown");
  EXPECT_EQ(nf.status, 404);
  EXPECT_NE(nf.header("Content-Type").value_or("").find("application/json"), std::string::npos);
  EXPECT_EQ(nf.json()["error"], "Not Found") << nf.body;
  EXPECT_EQ(nf.json()["path"], "/api/unknown") << nf.body;
  auto wrong = http_call(port(), {"POST", "/api/agents/5/soul"});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_NE(wrong.header("Content-Type").value_or("").find("application/json"), std::string::npos);
  EXPECT_EQ(wrong.json()["error"], "Method Not Allowed") << wrong.body;
  EXPECT_TRUE(wrong.header("Allow").has_value());

  TestClient client(port());
  auto head = client.send({"HEAD", "/api/status"});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.header("Content-Length").value_or("0"), "0");
  // The same connection serves the next request.
  auto get = client.send({"GET", "/api/status"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Length"), head.header("Content-Length"));
}

TEST_F(MiddlewareTest, BodiesAboveTheCapAreRefusedUnread) {
  bool reached = false;
  server->set_handler("handle_chat", [&](web::Request&) -> platform::Task<web::Response> {
    reached = true;
    co_return web::Response::text("ok");
  });
  RawRequest big{"POST", "/api/chat", {{"Content-Type", "application/json"}, {"Content-Length", "52428801"}}};
  big.body = "{";  // the rest never comes: the header alone decides
  auto r = http_call(port(), big);
  EXPECT_EQ(r.status, 413);
  EXPECT_FALSE(reached);

  RawRequest fits{"POST", "/api/chat", {{"Content-Type", "application/json"}}, std::string(1 << 20, ' ')};
  EXPECT_EQ(http_call(port(), fits).status, 200);
  EXPECT_TRUE(reached);
}

TEST_F(MiddlewareTest, OtherMachinesNeedCredentials) {
  // A request relayed by a local proxy counts as coming from elsewhere.
  HttpHeaders remote = {{"X-Forwarded-For", "203.0.113.9"}};
  auto refused = http_get(port(), "/api/status", remote);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json(), kUnauthorized);
  EXPECT_EQ(http_get(port(), "/vnc/x", remote).status, 401);
  // The interface itself loads without credentials.
  EXPECT_EQ(http_get(port(), "/ui/", remote).status, 302);

  HttpHeaders with_token = remote;
  with_token.emplace_back("X-API-Token", token());
  auto ok = http_get(port(), "/api/status", with_token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["api_token"], token());

  // Opening the interface with ?token= gives this browser a session cookie.
  auto opened = http_get(port(), "/ui/?token=" + token(), remote);
  EXPECT_EQ(opened.status, 303);
  ASSERT_TRUE(opened.header("Set-Cookie"));
  std::string cookie = opened.header("Set-Cookie")->substr(0, opened.header("Set-Cookie")->find(';'));
  EXPECT_EQ(opened.header("Set-Cookie")->find(token()), std::string::npos);  // never the token itself
  HttpHeaders with_cookie = remote;
  with_cookie.emplace_back("Cookie", "other=1; " + cookie);
  EXPECT_EQ(http_get(port(), "/api/status", with_cookie).status, 200);
  EXPECT_FALSE(http_get(port(), "/ui/?token=wrong", remote).header("Set-Cookie"));
  // The cookie is not a token for the protected routes.
  with_cookie.emplace_back("Content-Length", "0");
  EXPECT_EQ(http_call(port(), {"POST", "/api/shutdown", with_cookie}).status, 401);
}

// A page opened with ?token= signs the browser in and is opened again
// without the token, its other parameters kept; the API keeps its ?token=.
TEST_F(MiddlewareTest, APageOpenedWithTheTokenSignsInAndDropsItFromTheAddress) {
  const HttpHeaders remote = {{"X-Forwarded-For", "203.0.113.9"}};
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/vnc/vnc.html?token=" + token() + "&autoconnect=true", "/vnc/vnc.html?autoconnect=true"},
      {"/vnc/vnc.html?autoconnect=true&tok%65n=" + token(), "/vnc/vnc.html?autoconnect=true"},
      {"/ui/chat/?a=1&token=" + token() + "&b=2", "/ui/chat/?a=1&b=2"},
      {"/?token=" + token(), "/"},
      // Never to another site.
      {"//attacker.example/x?token=" + token(), "/attacker.example/x"},
  };
  for (const auto& c : cases) {
    auto r = http_get(port(), c.target, remote);
    EXPECT_EQ(r.status, 303) << c.target;
    EXPECT_EQ(r.header("Location").value_or(""), c.location) << c.target;
    ASSERT_TRUE(r.header("Set-Cookie")) << c.target;
    EXPECT_EQ(r.header("Set-Cookie")->find(token()), std::string::npos);
  }

  // Signed in, the page's files answer from another machine; without it, they do not.
  auto opened = http_get(port(), "/vnc/vnc.html?token=" + token(), remote);
  const std::string cookie = opened.header("Set-Cookie")->substr(0, opened.header("Set-Cookie")->find(';'));
  HttpHeaders signed_in = remote;
  signed_in.emplace_back("Cookie", cookie);
  EXPECT_NE(http_get(port(), "/vnc/lib/rfb.js", signed_in).status, 401);
  EXPECT_EQ(http_get(port(), "/vnc/lib/rfb.js", remote).status, 401);

  // A wrong token signs nobody in; the API answers with the token as before.
  auto wrong = http_get(port(), "/vnc/vnc.html?token=wrong", remote);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_FALSE(wrong.header("Set-Cookie"));
  auto api = http_get(port(), "/api/status?token=" + token(), remote);
  EXPECT_EQ(api.status, 200);
  EXPECT_FALSE(api.header("Set-Cookie"));
}

// A run's own credential opens the two routes of the companion's model
// work, whether or not local callers need the token, and no other route,
// this machine's included.
TEST_F(MiddlewareTest, ARunsCredentialOpensOnlyTheCompanionsRoutes) {
  for (bool need_token : {false, true}) {
    SCOPED_TRACE(need_token ? "local callers need the token" : "local callers trusted");
    if (server) platform::run_until_complete(server->stop());
    server.reset();
    core->config_mgr().config().web.local_callers_need_token = need_token;
    auto runs = std::make_shared<core::RunCredentials>();
    web::ApiServerOptions options;
    options.run_credentials = runs;
    make_server(options);
    const std::string credential = runs->issue();
    const HttpHeaders with_credential = {{"Authorization", "Bearer " + credential}, {"Content-Length", "0"}};
    for (const char* path : {"/api/companion/analyze-image", "/api/voice-stt"}) {
      // Past every check: the handler is not installed here.
      EXPECT_EQ(http_call(port(), {"POST", path, with_credential}).status, 501) << path;
      // Without it, only a trusted local caller gets as far.
      EXPECT_EQ(http_call(port(), {"POST", path, {{"Content-Length", "0"}}}).status, need_token ? 401 : 501) << path;
    }
    struct Refused {
      const char* method;
      const char* target;
    } refused[] = {{"GET", "/api/agents"}, {"GET", "/api/status"}, {"POST", "/api/shutdown"},
                   {"GET", "/api/voice-stt"}, {"GET", "/ui/"}, {"GET", "/vnc/vnc.html"}};
    for (const auto& r : refused) {
      auto reply = http_call(port(), {r.method, r.target, with_credential});
      EXPECT_EQ(reply.status, 401) << r.method << " " << r.target;
      EXPECT_EQ(reply.json(), kUnauthorized) << r.target;
    }
    // Nor as a query parameter or a cookie's stand-in.
    EXPECT_EQ(http_get(port(), "/api/agents?token=" + credential).status, 401);
    // Once the run has ended, the credential is nothing.
    runs->revoke(credential);
    EXPECT_EQ(http_call(port(), {"POST", "/api/voice-stt", with_credential}).status, need_token ? 401 : 501);
  }
}

TEST_F(MiddlewareTest, ForeignHostsAndCrossSiteRequestsAreRefused) {
  struct Case {
    RawRequest request;
    int status;
  } cases[] = {
      {{"GET", "/api/status", {{"Host", "attacker.example:8767"}}}, 403},
      {{"GET", "/api/status", {{"Host", "localhost:8767"}}}, 200},
      {{"GET", "/api/status", {{"Host", "10.0.0.5:8767"}}}, 200},
      {{"GET", "/api/status", {{"Host", "[::1]:8767"}}}, 200},
      {{"POST", "/api/chat/stop", {{"Origin", "http://attacker.example"}}}, 403},
      {{"POST", "/api/chat/stop", {{"Origin", "null"}}}, 403},
      {{"GET", "/api/status", {{"Origin", "http://attacker.example"}}}, 200},
  };
  for (auto& c : cases) EXPECT_EQ(http_call(port(), c.request).status, c.status) << c.request.headers[0].second;

  RawRequest same{"POST", "/api/chat/stop", {{"Origin", "http://127.0.0.1:" + std::to_string(port())}}};
  EXPECT_EQ(http_call(port(), same).status, 501);  // passes the checks, no handler yet
}

}  // namespace
}  // namespace corvane::test
