#include "web/agent_caller.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::web {

namespace {

using platform::RequestPrincipal;
using platform::ServerRequest;
using Standing = AppCore::AgentStanding;

[[noreturn]] void refuse(const std::string& message) { throw ClientError(403, "[Permission] " + message); }

// The body as an object; what is no object counts as empty (the handler
// refuses it in its own words).
Json caller_body(const ServerRequest& request) { return json_body_or_empty(request); }

std::string body_text(const Json& body, const char* key) { return platform::json::text_of(body, key, ""); }

bool reads(const ServerRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Where a row names the agent it acts on ("kind:key[,key]").
struct NamedTarget {
  std::string kind;
  std::vector<std::string> keys;
  bool session() const { return kind.starts_with("session-"); }
};

NamedTarget parse_target(const char* text) {
  NamedTarget t;
  if (!text) return t;
  std::string_view s(text);
  const auto colon = s.find(':');
  t.kind = std::string(s.substr(0, colon));
  if (colon != std::string_view::npos)
    for (const auto& k : platform::text::split(std::string(s.substr(colon + 1)), ","))
      if (!k.empty()) t.keys.push_back(k);
  return t;
}

// The text the row names the agent (or session) by; empty when the request
// names none.
std::string named_value(const NamedTarget& t, const ServerRequest& r) {
  const std::string_view kind = t.session() ? std::string_view(t.kind).substr(8) : std::string_view(t.kind);
  for (const auto& key : t.keys) {
    std::string v;
    if (kind == "path") {
      v = r.param(key);
    } else if (kind == "query") {
      v = r.query_param(key).value_or("");
    } else if (kind == "body") {
      v = body_text(caller_body(r), key.c_str());
    }
    v = std::string(platform::text::strip(v));
    if (!v.empty()) return v;
  }
  return {};
}

// What the rule found out about a request; gathered on the worker pool.
struct Facts {
  bool every = false;                  // the request acts on every agent
  std::vector<std::string> targets;    // else on these (none: on no agent's data)
  std::map<std::string, std::optional<Standing>> standing;  // of the targets, agent 1, the starter
};

std::optional<Standing> standing_of(AppCore& core, const std::string& agent) {
  try {
    return core.agent_standing(agent);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable store grants nothing
  }
}

// The agents other than the caller whose input the calling turn took.
std::vector<std::string> other_starters(const RequestPrincipal& p) {
  std::vector<std::string> out;
  for (const auto& s : p.started_by)
    if (!s.empty() && !same_agent(s, p.id) && !has(out, s)) out.push_back(s);
  return out;
}

// The principal an agent turn started by other agents acts with: the rights
// all of them hold, commands on this machine only when all of them run there.
std::shared_ptr<const RequestPrincipal> intersected(const RequestPrincipal& p,
                                                    const std::vector<std::optional<Standing>>& starters) {
  auto out = std::make_shared<RequestPrincipal>(p);
  std::vector<std::string> kept;
  for (const auto& c : p.capabilities) {
    bool all = true;
    for (const auto& starter : starters)
      all = all && (c == kHostCapability ? (starter && starter->local) : (starter && has(starter->rights, c)));
    if (all) kept.push_back(c);
  }
  out->capabilities = std::move(kept);
  return out;
}

class AgentRule {
 public:
  AgentRule(const AgentAccess& access, ServerRequest& r, const RequestPrincipal& p, Facts facts)
      : a_(access), r_(r), p_(p), facts_(std::move(facts)) {
    starters_ = other_starters(p);
    agent_started_ = !starters_.empty();
    starters_text_ = platform::text::join(starters_, ", ");
  }

  void apply(APIServer& server) {
    const std::string what = r_.method + " " + r_.decoded_path();
    if (a_.reach() == AgentReach::closed) refuse(what + " is not available to agents");
    const char* method_right = reads(r_) ? "file_read" : "file_write";
    need(method_right, reads(r_) ? "read through the administration API" : "change anything through the administration API");
    if (auto check = a_.body_check()) check(server, r_);
    switch (a_.reach()) {
      case AgentReach::closed:
      case AgentReach::open:
      case AgentReach::directory:
        break;
      case AgentReach::read:
        check_read(what);
        break;
      case AgentReach::own:
        if (facts_.every) refuse(what + " concerns every agent: agent " + p_.id + " acts only for itself here");
        for (const auto& t : facts_.targets)
          if (!same_agent(t, p_.id))
            refuse("agent " + p_.id + " acts only for itself here: " + what + " concerns agent " + t);
        break;
      case AgentReach::steer:
        if (facts_.every) {
          check_shared(what);
        } else {
          for (const auto& t : facts_.targets) check_steer(t, what);
        }
        break;
      case AgentReach::shared:
        check_shared(what);
        break;
      case AgentReach::org_knowledge:
        if (!reads(r_)) check_org_knowledge(server, what);
        break;
    }
    if (const char* tool = a_.tool_name(); tool && !p_.may_use(tool))
      refuse("agent " + p_.id + " may not use the " + tool + " tool, which " + what + " does the work of");
    if (const char* right = a_.extra_right()) need(right, "use " + what);
  }

 private:
  bool holds(std::string_view c) const { return p_.holds(c); }

  void need(std::string_view capability, const std::string& what) const {
    if (holds(capability)) return;
    refuse("agent " + p_.id + " does not hold the " + std::string(capability) + " right" +
           (agent_started_ ? " in a turn agent " + starters_text_ + " started" : std::string()) + ", so it cannot " +
           what);
  }

  bool is_main(std::string_view agent) const { return same_agent(agent, data::kMainAgentPath); }

  // The main agent reads every agent's; any other agent only its own. In a
  // turn another agent started, that agent must be able to read it as well.
  bool may_read(std::string_view reader, std::string_view target) const {
    return same_agent(reader, target) || is_main(reader);
  }

  void check_read(const std::string& what) const {
    if (facts_.every) {
      if (!is_main(p_.id) || !all_starters([this](const std::string& s) { return is_main(s); }))
        refuse("agent " + p_.id + " reads only its own conversations, memories, knowledge and files: " + what +
               " reads every agent's");
      return;
    }
    for (const auto& t : facts_.targets) {
      if (same_agent(t, p_.id)) continue;
      if (!may_read(p_.id, t) || !all_starters([this, &t](const std::string& s) { return may_read(s, t); }))
        refuse("agent " + p_.id + " reads only its own conversations, memories, knowledge and files: " + what +
               " reads agent " + t + "'s");
    }
  }

  // The configuration assistant's administration, in a turn a person started.
  bool helper_turn() const {
    return a_.helper_admin() && same_agent(p_.id, kConfigHelperAgent) && p_.started_by.empty();
  }

  // Whether every agent that started the calling turn passes `test` (true
  // for a turn no other agent started).
  template <class Test>
  bool all_starters(Test test) const {
    for (const auto& s : starters_)
      if (!test(s)) return false;
    return true;
  }

  // Whether the caller holds every right `target` holds and is no more
  // confined; `spare` is a right not counted against it.
  std::string lacking(const std::string& target, std::string_view spare) const {
    auto it = facts_.standing.find(target);
    if (it == facts_.standing.end() || !it->second) return "agent " + target + " is not known";
    const Standing& s = *it->second;
    std::vector<std::string> missing;
    for (const auto& right : s.rights)
      if (right != spare && !holds(right)) missing.push_back(right);
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
      return "agent " + target + " holds " + list + " and agent " + p_.id + " does not";
    }
    if (s.local && !holds(kHostCapability))
      return "the commands of agent " + target + " run on this machine and those of agent " + p_.id +
             " run in a sandbox";
    return {};
  }

  void check_steer(const std::string& target, const std::string& what) const {
    // An agent changes and steers itself; in a turn other agents started,
    // that is their doing, judged as if they steered it.
    if (same_agent(target, p_.id) && !agent_started_) return;
    if (helper_turn()) {
      if (is_main(target)) refuse("the configuration assistant does not change agent 1: " + what + " is refused");
      if (auto why = lacking(target, "remote_comm"); !why.empty()) refuse(what + " is refused: " + why);
      return;
    }
    if (auto why = lacking(target, ""); !why.empty())
      refuse(what + " is refused: to change or steer another agent a caller must hold every right it holds and be "
                    "no more confined, and " +
             why + (agent_started_ ? " (in a turn agent " + starters_text_ + " started)" : std::string()));
  }

  void check_shared(const std::string& what) const {
    const std::string main = data::kMainAgentPath;
    if (helper_turn()) {
      if (auto why = lacking(main, "remote_comm"); !why.empty()) refuse(what + " is refused: " + why);
      return;
    }
    std::string why = lacking(main, "");
    if (why.empty() && !holds(kHostCapability)) why = "the commands of agent " + p_.id + " run in a sandbox";
    if (!why.empty())
      refuse(what + " changes a setting that reaches every agent: it needs every right agent 1 holds and commands "
                    "that run on this machine, and " +
             why + (agent_started_ ? " (in a turn agent " + starters_text_ + " started)" : std::string()));
  }

  // `knowledge_admins` names the agents that change the organisation
  // knowledge; none named: the main agent alone.
  void check_org_knowledge(APIServer& server, const std::string& what) const {
    std::vector<std::string> admins;
    if (auto cfg = server.core.config()) admins = cfg->organization.knowledge_admins;
    auto admin = [&admins](std::string_view agent) {
      bool any = false;
      for (const auto& raw : admins) {
        const std::string entry(platform::text::strip(raw));
        if (entry.empty()) continue;
        any = true;
        if (same_agent(entry, agent)) return true;
      }
      return !any && same_agent(agent, data::kMainAgentPath);
    };
    if (!admin(p_.id)) refuse("agent " + p_.id + " is not a knowledge administrator: " + what + " is refused");
    for (const auto& s : starters_)
      if (!admin(s))
        refuse("agent " + s + ", which started this turn, is not a knowledge administrator: " + what + " is refused");
  }

  const AgentAccess& a_;
  ServerRequest& r_;
  const RequestPrincipal& p_;
  Facts facts_;
  std::vector<std::string> starters_;
  std::string starters_text_;
  bool agent_started_ = false;
};

}  // namespace

const RequestPrincipal* acting_agent(const ServerRequest& request) { return request.principal.get(); }

bool caller_holds(const ServerRequest& request, std::string_view capability) {
  const RequestPrincipal* p = acting_agent(request);
  return !p || p->holds(capability);
}

bool same_agent(std::string_view a, std::string_view b) { return data::same_agent(a, b); }

bool is_builtin_agent(std::string_view agent) {
  const std::string a = platform::text::strip(agent);
  return same_agent(a, data::kMainAgentPath) || a == kConfigHelperAgent;
}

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

platform::Task<void> check_agent_route(APIServer& server, const AgentAccess& access, ServerRequest& request) {
  const RequestPrincipal* p = acting_agent(request);
  if (!p) co_return;
  if (access.reach() == AgentReach::closed)
    refuse(request.method + " " + request.decoded_path() + " is not available to agents");

  // What the rule needs of the stores: read on the worker pool.
  std::vector<std::pair<NamedTarget, std::string>> named;
  bool any_named = false;
  if (const char* target = access.target()) {
    for (const auto& one : platform::text::split(target, "|")) {
      NamedTarget where = parse_target(one.c_str());
      std::string value = named_value(where, request);
      any_named = any_named || !value.empty();
      named.emplace_back(std::move(where), std::move(value));
    }
  }
  const std::vector<std::string> starters = other_starters(*p);
  const bool agent_started = !starters.empty();
  const AgentReach reach = access.reach();
  const bool needs_standing = reach == AgentReach::steer || reach == AgentReach::shared;
  AppCore& core = server.core;
  auto gather = [&] {
    Facts f;
    for (const auto& [where, value] : named) {
      if (value.empty()) continue;
      if (where.session()) {
        try {
          for (auto& agent : core.session_agents(value)) f.targets.push_back(std::move(agent));
        } catch (const std::exception&) {
          f.every = true;  // a session store that cannot be read: anyone's
        }
      } else {
        f.targets.push_back(value);
      }
    }
    if (!any_named) {
      if (access.fallback()) {
        f.targets.emplace_back(access.fallback());
      } else if (reach == AgentReach::read || reach == AgentReach::steer || reach == AgentReach::own) {
        f.every = true;
      }
    }
    if (needs_standing) {
      if (f.every || reach == AgentReach::shared) f.standing[data::kMainAgentPath] = standing_of(core, "1");
      for (const auto& t : f.targets)
        if (!f.standing.count(t)) f.standing[t] = standing_of(core, t);
    }
    std::vector<std::optional<Standing>> standings;
    for (const auto& s : starters) standings.push_back(standing_of(core, s));
    return std::pair{std::move(f), std::move(standings)};
  };
  auto [facts, standings] = co_await platform::offload(gather);
  if (agent_started) request.principal = intersected(*p, standings);
  AgentRule rule(access, request, *request.principal, std::move(facts));
  rule.apply(server);
}

void check_chat_turn(APIServer& server, ServerRequest& r) {
  const RequestPrincipal* p = acting_agent(r);
  if (!p) return;
  const Json body = caller_body(r);
  std::string agent = body_text(body, "agent_path");
  if (agent.empty()) agent = body_text(body, "agent_name");
  if (agent.empty()) agent = data::kMainAgentPath;
  const bool escalated = platform::json::truthy(body, "escalated");
  if (escalated)
    require_caller_right(r, kHostCapability, "ask for host access: its own commands do not run on this machine");
  // A turn of an agent whose commands run on this machine holds that agent's
  // lock until it ends: a chat with itself would wait for its own end.
  if (same_agent(agent, p->id) && (p->holds(kHostCapability) || escalated))
    throw ClientError(409, "Agent " + p->id +
                               " is running this very turn and holds its own execution lock: a chat with itself "
                               "would wait for the turn that asks. Answer in this turn instead.");
  (void)server;
}

void check_agent_fields(APIServer&, ServerRequest& r) {
  const Json body = caller_body(r);
  if (body_text(body, "execution_mode") == "local")
    require_caller_right(r, kHostCapability,
                         "let an agent run commands directly on this machine: its own commands run in a sandbox");
  if (!body_text(body, "work_dir").empty())
    require_caller_right(r, kHostCapability, "choose an agent's working folder: its own commands run in a sandbox");
  for (const char* key : {"platform", "platform_token", "platform_app_id", "platform_app_secret"})
    if (!body_text(body, key).empty()) require_caller_right(r, "remote_comm", "connect an agent to a chat platform");
}

void check_workflow_move(APIServer&, ServerRequest& r) {
  const std::string to = body_text(caller_body(r), "agent_path");
  if (!to.empty()) require_own_agent(r, to, "moving a workflow to the workflows");
}

void check_not_builtin(APIServer&, ServerRequest& r) {
  const std::string agent = r.param("name");
  if (is_builtin_agent(agent))
    refuse("agent " + std::string(platform::text::strip(agent)) +
           " is a built-in agent: no agent deletes it (the administrator may, and it comes back at the next start)");
}

}  // namespace corvane::web
