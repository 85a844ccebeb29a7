// Model calls through the request's overrides, and permission checks for the
// agent whose turn is running.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/agent_context.hpp"
#include "agents_test_util.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/process_view.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"
#include "tools/skill_registry.hpp"
#include "support/test_cipher.hpp"

namespace corvane::agents {
namespace {

namespace asio = boost::asio;
using corvane::test::FakeModelServer;
using corvane::test::ModelReply;
using testing::TestAgent;
using testing::run;

// Clients built here differ only in their model name, so the model in a reply tells which client
// made the call.
std::shared_ptr<llm::LLMClient> client_for(const FakeModelServer& srv, const std::string& model) {
  return std::make_shared<llm::LLMClient>(testing::openai_settings(srv.openai_base_url(), model));
}

// Lets the other coroutines on the loop run before going on.
platform::Task<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  // Posting queues the rest of this coroutine behind handlers that are already waiting, where a
  // dispatch might carry on at once.
  co_await asio::post(ex, asio::use_awaitable);
}

// Two requests share one agent and interleave on one loop, so a client kept in the agent instead
// of in the request's own context would leak from one to the other.
TEST(RequestOverrides, ConcurrentRequestsSeeOnlyTheirOwnClientAlsoInTasksTheyStart) {
  FakeModelServer srv;
  TestAgent agent(testing::deps(client_for(srv, "shared")));
  std::vector<std::string> seen_a, seen_b;

  // The captures live in the lambda object, not in the coroutine frame, so the lambda must outlive
  // io.run(). The model is taken by value because the caller's temporary string is gone once the
  // coroutine first suspends.
  auto request = [&](std::string model, std::vector<std::string>& seen) -> platform::Task<void> {
    AgentContext ctx;
    ctx.overrides = ctx.overrides.with_llm(client_for(srv, model));
    co_await yield_once();
    // Message lists are built outside the await: g++ 12 rejects braced lists
    // inside co_await expressions.
    std::vector<llm::Message> hi = {llm::Message::user("hi")};
    seen.push_back((co_await agent.call_llm(ctx.overrides, hi)).model);
    // A task this request starts keeps the request's values, even after the
    // request changes its own afterwards.
    bool child_done = false;
    auto ex = co_await asio::this_coro::executor;
    // The child's context is taken at the moment of spawning. co_spawn keeps the function object
    // alive while its coroutine runs, but seen and child_done are references, which is why the
    // parent waits for child_done before its frame can end.
    asio::co_spawn(
        ex,
        [&agent, &seen, &child_done, child = ctx.child()]() -> platform::Task<void> {
          // This yield puts the child's model call after the parent has dropped its client, which
          // is the case under test.
          co_await yield_once();
          std::vector<llm::Message> bg = {llm::Message::user("bg")};
          seen.push_back((co_await agent.call_llm(child.overrides, bg)).model);
          child_done = true;
        },
        asio::detached);
    // Without a client of its own the request falls back to the agent's "shared" one, while the
    // child's copy still holds the request's model.
    ctx.overrides = ctx.overrides.with_llm(nullptr);
    while (!child_done) co_await yield_once();
    std::vector<llm::Message> own = {llm::Message::user("own")};
    seen.push_back((co_await agent.call_llm(ctx.overrides, own)).model);
  };

  asio::io_context io;
  asio::co_spawn(io, request("model-a", seen_a), asio::detached);
  asio::co_spawn(io, request("model-b", seen_b), asio::detached);
  // The loop returns once both requests and their children are done. One thread runs them all, so
  // the vectors need no lock. For model-a the entries are the first call, the child's call and
  // then the fallback; an exception in a request would be dropped by detached and show up as a
  // shorter list.
  io.run();
  EXPECT_EQ(seen_a, (std::vector<std::string>{"model-a", "model-a", "shared"}));
  EXPECT_EQ(seen_b, (std::vector<std::string>{"model-b", "model-b", "shared"}));
}

TEST(RequestOverrides, ScopeRestoresTheValueAlsoOnFailure) {
  RequestOverrides ov;
  ov.agent_path = "1";
  try {
    // The scope edits ov in place and puts the old value back in its destructor. Unwinding runs
    // that destructor before the catch block is entered, so the checks after it see the restored
    // value.
    OverrideScope scope(ov);
    scope->agent_path = "2";
    scope->request.work_dir = "/tmp/x";
    EXPECT_EQ(ov.agent_path, "2");
    throw std::runtime_error("turn failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ov.agent_path, "1");
  EXPECT_EQ(ov.work_dir(), "");
}

TEST(RequestOverrides, ToolsLayerValueCarriesTheRequestsChoices) {
  RequestOverrides ov;
  ov.request.work_dir = "/w";
  ov.request.knowledge_dir = "/k";
  ov.request.execution_mode = "sandbox";
  // The session id is not among the overrides and has to be passed in separately.
  tools::RequestContext rc = ov.to_request_context("sess_1");
  EXPECT_EQ(rc.work_dir, "/w");
  EXPECT_EQ(rc.knowledge_dir, "/k");
  EXPECT_EQ(rc.execution_mode, "sandbox");
  EXPECT_EQ(rc.session_id, "sess_1");
}

TEST(BaseAgent, ModelCallPrefersTheRequestClientAndFailsCleanlyWithout) {
  FakeModelServer srv;
  TestAgent agent(testing::deps(client_for(srv, "own")));
  RequestOverrides ov = RequestOverrides{}.with_llm(client_for(srv, "chosen"));
  EXPECT_EQ(run(agent.call_llm(ov, {llm::Message::user("x")})).model, "chosen");
  EXPECT_EQ(run(agent.call_llm(RequestOverrides{}, {llm::Message::user("x")})).model, "own");

  // With neither an override nor a client of its own, the agent reports the error in its result
  // and does not throw. The JSON form returns an object with an "error" key.
  TestAgent bare;
  auto r = run(bare.call_llm(RequestOverrides{}, {llm::Message::user("x")}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "LLM client not initialized");
  EXPECT_EQ(run(bare.call_llm_json(RequestOverrides{}, {llm::Message::user("x")})),
            Json({{"error", "LLM client not initialized"}}));
  // Only the "chosen" and "own" calls reached the server; the two calls on the bare agent ended
  // before any request.
  EXPECT_EQ(srv.request_count(), 2u);
}

TEST(BaseAgent, JsonCallUsesTheRequestClient) {
  FakeModelServer srv;
  srv.enqueue(ModelReply::say(R"({"action": "x"})"));
  // The agent has no client, so the queued answer can only arrive through the override.
  TestAgent agent;
  RequestOverrides ov = RequestOverrides{}.with_llm(client_for(srv, "j"));
  EXPECT_EQ(run(agent.call_llm_json(ov, {llm::Message::system("Answer in JSON"), llm::Message::user("x")}, {"action"})),
            Json({{"action", "x"}}));
}

TEST(BaseAgent, IdentityPromptAndStats) {
  TestAgent agent;
  agent.description = "does tests";
  EXPECT_EQ(agent.build_system_prompt(), "You are test_agent, does tests.");
  agent.update_stats(true);
  agent.update_stats(false);
  agent.update_stats(true);
  EXPECT_EQ(agent.get_stats(), Json({{"total_tasks", 3}, {"success", 2}, {"failed", 1}}));
  EXPECT_EQ(agent.make_message("user", "hi").role, "user");
}

// ---- permissions ---------------------------------------------------------------------

class DangerousSkill final : public tools::Skill {
 public:
  // The flag, not the class name, decides whether the skill counts as dangerous; "weather" is
  // registered with false.
  explicit DangerousSkill(std::string n, bool danger) {
    name = std::move(n);
    dangerous = danger;
  }
  platform::Task<tools::SkillResult> execute(Json, tools::SkillCall) override { co_return tools::SkillResult{}; }
};

TEST(BaseAgent, SkillPermissionByExactNamePrefixAndDanger) {
  auto registry = std::make_shared<tools::SkillRegistry>();
  registry->register_skill(std::make_shared<DangerousSkill>("wipe-disk", true));
  registry->register_skill(std::make_shared<DangerousSkill>("weather", false));
  TestAgent agent(testing::deps(nullptr, nullptr, registry));
  // The dangerous flag alone gives "wipe-disk" its execution right, as the lookup without a
  // registry below shows. "weather" is registered but harmless and "calendar" is not registered;
  // both need no permission, given as nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"send_group_message", "local_comm"},
      {"browser-open", "network"},
      {"ovix-send", "remote_comm"},
      {"search_files", "network"},
      {"codegen", "execution"},
      {"shell_exec", "execution"},
      {"stealth-browser-click", "network"},
      {"gui-click", "execution"},
      {"file_send", "file_read"},
      {"wipe-disk", "execution"},
      {"weather", std::nullopt},
      {"calendar", std::nullopt},
  };
  for (const auto& [skill, expected] : cases) EXPECT_EQ(agent.get_skill_permission(skill), expected) << skill;

  TestAgent no_registry;
  // Without a registry the dangerous flag cannot be looked up, so the name that gave "execution"
  // above now gives nothing.
  EXPECT_EQ(no_registry.get_skill_permission("wipe-disk"), std::nullopt);
}

// A permission manager over a registry with agent "1" (no code execution)
// and agent "2" (defaults); agents get it through their deps.
class PermissionTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    // The tables must exist before agents are created, and the manager gets this same storage, so
    // it decides from the two records made here.
    storage = std::make_shared<data::AgentStorage>(home() / "agents.db", corvane::test::test_cipher(home()));
    storage->init_tables();
    auto restricted = data::AgentConfig::from_fields(Json{{"path", "1"}, {"id", "a1"}, {"name", "One"}});
    // Only execution is taken from agent "1"; its other rights keep their defaults, which is why
    // network is still granted to it below.
    restricted.perm_execution = 0;
    storage->create(restricted);
    storage->create(data::AgentConfig::from_fields(Json{{"path", "2"}, {"id", "a2"}, {"name", "Two"}}));
    pm = std::make_shared<data::PermissionManager>(home() / "data", std::nullopt, storage);
  }
  AgentDeps with_permissions() const {
    AgentDeps d;
    d.permissions = pm;
    return d;
  }

  std::shared_ptr<data::AgentStorage> storage;
  std::shared_ptr<data::PermissionManager> pm;
};

TEST_F(PermissionTest, ChecksTheSpeakingAgentOfEachRequest) {
  TestAgent agent(with_permissions());
  RequestOverrides as_one = RequestOverrides{}.with_agent_path("1");
  RequestOverrides as_two = RequestOverrides{}.with_agent_path("2");
  EXPECT_FALSE(agent.check_permission(as_one, "execution"));
  EXPECT_TRUE(agent.check_permission(as_one, "network"));
  EXPECT_TRUE(agent.check_permission(as_two, "execution"));
  // A refused requirement is reported as false, not thrown, so callers have to look at the result.
  EXPECT_FALSE(agent.require_permission(as_one, "execution"));
  // Without a path the agent speaks for itself.
  EXPECT_EQ(agent.permission_key(RequestOverrides{}), "test_agent");
  // "test_agent" has no record in the storage, yet an agent speaking for itself gets the right.
  // The next test shows that an unknown path such as "99" gets none.
  EXPECT_TRUE(agent.check_permission(RequestOverrides{}, "execution"));

  // The dispatcher's check stays bound to the request it was made for.
  PermissionChecker checker = agent.permission_checker(as_one);
  // The checker carries the agent's own name even though its answers follow the request's path.
  EXPECT_EQ(checker.agent_name, "test_agent");
  EXPECT_FALSE(checker.check("execution"));
  EXPECT_TRUE(agent.permission_checker(as_two).check("execution"));
}

TEST_F(PermissionTest, AnUnknownOrMalformedAgentGetsNoRights) {
  TestAgent agent(with_permissions());
  // "99" is well formed but has no record; the others are malformed. "1/../2" matters most,
  // because resolving it would lead to agent "2", which does have rights.
  for (const char* path : {"99", "../1", "1/../2", "a b", "/1", "1/"}) {
    RequestOverrides ov = RequestOverrides{}.with_agent_path(path);
    for (const auto& cap : data::PermissionManager::ALL_PERMISSIONS) {
      EXPECT_FALSE(agent.check_permission(ov, cap)) << path << " " << cap;
    }
  }
}

// An agent built without a manager holds no right at all, whoever speaks,
// even while the program has one installed: agents check only with their own.
TEST_F(PermissionTest, AnAgentWithoutAManagerGetsNoRights) {
  // The manager stays installed for as long as this object lives, here to the end of the test.
  platform::ProcessView<data::PermissionManager>::Installation installed(pm);
  TestAgent agent;
  EXPECT_EQ(agent.permission_manager(), nullptr);
  for (const auto& cap : data::PermissionManager::ALL_PERMISSIONS) {
    EXPECT_FALSE(agent.check_permission(RequestOverrides{}, cap)) << cap;
    // Agent "2" has default rights in the installed manager, so falling back to it would turn some
    // of these checks true.
    EXPECT_FALSE(agent.check_permission(RequestOverrides{}.with_agent_path("2"), cap)) << cap;
    EXPECT_FALSE(agent.require_permission(RequestOverrides{}.with_agent_path("2"), cap)) << cap;
  }
  EXPECT_FALSE(agent.permission_checker(RequestOverrides{}).check("network"));
  // The installed manager is the program's view of it, for code that has no other way in.
  EXPECT_EQ(get_permission_manager(), pm);
}

TEST(BaseAgentPermissions, AgentPathForm) {
  // Accepted paths are segments of ASCII letters, digits, "-" and "_" joined by single slashes. An
  // empty segment, as in "1//2", "/1" or "1/", is refused, and so are dots, spaces and "ä".
  for (const char* ok : {"1", "12", "dept_a/3", "a-b", "A_z/9/x"}) EXPECT_TRUE(is_valid_agent_path(ok)) << ok;
  for (const char* bad : {"", "/", "1//2", "..", "a.b", "1/", "/1", "ä", "a b"}) {
    EXPECT_FALSE(is_valid_agent_path(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::agents
