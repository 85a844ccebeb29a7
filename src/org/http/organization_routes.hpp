#pragma once
// The organisation settings and profile, the organisation knowledge folder,
// knowledge search, the agents' own knowledge folders and agent avatars.

namespace corvane::web {
class APIServer;
}

namespace corvane::org {

class OrgServices;

// Installs the handlers; `services` must outlive the server.
void install_organization_routes(web::APIServer& server, OrgServices& services);

}  // namespace corvane::org
