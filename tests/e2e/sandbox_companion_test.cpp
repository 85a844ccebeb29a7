// The companion command run by an agent in the light sandbox, through the
// running program: the service, its configuration and its keys are out of
// the sandbox's reach, and what the command answers says so.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "scripted_model.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class SandboxCompanion : public ScriptedProgramTest {};

// The service's model reads images; inside the sandbox the image analysis
// cannot reach it, and says that rather than "no model is configured".
TEST_F(SandboxCompanion, ImageAnalysisInTheSandboxSaysTheModelIsOutOfReach) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  auto executor = call_api("GET", "/api/executor", Json());
  ASSERT_EQ(executor.status, 200) << executor.body;
  if (platform::json::parse(executor.body).value_or(Json::object()).value("docker_available", false))
    GTEST_SKIP() << "sandboxes run in containers on this host";
  auto vision = call_api("PUT", "/api/llm", Json{{"input_modes", {"text", "image"}}});
  ASSERT_EQ(vision.status, 200) << vision.body;

  const std::string agent = make_agent("Boxed", "sandbox");
  ASSERT_FALSE(agent.empty());
  set_rights(agent, rights(true));
  const fs::path picture = workspace(agent) / "pic.png";
  fs::create_directories(picture.parent_path());
  platform::fs::write_private_file(picture, std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture");

  const std::string answer = turn(agent, "command", {{"command", "corvane-ai analyze-image " + picture.string()}});
  if (answer.find("Sandbox unavailable") != std::string::npos) GTEST_SKIP() << "bwrap cannot isolate on this host";
  EXPECT_NE(answer.find("Image analysis is not available inside the sandbox"), std::string::npos) << answer;
  EXPECT_NE(answer.find("cannot reach the service"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("no model is configured"), std::string::npos) << answer;
  stop();
}

// The service holds memories; inside the sandbox the memory store is out of
// reach, and the command says that rather than that none are stored.
TEST_F(SandboxCompanion, MemoriesInTheSandboxAreSaidToBeOutOfReach) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  auto executor = call_api("GET", "/api/executor", Json());
  ASSERT_EQ(executor.status, 200) << executor.body;
  if (platform::json::parse(executor.body).value_or(Json::object()).value("docker_available", false))
    GTEST_SKIP() << "sandboxes run in containers on this host";
  auto stored = call_api("POST", "/api/memory/create", Json{{"content", "The user drinks green tea every morning"}});
  ASSERT_EQ(stored.status, 200) << stored.body;

  const std::string agent = make_agent("Boxed", "sandbox");
  ASSERT_FALSE(agent.empty());
  set_rights(agent, rights(true));
  const std::string answer = turn(agent, "command", {{"command", "corvane-ai memory --keyword tea"}});
  if (answer.find("Sandbox unavailable") != std::string::npos) GTEST_SKIP() << "bwrap cannot isolate on this host";
  EXPECT_NE(answer.find("The memories are not available inside the sandbox"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("No memories"), std::string::npos) << answer;
  stop();
}

}  // namespace
}  // namespace corvane::test
