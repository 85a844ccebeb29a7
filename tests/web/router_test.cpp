// Route matching: keys, literal-before-pattern, registration order among
// patterns, variables and their decoding, 404 versus 405, HEAD for GET, and the
// real route table's edge cases.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/router.hpp"
#include "web/api_server.hpp"

namespace corvane {
namespace {

using platform::Router;
using Kind = Router::Resolution::Kind;

// Builds a router from the real route table and keeps the handler names beside it, so that a test
// can turn a resolved id into a name with handlers[res.id]. The lookup holds only while ids count
// up from 0 in order of registration and each add is paired with exactly one emplace_back; an add
// without its name would shift the names of the routes after it.
struct TableRouter {
  Router router;
  std::vector<std::string> handlers;
  TableRouter() {
    for (const auto& r : web::route_table()) {
      router.add(r.method, r.path);
      handlers.emplace_back(r.handler);
    }
    // The static pages are a prefix and not a table row, so they are added by hand, with their
    // name at the same index. The literal /ui/ still goes to handle_ui_index, while /ui and paths
    // such as /ui/a.html come here.
    router.add_prefix("/ui", {"GET", "HEAD"});
    handlers.emplace_back("handle_static");
  }
};

// A literal is its own key, less a closing slash unless it is the root. A pattern's key is made of
// the whole segments before its first brace: /api/x{y} is cut back past the half segment x to
// /api, and /{anything} keeps only /.
TEST(RouterKey, LiteralAndPatternKeys) {
  struct Case {
    const char* pattern;
    const char* key;
  } cases[] = {
      {"/api/status", "/api/status"},
      {"/ui/", "/ui"},
      {"/", "/"},
      {"/api/agents/{name:[^/]+}/soul", "/api/agents"},
      {"/vnc/{path:.*}", "/vnc"},
      {"/api/file/{file_id}/download", "/api/file"},
      {"/api/x{y}", "/api"},
      {"/{anything}", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Router::key_of(c.pattern), c.key) << c.pattern;
}

// Handlers are installed by name through set_handler, so two rows with one name could not be given
// different handlers. The sets report a repeat through the false that insert returns.
TEST(RouteTable, EveryRouteOnceAndEveryHandlerOnce) {
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> handlers;
  for (const auto& r : web::route_table()) {
    EXPECT_TRUE(pairs.emplace(r.method, r.path).second) << r.method << " " << r.path;
    EXPECT_TRUE(handlers.insert(r.handler).second) << r.handler;
    // Every row says how an agent reaches it, and the agent it acts on is
    // named by a variable the row's pattern has.
    EXPECT_LE(static_cast<int>(r.agents.reach()), static_cast<int>(web::AgentReach::org_knowledge)) << r.handler;
    // A null target means that the row names no place for an agent, and there is nothing more to
    // check.
    if (const char* target = r.agents.target()) {
      std::string places = target;
      // Walks the pieces between bars. With no bar left, find gives npos and min turns it into the
      // size, so the last piece is taken whole and at then becomes size + 1, which ends the loop.
      // Because the test is <=, an empty target or a closing bar still yields an empty piece,
      // which fails the kind check.
      for (std::size_t at = 0; at <= places.size();) {
        const std::size_t bar = std::min(places.find('|', at), places.size());
        const std::string one = places.substr(at, bar - at);
        std::string kind = one.substr(0, one.find(':'));
        // What names an object of its own id (or a scope, a department) before the place.
        for (const char* object : {"voice-session-", "turn-session-", "session-", "run-", "memory-", "scope-", "dept-", "profile-"})
          if (kind.starts_with(object)) {
            // At most one object prefix is taken off: session-path becomes path, while a second
            // prefix would stay in place and fail the check below.
            kind = kind.substr(std::string(object).size());
            break;
          }
        EXPECT_TRUE(kind == "path" || kind == "query" || kind == "body") << r.handler << ": " << one;
        // Only a path place can be checked against the pattern; query and body names do not appear
        // in it. The search leaves out the closing brace because a variable may be written {name}
        // or {name:expression}. A piece without a colon is its own variable name, since npos + 1
        // wraps to 0: a bare path looks for {path.
        if (kind == "path") {
          const std::string var = one.substr(one.find(':') + 1);
          EXPECT_NE(std::string(r.path).find("{" + var), std::string::npos) << r.handler << ": " << one;
        }
        at = bar + 1;
      }
    }
  }
}

// Each case pins one choice among routes that could compete. For example,
// /api/workflows/5/runs/runs has the shape of a single run called runs and also of the run list of
// a workflow called runs; the list is expected. Moving rows in the table can therefore break cases
// whose own rows were not touched.
TEST(RouteTable, RequestsReachTheirHandlers) {
  TableRouter t;
  struct Case {
    const char* method;
    const char* path;
    const char* handler;
    // The complete set of expected variables. A variable that matched nothing is still listed with
    // an empty value, as filename is for /ui.
    std::map<std::string, std::string> params;
  } cases[] = {
      // Literal routes win over patterns of the same family.
      {"GET", "/api/agents/tree", "handle_agents_tree", {}},
      {"PUT", "/api/permissions/defaults", "handle_set_default_permissions", {}},
      {"DELETE", "/api/task-plan/delete", "handle_delete_task_item_query", {}},
      {"GET", "/api/sites/profiles", "handle_list_profiles", {}},
      {"GET", "/api/sites/categories", "handle_site_categories", {}},
      {"GET", "/api/workflows/runs", "handle_list_all_workflow_runs", {}},
      {"GET", "/api/workflows/stats", "handle_workflow_stats", {}},
      {"GET", "/api/secrets/agents", "handle_list_secrets_agents", {}},
      {"GET", "/api/alarms/agents", "handle_list_alarms_agents", {}},
      // Earlier patterns win among patterns of one key.
      {"DELETE", "/api/agents/5/knowledge", "handle_delete_agent_knowledge", {{"name", "5"}}},
      {"DELETE", "/api/agents/5/extra", "handle_delete_agent", {{"name", "5/extra"}}},
      {"GET", "/api/departments/Tech/Sub/info", "handle_get_dept_info", {{"path", "Tech/Sub"}}},
      {"GET", "/api/departments/Tech/Sub", "handle_get_dept", {{"path", "Tech/Sub"}}},
      {"PUT", "/api/departments/Tech/agents", "handle_dept_agents", {{"path", "Tech"}}},
      {"GET", "/api/workflows/5/runs/run_1", "handle_get_workflow_run", {{"agent", "5"}, {"rid", "run_1"}}},
      {"GET", "/api/workflows/5/wf_1/runs", "handle_list_workflow_runs", {{"agent", "5"}, {"wid", "wf_1"}}},
      {"GET", "/api/workflows/5/runs/runs", "handle_list_workflow_runs", {{"agent", "5"}, {"wid", "runs"}}},
      {"PUT", "/api/groups/g1/members/3/role", "handle_set_member_role", {{"gid", "g1"}, {"agent_path", "3"}}},
      {"DELETE", "/api/groups/g1/members/3", "handle_remove_member", {{"gid", "g1"}, {"agent_path", "3"}}},
      // HEAD is served by GET routes.
      {"HEAD", "/api/status", "handle_status", {}},
      {"GET", "/ui/", "handle_ui_index", {}},
      {"GET", "/", "handle_index", {}},
      {"GET", "/ui", "handle_static", {{"filename", ""}}},
      {"GET", "/ui/chat/chat_container.html", "handle_static", {{"filename", "chat/chat_container.html"}}},
      {"GET", "/vnc/", "handle_novnc_proxy", {{"path", ""}}},
      {"GET", "/vnc/core/rfb.js", "handle_novnc_proxy", {{"path", "core/rfb.js"}}},
      // Variables arrive percent-decoded; "%" in a raw path matches [\w%/-].
      {"GET", "/api/departments/%E6%8A%80%E6%9C%AF/info", "handle_get_dept_info", {{"path", "技术"}}},
      {"GET", "/api/file/abc%20def12/download", "handle_download_file", {{"file_id", "abc def12"}}},
      {"GET", "/ui/a%20b.html", "handle_static", {{"filename", "a b.html"}}},
  };
  for (const auto& c : cases) {
    auto res = t.router.resolve(c.method, c.path);
    // The id means something only for a found route, so the test stops here before using it as an
    // index.
    ASSERT_EQ(res.kind, Kind::Found) << c.method << " " << c.path;
    EXPECT_EQ(t.handlers[res.id], c.handler) << c.method << " " << c.path;
    // Copied into a map so that the order of the variables does not matter, while a missing or
    // extra one still fails the comparison.
    std::map<std::string, std::string> params(res.params.begin(), res.params.end());
    EXPECT_EQ(params, c.params) << c.method << " " << c.path;
  }
}

// Patterns see each segment decoded: names from the whole rule of what a
// route takes (dots, letters of any script) reach their handler, an escaped
// literal is the literal, and only "%" and "/" inside a segment stay escaped.
TEST(RouteTable, PatternsMatchDecodedSegments) {
  TableRouter t;
  struct Case {
    const char* method;
    const char* path;
    const char* handler;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"DELETE", "/api/secrets/3/db.password", "handle_delete_secret", {{"agent", "3"}, {"name", "db.password"}}},
      {"DELETE", "/api/secrets/3/%E5%AF%86%E9%92%A5", "handle_delete_secret", {{"agent", "3"}, {"name", "密钥"}}},
      {"DELETE", "/api/secrets/3/cl%C3%A9.v2-x_1", "handle_delete_secret", {{"agent", "3"}, {"name", "clé.v2-x_1"}}},
      {"DELETE", "/api/secrets/3/%D0%BA%D0%BB%D1%8E%D1%87", "handle_delete_secret", {{"agent", "3"}, {"name", "ключ"}}},
      {"POST", "/api/config/%73et", "handle_set_config_key", {}},
      {"GET", "/%75i/chat/x.html", "handle_static", {{"filename", "chat/x.html"}}},
      {"GET", "/api/departments/%E6%8A%80%E6%9C%AF/%E5%90%8E%E7%AB%AF", "handle_get_dept", {{"path", "技术/后端"}}},
      {"GET", "/api/agents/team%2F3/soul", "handle_get_soul", {{"name", "team/3"}}},
      {"GET", "/api/agents/a%2525b/soul", "handle_get_soul", {{"name", "a%25b"}}},
  };
  for (const auto& c : cases) {
    auto res = t.router.resolve(c.method, c.path);
    ASSERT_EQ(res.kind, Kind::Found) << c.method << " " << c.path;
    EXPECT_EQ(t.handlers[res.id], c.handler) << c.method << " " << c.path;
    std::map<std::string, std::string> params(res.params.begin(), res.params.end());
    // Values are decoded once, after matching. The segment team%2F3 is matched as one segment and
    // arrives as team/3; a%2525b arrives as a%25b and is not decoded again to a%b.
    EXPECT_EQ(params, c.params) << c.method << " " << c.path;
  }
  // The text that patterns are matched against. %0A stays escaped although the %41 beside it
  // becomes A; a segment whose bytes are not valid UTF-8, such as %FF%41, stays wholly as it was,
  // and broken escapes pass through unchanged.
  struct Text {
    const char* raw;
    const char* matched;
  } texts[] = {
      {"/a/%E5%AF%86/b", "/a/密/b"}, {"/a%2Fb/c", "/a%2Fb/c"}, {"/a/%2525", "/a/%2525"},
      {"/a/%0A%41", "/a/%0AA"},    {"/a/%FF%41", "/a/%FF%41"}, {"/a/%zz%4", "/a/%zz%4"},
      {"/%61/", "/a/"},            {"", ""},
  };
  for (const auto& c : texts) EXPECT_EQ(Router::match_path(c.raw), c.matched) << c.raw;
}

// A path that fits some route under another method gives 405 with the methods of all the routes it
// fits, in sorted order and with HEAD wherever GET is allowed. NotFound is left for paths that fit
// no route at all.
TEST(RouteTable, WrongMethodIs405WithAllowedMethodsAndUnknownIs404) {
  TableRouter t;
  auto soul = t.router.resolve("POST", "/api/agents/5/soul");
  ASSERT_EQ(soul.kind, Kind::MethodNotAllowed);
  // The agent delete pattern also fits this path.
  EXPECT_EQ(soul.allowed, (std::vector<std::string>{"DELETE", "GET", "HEAD", "PUT"}));

  auto set = t.router.resolve("GET", "/api/config/set");
  ASSERT_EQ(set.kind, Kind::MethodNotAllowed);
  EXPECT_EQ(set.allowed, (std::vector<std::string>{"POST"}));

  // Near misses: a literal must match to its end, so setx is not set; an agent name may not be
  // empty; and /vnc lacks the slash that its pattern requires, although /vnc/ is found with an
  // empty path.
  for (const char* path : {"/api/unknown", "/api/config/setx", "/api/shutdown/x", "/api/agents/", "/vnc"})
    EXPECT_EQ(t.router.resolve("GET", path).kind, Kind::NotFound) << path;
  EXPECT_EQ(t.router.resolve("POST", "/ui/index.html").kind, Kind::MethodNotAllowed);
}

// A duplicate is the same method with the same pattern, so POST may share a pattern with GET.
// Faults in the braces, the names or the leading slash are reported by add itself, before any path
// is resolved.
TEST(Router, RejectsDuplicatesAndMalformedPatterns) {
  Router r;
  r.add("GET", "/a/{x}");
  EXPECT_THROW(r.add("GET", "/a/{x}"), std::invalid_argument);
  EXPECT_NO_THROW(r.add("POST", "/a/{x}"));
  for (const char* bad : {"/a/{x", "/a/x}", "/a/{}", "/a/{x}/{x}", "no-slash", "/a/{x:}"})
    EXPECT_THROW(r.add("GET", bad), std::invalid_argument) << bad;
}

// Expressions compile when a path first meets them: a malformed one fails
// there, every time, and leaves the other routes of its key working.
TEST(Router, AMalformedExpressionFailsWhenAPathMeetsIt) {
  Router r;
  auto good = r.add("GET", "/b/{id:[0-9]+}");
  // Accepted here because the braces and the name are well formed; only the expression inside, an
  // unclosed character class, is not.
  r.add("GET", "/b/{name:[a-z}");
  // The digits pattern was added first and fits 42, so the malformed one is not reached. With abc
  // the digits fail, the search goes on to the second pattern, and that throws.
  auto res = r.resolve("GET", "/b/42");
  ASSERT_EQ(res.kind, Router::Resolution::Kind::Found);
  EXPECT_EQ(res.id, good);
  EXPECT_THROW(r.resolve("GET", "/b/abc"), std::invalid_argument);
  EXPECT_THROW(r.resolve("GET", "/b/abc"), std::invalid_argument);
  EXPECT_EQ(r.resolve("GET", "/b/7").id, good);
}

TEST(Router, SegmentVariableStopsAtSlashAndExpressionsMayCrossIt) {
  Router r;
  auto seg = r.add("GET", "/s/{name}");
  auto any = r.add("GET", "/s/{rest:.+}/tail");
  auto res = r.resolve("GET", "/s/one");
  ASSERT_EQ(res.kind, Kind::Found);
  EXPECT_EQ(res.id, seg);
  // The plain variable stops at the slash after one, and the other pattern needs a closing /tail,
  // so neither fits. With /tail added, rest takes one/two across the slash.
  EXPECT_EQ(r.resolve("GET", "/s/one/two").kind, Kind::NotFound);
  res = r.resolve("GET", "/s/one/two/tail");
  ASSERT_EQ(res.kind, Kind::Found);
  EXPECT_EQ(res.id, any);
  EXPECT_EQ(res.params.front().second, "one/two");
}

}  // namespace
}  // namespace corvane
