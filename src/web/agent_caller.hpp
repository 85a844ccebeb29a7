#pragma once
// Requests an agent makes through its `admin-api` tool reach the route table
// inside this process, marked with that agent and the rights it holds
// (`ServerRequest::principal`). Such a request never gives the agent more than
// it holds: it runs no turn, workflow or command for another agent, reads or
// changes no other agent's secrets, switches on no right the agent lacks (for
// itself or anyone), loosens no confinement it is under itself, and reaches an
// address it names only through the outbound guard. A request of a connection
// (the administrator's interface, a script with the token) carries no
// principal and is not limited here.
//
// The route-wide checks live here and run before the handler
// (`check_agent_route`); routes that need the meaning of their body
// (permissions, agent creation, connection tests) make their own with the
// helpers below.
#include <string>
#include <string_view>

#include "platform/http_server.hpp"

namespace corvane::web {

class APIServer;

// The pseudo-right an agent principal carries when its own commands run
// directly on this machine (execution mode "local"), not in a sandbox.
inline constexpr const char* kHostCapability = "host";

// The agent the request acts for; null for a request of a connection.
const platform::RequestPrincipal* acting_agent(const platform::ServerRequest& request);
// Whether the caller holds `capability`; a request without a principal does.
bool caller_holds(const platform::ServerRequest& request, std::string_view capability);
// Whether two agent paths name the same agent ("default" is the main agent "1").
bool same_agent(std::string_view a, std::string_view b);

// Throw ClientError 403 "[Permission] ..." for an agent principal:
// unless `agent` is the caller itself ("<what> of agent <agent>" is refused),
void require_own_agent(const platform::ServerRequest& request, std::string_view agent, std::string_view what);
// unless the caller holds `capability` ("so it cannot <what>").
void require_caller_right(const platform::ServerRequest& request, std::string_view capability,
                          std::string_view what);

// The route-wide checks for the handler `handler`; nothing for a request
// without a principal.
void check_agent_route(APIServer& server, std::string_view handler, platform::ServerRequest& request);

}  // namespace corvane::web
