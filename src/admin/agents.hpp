#pragma once
// The agent route family of the admin server: agent listing and tree,
// creation, details, update, deletion, persona files, bindings, persona
// templates and the execution-engine settings; and the two built-in agents
// that the first listing or creation of each server process sets up.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::data {
class AgentStorage;
class MemoryManager;
class AgentFolders;
}  // namespace corvane::data
namespace corvane::tools {
class ExecutionEngine;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

// What the built-in agents keep for one server: whether this process has set
// them up, and the lock that set-up holds. Every BuiltinAgents made over the
// same AgentRouteDeps shares it.
struct BuiltinAgentsState {
  platform::AsyncMutex lock;
  bool initialized = false;
  // Set off the loop when the helper's guide changed; its index is rebuilt on the loop.
  std::atomic<bool> helper_knowledge_changed{false};
};

struct AgentRouteDeps {
  // Each may be null; the routes then work from the folders alone.
  std::function<data::AgentStorage*()> registry;
  std::function<data::MemoryManager*()> memory;
  std::function<tools::ExecutionEngine*()> engine;
  // {locked, locked_by, locked_at} of the server's execution lock.
  std::function<Json()> execution_lock;
  // Carries changed executor settings onto the running engine.
  std::function<void()> hot_reload_executor;
  // Drops the server's state of a chat session (its run is stopped).
  std::function<void(const std::string& sid)> cleanup_session_state;
  // Cancels the alarms of a deleted agent.
  std::function<void(const std::string& agent_path)> cancel_agent_alarms;
  // Takes a deleted agent's presence on the agent network offline (its
  // network replies ended first); called before its files go.
  std::function<platform::Task<void>(std::string agent_path)> take_agent_offline;
  // The names agents' accounts hold on the agent network, by agent path, which
  // the name rule compares a new name with. Blocking (reads files): called on
  // the worker pool. Empty: no agent has one.
  std::function<std::vector<std::pair<std::string, std::string>>()> network_names;
  // Gives an agent's new name to its account on the agent network, when it
  // has one: the agent has one name. Empty: agents have no accounts.
  std::function<platform::Task<void>(std::string agent_path, std::string name)> rename_on_network;
  // An agent switched off goes offline on the agent network; switched on
  // again, it comes back where the network runs and it has an account.
  // Empty: agents have no accounts.
  std::function<platform::Task<void>(std::string agent_path, bool enabled)> network_presence;
  // Held while an agent is made or named, by these routes and every other
  // route that gives an agent a name, so that two creations never pick one
  // number and two agents never take one name at once.
  std::shared_ptr<platform::AsyncMutex> naming_lock = std::make_shared<platform::AsyncMutex>();
  // Rebuilds an agent's knowledge index when one is cached.
  std::function<void(const std::string& agent_path)> rebuild_agent_knowledge;
  // Where the persona templates ("<name>_soul.md") are; empty: "souls" in the program folder.
  std::filesystem::path souls_dir;
  // Folders searched for the configuration guide; empty: "docs" of the program
  // folder and of its parent. Without one there, the guide built into the
  // program is used.
  std::vector<std::filesystem::path> guide_dirs;
  // The built-in agents' state of this server (admin's own; set up once per process).
  std::shared_ptr<BuiltinAgentsState> builtin = std::make_shared<BuiltinAgentsState>();
};

// The configuration assistant's system prompt.
extern const char* const CONFIG_HELPER_PROMPT;
// Whether a stored tool list names exactly the configuration assistant's
// tools (in whatever form the list was written). Earlier versions handed the
// assistant's list on to every agent it made; no route writes a list, so an
// agent other than the assistant holding it was made by the assistant, or by
// an agent that got the list from it.
bool is_config_helper_tool_list(const std::string& stored);
// File name of the configuration guide copied into its knowledge.
inline constexpr const char* kConfigGuideFile = "Configurationusedescription.md";
// The guide as built into the program; used when no guide folder holds one.
std::string_view config_guide_text();

// Creates or restores the built-in agents "1" and "2" once per server (the
// deps' BuiltinAgentsState), under one lock shared by every caller.
class BuiltinAgents {
 public:
  BuiltinAgents(web::APIServer& server, AgentRouteDeps& deps);
  ~BuiltinAgents();
  platform::Task<void> ensure_agents_initialized();

  void ensure_default_agent(const data::AgentFolders& folders);
  void ensure_config_helper(const data::AgentFolders& folders);
  void bind_config_helper_kb(const data::AgentFolders& folders);
  void sync_agent_id_seq(const data::AgentFolders& folders);

 private:
  web::APIServer& server_;
  AgentRouteDeps& deps_;
  std::shared_ptr<BuiltinAgentsState> state_;
};

// The folders and records over the server's data folder and the deps' stores.
data::AgentFolders agent_folders(web::APIServer& server, const AgentRouteDeps& deps);

// Installs the handlers; `deps` must outlive the server.
void install_agent_routes(web::APIServer& server, AgentRouteDeps& deps);

}  // namespace corvane::admin
