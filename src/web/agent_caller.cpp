#include "web/agent_caller.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/http_server_util.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/turn_origin.hpp"
#include "web/api_server.hpp"
#include "web/agent_directory.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::web {

namespace {

using platform::RequestPrincipal;
using platform::ServerRequest;
using Standing = AgentStanding;

[[noreturn]] void refuse(const std::string& message) { throw ClientError(403, "[Permission] " + message); }

// The body as an object; what is no object counts as empty (the handler
// refuses it in its own words).
Json caller_body(const ServerRequest& request) { return json_body_or_empty(request); }

std::string body_text(const Json& body, const char* key) { return platform::json::text_of(body, key, ""); }

bool reads(const ServerRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What a row names ("[kind-]where:key[,key]"): an agent (no kind), or an
// object whose stored owner is judged: "session-" the owner of a chat
// session (one no session has had yet is nobody's), "turn-session-" the
// session a turn or a message goes into (chat, interrupt, inject), judged as
// reading and as steering its owner (an id no session has had yet is the
// caller's own, unless it has a form the service gives its own
// conversations), "run-" a workflow run, "memory-" a memory; or
// "scope-" a knowledge search scope, which names an agent as "agent:<ref>",
// "dept-" the department a change of members or head concerns, "profile-"
// a browser profile, judged by the agent recorded as its maker (one no agent
// on record made is a setting that reaches every agent), and
// "voice-session-" the session whose last rows the voice tidy-up reads: the
// id given, prefixed with the body's `agent_path` and "_" unless it begins
// so ("<agent>_web_voice" when none is given), whose owner is judged and
// which is handed to the handler whole.
enum class TargetKind { agent, session, turn_session, run, memory, scope, department, voice_session, profile };

struct NamedTarget {
  TargetKind kind = TargetKind::agent;
  std::string where;  // "path", "query" or "body"
  std::vector<std::string> keys;
  bool names_agent() const { return kind == TargetKind::agent || kind == TargetKind::scope; }
};

constexpr std::pair<std::string_view, TargetKind> kTargetKinds[] = {
    {"voice-session-", TargetKind::voice_session},
    {"turn-session-", TargetKind::turn_session}, {"session-", TargetKind::session},
    {"run-", TargetKind::run},                   {"memory-", TargetKind::memory},
    {"scope-", TargetKind::scope},               {"dept-", TargetKind::department},
    {"profile-", TargetKind::profile},
};

// The prefix of a scope that names an agent.
constexpr std::string_view kAgentScope = "agent:";

NamedTarget parse_target(const std::string& text) {
  NamedTarget t;
  std::string_view s(text);
  for (const auto& [prefix, kind] : kTargetKinds) {
    if (s.starts_with(prefix)) {
      t.kind = kind;
      s.remove_prefix(prefix.size());
      break;
    }
  }
  const auto colon = s.find(':');
  t.where = std::string(s.substr(0, colon));
  if (colon != std::string_view::npos)
    for (const auto& k : platform::text::split(std::string(s.substr(colon + 1)), ","))
      if (!k.empty()) t.keys.push_back(k);
  return t;
}

// The text the row names its target by, and the key it came from; empty
// when the request names none.
std::pair<std::string, std::string> named_value(const NamedTarget& t, const ServerRequest& r) {
  for (const auto& key : t.keys) {
    std::string v;
    if (t.where == "path") {
      v = r.param(key);
    } else if (t.where == "query") {
      v = r.query_param(key).value_or("");
    } else if (t.where == "body") {
      // A name of another type is no spelling of any agent: refused before a
      // rule runs, as the handler refuses it.
      const Json body = caller_body(r);
      const Json& given = platform::json::member(body, key);
      if (t.names_agent() && !given.is_null() && !given.is_string())
        throw ClientError(400, key + " must be a text, not " + json_type_name(given));
      v = given.is_string() ? given.get<std::string>() : body_text(body, key.c_str());
    }
    v = std::string(platform::text::strip(v));
    if (t.kind == TargetKind::scope) {
      // Any other scope (the organisation's knowledge) names no agent.
      if (!v.starts_with(kAgentScope)) continue;
      v = std::string(platform::text::strip(std::string_view(v).substr(kAgentScope.size())));
    }
    if (!v.empty()) return {v, key};
  }
  return {};
}

// One place of the request that named an agent, and the agent's registry path
// it is to read (what the rule judged, handed on to the handler).
struct Rewrite {
  NamedTarget target;
  std::string key;
  std::string agent;
};

// Writes the resolved agent where the request named it, so the handler acts
// on the agent the rule judged instead of reading the text again: the path
// variable, every query value of that name, and (for a JSON body) the key it
// came from and the row's other keys for the same agent that the body holds.
void rewrite(ServerRequest& r, const Rewrite& w) {
  if (w.target.where == "path") {
    for (auto& [k, v] : r.path_params)
      if (k == w.key) v = w.agent;
  } else if (w.target.where == "query") {
    auto pairs = platform::http::parse_query(r.query);
    std::string query;
    for (auto& [k, v] : pairs) {
      if (k == w.key) v = w.agent;
      query += (query.empty() ? "" : "&") + platform::http::percent_encode(k) + "=" + platform::http::percent_encode(v);
    }
    r.query = query;
    r.target = r.path + (query.empty() ? "" : "?" + query);
  } else if (w.target.where == "body") {
    Json body = caller_body(r);
    if (!body.is_object() || body.empty()) return;
    bool changed = false;
    for (const auto& key : w.target.keys) {
      auto it = body.find(key);
      if (it == body.end() || (key != w.key && !it->is_string())) continue;
      std::string value = w.agent;
      if (w.target.kind == TargetKind::scope) {
        if (key != w.key) continue;
        value = std::string(kAgentScope) + w.agent;
      }
      if (*it != Json(value)) {
        *it = value;
        changed = true;
      }
    }
    if (changed) r.body = platform::json::dumps_compact(body);
  }
}

// A target of the rule: an agent by its registry path, or what a store holds
// where no agent on record matches (`known` false: an agent no longer on
// record, or none at all).
struct Target {
  std::string agent;
  bool known = true;
  // The owner of a session a turn or message goes into: read as well as steered.
  bool read_too = false;
  std::string label() const {
    if (known) return "agent " + agent;
    return agent.empty() ? std::string("no agent on record") : "\"" + agent + "\", no agent on record";
  }
};

// What the rule found out about a request; gathered on the worker pool.
struct Facts {
  bool every = false;                  // the request acts on every agent
  std::vector<Target> targets;         // else on these (none: on no agent's data)
  std::map<std::string, std::optional<Standing>> standing;  // of the targets and agent 1
  std::vector<Rewrite> rewrites;       // where the request named agents, resolved
  std::string unknown;                 // an agent the request names that no record has
  std::string caller;                  // the caller, as the registry names it
  std::vector<std::string> starters;   // the other agents whose input the turn took, likewise
  std::vector<std::string> knowledge_admins;  // the agents on record `knowledge_admins` lists
  bool knowledge_admins_named = false;        // the list names anyone (on record or not)
  bool department_holds_main = false;  // agent 1 is a member or head of the department concerned (or below)
  bool department_names_main = false;  // the body makes agent 1 a member or the head
  bool department = false;             // the row names a department
  bool shared_object = false;          // an object no agent on record owns, which reaches every agent
  std::vector<std::string> alarm_setters;  // the agents the named alarm's `set_by` names
  std::optional<std::string> voice_session;  // the session the voice tidy-up reads, whole
  std::string reserved;                // why the session a turn would start is not the caller's to start
  bool names_owned_session = false;    // a turn's session the request names has an owner
};

// The session the voice tidy-up reads for `agent` (the body's `agent_path`
// as the handler reads it, "1" when empty) and the id the body gives.
std::string voice_session_of(const std::string& agent, const std::string& given) {
  const std::string owner = agent.empty() ? std::string(data::kMainAgentPath) : agent;
  if (given.empty()) return owner + "_web_voice";
  return given.starts_with(owner + "_") ? given : owner + "_" + given;
}

std::optional<Standing> standing_of(const AgentDirectory& agents, const std::string& agent) {
  try {
    return agents.standing(agent);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable store grants nothing
  }
}

// The agents other than the caller whose input the calling turn took, as the
// registry names them.
std::vector<std::string> other_starters(const RequestPrincipal& p, const std::string& caller) {
  std::vector<std::string> out;
  for (const auto& s : p.started_by) {
    std::string agent = data::agent_reference(s);
    if (!agent.empty() && agent != caller && !has(out, agent)) out.push_back(std::move(agent));
  }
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
    agent_started_ = !facts_.starters.empty();
    starters_text_ = platform::text::join(facts_.starters, ", ");
  }

  void apply(APIServer& server) {
    const std::string what = r_.method + " " + r_.decoded_path();
    if (a_.reach() == AgentReach::closed) refuse(what + " is not available to agents");
    // A row of the read class reads, whatever its method (a search that posts its query).
    const bool reading = reads(r_) || a_.reach() == AgentReach::read;
    // A tool's action is named as the tool does it; a request of the
    // caller's own reads or changes through the administration API. The
    // alarm rows ask the right that setting an alarm asks (below).
    const bool alarm_row = a_.setters_admitted();
    if (!alarm_row)
      need(reading ? "file_read" : "file_write",
           !p_.action.empty() ? p_.action
                              : reading ? "read through the administration API" : "change anything through the administration API");
    if (!facts_.unknown.empty())
      refuse("agent " + p_.id + " names agent \"" + facts_.unknown + "\", which is not on record: " + what +
             " is refused");
    if (!facts_.reserved.empty()) refuse("agent " + p_.id + " " + facts_.reserved + ": " + what + " is refused");
    // Whose conversation a message goes into decides before what the message asks.
    if (a_.reach() == AgentReach::steer)
      for (const auto& t : facts_.targets)
        if (t.read_too) check_readable(t, what);
    if (auto check = a_.body_check()) check(server, r_);
    switch (a_.reach()) {
      case AgentReach::closed:
      case AgentReach::open:
      case AgentReach::directory:
        break;
      case AgentReach::read:
        if (alarm_row)
          check_alarm_list(what);
        else
          check_read(what);
        break;
      case AgentReach::own:
        if (facts_.every) refuse(what + " concerns every agent: agent " + p_.id + " acts only for itself here");
        for (const auto& t : facts_.targets) {
          if (!is_caller(t))
            refuse("agent " + p_.id + " acts only for itself here: " + what + " concerns " + t.label());
          // What stays of the agent's own (its secrets, its network
          // identity) is read in a turn other agents started only where they
          // may read it, and changed only as they could change it.
          if (reading)
            check_readable(t, what);
          else
            check_steer(t, what);
        }
        break;
      case AgentReach::steer:
        if (alarm_row) {
          check_alarm_change(what);
          break;
        }
        if (facts_.every || facts_.shared_object) check_shared(what);
        if (!facts_.every)
          for (const auto& t : facts_.targets) check_steer(t, what);
        break;
      case AgentReach::shared:
        check_shared(what);
        break;
      case AgentReach::org_knowledge:
        if (!reads(r_)) check_org_knowledge(what);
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

  // An alarm's setter changes what it set, whomever it reminds: the caller
  // and every agent that started the turn must be named by its `set_by`.
  bool admitted_as_setter() const {
    const auto& setters = facts_.alarm_setters;
    if (!a_.setters_admitted() || setters.empty() || !has(setters, facts_.caller)) return false;
    return all_starters([&setters](const std::string& s) { return has(setters, s); });
  }

  // Alarms are managed with the rights that set them, not the file rights:
  // an agent sets its own with none, so it lists them with none; a list it
  // may not read in full (another agent's, or its own in a turn another
  // agent started) shows only the alarms it set, and the handler keeps to
  // that (alarm_list_setters): nothing of anyone else's.
  void check_alarm_list(const std::string& what) const {
    if (facts_.every) refuse(what + " concerns every agent: agent " + p_.id + " lists only the alarms it set here");
    for (const auto& t : facts_.targets)
      if (!t.known) refuse("agent " + p_.id + " lists no alarms of " + t.label() + ": " + what + " is refused");
  }

  // Its own alarm, in its own turn, is the caller's to change; one whose
  // `set_by` names the caller and every agent that started its turn is
  // theirs to pause and delete, and to resume (which arms it again, as
  // setting it did) with `local_comm` when it reminds another agent; any
  // other is another agent's record, changed as that agent is steered.
  void check_alarm_change(const std::string& what) const {
    if (facts_.every) refuse(what + " concerns every agent: agent " + p_.id + " changes only the alarms it set here");
    for (const auto& t : facts_.targets) {
      if (is_caller(t) && !agent_started_) continue;
      if (admitted_as_setter()) {
        if (!is_caller(t) && r_.decoded_path().ends_with("/resume"))
          need("local_comm", "resume an alarm that reminds agent " + t.agent);
        continue;
      }
      if (!holds("file_write")) refuse(not_its_alarm(t, what));
      check_steer(t, what);
    }
  }
  // The setter rule, as a refusal names it: whom the alarm's `set_by` names.
  std::string not_its_alarm(const Target& t, const std::string& what) const {
    const auto& setters = facts_.alarm_setters;
    std::string set_by = setters.empty() ? std::string("names no agent (a person set it, or it was set before "
                                                       "setters were kept)")
                                         : "names agent" + std::string(setters.size() > 1 ? "s " : " ") +
                                               platform::text::join(setters, ", ");
    std::string out = "agent " + p_.id + " pauses, resumes and deletes only the alarms it set" +
                      (agent_started_ ? " with agent " + starters_text_ + ", who started this turn," : std::string()) +
                      ", and this alarm of " + t.label() + " is not one of them: its set_by " + set_by;
    return out + ". " + what + " is refused";
  }
  bool is_caller(const Target& t) const { return t.known && t.agent == facts_.caller; }

  // The main agent reads every agent's; any other agent only its own. In a
  // turn another agent started, that agent must be able to read it as well.
  bool may_read(const std::string& reader, const Target& t) const {
    return (t.known && t.agent == reader) || is_main(reader);
  }
  // Whether every agent that started the calling turn may read what belongs
  // to `t` (a turn no other agent started: yes).
  bool starters_may_read(const Target& t) const {
    return all_starters([this, &t](const std::string& s) { return may_read(s, t); });
  }

  void check_read(const std::string& what) const {
    if (facts_.every) {
      if (!is_main(facts_.caller) || !all_starters([this](const std::string& s) { return is_main(s); }))
        refuse("agent " + p_.id + " reads only its own conversations, memories, knowledge and files: " + what +
               " reads every agent's");
      return;
    }
    for (const auto& t : facts_.targets) check_readable(t, what);
  }

  // What belongs to `t` is read by the caller and by every agent that
  // started its turn: the caller's own conversations, memories, knowledge and
  // files too, which in a turn another agent started reach no further than
  // that agent reads. Writing in a conversation makes no reader of it: a
  // session is read by its owner and the main agent alone.
  void check_readable(const Target& t, const std::string& what) const {
    if (is_caller(t) && !agent_started_) return;
    if (!may_read(facts_.caller, t))
      refuse("agent " + p_.id + " reads only its own conversations, memories, knowledge and files: " + what +
             " reads what belongs to " + t.label());
    for (const auto& s : facts_.starters)
      if (!may_read(s, t))
        refuse("agent " + p_.id + ", in a turn agent " + s + " started, reads only what both may read: " + what +
               " reads what belongs to " + t.label());
  }

  // Whether every agent that started the calling turn passes `test` (true
  // for a turn no other agent started).
  template <class Test>
  bool all_starters(Test test) const {
    for (const auto& s : facts_.starters)
      if (!test(s)) return false;
    return true;
  }

  // The configuration assistant's administration, in a turn a person started.
  bool helper_turn() const {
    return a_.helper_admin() && same_agent(facts_.caller, kConfigHelperAgent) && p_.started_by.empty();
  }

  // Whether the caller holds every right `target` holds and is no more
  // confined; `spare` is a right not counted against it.
  std::string lacking(const Target& target, std::string_view spare) const {
    if (!target.known) return "the owner is " + target.label();
    auto it = facts_.standing.find(target.agent);
    if (it == facts_.standing.end() || !it->second) return "agent " + target.agent + " is not known";
    const Standing& s = *it->second;
    std::vector<std::string> missing;
    for (const auto& right : s.rights)
      if (right != spare && !holds(right)) missing.push_back(right);
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
      return "agent " + target.agent + " holds " + list + " and agent " + p_.id + " does not";
    }
    if (s.local && !holds(kHostCapability))
      return "the commands of agent " + target.agent + " run on this machine and those of agent " + p_.id +
             " run in a sandbox";
    return {};
  }

  void check_steer(const Target& target, const std::string& what) const {
    // An agent changes and steers itself; in a turn other agents started,
    // that is their doing, judged as if they steered it: agent 1's record
    // then is another agent's change too.
    const bool own = is_caller(target);
    if (own && !agent_started_) return;
    if (a_.agent_record() && target.known && is_main(target.agent))
      refuse(own ? "agent 1's record and conversations are its own: in a turn agent " + starters_text_ +
                       " started, agent 1 does not change them for that agent, so " + what + " is refused"
                 : "agent 1's record and conversations are its own: agent " + p_.id + " does not change them, so " +
                       what + " is refused");
    if (helper_turn()) {
      if (target.known && is_main(target.agent))
        refuse("the configuration assistant does not change agent 1: " + what + " is refused");
      if (auto why = lacking(target, "remote_comm"); !why.empty()) refuse(what + " is refused: " + why);
      return;
    }
    if (auto why = lacking(target, ""); !why.empty())
      refuse(what + " is refused: to change or steer another agent a caller must hold every right it holds and be "
                    "no more confined, and " +
             why + (agent_started_ ? " (in a turn agent " + starters_text_ + " started)" : std::string()));
  }

  void check_shared(const std::string& what) const {
    const Target main{data::kMainAgentPath, true};
    if (helper_turn()) {
      if (auto why = lacking(main, "remote_comm"); !why.empty()) refuse(what + " is refused: " + why);
      // Agent 1's place in the organisation is not the assistant's to change.
      if (facts_.department_names_main)
        refuse("the configuration assistant does not change agent 1's departments: " + what +
               " names agent 1 as a member or head");
      if (facts_.department_holds_main && changes_department_of_main())
        refuse("the configuration assistant does not change agent 1's departments: agent 1 is a member or the head "
               "there, and " + what + " would change that");
      return;
    }
    std::string why = lacking(main, "");
    if (why.empty() && !holds(kHostCapability)) why = "the commands of agent " + p_.id + " run in a sandbox";
    // A read of what every agent shares (the shared display) changes nothing.
    const std::string reach =
        reads(r_) ? " reads what every agent shares" : " changes a setting that reaches every agent";
    if (!why.empty())
      refuse(what + reach + ": it needs every right agent 1 holds and commands that run on this machine, and " + why +
             (agent_started_ ? " (in a turn agent " + starters_text_ + " started)" : std::string()));
  }

  // A deletion of the department, a new head (through the head route or the
  // introduction's `head_name`), or a member list set anew changes the place
  // of a member or head; adding or removing others leaves it.
  bool changes_department_of_main() const {
    if (!facts_.department) return false;
    if (r_.method == "DELETE") return true;
    if (r_.decoded_path().ends_with("/head")) return true;
    const Json body = caller_body(r_);
    if (auto it = body.find("head_name"); it != body.end() && !it->is_null()) return true;
    return body_text(body, "action") == "set";
  }

  // `knowledge_admins` names the agents that change the organisation
  // knowledge by path; an entry no agent on record has admits nobody; none
  // named: the main agent alone.
  void check_org_knowledge(const std::string& what) const {
    const auto& admins = facts_.knowledge_admins;
    auto admin = [this, &admins](const std::string& agent) {
      if (!facts_.knowledge_admins_named) return same_agent(agent, data::kMainAgentPath);
      return has(admins, agent);
    };
    if (!admin(facts_.caller)) refuse("agent " + p_.id + " is not a knowledge administrator: " + what + " is refused");
    for (const auto& s : facts_.starters)
      if (!admin(s))
        refuse("agent " + s + ", which started this turn, is not a knowledge administrator: " + what + " is refused");
  }

  const AgentAccess& a_;
  ServerRequest& r_;
  const RequestPrincipal& p_;
  Facts facts_;
  bool agent_started_ = false;
  std::string starters_text_;
};

// Whether a department record has agent 1 as a member or its head.
bool department_holds_main(const AgentDirectory& agents, const Json& record) {
  if (!record.is_object()) return false;
  auto names_main = [&agents](const std::string& entry) {
    auto agent = agents.resolve(entry);
    return agent && *agent == data::kMainAgentPath;
  };
  if (names_main(platform::json::text_of(record, "head", ""))) return true;
  if (auto it = record.find("agents"); it != record.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string() && names_main(a.get<std::string>())) return true;
  return false;
}

// Whether the department at `path` or one below it has agent 1 as a member or
// its head.
bool department_tree_holds_main(APIServer& server, const AgentDirectory& agents, const std::string& path,
                                int depth = 0) {
  if (depth > 16) return false;
  auto record = server.department_record(path);
  if (!record) return false;
  if (department_holds_main(agents, *record)) return true;
  if (auto it = record->find("children"); it != record->end() && it->is_array())
    for (const auto& child : *it) {
      const std::string below = platform::json::text_of(child, "path", "");
      if (!below.empty() && below != path && department_tree_holds_main(server, agents, below, depth + 1)) return true;
    }
  return false;
}

// Whether the body of a change of members or head makes agent 1 one of them.
// Entries are read as the handler takes them: without names.
bool department_body_names_main(const AgentDirectory& agents, const Json& body) {
  auto names_main = [&agents](const Json& v) {
    const std::string entry = v.is_string() ? v.get<std::string>() : v.is_number() ? v.dump() : std::string();
    auto agent = agents.resolve(entry);
    return agent && *agent == data::kMainAgentPath;
  };
  for (const char* head : {"head", "head_name"})
    if (auto it = body.find(head); it != body.end() && names_main(*it)) return true;
  if (auto it = body.find("agents"); it != body.end() && it->is_array())
    for (const auto& a : *it)
      if (names_main(a)) return true;
  return false;
}

}  // namespace

const RequestPrincipal* acting_agent(const ServerRequest& request) { return request.principal.get(); }

std::optional<std::vector<std::string>> alarm_list_setters(const std::string& caller,
                                                           const std::vector<std::string>& starters,
                                                           const std::string& agent, bool holds_file_read) {
  const std::string who = data::agent_reference(caller);
  const std::string of = data::agent_reference(agent);
  // Reads the agent's records in full: the agent itself, or agent 1 with the
  // right to read.
  auto reads_all = [&of, holds_file_read](const std::string& reader) {
    return reader == of || (reader == data::kMainAgentPath && holds_file_read);
  };
  std::vector<std::string> setters{who};
  bool all = reads_all(who);
  for (const auto& s : starters) {
    const std::string starter = data::agent_reference(s);
    if (starter.empty() || starter == who || has(setters, starter)) continue;
    setters.push_back(starter);
    // A starter never held the caller's right to read: agent 1 reads every
    // agent's, any other its own.
    all = all && (starter == of || starter == data::kMainAgentPath);
  }
  if (all) return std::nullopt;
  return setters;
}

std::optional<std::vector<std::string>> alarm_list_setters(const ServerRequest& request, const std::string& agent) {
  const RequestPrincipal* p = acting_agent(request);
  if (!p) return std::nullopt;
  return alarm_list_setters(p->id, p->started_by, agent, p->holds("file_read"));
}

bool alarm_set_by(std::string_view stored_set_by, const std::vector<std::string>& setters) {
  const tools::TurnStarters named = tools::setters_from_stored(stored_set_by);
  for (const auto& s : setters)
    if (std::find(named.begin(), named.end(), data::agent_reference(s)) == named.end()) return false;
  return true;
}

bool caller_holds(const ServerRequest& request, std::string_view capability) {
  const RequestPrincipal* p = acting_agent(request);
  return !p || p->holds(capability);
}

bool same_agent(std::string_view a, std::string_view b) { return data::same_agent(a, b); }

bool is_builtin_agent(std::string_view agent) {
  const std::string a = data::agent_reference(agent);
  return a == data::kMainAgentPath || a == kConfigHelperAgent;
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

  // What the request names, read before the stores are.
  std::vector<std::pair<NamedTarget, std::pair<std::string, std::string>>> named;
  bool any_named = false;
  if (const char* target = access.target()) {
    for (const auto& one : platform::text::split(target, "|")) {
      NamedTarget where = parse_target(one);
      auto value = named_value(where, request);
      // The session a chat turn runs in and a department name no agent of their own.
      if (where.kind != TargetKind::department && where.kind != TargetKind::turn_session &&
          where.kind != TargetKind::voice_session)
        any_named = any_named || !value.first.empty();
      named.emplace_back(std::move(where), std::move(value));
    }
  }
  const AgentReach reach = access.reach();
  // (An agent's own record, changed in a turn other agents started, is judged as steering it.)
  const bool needs_standing =
      reach == AgentReach::steer || reach == AgentReach::shared || (reach == AgentReach::own && !reads(request));
  const bool helper_rows = access.helper_admin();
  const bool knowledge_change = reach == AgentReach::org_knowledge && !reads(request);
  std::vector<std::string> admin_entries;
  if (knowledge_change)
    if (auto cfg = server.core.config()) admin_entries = cfg->organization.knowledge_admins;
  const Json body = helper_rows ? caller_body(request) : Json();
  const AgentDirectory agents(server.core.agent_stores());

  auto gather = [&] {
    Facts f;
    f.caller = data::agent_reference(p->id);
    f.starters = other_starters(*p, f.caller);
    // The caller names itself by any spelling: no store is asked for that.
    auto resolve_named = [&](const std::string& value, bool by_name) -> std::optional<std::string> {
      if (same_agent(value, p->id)) return f.caller;
      return agents.resolve(value, by_name);
    };
    auto add = [&f](std::optional<NamedAgent> owner) {
      if (!owner) {
        f.targets.push_back(Target{"", false});  // an object no agent owns is nobody's to reach
        return;
      }
      f.targets.push_back(Target{owner->agent, owner->known});
    };
    for (const auto& [where, found] : named) {
      const auto& [value, key] = found;
      if (value.empty()) continue;
      switch (where.kind) {
        case TargetKind::agent:
        case TargetKind::scope: {
          // A name stands for an agent where the request takes one (a chat's `agent_name`).
          const bool by_name = where.kind == TargetKind::agent && key == "agent_name";
          auto agent = resolve_named(value, by_name);
          if (!agent) {
            if (f.unknown.empty()) f.unknown = value;
            continue;
          }
          f.targets.push_back(Target{*agent, true});
          f.rewrites.push_back(Rewrite{where, key, *agent});
          break;
        }
        case TargetKind::session:
          // An id no session has had yet is nobody's.
          add(agents.session_owner(value));
          break;
        case TargetKind::turn_session: {
          if (auto owner = agents.session_owner(value)) {
            f.names_owned_session = true;
            f.targets.push_back(Target{std::move(owner->agent), owner->known, true});
            break;
          }
          // An id no session has had yet becomes the turn's, unless the
          // service gives ids of its form to conversations it makes itself
          // (a private message's wake-up, a reminder, a chat platform's
          // conversation, another agent's voice input, ...): those are
          // stable or predictable, and whoever wrote first would own them.
          // An id shaped like an agent path and "_" is that path's, also
          // before the agent is made.
          const data::SessionIdForm form = agents.session_form(value);
          bool reserved = form.kind != data::SessionIdKind::none;
          if (form.kind == data::SessionIdKind::agent_prefixed) {
            reserved = false;
            for (const auto& agent : form.reserved_for) reserved = reserved || agent != f.caller;
          }
          if (reserved && f.reserved.empty())
            f.reserved = "may not start session \"" + value + "\": ids of the form " + form.pattern +
                         " are given by the service to the conversations it makes itself";
          break;
        }
        case TargetKind::run:
          add(agents.run_owner(value));
          break;
        case TargetKind::memory:
          add(agents.memory_owner(value));
          break;
        case TargetKind::department:
          f.department = true;
          if (helper_rows) f.department_holds_main = department_tree_holds_main(server, agents, value);
          break;
        case TargetKind::voice_session:
          break;  // below, once the agent it is prefixed with is known
        case TargetKind::profile: {
          // A profile its maker recorded is that agent's; any other (the
          // default one or a site's, whatever maker its record names, one a
          // person or a browser made, one of an agent no longer on record)
          // holds people's logins and reaches every agent.
          std::optional<std::string> maker;
          if (auto owner = server.core.browser_profile_owner(value)) maker = agents.resolve(*owner);
          if (maker)
            f.targets.push_back(Target{*maker, true});
          else
            f.shared_object = true;
          break;
        }
      }
    }
    for (const auto& [where, found] : named) {
      if (where.kind != TargetKind::voice_session) continue;
      // The texts as the handler reads them (not trimmed), the agent as the
      // rule hands it on.
      const Json fields = caller_body(request);
      std::string agent = body_text(fields, "agent_path");
      for (const auto& w : f.rewrites)
        if (w.target.where == "body" && w.key == "agent_path") agent = w.agent;
      std::string given;
      for (const auto& key : where.keys)
        if (given.empty()) given = body_text(fields, key.c_str());
      const std::string session = voice_session_of(agent, given);
      f.voice_session = session;
      // A session not made yet is nothing to read.
      if (auto owner = agents.session_owner(session)) f.targets.push_back(Target{owner->agent, owner->known});
    }
    if (!any_named) {
      if (const char* fallback = access.fallback()) {
        if (*fallback) f.targets.push_back(Target{data::agent_reference(fallback), true});
      } else if (f.names_owned_session) {
        // The owner of the session the message goes into is what it reaches.
      } else if (reach == AgentReach::read || reach == AgentReach::steer || reach == AgentReach::own) {
        f.every = true;
      }
    }
    if (helper_rows && f.department && body.is_object()) f.department_names_main = department_body_names_main(agents, body);
    // The list holds agent paths (names are resolved when it is saved): an
    // entry is never read as a name, which any agent could take.
    for (const auto& entry : admin_entries) {
      const std::string trimmed = platform::text::strip(entry);
      if (trimmed.empty()) continue;
      f.knowledge_admins_named = true;
      if (auto agent = agents.resolve(trimmed)) f.knowledge_admins.push_back(*agent);
    }
    if (needs_standing) {
      if (f.every || f.shared_object || reach == AgentReach::shared)
        f.standing[data::kMainAgentPath] = standing_of(agents, "1");
      for (const auto& t : f.targets)
        if (t.known && !f.standing.count(t.agent)) f.standing[t.agent] = standing_of(agents, t.agent);
    }
    std::vector<std::optional<Standing>> standings;
    for (const auto& s : f.starters) standings.push_back(standing_of(agents, s));
    return std::pair{std::move(f), std::move(standings)};
  };
  std::pair<Facts, std::vector<std::optional<Standing>>> gathered;
  try {
    gathered = co_await platform::offload(gather);
  } catch (const ClientError&) {
    throw;
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(e)) throw;
    // A store that cannot be read grants nothing.
    refuse(request.method + " " + request.decoded_path() + " cannot be checked for agent " + p->id +
           " now (a store could not be read): refused");
  }
  auto& [facts, standings] = gathered;
  // The handler reads the agents the rule judges, wherever the request named them.
  if (facts.unknown.empty()) {
    for (const auto& w : facts.rewrites) rewrite(request, w);
    if (facts.voice_session) {
      // The handler reads the very session judged.
      Json fields = caller_body(request);
      if (fields.is_object()) {
        fields.erase("session_id");
        fields["sid"] = *facts.voice_session;
        request.body = platform::json::dumps_compact(fields);
      }
    }
  }
  // The alarm the handler reads, by the agent key it reads it under.
  if (access.setters_admitted() && facts.unknown.empty()) {
    const std::string key = request.param("agent"), alarm_id = request.param("alarm_id");
    auto read_setters = [&agents, key, alarm_id] { return agents.alarm_setters(key, alarm_id); };
    try {
      facts.alarm_setters = co_await platform::offload(read_setters);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(e)) throw;
      // Unread setters admit nobody: the steering rule alone decides.
    }
  }
  if (!facts.starters.empty()) request.principal = intersected(*p, standings);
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
  // A move names its new owner by a non-empty text; anything else moves nothing.
  const auto to = given_reference(caller_body(r), "agent_path",
                                  "the agent path of the workflow's owner (a non-empty text such as \"3\")");
  if (to) require_own_agent(r, *to, "moving a workflow to the workflows");
}

void check_not_builtin(APIServer&, ServerRequest& r) {
  const std::string agent = r.param("name");
  if (is_builtin_agent(agent))
    refuse("agent " + data::agent_reference(agent) +
           " is a built-in agent: no agent deletes it (the administrator may, and it comes back at the next start)");
}

}  // namespace corvane::web
