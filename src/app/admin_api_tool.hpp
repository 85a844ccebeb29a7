#pragma once
// `admin-api`: the configuration assistant's management tool. A call is one
// request of the admin server's route table, made inside this process (no
// socket, no token): only paths under "/api/", never a route that needs the
// API token, and never the token itself in an answer. Only an agent whose
// tool list names the tool may use it (it is offered to no one else), with
// that agent's own rights: reading needs `file_read`, changing `file_write`,
// and every request carries the agent and its rights, so no route gives it
// more than it holds (web/agent_caller.hpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/skill.hpp"

namespace corvane::data {
class AgentStorage;
}
namespace corvane::tools {
class SkillRegistry;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::app {

inline constexpr const char* kAdminApiTool = "admin-api";

class AdminApiSkill final : public tools::Skill {
 public:
  // The server the calls go to; the tool answers "not available" once it is gone.
  struct Target {
    web::APIServer* server = nullptr;
  };
  using RegistryLookup = std::function<std::shared_ptr<data::AgentStorage>()>;

  AdminApiSkill(std::weak_ptr<Target> target, RegistryLookup registry);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

  // Whether the agent's record lists the tool by name (an agent without a
  // record, or with an empty or unreadable list, does not).
  bool listed_for(const std::string& agent_path) const;
  // Whether the agent's own commands run directly on this machine (execution
  // mode "local"); an agent without a readable record is confined.
  bool runs_on_host(const std::string& agent_path) const;
  // The tools the agent's list names; nullopt when it has no list (an
  // unreadable or unknown record: none).
  std::optional<std::vector<std::string>> tool_list(const std::string& agent_path) const;

 private:
  std::weak_ptr<Target> target_;
  RegistryLookup registry_;
};

// Registers the tool in `registry` for calls into `server`; the registration
// and the link to the server last as long as the returned handle.
std::shared_ptr<void> install_admin_api_tool(web::APIServer& server, std::shared_ptr<tools::SkillRegistry> registry,
                                             AdminApiSkill::RegistryLookup agents);

}  // namespace corvane::app
