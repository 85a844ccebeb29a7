#include "web/agent_caller.hpp"

#include <functional>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "data/permissions.hpp"
#include "platform/json.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::web {

namespace {

using platform::RequestPrincipal;
using platform::ServerRequest;

[[noreturn]] void refuse(const std::string& message) { throw ClientError(403, "[Permission] " + message); }

// The body as an object; what is no object counts as empty (the handler
// refuses it in its own words).
Json caller_body(const ServerRequest& request) { return json_body_or_empty(request); }

std::string body_text(const Json& body, const char* key) { return platform::json::text_of(body, key, ""); }

using Check = std::function<void(APIServer&, ServerRequest&, const RequestPrincipal&)>;

Check closed(std::string what, std::string why) {
  return [what, why](APIServer&, ServerRequest&, const RequestPrincipal&) {
    refuse(what + " is not available through admin-api: " + why);
  };
}

Check own_path(std::string param, std::string what) {
  return [param, what](APIServer&, ServerRequest& r, const RequestPrincipal&) {
    require_own_agent(r, r.param(param), what);
  };
}

Check needs(std::string capability, std::string what) {
  return [capability, what](APIServer&, ServerRequest& r, const RequestPrincipal&) {
    require_caller_right(r, capability, what);
  };
}

Check both(Check a, Check b) {
  return [a, b](APIServer& s, ServerRequest& r, const RequestPrincipal& p) {
    a(s, r, p);
    b(s, r, p);
  };
}

// A turn of the plain or streamed chat: the caller's own, never escalated to
// host access it does not have.
void check_chat_turn(APIServer&, ServerRequest& r, const RequestPrincipal&) {
  const Json body = caller_body(r);
  std::string agent = body_text(body, "agent_path");
  if (agent.empty()) agent = body_text(body, "agent_name");
  if (agent.empty()) agent = data::kMainAgentPath;
  require_own_agent(r, agent, "running a chat turn");
  if (platform::json::truthy(body, "escalated"))
    require_caller_right(r, kHostCapability, "ask for host access: its own commands do not run on this machine");
}

// Creating or changing an agent: no looser confinement than the caller's own,
// no chat platform without the right to talk to the outside.
void check_agent_fields(APIServer&, ServerRequest& r, const RequestPrincipal&) {
  const Json body = caller_body(r);
  if (body_text(body, "execution_mode") == "local")
    require_caller_right(r, kHostCapability,
                         "let an agent run commands directly on this machine: its own commands run in a sandbox");
  if (!body_text(body, "work_dir").empty())
    require_caller_right(r, kHostCapability,
                         "choose an agent's working folder: its own commands run in a sandbox");
  for (const char* key : {"platform", "platform_token", "platform_app_id", "platform_app_secret"})
    if (!body_text(body, key).empty())
      require_caller_right(r, "remote_comm", "connect an agent to a chat platform");
}

// Moving a workflow to another owner hands it that owner's rights.
void check_workflow_move(APIServer&, ServerRequest& r, const RequestPrincipal&) {
  const Json body = caller_body(r);
  const std::string to = body_text(body, "agent_path");
  if (!to.empty()) require_own_agent(r, to, "moving a workflow to the workflows");
}

// A chat platform lets people outside start turns of the main agent (and of
// the agents it names): only the main agent itself sets one up, and only with
// the right to talk to the outside.
void check_platform(APIServer& server, ServerRequest& r, const RequestPrincipal& p, bool adding) {
  require_caller_right(r, "remote_comm", "set up a chat platform");
  require_own_agent(r, data::kMainAgentPath, "a chat platform answered by the turns");
  const Json body = caller_body(r);
  std::vector<std::string> bound;
  if (auto v = body_text(body, "bind_agent"); !v.empty()) bound.push_back(v);
  if (auto it = body.find("bind_agents"); it != body.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string() && !a.get<std::string>().empty()) bound.push_back(a.get<std::string>());
  if (!adding) {
    const std::string name = r.param("name");
    if (auto cfg = server.core.config()) {
      for (const auto& cp : cfg->chat_platforms) {
        if (cp.id != name && cp.platform != name) continue;
        if (!cp.bind_agent.empty()) bound.push_back(cp.bind_agent);
        for (const auto& a : cp.bind_agents)
          if (!a.empty()) bound.push_back(a);
        // Unbound, a platform answers as the main agent.
        if (cp.bind_agent.empty() && cp.bind_agents.empty()) bound.push_back(data::kMainAgentPath);
        break;
      }
    }
  } else if (bound.empty()) {
    bound.push_back(data::kMainAgentPath);
  }
  for (const auto& agent : bound)
    if (!same_agent(agent, p.id)) require_own_agent(r, agent, "a chat platform answered by the turns");
}

const std::unordered_map<std::string_view, Check>& agent_route_checks() {
  static const std::unordered_map<std::string_view, Check> checks = [] {
    std::unordered_map<std::string_view, Check> m;
    // Turns: the caller's own only; nothing that feeds or starts the turns of others.
    m["handle_chat"] = &check_chat_turn;
    m["handle_chat_stream"] = &check_chat_turn;
    m["handle_chat_interrupt"] = [](APIServer&, ServerRequest& r, const RequestPrincipal&) {
      require_own_agent(r, body_text(caller_body(r), "agent_path"), "sending a message into the run");
    };
    m["handle_chat_inject"] = closed("Adding a message to a running chat", "the run may be another agent's");
    m["handle_send_group_message"] =
        closed("Posting to a group chat", "it runs the turns of the group's agents with their rights");
    m["handle_send_group_message_stream"] = m["handle_send_group_message"];
    m["handle_retry_task"] =
        closed("Running a group task again", "it runs the turns of the group's agents with their rights");
    // Workflows run with their owner's rights; secrets are their owner's alone.
    for (const char* h : {"handle_create_workflow", "handle_delete_workflow", "handle_run_workflow",
                          "handle_toggle_workflow", "handle_duplicate_workflow", "handle_schedule_workflow",
                          "handle_unschedule_workflow", "handle_delete_all_workflow_runs",
                          "handle_delete_workflow_run"})
      m[h] = own_path("agent", "changing or running the workflows");
    m["handle_update_workflow"] =
        both(own_path("agent", "changing or running the workflows"), &check_workflow_move);
    for (const char* h : {"handle_list_agent_secrets", "handle_set_secret", "handle_delete_secret"})
      m[h] = own_path("agent", "reading or changing the secrets");
    for (const char* h : {"handle_delete_alarm", "handle_pause_alarm", "handle_resume_alarm"})
      m[h] = own_path("agent", "changing the alarms");
    // How every agent's commands are confined.
    m["handle_update_executor"] =
        both(needs("execution", "change how commands run"),
             needs(kHostCapability, "change how commands run: its own commands run in a sandbox"));
    m["handle_set_workdir"] =
        needs(kHostCapability, "move the agents' working folder: its own commands run in a sandbox");
    m["handle_execution_lock"] = [](APIServer&, ServerRequest& r, const RequestPrincipal&) {
      require_own_agent(r, body_text(caller_body(r), "agent_path"), "taking the execution lock");
    };
    for (const char* h : {"handle_create_agent", "handle_create_child", "handle_update_agent"})
      m[h] = &check_agent_fields;
    // The outside world.
    for (const char* h : {"handle_update_communication", "handle_add_peer", "handle_remove_peer",
                          "handle_send_message", "handle_ack_message"})
      m[h] = needs("remote_comm", "use the agent network");
    for (const char* h : {"handle_save_tunnel", "handle_tunnel_status"})
      m[h] = needs("remote_comm", "open this service to the internet");
    for (const char* h : {"handle_ovix_connect", "handle_ovix_disconnect", "handle_ovix_add_friend",
                          "handle_ovix_accept_friend", "handle_ovix_accept_friend_request",
                          "handle_ovix_reject_friend_request", "handle_ovix_delete_friend", "handle_ovix_send_group",
                          "handle_ovix_group_invite", "handle_ovix_ephemeral_join", "handle_ovix_agent_join",
                          "handle_ovix_agent_chat", "handle_ovix_set_owner", "handle_ovix_rename",
                          "handle_ovix_generate_temp", "handle_ovix_set_customer_service"})
      m[h] = both(own_path("aid", "using the Ovix identity"), needs("remote_comm", "use the Ovix network"));
    m["handle_add_platform"] = [](APIServer& s, ServerRequest& r, const RequestPrincipal& p) {
      check_platform(s, r, p, true);
    };
    for (const char* h : {"handle_update_platform", "handle_delete_platform", "handle_toggle_platform",
                          "handle_restart_platform", "handle_start_platform_qr"})
      m[h] = [](APIServer& s, ServerRequest& r, const RequestPrincipal& p) { check_platform(s, r, p, false); };
    return m;
  }();
  return checks;
}

}  // namespace

const RequestPrincipal* acting_agent(const ServerRequest& request) { return request.principal.get(); }

bool caller_holds(const ServerRequest& request, std::string_view capability) {
  const RequestPrincipal* p = acting_agent(request);
  return !p || p->holds(capability);
}

bool same_agent(std::string_view a, std::string_view b) { return data::same_agent(a, b); }

void require_own_agent(const ServerRequest& request, std::string_view agent, std::string_view what) {
  const RequestPrincipal* p = acting_agent(request);
  if (!p || same_agent(p->id, agent)) return;
  refuse("through admin-api, agent " + p->id + " acts only for itself: " + std::string(what) + " of agent " +
         std::string(agent) + " is refused");
}

void require_caller_right(const ServerRequest& request, std::string_view capability, std::string_view what) {
  const RequestPrincipal* p = acting_agent(request);
  if (!p || p->holds(capability)) return;
  if (capability == kHostCapability) refuse("agent " + p->id + " cannot " + std::string(what));
  refuse("agent " + p->id + " does not hold the " + std::string(capability) + " right, so it cannot " +
         std::string(what));
}

void check_agent_route(APIServer& server, std::string_view handler, ServerRequest& request) {
  const RequestPrincipal* p = acting_agent(request);
  if (!p) return;
  const auto& checks = agent_route_checks();
  auto it = checks.find(handler);
  if (it != checks.end()) it->second(server, request, *p);
}

}  // namespace corvane::web
