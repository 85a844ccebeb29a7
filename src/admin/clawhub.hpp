#pragma once
// The skill marketplace routes: search, browse, details with the security-scan
// result, install, update, remove and the list of installed packages. The
// server holds one marketplace client, built on the first request.

#include <functional>
#include <memory>

#include "tools/clawhub_client.hpp"

namespace corvane::tools {
class SkillRegistry;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

struct ClawHubDeps {
  std::function<std::shared_ptr<tools::SkillRegistry>()> registry;  // may answer null
  // Settings of the client; an empty skills folder means "skills" in the
  // configuration folder, an empty package folder the registry's.
  tools::ClawHubOptions options;
  // The client, once built (tests may put one in first).
  std::shared_ptr<tools::ClawHubClient> client;
};

void install_clawhub_routes(web::APIServer& server, ClawHubDeps& deps);

}  // namespace corvane::admin
