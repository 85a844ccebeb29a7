#pragma once
// The department tree as the administration interface builds and edits it.

namespace corvane::web {
class APIServer;
}

namespace corvane::org {

class OrgServices;

// Installs the handlers, and the server's department lookups when unset;
// `services` must outlive the server.
void install_department_routes(web::APIServer& server, OrgServices& services);

}  // namespace corvane::org
