#pragma once
// What the web server uses of the application object. The application runtime
// sits above the web library, so it implements this interface over CorvaneApp
// and hands it to APIServer; tests hand in a small fake.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "web/agent_directory.hpp"

namespace corvane::core {
class ConfigManager;
struct AppConfig;
}  // namespace corvane::core

namespace corvane::web {

class AppCore {
 public:
  virtual ~AppCore() = default;

  // The application's running flag (true from initialize until shutdown).
  virtual bool running() const = 0;
  virtual void clear_running() = 0;
  // The application's shutdown; entered twice (the shutdown route, then the
  // entry point), so it must tolerate that.
  virtual platform::Task<void> shutdown() = 0;

  virtual core::ConfigManager& config_mgr() = 0;
  // The live configuration record (replaced by reloads).
  virtual std::shared_ptr<core::AppConfig> config() = 0;
  // The program folder: "web/ui" and "data/uploads" live in it.
  virtual std::filesystem::path program_folder() const = 0;

  // Number of enabled skills; nullopt without a skill registry.
  virtual std::optional<std::size_t> enabled_skill_count() { return std::nullopt; }
  // Replaces the registry's disabled set; false without a registry.
  virtual bool set_disabled_skills(const std::vector<std::string>& names) { return false; }
  // Statistics of the memory store and the task queue; nullopt without them.
  // memory_stats reads the database and is called on the worker pool;
  // queue_stats is called on the loop.
  virtual std::optional<Json> memory_stats() { return std::nullopt; }
  virtual std::optional<Json> queue_stats() { return std::nullopt; }

  // The stores the access rule of the requests agents make reads
  // (web/agent_caller.hpp, through web/agent_directory.hpp): the agent
  // registry, the memory store and the permission store. Missing stores know
  // no agent but the main agent, so the rule refuses what it cannot check.
  virtual AgentStores agent_stores() { return {}; }

  // Streamed chat runs in progress: [{"sid", "agent_path", "message", "started_at"}].
  virtual Json running_agents() { return Json::array(); }

  // The agent whose own a browser profile is (its recorded maker); nothing
  // for one no agent made (one a person or a browser made), for the default
  // profile and every profile named like a site, whatever its record says
  // (people's logins live there), or no such profile. Reads files: called on
  // the worker pool.
  virtual std::optional<std::string> browser_profile_owner(const std::string& name) {
    (void)name;
    return std::nullopt;
  }

  // Version and environment probes (the real ones by default).
  virtual std::string version();
  virtual bool is_termux();
  virtual bool is_desktop();
};

}  // namespace corvane::web
