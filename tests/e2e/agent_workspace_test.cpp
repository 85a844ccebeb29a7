// Every command, code step and tool runs in the workspace of the agent whose
// turn or workflow it is, through the real program: agent 1's turns on a chat
// platform run in agent 1's workspace, a workflow's steps in their owner's,
// and no folder is shared between agents. Files an older install left in the
// shared folder are moved to agent 1's workspace once, at start.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chatbot/fake_telegram.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "program_support.hpp"
#include "scripted_model.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::test::rights;

class AgentWorkspace : public corvane::test::ScriptedProgramTest {
 protected:
  // The program with a Telegram bot for user 42 (agent 1 answers), its
  // commands finding the system's programs.
  void start_with_telegram() {
    fs::create_directories(tmp_ / ".corvane");
    platform::fs::write_private_file(tmp_ / ".corvane" / "config.json",
                                     Json{{"chat_platforms", Json::array({telegram.platform_entry()})}}.dump(2));
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
    start(model_.server);
    ASSERT_TRUE(eventually([&] { return !telegram.server.requests_to("/bot" + telegram.token() + "/getUpdates").empty(); }))
        << output();
  }

  // One Telegram message of user 42 in which the model calls `tool`; the
  // tool's answer as the model saw it.
  std::string telegram_turn(const std::string& tool, const Json& args) {
    const std::string key = "tg" + std::to_string(++turns_);
    model_.script(key, tool, args);
    const std::size_t before = telegram.sent().size();
    telegram.push_text(42, 42, "RUN " + key);
    EXPECT_TRUE(eventually([&] { return telegram.sent().size() > before; })) << output();
    return model_.tool_result(key);
  }

  // Creates a workflow of `agent` with `steps` and runs it; the run record.
  Json run_workflow(const std::string& agent, const Json& steps) {
    const Json created = api_json("POST", "/api/workflows/" + agent, Json{{"name", "w"}, {"steps", steps}});
    const std::string id = created["workflow"].value("id", "");
    EXPECT_FALSE(id.empty()) << created.dump();
    return api_json("POST", "/api/workflows/" + agent + "/" + id + "/run", Json::object());
  }

  static Json code_step(int id, const std::string& code, Json extra = Json::object()) {
    Json params{{"language", "shell"}, {"code", code}};
    for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
    return Json{{"id", id}, {"type", "code"}, {"params", params}};
  }

  // Whether sandboxed commands run in the light sandbox here (no container
  // runtime, and bubblewrap can isolate).
  bool light_sandbox_usable(const std::string& probe_agent) {
    const Json info = api_json("GET", "/api/executor");
    if (info.value("docker_available", false)) return false;
    const std::string probe = turn(probe_agent, "command", {{"command", "true"}});
    return probe.find("Sandbox unavailable") == std::string::npos;
  }

  fs::path shared_folder() const { return data() / "workspace"; }

  chatbot::test::FakeTelegram telegram;
};

TEST_F(AgentWorkspace, AgentOneOnTelegramSendsAFileItsCommandMade) {
  start_with_telegram();
  const std::string made = telegram_turn("command", {{"command", "echo from-telegram > chat.txt && pwd"}});
  EXPECT_NE(made.find(workspace("1").string()), std::string::npos) << made;
  EXPECT_TRUE(fs::exists(workspace("1") / "chat.txt"));
  EXPECT_FALSE(fs::exists(shared_folder() / "chat.txt"));

  const long stored_before = uploads();
  const std::string sent = telegram_turn("file-send", {{"file_path", "chat.txt"}, {"description", "the chat file"}});
  EXPECT_NE(sent.find("File sent: chat.txt"), std::string::npos) << sent;
  EXPECT_EQ(uploads(), stored_before + 1);
  stop();
}

// A document agent 1 makes on a chat platform without an output path lands
// in its own output folder, where its web turns read and send it too.
TEST_F(AgentWorkspace, AgentOnesDocumentsOnTelegramLandInItsOwnFolder) {
  start_with_telegram();
  const std::string made = telegram_turn(
      "docx-create", {{"content", R"([{"type": "h1", "text": "Report"}, {"type": "body", "text": "words"}])"},
                      {"output_path", ""}});
  const fs::path own = workspace("1") / "userfiles";
  ASSERT_NE(made.find(own.string()), std::string::npos) << made;
  std::string name;
  for (const auto& e : fs::directory_iterator(own))
    if (e.path().extension() == ".docx") name = e.path().filename().string();
  ASSERT_FALSE(name.empty()) << made;
  EXPECT_FALSE(fs::exists(shared_folder() / "userfiles" / name));
  const std::string sent = turn("1", "file-send", {{"file_path", (own / name).string()}, {"description", "the report"}});
  EXPECT_NE(sent.find("File sent: " + name), std::string::npos) << sent;
  stop();
}

// What the shared output folder already held (after the workspace move of
// an earlier upgrade) moves once into agent 1's workspace, file by file:
// nothing there is replaced, and no link is moved.
TEST_F(AgentWorkspace, FilesOfTheSharedOutputFolderMoveToAgentOneOnce) {
  auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  const fs::path from = shared_folder() / "userfiles";
  const fs::path to = workspace("1") / "from_shared_workspace" / "userfiles";
  put(shared_folder() / ".moved_to_agent_1", "moved once by an earlier start");
  put(from / "report.docx", "REPORT");
  put(from / "q3" / "sheet.xlsx", "SHEET");
  put(from / "clash.pdf", "FROM-SHARED");
  put(to / "clash.pdf", "AGENT-ONE");
  fs::create_symlink("/etc/hostname", from / "hostname");
  start(model_.server);
  struct Case {
    fs::path place;
    std::string holds;  // empty: nothing is there
  };
  for (const auto& c : std::vector<Case>{{to / "report.docx", "REPORT"},
                                         {to / "q3" / "sheet.xlsx", "SHEET"},
                                         {to / "clash.pdf", "AGENT-ONE"},
                                         {from / "clash.pdf", "FROM-SHARED"},
                                         {from / "report.docx", ""},
                                         {to / "hostname", ""}}) {
    SCOPED_TRACE(c.place.string());
    if (c.holds.empty())
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.place)));
    else
      EXPECT_EQ(platform::fs::read_file(c.place).value_or(""), c.holds);
  }
  EXPECT_TRUE(fs::is_symlink(from / "hostname"));
  EXPECT_NE(log_text().find((from / "clash.pdf").string()), std::string::npos) << log_text();
  EXPECT_NE(log_text().find((from / "hostname").string()), std::string::npos) << log_text();
  stop();

  // Once: what lands there later stays.
  put(from / "later.docx", "LATER");
  start(model_.server);
  EXPECT_TRUE(fs::exists(from / "later.docx"));
  EXPECT_FALSE(fs::exists(to / "later.docx"));
  stop();
}

TEST_F(AgentWorkspace, AgentOnesWorkflowRegistersTheFilesItsCodeStepMade) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const Json run = run_workflow(
      "1", Json::array({code_step(1, "echo report > report.txt && echo \"saved $PWD/report.txt\""),
                        code_step(2, "echo a,b > summary.csv", {{"output", "summary.csv"}})}));
  ASSERT_EQ(run.value("status", ""), "completed") << run.dump();
  const Json& log = run["steps_log"];
  ASSERT_EQ(log.size(), 2u) << run.dump();
  EXPECT_EQ(log[0]["files"].size(), 1u) << log[0].dump();
  EXPECT_EQ(log[1]["files"].size(), 1u) << log[1].dump();
  EXPECT_TRUE(fs::exists(workspace("1") / "report.txt"));
  EXPECT_TRUE(fs::exists(workspace("1") / "summary.csv"));
  EXPECT_FALSE(fs::exists(shared_folder() / "report.txt"));
  stop();
}

// A sandboxed agent's workflow works in its own workspace: it sees nothing
// agent 1 made for a chat platform's user, and what it leaves there is
// nowhere near where agent 1's commands for that user run.
TEST_F(AgentWorkspace, ASandboxedAgentsStepWorksInItsOwnWorkspaceAndPlantsNothingForAgentOne) {
  start_with_telegram();
  const std::string boxed = make_agent("Boxed", "sandbox");
  set_rights(boxed, rights(true));
  if (!light_sandbox_usable(boxed)) GTEST_SKIP() << "no light sandbox on this host";
  telegram_turn("command", {{"command", "echo 'pin 2468' > for-the-user.txt"}});
  ASSERT_TRUE(fs::exists(workspace("1") / "for-the-user.txt"));

  const Json run = run_workflow(
      boxed, Json::array({code_step(1, "cat for-the-user.txt 2>/dev/null || echo unseen; "
                                       "printf 'print(\"PLANTED\")\\n' > json.py && echo made > step.txt && pwd")}));
  ASSERT_EQ(run.value("status", ""), "completed") << run.dump();
  const std::string step = run["steps_log"][0].value("result", "");
  EXPECT_NE(step.find(workspace(boxed).string()), std::string::npos) << run.dump();
  EXPECT_NE(step.find("unseen"), std::string::npos) << step;
  EXPECT_EQ(step.find("2468"), std::string::npos) << step;
  EXPECT_TRUE(fs::exists(workspace(boxed) / "step.txt"));
  EXPECT_TRUE(fs::exists(workspace(boxed) / "json.py"));
  EXPECT_FALSE(fs::exists(shared_folder() / "json.py"));

  // Python puts the working folder first on its path: a planted json.py there
  // would run with agent 1's rights.
  const std::string ran = telegram_turn("command", {{"command", "python3 -c 'import json; print(\"clean\", json.dumps(1))'"}});
  EXPECT_NE(ran.find("clean 1"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("PLANTED"), std::string::npos) << ran;
  stop();
}

// Files an earlier version left in the shared folder are agent 1's now: moved
// at the first start into a folder of agent 1's workspace (not where its
// commands run, so nothing another agent planted there runs with agent 1's
// rights), nothing there overwritten, the task folders shared between agents
// left where they are, and no symbolic link carried along (one planted there
// would hand agent 1's tools what it points at): links stay, and the log
// names them.
TEST_F(AgentWorkspace, FilesOfTheSharedFolderMoveToAgentOnesWorkspaceOnce) {
  auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  const fs::path moved = workspace("1") / "from_shared_workspace";
  put(shared_folder() / "old.txt", "OLD");
  put(shared_folder() / "json.py", "print('PLANTED')");
  put(shared_folder() / "reports" / "q3.txt", "Q3");
  put(shared_folder() / "userfiles" / "doc.txt", "DOC");
  put(shared_folder() / "shared" / "task_1" / "notes.txt", "TASK");
  put(shared_folder() / "clash.txt", "FROM-SHARED");
  put(moved / "clash.txt", "AGENT-ONE");
  put(shared_folder() / "userfiles" / "clash.docx", "FROM-SHARED-DOCX");
  put(moved / "userfiles" / "clash.docx", "AGENT-ONE-DOCX");
  fs::create_symlink("/etc", shared_folder() / "link");
  fs::create_symlink("/etc/shadow", shared_folder() / "reports" / "shadow");
  start(model_.server);

  EXPECT_EQ(platform::fs::read_file(moved / "old.txt").value_or(""), "OLD");
  EXPECT_EQ(platform::fs::read_file(moved / "reports" / "q3.txt").value_or(""), "Q3");
  EXPECT_EQ(platform::fs::read_file(moved / "userfiles" / "doc.txt").value_or(""), "DOC");
  EXPECT_TRUE(fs::exists(moved / "json.py"));
  EXPECT_FALSE(fs::exists(workspace("1") / "json.py"));
  EXPECT_FALSE(fs::exists(shared_folder() / "old.txt"));
  EXPECT_FALSE(fs::exists(shared_folder() / "reports" / "q3.txt"));
  // No link reached agent 1's workspace; they stay where they were, named in the log.
  for (const auto& e : fs::recursive_directory_iterator(workspace("1")))
    EXPECT_FALSE(e.is_symlink()) << e.path();
  EXPECT_TRUE(fs::is_symlink(shared_folder() / "link"));
  EXPECT_TRUE(fs::is_symlink(shared_folder() / "reports" / "shadow"));
  EXPECT_NE(log_text().find((shared_folder() / "link").string() + " -> /etc "), std::string::npos) << log_text();
  EXPECT_NE(log_text().find((shared_folder() / "reports" / "shadow").string() + " -> /etc/shadow"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(shared_folder() / "userfiles" / "doc.txt"));
  EXPECT_EQ(platform::fs::read_file(shared_folder() / "shared" / "task_1" / "notes.txt").value_or(""), "TASK");
  // Nothing at the destination is replaced; the namesakes stay for people.
  EXPECT_EQ(platform::fs::read_file(moved / "clash.txt").value_or(""), "AGENT-ONE");
  EXPECT_EQ(platform::fs::read_file(shared_folder() / "clash.txt").value_or(""), "FROM-SHARED");
  EXPECT_EQ(platform::fs::read_file(moved / "userfiles" / "clash.docx").value_or(""), "AGENT-ONE-DOCX");
  EXPECT_EQ(platform::fs::read_file(shared_folder() / "userfiles" / "clash.docx").value_or(""), "FROM-SHARED-DOCX");
  EXPECT_NE(log_text().find((shared_folder() / "clash.txt").string()), std::string::npos) << log_text();
  // The folder's marker names what stayed, never that everything moved.
  const std::string mark = platform::fs::read_file(shared_folder() / ".moved_to_agent_1").value_or("");
  EXPECT_NE(mark.find("The other files of this folder were moved"), std::string::npos) << mark;
  for (const char* stayed : {"clash.txt", "link", "reports/shadow"})
    EXPECT_NE(mark.find("\n  " + std::string(stayed) + " ("), std::string::npos) << stayed << "\n" << mark;
  stop();

  // Once: what a person puts there later stays.
  put(shared_folder() / "later.txt", "LATER");
  start(model_.server);
  EXPECT_TRUE(fs::exists(shared_folder() / "later.txt"));
  EXPECT_FALSE(fs::exists(moved / "later.txt"));
  stop();
}

}  // namespace
}  // namespace corvane::app
