// What a right binds, through the real program: the command check reads a
// command line as the shell runs it (every spelling of a program is that
// program; printed text is no command), in the command tool and in a
// workflow's shell step alike; the routes that set rights or the mode warn
// when an agent in local mode holds execution without another right; and
// the light sandbox keeps an agent without the right to write files from
// writing its workspace.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "scripted_model.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class LocalRights : public ScriptedProgramTest {
 protected:
  // The six rights: execution and those of `also`.
  static Json holding(const std::vector<std::string>& also) {
    Json out = rights(false);
    out["execution"] = true;
    for (const auto& r : also) out[r] = true;
    return out;
  }
  std::string warning_of(const std::string& method, const std::string& path, const Json& body) {
    const Json answer = api_json(method, path, body);
    return answer.value("warning", "");
  }
};

// The rows of the command check for an agent in local mode holding execution
// alone; the same rows run for an agent holding every right.
TEST_F(LocalRights, TheCommandCheckReadsCommandLinesAsTheShellRunsThem) {
  start(model_.server);
  const std::string agent = make_agent("Local", "local");
  ASSERT_FALSE(agent.empty());
  set_rights(agent, holding({}));
  const fs::path ws = workspace(agent);

  struct Row {
    std::string command;
    std::string refusal;  // in the answer
  };
  const std::string kNet = "has no network permission";
  const std::string kUnknown = "the check cannot tell which program that is";
  const std::vector<Row> refused = {
      {"env curl http://127.0.0.1:9/", kNet + ", cannot execute network-related commands: this command names `curl`"},
      {"cur\\l http://127.0.0.1:9/", "`curl`, a network program"},
      {"c\"\"url http://127.0.0.1:9/", "`curl`, a network program"},
      {"bash -c 'c\"\"url http://127.0.0.1:9/'", "`curl`, a network program"},
      {"echo \"$(curl http://127.0.0.1:9/)\"", "`curl`, a network program"},
      {"eval 'curl http://127.0.0.1:9/'", "`curl`, a network program"},
      {"echo 'curl http://127.0.0.1:9/' | sh", "`curl`, a network program"},
      {"pip install x", kNet + ", cannot execute network-related commands: this command names `pip install`"},
      {"$(printf cu)rl http://127.0.0.1:9/", kNet + ", cannot execute network-related commands: this command runs a "
                                                    "program named by an expansion (`$(printf cu)rl`)"},
      {"x=cu; ${x}rl http://127.0.0.1:9/", kUnknown},
      {"find . -exec rm {} +", "has no file write permission: this command names `rm`"},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const auto& row = refused[i];
    SCOPED_TRACE(row.command);
    // Nothing of a refused line runs: not even its harmless last command.
    const std::string marker = "ran_" + std::to_string(i);
    const std::string out = turn(agent, "command", {{"command", row.command + "; echo x > " + marker}});
    EXPECT_NE(out.find(row.refusal), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(ws / marker));
  }
  fs::create_directories(ws);
  std::ofstream(ws / "notes.txt") << "call curl later\n";
  const std::vector<std::string> printed = {"echo 'the cat sat on the mat'", "echo 'one more thing to do'",
                                            "printf '%s\\n' 'cat and mouse'"};
  for (const auto& command : printed) {
    const std::string out = turn(agent, "command", {{"command", command}});
    EXPECT_EQ(out.find("[Permission]"), std::string::npos) << command << ": " << out;
    EXPECT_TRUE(out.find("cat") != std::string::npos || out.find("more") != std::string::npos) << out;
  }
  set_rights(agent, holding({"file_read"}));
  const std::string grepped = turn(agent, "command", {{"command", "grep -n curl notes.txt"}});
  EXPECT_NE(grepped.find("1:call curl later"), std::string::npos) << grepped;

  // A person's workflow of that agent: its shell step is refused what the
  // command tool is refused, and runs what it runs.
  set_rights(agent, holding({}));
  const Json made = api_json("POST", "/api/workflows/" + agent,
                             Json{{"name", "w"},
                                  {"steps", Json::array({Json{{"id", 1},
                                                              {"type", "shell"},
                                                              {"params", {{"command", "bash -c 'c\"\"url --version'"}}}}})}});
  const std::string wf = made["workflow"].value("id", "");
  ASSERT_FALSE(wf.empty()) << made.dump();
  const Json run = api_json("POST", "/api/workflows/" + agent + "/" + wf + "/run", Json::object());
  EXPECT_NE(run.dump().find("`curl`, a network program"), std::string::npos) << run.dump();

  // Holding every right, the same lines are the agent's to run.
  set_rights(agent, rights(true));
  for (const std::string command : {"cur\\l --version", "$(printf cu)rl --version", "echo 'one more thing to do'"}) {
    const std::string out = turn(agent, "command", {{"command", command}});
    EXPECT_EQ(out.find("[Permission]"), std::string::npos) << command << ": " << out;
  }
  stop();
}

// Every route that sets rights or the mode says what a right binds when an
// agent in local mode then holds execution without another right; a
// sandboxed agent, or one without execution, gets no warning.
TEST_F(LocalRights, RoutesSettingRightsOrTheModeWarnForLocalAgents) {
  start(model_.server);
  const std::string agent = make_agent("Local", "local");
  ASSERT_FALSE(agent.empty());

  std::string warning = warning_of("PUT", "/api/permissions/" + agent, holding({"file_read"}));
  EXPECT_NE(warning.find("Agent " + agent + " runs in local mode with the execution right but without file_write"),
            std::string::npos)
      << warning;
  for (const char* part : {"network", "bind its tools", "not the programs it runs", "this service's own API",
                           "without the API token", "Only the sandbox binds programs"})
    EXPECT_NE(warning.find(part), std::string::npos) << part << ": " << warning;

  EXPECT_EQ(warning_of("PUT", "/api/permissions/" + agent, rights(false)), "");  // no execution
  EXPECT_EQ(warning_of("PUT", "/api/permissions/" + agent, rights(true)), "");   // every right
  set_rights(agent, holding({}));
  EXPECT_EQ(warning_of("PUT", "/api/agents/" + agent, Json{{"execution_mode", "sandbox"}}), "");
  EXPECT_NE(warning_of("PUT", "/api/agents/" + agent, Json{{"execution_mode", "local"}}).find("runs in local mode"),
            std::string::npos);
  EXPECT_EQ(warning_of("PUT", "/api/agents/" + agent, Json{{"description", "no mode named"}}), "");

  // Defaults: the local agents whose rights draw on them are named.
  const std::string inherits = make_agent("Inherits", "local");
  const std::string boxed = make_agent("Boxed", "sandbox");
  warning = warning_of("PUT", "/api/permissions/defaults", Json{{"network", false}});
  EXPECT_EQ(warning.rfind("Agent " + inherits + " runs in local mode with the execution right but without network.", 0),
            0u)
      << warning;
  const std::string also = make_agent("Also", "local");
  warning = warning_of("PUT", "/api/permissions/defaults", Json{{"file_read", false}});
  EXPECT_EQ(warning.rfind("Agents " + inherits + " (without file_read and network) and " + also +
                              " (without file_read and network) run in local mode with the execution right.",
                          0),
            0u)
      << warning;
  EXPECT_EQ(warning.find(boxed + " ("), std::string::npos) << warning;
  // A new local agent and a reset to these defaults hold execution without them.
  const Json created = api_json("POST", "/api/agents", Json{{"name", "Fresh"}, {"execution_mode", "local"}});
  EXPECT_NE(created.value("warning", "").find("without file_read and network"), std::string::npos) << created.dump();
  EXPECT_EQ(api_json("POST", "/api/agents", Json{{"name", "Fresh2"}}).value("warning", ""), "");  // sandbox
  EXPECT_NE(warning_of("DELETE", "/api/permissions/" + agent, Json()).find("without file_read and network"),
            std::string::npos);
  EXPECT_EQ(warning_of("PUT", "/api/permissions/defaults", Json{{"file_read", true}, {"network", true}}), "");
  EXPECT_EQ(api_json("POST", "/api/agents", Json{{"name", "Fresh3"}, {"execution_mode", "local"}}).value("warning", ""),
            "");

  // The same answer through the configuration assistant's admin-api.
  const std::string through_tool =
      turn("2", "admin-api",
           Json{{"method", "PUT"}, {"path", "/api/permissions/" + agent}, {"body", holding({"file_read"})}});
  EXPECT_NE(through_tool.find("runs in local mode with the execution right"), std::string::npos) << through_tool;
  stop();
}

// In the light sandbox an agent without the right to write files reads its
// workspace and cannot write it, by any program; the companion's documents
// refuse naming the right. With the right, it writes there.
TEST_F(LocalRights, TheLightSandboxBindsTheRightToWriteFiles) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  if (api_json("GET", "/api/executor").value("docker_available", false))
    GTEST_SKIP() << "sandboxes run in containers on this host";
  const std::string agent = make_agent("Boxed", "sandbox");
  ASSERT_FALSE(agent.empty());
  set_rights(agent, rights(true, "file_write"));
  const fs::path ws = workspace(agent);
  fs::create_directories(ws);
  std::ofstream(ws / "kept.txt") << "kept words\n";

  const std::string read = turn(agent, "command", {{"command", "wc -c < kept.txt; echo x > f"}});
  if (read.find("Sandbox unavailable") != std::string::npos) GTEST_SKIP() << "bwrap cannot isolate on this host";
  EXPECT_NE(read.find("11"), std::string::npos) << read;
  EXPECT_NE(read.find("Read-only file system"), std::string::npos) << read;
  EXPECT_FALSE(fs::exists(ws / "f"));
  const std::string py = turn(agent, "command", {{"command", "python3 -c \"open('g', 'w').write('x')\""}});
  EXPECT_FALSE(fs::exists(ws / "g")) << py;
  const std::string doc = turn(
      agent, "command",
      {{"command", "corvane-ai docx-create -o made.docx -c '[{\"type\": \"body\", \"text\": \"x\"}]'"}});
  EXPECT_NE(doc.find("no file_write permission: corvane-ai docx-create refused"), std::string::npos) << doc;
  EXPECT_FALSE(fs::exists(ws / "made.docx"));
  const std::string tool =
      turn(agent, "docx-create", {{"output_path", "tool.docx"}, {"content", R"([{"type": "body", "text": "x"}])"}});
  EXPECT_NE(tool.find("[Permission] Current Agent has no file write permission"), std::string::npos) << tool;
  EXPECT_FALSE(fs::exists(ws / "tool.docx"));

  set_rights(agent, rights(true));
  const std::string wrote =
      turn(agent, "command", {{"command", "echo x > f && python3 -c \"open('g', 'w').write('x')\""}});
  EXPECT_TRUE(fs::exists(ws / "f")) << wrote;
  EXPECT_TRUE(fs::exists(ws / "g")) << wrote;
  stop();
}

}  // namespace
}  // namespace corvane::test
