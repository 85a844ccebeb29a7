#pragma once
// Where skills put the documents they make. Every agent writes into a folder
// of its own ("agents/<n>/workspace/userfiles" under the data directory); the
// global "workspace/userfiles" serves calls without an agent, and a task may
// ask for a folder shared by several agents under "workspace/shared". Stateless:
// every call works the folder out again and creates what is missing. No
// command works in the data folder's "workspace": each agent's commands run
// in its own workspace (agent_workspace).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tools::office {

// The configuration manager's data directory ("~/.corvane/data").
std::filesystem::path workspace_data_dir();

// The agent's number from an agent path ("3", "03", "team/3"), or nothing.
std::optional<long long> agent_number(const std::string& agent_path);

// Output folder of the agent the path names, else the global output folder,
// under `data_dir` (empty: workspace_data_dir()). Created with its parents; a
// file-system failure throws.
std::filesystem::path get_agent_userfiles_dir(const std::string& agent_path = "",
                                              const std::filesystem::path& data_dir = {});

// The folders an agent works in under `data_dir`: its workspace
// ("agents/<n>/workspace"), or the global output folder for a path without an
// agent number, and the task shared folders. Creates nothing.
std::vector<std::filesystem::path> agent_own_folders(const std::filesystem::path& data_dir,
                                                     const std::string& agent_path);

// The workspace of the agent `agent_path` names ("agents/<path>/workspace"
// under `data_dir`), created with its "userfiles": where that agent's
// commands, code steps and tools work. "main_agent" and "default" name agent
// 1. Nothing for an empty or malformed path: a job that names no agent has
// no folder, and no folder serves several agents. Blocking.
std::optional<std::filesystem::path> agent_workspace(const std::filesystem::path& data_dir,
                                                     const std::string& agent_path);

// The folder under agent 1's workspace that receives what an earlier version
// left in the data folder's "workspace" (once, at start).
inline constexpr const char* kEarlierSharedFiles = "from_shared_workspace";

struct SharedWorkspaceMove {
  bool ran = false;                       // false: done at an earlier start
  std::size_t moved = 0;                  // entries moved
  std::vector<std::filesystem::path> left;  // entries left where they were, a namesake at the destination
};

// Moves what the data folder's "workspace" holds (the task folders of
// "shared" aside) into agent 1's workspace, under kEarlierSharedFiles, the
// first time it is called for `data_dir`: nothing there is overwritten, a
// folder that exists on both sides is merged, and an entry whose name is
// taken stays where it was. Links are moved as links. Blocking; throws when
// the folders cannot be read (nothing is marked done then).
SharedWorkspaceMove move_shared_workspace(const std::filesystem::path& data_dir);

struct SharedUserfilesMove {
  bool ran = false;                          // false: done at an earlier start
  std::size_t moved = 0;                     // files and folders moved
  std::vector<std::filesystem::path> left;   // left where they were, a namesake at the destination
  std::vector<std::filesystem::path> links;  // links, left where they were
};

// Moves what the data folder's "workspace/userfiles" holds (the documents
// agent 1 made for chat platforms and the console before they went to its
// own folder) into agent 1's workspace, under kEarlierSharedFiles/userfiles,
// the first time it is called for `data_dir`. Nothing there is overwritten
// (an entry whose name is taken stays), folders are merged file by file, and
// a link is never moved: it stays where it is, whatever it leads to.
// Blocking; throws when the folders cannot be read (nothing is marked done then).
SharedUserfilesMove move_shared_userfiles(const std::filesystem::path& data_dir);

// "workspace/shared/<task_id>_<safe name>" (or "<task_id>" alone), created.
std::filesystem::path create_task_shared_dir(const std::string& task_id, const std::string& task_name = "");

// The existing shared folder of a task; creates nothing.
std::optional<std::filesystem::path> get_task_shared_dir(const std::string& task_id);

// Letters, digits (Unicode), "-", "_" kept; others and spaces become "_";
// cut to 50 characters.
std::string safe_task_name(const std::string& task_name);

}  // namespace corvane::tools::office
