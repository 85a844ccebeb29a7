#pragma once
// Every tool an agent can reach, and switching single skills off and on; the
// disabled set is kept in the configuration file.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <string>

namespace corvane::tools {
class SkillRegistry;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

struct SkillsDeps {
  std::function<std::shared_ptr<tools::SkillRegistry>()> registry;  // may answer null
};

void install_skills_routes(web::APIServer& server, SkillsDeps& deps);

// Writes `names` as the top-level "disabled_skills" of the configuration file,
// keeping every other key; throws when the file exists but is not a JSON object.
void save_disabled_skills(const std::filesystem::path& config_file, const std::vector<std::string>& names);

}  // namespace corvane::admin
