// The tool sub-agent: direct skill calls from "!" lines, model-chosen work,
// result analysis and its execution log.
#include <gtest/gtest.h>

#include "agents/tool_agent.hpp"
#include "agents_test_util.hpp"
#include "support/fake_model_server.hpp"
#include "tools/skill.hpp"
#include "tools/skill_registry.hpp"

namespace corvane::agents {
namespace {

using corvane::test::FakeModelServer;
using corvane::test::ModelReply;
using testing::run;

// Drives a `ToolAgent` against a fake model server and one registered skill, and checks the
// `tool_result` it leaves in working memory. The fixture's `ask` builds a context, runs `process`
// to completion and returns the resulting context. A test that needs a model answer must enqueue
// it on the server before asking; lines starting with "!" need none. The skill keeps the
// parameters it was given, so a test can compare them with the text or the model reply that caused
// the call.
class RecordingSkill final : public tools::Skill {
 public:
  // Both strings reappear in the skill list that the model request is checked against, and
  // `!probe` lines find the skill by this name, so a change here must be made there too.
  RecordingSkill() {
    name = "probe";
    description = "Records what it gets";
  }
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall) override {
    seen.push_back(params);
    tools::SkillResult r;
    r.message = "probed";
    co_return r;
  }
  std::vector<Json> seen;
};

class ToolAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skill = std::make_shared<RecordingSkill>();
    registry = std::make_shared<tools::SkillRegistry>("/nonexistent-skill-folder");
    registry->register_skill(skill);
    client = std::make_shared<llm::LLMClient>(testing::openai_settings(srv.openai_base_url()));
    // The null second argument leaves the agent without an execution engine, which is why
    // model-chosen code ends in "execution engine not initialized" rather than running.
    agent = std::make_unique<ToolAgent>(testing::deps(client, nullptr, registry));
  }

  // The context is moved in and a new one comes back, so nothing carries over between two calls
  // except what the agent itself holds, such as its execution log.
  AgentContext ask(const std::string& text, Json metadata = Json::object()) {
    AgentContext ctx;
    ctx.task_id = "task_1";
    ctx.user_message = text;
    ctx.metadata = std::move(metadata);
    return run(agent->process(std::move(ctx)));
  }

  // Declared before the client, so it is destroyed after it: the client is set up with this
  // server's address.
  FakeModelServer srv;
  std::shared_ptr<RecordingSkill> skill;
  std::shared_ptr<tools::SkillRegistry> registry;
  std::shared_ptr<llm::LLMClient> client;
  std::unique_ptr<ToolAgent> agent;
};

TEST_F(ToolAgentTest, BangLinesCallTheSkillWithQueryOrObjectParameters) {
  // The third line opens with a brace but does not parse as JSON, so its whole text, brace
  // included, becomes the `query` value instead of raising an error.
  struct Case {
    std::string line;
    Json expected;
  } cases[] = {
      {"!probe find the files", Json{{"query", "find the files"}}},
      {"!probe {\"path\": \"/tmp\"}", Json{{"path", "/tmp"}}},
      {"!probe {not json", Json{{"query", "{not json"}}},
  };
  for (const auto& c : cases) {
    AgentContext out = ask(c.line);
    ASSERT_FALSE(skill->seen.empty()) << c.line;
    EXPECT_EQ(skill->seen.back(), c.expected) << c.line;
    EXPECT_EQ(out.working_memory["tool_result"]["message"], "probed");
  }
  // Zero requests shows that the direct calls above went to the skill without asking the model.
  EXPECT_EQ(srv.request_count(), 0u);

  AgentContext bare = ask("!");
  EXPECT_EQ(bare.working_memory["tool_result"]["success"], false);
  EXPECT_EQ(bare.working_memory["tool_result"]["error"].get<std::string>().rfind("tool execution Exception: ", 0), 0u);
  EXPECT_EQ(agent->get_execution_log().size(), 3u);  // the failed run adds no entry
}

TEST_F(ToolAgentTest, ModelChosenActionsAndUnknownOnes) {
  srv.enqueue(ModelReply::say(R"({"action": "call_skill", "skill_name": "probe", "skill_params": {"k": 1}})"));
  AgentContext out = ask("please probe");
  EXPECT_EQ(skill->seen.back(), Json({{"k", 1}}));
  EXPECT_EQ(out.working_memory["tool_result"]["success"], true);
  // The skill list goes to the model as a further system message.
  const Json req = srv.last_request().json();
  // Compared with the last message, so anything the agent appends after the skill list would break
  // this check.
  EXPECT_EQ(req["messages"].back()["content"],
            "Available skills:\n- probe: Records what it gets\n\nYou can also execute Python/Shell/PowerShell code "
            "directly.");

  srv.enqueue(ModelReply::say(R"({"action": "dance"})"));
  EXPECT_EQ(ask("dance").working_memory["tool_result"]["error"], "Unknown action: dance");

  // The `~` delimiter is needed because the code text contains `)"`, which would end a plain raw
  // string early.
  srv.enqueue(ModelReply::say(R"~({"action": "execute_code", "code": "print(1)"})~"));
  EXPECT_EQ(ask("run").working_memory["tool_result"]["error"], "execution engine not initialized");
}

TEST_F(ToolAgentTest, ASecondCallOnAContextWithAResultAnalysesIt) {
  srv.enqueue(ModelReply::say(R"({"analysis": "fine", "success": true, "suggestion": "none"})"));
  AgentContext ctx;
  ctx.user_message = "check";
  // A result already present in the context is what makes `process` ask for an analysis instead of
  // choosing an action.
  ctx.working_memory["tool_result"] = Json{{"success", true}, {"stdout", "42"}};
  AgentContext out = run(agent->process(std::move(ctx)));
  EXPECT_EQ(out.working_memory["tool_result"]["analysis"], "fine");
  const Json req = srv.last_request().json();
  std::string user = req["messages"][1]["content"];
  // `rfind` with position 0 returning 0 is a prefix test. `success` is expected first although
  // `stdout` sorts before it, so the check depends on the object keeping insertion order.
  EXPECT_EQ(user.rfind("execution result:\n{\n  \"success\": true", 0), 0u) << user;
  EXPECT_NE(user.find("\n\nuser request: check"), std::string::npos);
}

TEST_F(ToolAgentTest, DirectActionsCheckTheirInputsAndTheLogKeepsTheNewest) {
  EXPECT_EQ(ask("", Json{{"tool_action", "execute"}}).working_memory["tool_result"]["error"], "Code not provided");
  EXPECT_EQ(ask("", Json{{"tool_action", "call_skill"}}).working_memory["tool_result"]["error"],
            "skill name not specified");
  EXPECT_EQ(ask("", Json{{"tool_action", "fly"}}).working_memory["tool_result"]["error"], "Unknown tool operation: fly");
  // Three requests were made, and a limit of 2 returns the last two with the older one first.
  // Refused requests are logged as well, with `success` false.
  auto log = agent->get_execution_log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["action"], "call_skill");
  EXPECT_EQ(log[1]["action"], "fly");
  EXPECT_EQ(log[1]["success"], false);
  agent->clear_execution_log();
  EXPECT_TRUE(agent->get_execution_log().empty());
}

}  // namespace
}  // namespace corvane::agents
