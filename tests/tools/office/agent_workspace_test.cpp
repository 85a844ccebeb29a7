/*
 * Checks how agent paths and task ids turn into folders under the fixture's data directory. An
 * agent path gives that agent's own folder or falls back to the global one, while a task id gives
 * a shared folder that can later be found by the id alone.
 */
#include "tools/office/agent_workspace.hpp"

#include "office_fixture.hpp"

namespace corvane::tools::office {
namespace {

namespace fs = std::filesystem;

using AgentWorkspaceTest = OfficeTest;

TEST_F(AgentWorkspaceTest, AgentPathsPickTheAgentOrTheGlobalFolder) {
  fs::path global = data_dir() / "workspace" / "userfiles";
  EXPECT_EQ(get_agent_userfiles_dir(""), global);
  EXPECT_EQ(get_agent_userfiles_dir("sales/assistant"), global);
  // A leading zero, a parent segment and surrounding blanks change nothing: all four spellings
  // lead to agent 7.
  for (const char* p : {"7", "07", "team/7", " 7 "}) EXPECT_EQ(get_agent_userfiles_dir(p), agent_dir(7)) << p;
  EXPECT_TRUE(fs::is_directory(agent_dir(7)));
  // Removing the folder between calls shows that the lookup makes it again.
  fs::remove_all(data_dir() / "agents" / "7");
  EXPECT_EQ(get_agent_userfiles_dir("7"), agent_dir(7));
  EXPECT_TRUE(fs::is_directory(agent_dir(7)));
}

TEST_F(AgentWorkspaceTest, TaskNamesBecomeSafeFolderNames) {
  EXPECT_EQ(safe_task_name("Q3 report: final!"), "Q3_report__final_");
  EXPECT_EQ(safe_task_name(std::string(60, 'a')), std::string(50, 'a'));
  EXPECT_EQ(safe_task_name("季度 报告/x"), "季度_报告_x");
  fs::path dir = create_task_shared_dir("task_0123456789ab", "Q3 report: final!");
  EXPECT_EQ(dir, data_dir() / "workspace" / "shared" / "task_0123456789ab_Q3_report__final_");
  EXPECT_TRUE(fs::is_directory(dir));
  // Names are cleaned, but a bad id is refused.
  EXPECT_THROW(create_task_shared_dir("../escape"), std::invalid_argument);
}

TEST_F(AgentWorkspaceTest, SharedFolderLookupPrefersNamedFolders) {
  EXPECT_FALSE(get_task_shared_dir("task_aaaaaaaaaaaa"));
  // A failed lookup must not create the shared root.
  EXPECT_FALSE(fs::exists(data_dir() / "workspace" / "shared"));
  fs::path bare = create_task_shared_dir("task_aaaaaaaaaaaa");
  EXPECT_EQ(bare.filename(), "task_aaaaaaaaaaaa");
  EXPECT_EQ(get_task_shared_dir("task_aaaaaaaaaaaa"), bare);
  fs::path named = create_task_shared_dir("task_aaaaaaaaaaaa", "plan");
  EXPECT_EQ(get_task_shared_dir("task_aaaaaaaaaaaa"), named);
  EXPECT_FALSE(get_task_shared_dir("task_bbbbbbbbbbbb"));
}

}  // namespace
}  // namespace corvane::tools::office
