#pragma once
// Requests an agent makes through its `admin-api` tool reach the route table
// inside this process, marked with that agent, the rights it holds, its tool
// list and who started the calling turn (`ServerRequest::principal`). Such a
// request never gives the agent more than it holds. A request of a connection
// (the administrator's interface, a script with the token) carries no
// principal and is not limited here.
//
// One rule decides, before any handler, from the class every row of the route
// table carries (`AgentAccess`, web/api_server.hpp), the agent the request
// acts on and the principal. The agent is read once, through
// web/agent_directory.hpp: every spelling (number, padded text, "main_agent",
// "default", a name where the row takes one) becomes the agent's registry
// path, and that path is written back where the request named it, so the
// handler acts on the agent the rule judged. An agent no record has is
// refused. Objects addressed by their own id (sessions, workflow runs,
// memories) are judged by the owner recorded with them, read from the store
// that owns them; an id no session has had yet is nobody's, except to the
// turn that creates it (never one of the forms the service gives its own
// conversations). A message into a session (a chat turn, an interrupt, an
// inject) reads and steers its owner. A body field that names a target (a
// chat's session, a search's scope) is classed as the route that reads that
// target.
// - a read needs `file_read`, a change `file_write`, and whatever right and
//   tool the class names besides;
// - an agent reads its own conversations, memories, knowledge and files; the
//   main agent reads every agent's; writing in a conversation makes no
//   reader of it;
// - changing another agent, deleting it or starting or steering its turns
//   needs every right that agent holds and no tighter confinement (a caller in
//   a sandbox never steers an agent whose commands run on this machine);
// - a setting that reaches every agent needs every right agent 1 holds and
//   commands that run on this machine;
// - the configuration assistant (agent 2) keeps the administration its prompt
//   teaches in turns a person started, never against agent 1 (its record, its
//   rights, its place in the departments);
// - agent 1's record is changed by agent 1 alone; no agent deletes a
//   built-in agent;
// - in a turn another agent started, the caller reaches no more than that
//   agent: rights and confinement are intersected, and another agent's data is
//   read only where both may read it;
// - alarms are managed as they are set, not with the file rights: an agent
//   lists, pauses, resumes and deletes its own with no right, and those it
//   set for another agent (their `set_by` names it and every agent that
//   started its turn) likewise, resuming one with `local_comm` (which set
//   it); a list it may not read in full shows only the alarms it set.
// An unclassed route cannot exist (the field has no default); a closed one
// refuses every agent. Routes that need the meaning of their body beyond this
// (permissions, agent creation, connection tests) make their own checks with
// the helpers below, which see the intersected rights.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server.hpp"
#include "platform/task.hpp"

namespace corvane::web {

class APIServer;
class AgentAccess;

// The pseudo-right an agent principal carries when its own commands run
// directly on this machine (execution mode "local"), not in a sandbox.
inline constexpr const char* kHostCapability = "host";
// The configuration assistant, a built-in agent like the main agent "1".
inline constexpr const char* kConfigHelperAgent = "2";

// The agent the request acts for; null for a request of a connection.
const platform::RequestPrincipal* acting_agent(const platform::ServerRequest& request);
// Whether the caller holds `capability`; a request without a principal does.
bool caller_holds(const platform::ServerRequest& request, std::string_view capability);
// Whether two agent references name the same agent (data::same_agent: blanks
// dropped, "main_agent" and "default" are the main agent "1").
bool same_agent(std::string_view a, std::string_view b);
// Whether the agent path names a built-in agent ("1" or "2").
bool is_builtin_agent(std::string_view agent);

// Throw ClientError 403 "[Permission] ..." for an agent principal:
// unless `agent` is the caller itself ("<what> of agent <agent>" is refused),
void require_own_agent(const platform::ServerRequest& request, std::string_view agent, std::string_view what);
// unless the caller holds `capability` ("so it cannot <what>").
void require_caller_right(const platform::ServerRequest& request, std::string_view capability,
                          std::string_view what);

// The alarms of `agent` (a registry path) a caller's list shows: all of them
// (nullopt) where the caller and every agent that started its turn
// (`starters`, registry paths) read that agent's records in full (its own
// alarms; agent 1's reading, with `file_read`, of another's); else only those
// whose `set_by` names the caller and each of those agents.
std::optional<std::vector<std::string>> alarm_list_setters(const std::string& caller,
                                                           const std::vector<std::string>& starters,
                                                           const std::string& agent, bool holds_file_read);
// The same for a request's principal; nullopt for a person's request.
std::optional<std::vector<std::string>> alarm_list_setters(const platform::ServerRequest& request,
                                                           const std::string& agent);
// Whether an alarm's stored `set_by` names every one of `setters`.
bool alarm_set_by(std::string_view stored_set_by, const std::vector<std::string>& setters);

// The rule above for one request; nothing for a request without a principal.
// Throws ClientError to refuse; on success the request's principal holds the
// rights left after the intersection with the agent that started the turn.
platform::Task<void> check_agent_route(APIServer& server, const AgentAccess& access,
                                       platform::ServerRequest& request);

// Body checks some rows add (AgentBodyCheck):
// a chat turn: no host access the caller lacks; not its own agent while its
// turn holds that agent's lock (it would wait for itself);
void check_chat_turn(APIServer& server, platform::ServerRequest& request);
// creating or changing an agent: no looser confinement than the caller's, no
// chat platform without the right to talk to the outside;
void check_agent_fields(APIServer& server, platform::ServerRequest& request);
// moving a workflow hands it the new owner's rights: its own only;
void check_workflow_move(APIServer& server, platform::ServerRequest& request);
// deleting an agent: never a built-in one.
void check_not_builtin(APIServer& server, platform::ServerRequest& request);

}  // namespace corvane::web
