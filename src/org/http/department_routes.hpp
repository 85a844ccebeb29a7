#pragma once
// The department tree as the administration interface builds and edits it.

namespace corvane::web {
class APIServer;
}

namespace corvane::org {

class OrgServices;

// Installs the handlers; `services` must outlive the server. The server's
// department lookups (ApiServerHooks) are handed to it at construction.
void install_department_routes(web::APIServer& server, OrgServices& services);

}  // namespace corvane::org
