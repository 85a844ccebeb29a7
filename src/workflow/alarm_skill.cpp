/*
 * Runs the alarm tool an agent calls to set, list, delete, pause, resume or test timed reminders.
 * A call first settles who is asking and which agent is meant, then passes the permission or route
 * checks for its action, and after that reaches the handler that does the work. The resulting
 * Actor is what the handlers share: it names the agent whose rows are touched and the agents
 * recorded as setters. Alarm rows live in the agent registry while the waiting tasks live in the
 * scheduler, so a handler changes the row first and then arms or cancels to match. Setting an
 * alarm can also write its schedule into a bound workflow.
 */
#include "workflow/alarm_skill.hpp"

#include <spdlog/logger.h>

#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/random_id.hpp"
#include "platform/text.hpp"
#include "tools/route_rule.hpp"
#include "tools/turn_origin.hpp"
#include "web/agent_caller.hpp"
#include "workflow/alarm_record.hpp"
#include "workflow/alarm_scheduler.hpp"
#include "workflow/recurrence.hpp"

namespace corvane::workflow {

namespace text = platform::text;
using tools::SkillParameter;
using tools::SkillResult;

namespace {

std::shared_ptr<spdlog::logger> alarm_skill_log() { return platform::get_logger("corvane.skills.alarm"); }

// The modes named in this text are repeated in the constructor's list of modes, in the checks of
// action_set and in both mode text helpers, so a new mode has to be added in each of them.
const char* kAlarmDescription =
    "Alarm management: timed reminders that send an agent a reminder message at a set time, so that the agent "
    "remembers to do something. Supports one-off alarms (mode=once) and several recurring modes: daily (every "
    "day), weekdays (Monday to Friday), weekly (chosen days of the week), monthly (chosen days of the month) and "
    "interval (a custom interval). [Core principle] An alarm reminds the agent to do something; a workflow's "
    "scheduled trigger runs the workflow automatically. Do not mix the two or set both up for the same thing. "
    "1) If a task can be fully automated (such as searching the news every day and sending an e-mail), give the "
    "workflow a scheduled trigger so it runs by itself at that time; no extra alarm is needed. 2) If a task needs "
    "the agent's own judgement or interaction (such as 'remind me at 9 every day to check the system status'), "
    "use an alarm to remind the agent. 3) If you worry that an automatic workflow run may not give a reliable "
    "result, add a delayed alarm step at the end of the workflow that reminds the agent to check the result, "
    "instead of setting another alarm that triggers the same task. 4) Never set both a scheduled trigger and an "
    "alarm for the same thing: it runs twice. Set only one: a scheduled trigger for automatic execution, an alarm "
    "for human confirmation. Examples: 'remind me at 9 every day to read the news' -> alarm; 'at 9 every day "
    "search the news, summarise it and send an e-mail' -> workflow scheduled trigger; 'send an e-mail at 9 every "
    "day and remind me at 9:10 to check that it went out' -> workflow scheduled trigger plus one delayed check "
    "alarm. The target_agentid parameter sets an alarm that reminds another agent to do something (cross-agent "
    "reminder).";

const char* kPermissionRefusal =
    "[Permission] Current Agent has no local communication permission, cannot manage another agent's alarms";

// Gives a parameter as text whatever JSON type the caller sent: a number 5 becomes "5" and a list
// its compact JSON. Missing and null both give an empty string, which the callers take as not
// given. Strings come back unstripped, so callers that compare or look up the value strip it
// themselves.
std::string skill_param_text(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return platform::json::dumps_compact(*it);
}

// A whole-number parameter: nullopt when empty, an error text when not a number.
std::optional<std::int64_t> skill_param_int(const Json& params, const char* key, std::string& error) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  // A blank string counts as absent, so a caller that fills in all parameters with "" gets the
  // default and not an error.
  if (it->is_string() && text::strip(it->get_ref<const std::string&>()).empty()) return std::nullopt;
  auto v = alarm_int(params, key);
  // A boolean is refused even where alarm_int can read it as a number. The value may still be
  // returned beside the error, so a caller must look at the error text before using the result.
  // The error is written on failure and left alone on success, which lets several calls share one
  // string.
  if (!v || it->is_boolean()) error = std::string("Parameter ") + key + " must be a whole number";
  return v;
}

// Writes the days as a bracketed list: 1, 3 and 5 give "[1, 3, 5]", and no days give "[]".
std::string skill_list_text(const std::vector<int>& days) {
  std::string out = "[";
  for (std::size_t i = 0; i < days.size(); ++i) out += (i ? ", " : "") + std::to_string(days[i]);
  return out + "]";
}

// Words the mode for the reply to a set, from the values as they were asked for. The one-off case
// shows the computed first trigger with its date, because the time alone does not tell whether it
// rings today or tomorrow. The minutes are a whole-number division: 90 seconds read as "~1
// minutes".
std::string skill_set_mode_text(const std::string& mode, const std::string& time, const std::string& weekdays_text,
                                const std::string& month_days_text, std::int64_t interval, LocalTime first) {
  if (mode == "once") return "One-off, will trigger at " + format_local(first, "%Y-%m-%d %H:%M");
  if (mode == "daily") return "Daily " + time;
  if (mode == "weekdays") return "Weekdays (Mon-Fri) " + time;
  if (mode == "weekly") return "Every week on " + weekdays_text + " " + time;
  if (mode == "monthly") return "Every month on day " + month_days_text + " " + time;
  if (mode == "interval")
    return "Every " + std::to_string(interval) + " seconds (~" + std::to_string(interval / 60) + " minutes)";
  return mode;
}

// Words the mode of a stored record for the list. The fallbacks "once" and "09:00" are the same
// ones action_set uses, so a record without these fields reads like an alarm set without them. A
// mode not known here is shown by its stored name.
std::string skill_list_mode_text(const Json& alarm) {
  const std::string mode = alarm_text(alarm, "mode", "once");
  const std::string time = alarm_text(alarm, "time", "09:00");
  if (mode == "once") return "Once at " + time;
  if (mode == "daily") return "Every day " + time;
  if (mode == "weekdays") return "Weekdays " + time;
  if (mode == "weekly") return "Every week " + skill_list_text(alarm_int_list(alarm, "weekdays")) + " " + time;
  if (mode == "monthly")
    return "Every month on day " + skill_list_text(alarm_int_list(alarm, "month_days")) + " " + time;
  if (mode == "interval") return "Every " + alarm_text(alarm, "interval_seconds", "") + " seconds";
  return mode;
}

std::string skill_json_output(const Json& value) { return platform::json::dumps(value, 2, false); }

SkillResult skill_success(std::string message) {
  SkillResult r;
  r.message = std::move(message);
  return r;
}

}  // namespace

// Who is calling and for which agent the action works.
struct AlarmSkill::Actor {
  std::string self;         // the caller's own alarms: its path, or "default" for the main assistant
  std::string caller_name;  // the name permissions are looked up by
  std::function<bool(const std::string&)> check;  // the caller's own check, when the call brings one
  std::string agent;        // the agent whose alarms the action reads or writes
  // Who sets an alarm in this call: the caller and every agent whose input
  // the calling turn took. The turn the alarm starts acts with no more than
  // all of them hold.
  tools::TurnStarters setters;
  // For a list: when the caller may not read the agent's alarms in full,
  // the agents every listed alarm's `set_by` must name (what they set).
  std::optional<std::vector<std::string>> list_only;
};

// The defaults declared here describe the parameters to the caller; action_set fills in absent or
// blank values itself. The two sets of defaults ("once", "09:00", 0 for the numbers) therefore
// have to be changed together.
AlarmSkill::AlarmSkill(AlarmSkillOptions options) : options_(std::move(options)) {
  name = "alarm";
  description = kAlarmDescription;
  category = "productivity";
  const std::vector<std::string> actions{"set", "list", "delete", "pause", "resume", "test"};
  const std::vector<std::string> modes{"once", "daily", "weekdays", "weekly", "monthly", "interval"};
  parameters = {
      SkillParameter("action", "string",
                     "Action type: set (set an alarm), list (list alarms), delete (delete an alarm), pause (pause an "
                     "alarm), resume (resume an alarm), test (trigger a test reminder)",
                     true, std::nullopt, actions),
      SkillParameter("agentid", "string",
                     "Agent ID whose alarms to manage; empty means the calling agent itself", false),
      SkillParameter("alarm_id", "string", "Alarm ID (used by delete/pause/resume)", false, Json("")),
      SkillParameter("mode", "string",
                     "Alarm mode: once (one-off at a fixed time), daily (every day), weekdays (Monday to Friday), "
                     "weekly (chosen days of the week), monthly (chosen days of the month), interval (custom "
                     "interval)",
                     false, Json("once"), modes),
      SkillParameter("time", "string",
                     "Trigger time in HH:MM format (24-hour clock). once mode: if the time has already passed "
                     "today, it triggers tomorrow. daily/weekdays/weekly/monthly: the time of day of every "
                     "trigger. Examples: '09:00', '14:30', '23:59'",
                     false, Json("09:00")),
      SkillParameter("label", "string",
                     "Alarm label/name, such as 'Morning reminder', 'Daily check-in', 'Weekly report reminder'", false,
                     Json("")),
      SkillParameter("message", "string",
                     "The reminder message sent to the agent when the alarm triggers. It should say clearly what "
                     "the agent needs to do, such as 'Please check the workflow execution result' or 'Please "
                     "review today's system status'",
                     false, Json("")),
      SkillParameter("weekdays", "string",
                     "Days of the week for weekly mode, comma-separated: digits such as '1,3,5', names such as "
                     "'mon,wed,fri' or ranges such as 'mon-fri'. Digits: 0 or 7=Sun, 1=Mon, ..., 6=Sat",
                     false, Json("")),
      SkillParameter("month_days", "string",
                     "Days of the month for monthly mode, comma-separated, such as '1,15' for the 1st and the 15th "
                     "of every month",
                     false, Json("")),
      SkillParameter("interval_seconds", "integer",
                     "Interval in seconds for interval mode, at least 60 seconds, such as 1800 = every 30 minutes, "
                     "3600 = every hour, 7200 = every 2 hours",
                     false, Json(0)),
      SkillParameter("max_triggers", "integer",
                     "Maximum number of triggers, 0 means unlimited. For example 3 means the alarm switches itself "
                     "off after triggering 3 times",
                     false, Json(0)),
      SkillParameter("workflow_id", "string",
                     "ID of a workflow to bind; the workflow runs automatically when the alarm triggers. Leave empty "
                     "to only send the reminder message",
                     false, Json("")),
      SkillParameter("target_agentid", "string",
                     "ID of the agent to remind when the alarm triggers. Leave empty to remind the current agent "
                     "(yourself)",
                     false, Json("")),
  };
}

std::shared_ptr<data::AgentStorage> AlarmSkill::open_storage() const {
  return std::make_shared<data::AgentStorage>(options_.db_path, data::default_secret_cipher());
}

// Hands out the injected scheduler and gives it a storage if it has none yet, so a storage the
// owner already installed stays in place. The throw is a second guard: execute answers with a
// failure before any handler runs when there is no scheduler.
AlarmScheduler& AlarmSkill::scheduler() const {
  if (!options_.scheduler) throw std::logic_error("no alarm scheduler was given to the alarm tool");
  AlarmScheduler& s = *options_.scheduler;
  if (!s.storage()) s.set_storage(open_storage());
  return s;
}

// An agent may set alarms for itself without any check. For another agent the "local_comm"
// capability decides, and an empty check function refuses, so a call that brings no means of
// checking gets no right over others.
bool may_set_alarm_for(const std::string& self, const std::string& target,
                       const std::function<bool(const std::string& capability)>& check) {
  if (data::same_agent(target, self)) return true;
  if (!check) return false;
  try {
    return check("local_comm");
  } catch (const std::exception&) {
    return false;  // a failing check refuses
  }
}

// Picks which check answers: the one the call brought comes first, and the tool's own is asked
// when the call has none. The tool's check looks the caller up by caller_name, which for the main
// assistant is "main_agent", while the comparison of agents uses self, which is "default".
bool AlarmSkill::may_act_for(const Actor& actor, const std::string& agent) const {
  if (actor.check) return may_set_alarm_for(actor.self, agent, actor.check);
  // A call without a check of its own asks the tool's; with neither: refused.
  if (!options_.permission_check) return may_set_alarm_for(actor.self, agent, nullptr);
  return may_set_alarm_for(actor.self, agent, [this, &actor](const std::string& capability) {
    return options_.permission_check(actor.caller_name, capability);
  });
}

// The order matters here: the agents are resolved before any permission is asked, so the checks
// judge the same agent the handler later works on. A handler is reached after these checks and
// relies on them, apart from the further check action_set makes on the alarm's owner.
platform::Task<SkillResult> AlarmSkill::execute(Json params, tools::SkillCall call) {
  if (!params.is_object()) params = Json::object();
  const std::string action = text::ascii_lower(text::strip(skill_param_text(params, "action")));
  if (action.empty()) co_return SkillResult::failure("Missing action parameter");
  // Every action reads or arms the scheduler's alarms: nothing is changed without one.
  if (!options_.scheduler) co_return SkillResult::failure("Alarms are not available: no alarm scheduler was given");

  // An empty agent path means the main assistant: its alarms are kept under "default" and its
  // permissions looked up under "main_agent". Any other caller uses its path for both.
  Actor actor;
  actor.self = call.agent_path.empty() ? std::string("default") : call.agent_path;
  actor.caller_name = call.agent_path.empty() ? std::string("main_agent") : call.agent_path;
  actor.check = call.check_permission;
  // The caller and the agents that started its turn are gathered before any action, since both a
  // set alarm and a test ring store them in set_by.
  tools::add_starter(actor.setters, actor.self);
  tools::add_starters(actor.setters, call.request.started_by);
  // Every agent the call names is read once, through the one resolver, and
  // the action works on the agent it found (the caller's own alarms keep
  // their store key).
  const bool setting = action == "set";
  const std::string agentid = text::strip(skill_param_text(params, "agentid"));
  const std::string target = setting ? text::strip(skill_param_text(params, "target_agentid")) : std::string();
  auto storage = open_storage();
  // The lookups read the registry, so they are handed to offload as one piece of work. The closure
  // holds the storage pointer and copies of both names, and so does not depend on the params
  // object, which is changed further down.
  auto resolve = [storage, agentid, target] {
    auto found = [&storage](const std::string& ref) -> std::optional<std::string> {
      // An empty name gives an empty string and an unknown one gives nullopt. That keeps "no agent
      // named", which means the caller itself, apart from "agent not found", which ends the call.
      if (ref.empty()) return std::string();
      return data::resolve_agent(storage.get(), ref);
    };
    return std::make_pair(found(agentid), found(target));
  };
  const std::pair<std::optional<std::string>, std::optional<std::string>> found = co_await platform::offload(resolve);
  const std::optional<std::string>& named = found.first;
  const std::optional<std::string>& reminded = found.second;
  if (!named) co_return SkillResult::failure("Agent '" + agentid + "' does not exist");
  if (!reminded) co_return SkillResult::failure("Agent '" + target + "' does not exist");
  // Turns an empty name, or another spelling of the caller, into the caller's own key. Without it
  // the main assistant naming itself could have its alarms looked for under a key other than
  // "default".
  auto own_key = [&actor](const std::string& agent) {
    return agent.empty() || data::same_agent(agent, actor.self) ? actor.self : agent;
  };
  actor.agent = own_key(*named);
  // The resolved name replaces what was typed, because check_agents and action_set read the target
  // from params again. With no target the parameter stays as it was and is read as empty.
  if (!target.empty()) params["target_agentid"] = own_key(*reminded);

  if (setting) {
    // Setting an alarm for another agent reminds it with the setter's rights
    // (kept in `set_by`): it needs the right to talk to other agents.
    if (!may_act_for(actor, actor.agent)) co_return SkillResult::failure(kPermissionRefusal);
    // Runs before anything is stored, so an unknown agent or a workflow of another owner leaves no
    // row and no armed task behind.
    const std::optional<std::string> refusal = co_await check_agents(params, actor, true);
    if (refusal) co_return SkillResult::failure(*refusal);
  } else if (auto ask = route_of(action, params, actor)) {
    // Every other action does the work of an alarm route, whose rule decides.
    const tools::RouteVerdict verdict = co_await tools::route_decision(call, std::move(*ask));
    if (!verdict.allowed) co_return SkillResult::failure(verdict.refusal);
  }

  if (action == "list" && actor.check) {
    // As the list route answers the same call: what the caller may not read
    // in full it lists only where it set the alarm.
    bool reads = false;
    // The right to read files decides whether the list is complete. It starts as false and a
    // throwing check leaves it so, which makes the narrower list the outcome of a failure.
    try {
      reads = actor.check("file_read");
    } catch (const std::exception&) {
      reads = false;  // a failing check grants nothing
    }
    // An unset result leaves the list unfiltered; a set one makes action_list drop the alarms that
    // do not match these setters. For a call without a check of its own this step is skipped and
    // list_only stays unset.
    actor.list_only = web::alarm_list_setters(actor.self, call.request.started_by, actor.agent, reads);
  }
  if (action == "set") co_return action_set(params, actor);
  if (action == "list") co_return action_list(actor);
  if (action == "delete") co_return action_delete(params, actor);
  if (action == "pause") co_return action_pause(params, actor);
  if (action == "resume") co_return action_resume(params, actor);
  if (action == "test") co_return action_test(params, actor);
  // An unknown action gets this far because route_of asks nothing for it. The agent lookup has
  // already run by then, so a call with both a wrong action and a wrong agent is told about the
  // agent.
  co_return SkillResult::failure("Unknown action: " + action + ". Supported: set, list, delete, pause, resume, test");
}

// Translates an action into the HTTP request that would do the same work, so that one set of route
// rules covers both ways in. No value means execute goes on without a route decision: that is the
// case for a delete, pause or resume without an id, a test of the caller's own alarm and an
// unknown action.
std::optional<tools::RouteAsk> AlarmSkill::route_of(const std::string& action, const Json& params,
                                                    const Actor& actor) {
  const std::string agent = tools::route_segment(actor.agent);
  const std::string id = tools::route_segment(text::strip(skill_param_text(params, "alarm_id")));
  tools::RouteAsk ask;
  if (action == "list") {
    ask.method = "GET";
    ask.path = "/api/alarms/" + agent;
  } else if (action == "delete" || action == "pause" || action == "resume") {
    // Without an id the action answers what it needs in its own words.
    if (id.empty()) return std::nullopt;
    // Deleting is told by the method on the alarm's own path, while pausing and resuming are a
    // POST to that path with "/pause" or "/resume" added.
    ask.method = action == "delete" ? "DELETE" : "POST";
    ask.path = "/api/alarms/" + agent + "/" + id + (action == "delete" ? std::string() : "/" + action);
  } else if (action == "test") {
    // A test ring starts a turn of the alarm's agent now: of another agent,
    // that is steering it, as a chat turn started for it is.
    if (data::same_agent(actor.agent, actor.self)) return std::nullopt;
    ask.method = "POST";
    ask.path = "/api/chat";
    ask.body = Json{{"agent_path", actor.agent}};
  } else {
    return std::nullopt;
  }
  return ask;
}

// Checks the agents and the workflow a call names and returns a refusal text, or nothing when all
// is in order. It expects params after execute has put the resolved target in. The caller itself
// is left out of the lookup.
platform::Task<std::optional<std::string>> AlarmSkill::check_agents(const Json& params, const Actor& actor,
                                                                      bool setting) {
  std::vector<std::string> named;
  if (!data::same_agent(actor.agent, actor.self)) named.push_back(actor.agent);
  const std::string target = setting ? text::strip(skill_param_text(params, "target_agentid")) : std::string();
  if (!target.empty() && !data::same_agent(target, actor.self)) named.push_back(target);
  const std::string workflow_id = setting ? text::strip(skill_param_text(params, "workflow_id")) : std::string();
  auto storage = open_storage();
  auto check = [storage, named, workflow_id, self = actor.self]() -> std::optional<std::string> {
    // An alarm for no agent would wait for a turn nobody answers.
    for (const auto& agent : named)
      if (!data::agent_on_record(*storage, agent)) return "Agent '" + agent + "' does not exist";
    // An alarm bound to a workflow runs it with its owner's rights when it
    // fires: only the caller's own workflows.
    if (!workflow_id.empty()) {
      // The whole list is searched and not just the caller's workflows, so that an id owned by
      // someone else can be told from one that does not exist. An id found nowhere passes here;
      // action_set then leaves it unbound and says so in its reply.
      for (const auto& wf : storage->workflow_list({})) {
        if (platform::json::text_of(wf, "id", "") != workflow_id) continue;
        const std::string owner = platform::json::text_of(wf, "agentid", "");
        if (!data::same_agent(owner, self))
          return "[Permission] Workflow " + workflow_id + " belongs to agent " + owner +
                 ": an alarm runs only the calling agent's own workflows";
      }
    }
    return std::nullopt;
  };
  co_return co_await platform::offload(check);
}

// Validates everything first, then saves the row, arms the alarm and last of all updates the bound
// workflow. Each refusal comes before the save, so a failed set changes no alarm.
SkillResult AlarmSkill::action_set(const Json& params, const Actor& actor) {
  std::string mode = text::strip(skill_param_text(params, "mode"));
  if (mode.empty()) mode = "once";
  std::string time = text::strip(skill_param_text(params, "time"));
  if (time.empty()) time = "09:00";
  // The defaults build on each other: a daily alarm without label and message is labelled "daily
  // alarm" and reminds with "⏰ Alarm reminder: daily alarm". Neither text is stripped, so a label
  // of spaces counts as given.
  std::string label = skill_param_text(params, "label");
  if (label.empty()) label = mode + " alarm";
  std::string message = skill_param_text(params, "message");
  if (message.empty()) message = "⏰ Alarm reminder: " + label;
  // The day lists are kept as text beside the parsed numbers: the reply and the workflow's
  // schedule string are built from the text, the next occurrence and the stored record from the
  // numbers.
  const std::string weekdays_text = day_list_text(platform::json::member(params, "weekdays"));
  const std::string month_days_text = day_list_text(platform::json::member(params, "month_days"));
  std::string error;
  // Both numbers report into the same error string, which is tested before either is used. An
  // absent interval becomes 0, which interval mode refuses below, and an absent max_triggers
  // becomes 0, which stands for unlimited.
  const std::int64_t interval = skill_param_int(params, "interval_seconds", error).value_or(0);
  const std::int64_t max_triggers = skill_param_int(params, "max_triggers", error).value_or(0);
  if (!error.empty()) return SkillResult::failure(error);
  if (max_triggers < 0) return SkillResult::failure("Parameter max_triggers must not be negative");
  std::string workflow_id = text::strip(skill_param_text(params, "workflow_id"));
  const std::string target = text::strip(skill_param_text(params, "target_agentid"));

  std::optional<std::vector<int>> weekdays;
  std::optional<std::vector<int>> month_days;
  if (!weekdays_text.empty()) weekdays = parse_weekdays(weekdays_text);
  if (!month_days_text.empty()) month_days = parse_month_days(month_days_text);

  if (mode == "weekly" && (!weekdays || weekdays->empty()))
    return SkillResult::failure(
        "weekly mode requires the weekdays parameter to name the days of the week (such as 'mon,wed,fri' or "
        "'1,3,5')");
  if (mode == "monthly" && (!month_days || month_days->empty()))
    return SkillResult::failure("monthly mode requires the month_days parameter to name the dates (such as '1,15')");
  // The limit itself is accepted: 60 passes and 59 is refused. In the other modes the interval is
  // neither checked nor stored.
  if (mode == "interval" && interval < 60)
    return SkillResult::failure("interval mode's interval_seconds must be at least 60 seconds");

  // The owner of the alarm: the reminded agent when one is named.
  const std::string owner = target.empty() ? actor.agent : target;
  // execute checked the right over the agent named by agentid, but a target makes a different
  // agent the owner, so the right is asked again for the one whose rows are written.
  if (!may_act_for(actor, owner)) return SkillResult::failure(kPermissionRefusal);

  AlarmScheduler& sched = scheduler();
  // Time is taken from the scheduler's clock, the one the waiting task uses, so the computed
  // trigger and the wait agree under an injected clock too. It is read once here so that the first
  // trigger and created_at rest on the same moment.
  const LocalTime now = local_now(sched.clock());
  auto first = next_occurrence(mode, time, weekdays.value_or(std::vector<int>()),
                               month_days.value_or(std::vector<int>()),
                               mode == "interval" ? std::optional<std::int64_t>(interval) : std::nullopt, now);
  // The mode was not compared with the list of known modes before, so this is the last stop for
  // input that yields no trigger time.
  if (!first) return SkillResult::failure("Cannot calculate the next trigger time, please check the parameters");

  auto storage = open_storage();
  // A workflow id that names none of the caller's workflows binds nothing:
  // the alarm still reminds, and the reply says that no workflow will run.
  std::string missing_workflow;
  // The id is cleared after a copy is kept for the reply. Clearing it keeps it out of the record
  // and skips the schedule update further down.
  if (!workflow_id.empty() && !storage->workflow_load(actor.agent, workflow_id)) {
    missing_workflow = workflow_id;
    workflow_id.clear();
  }

  Json alarm = Json::object();
  alarm["alarm_id"] = new_alarm_id(sched.clock());
  alarm["mode"] = mode;
  alarm["time"] = time;
  alarm["label"] = label;
  alarm["message"] = message;
  if (weekdays) alarm["weekdays"] = *weekdays;
  if (month_days) alarm["month_days"] = *month_days;
  if (mode == "interval") alarm["interval_seconds"] = interval;
  alarm["max_triggers"] = max_triggers;
  alarm["enabled"] = true;
  alarm["trigger_count"] = 0;
  // The scheduler keeps a stored trigger that still lies ahead, so storing the computed time makes
  // it wait for the same moment the reply announces.
  alarm["next_trigger"] = format_local_iso(*first);
  alarm["created_at"] = format_local_iso(now);
  if (!workflow_id.empty()) alarm["workflow_id"] = workflow_id;
  if (!target.empty()) alarm["target_agentid"] = target;
  alarm["set_by"] = tools::stored_setters(actor.setters);
  const std::string alarm_id = alarm["alarm_id"].get<std::string>();

  // Saved before it is armed: if the save throws, no task is left waiting for an alarm that has no
  // row. Both steps use the owner, so an alarm with a target is found later in the target's list
  // and not in the setter's.
  storage->alarm_save(owner, alarm);
  sched.schedule(owner, alarm);

  // By now the alarm is stored and armed, so a failure to update the workflow is logged and the
  // call still succeeds. The workflow gets the alarm's id as well as the schedule text, which ties
  // the two records together.
  if (!workflow_id.empty()) {
    // The workflow is the caller's own, whoever the alarm reminds.
    try {
      if (storage->workflow_load(actor.agent, workflow_id)) {
        const std::string schedule =
            build_schedule_string(mode, time, weekdays_text, month_days_text, interval);
        Json changes = Json::object();
        changes["schedule"] = schedule;
        changes["alarm_id"] = alarm_id;
        storage->workflow_update(actor.agent, workflow_id, changes);
        alarm_skill_log()->info("Synced the schedule field of workflow [{}]: {}", workflow_id, schedule);
      }
    } catch (const std::exception& e) {
      alarm_skill_log()->warn("Failed to sync the workflow's schedule field: {}", e.what());
    }
  }

  std::string msg = "⏰ Alarm set!\n  ID: " + alarm_id + "\n  Label: " + label +
                    "\n  Mode: " + skill_set_mode_text(mode, time, weekdays_text, month_days_text, interval, *first) +
                    "\n  Reminder message: " + message + "\n  Next trigger: " +
                    format_local(*first, "%Y-%m-%d %H:%M:%S") + "\n  Maximum triggers: " +
                    (max_triggers == 0 ? std::string("Unlimited") : std::to_string(max_triggers));
  if (!workflow_id.empty()) msg += "\n  Bound workflow: " + workflow_id;
  if (!missing_workflow.empty())
    msg += "\n  Bound workflow: none (workflow " + missing_workflow +
           " does not exist for this agent; the alarm only sends its reminder)";
  if (!target.empty()) msg += "\n  Reminder target agent: " + target;
  msg +=
      "\n\nWhen the alarm triggers, a reminder message will be sent to you. Use action='list' to view all alarms "
      "and action='delete' to delete one.";
  SkillResult r = skill_success(std::move(msg));
  r.output = skill_json_output(alarm);
  return r;
}

SkillResult AlarmSkill::action_list(const Actor& actor) {
  auto alarms = open_storage()->alarm_load(actor.agent);
  // Filtering comes before the empty test and the count, so alarms the caller may not see show up
  // neither in the number nor in the JSON output.
  if (actor.list_only)
    std::erase_if(alarms, [&actor](const Json& a) { return !web::alarm_set_by(alarm_text(a, "set_by", ""), *actor.list_only); });
  if (alarms.empty()) {
    SkillResult r = skill_success("Agent [" + actor.agent + "] has no alarms yet");
    r.output = "[]";
    return r;
  }
  std::vector<std::string> lines;
  lines.push_back("Agent [" + actor.agent + "] has " + std::to_string(alarms.size()) + " alarms:\n");
  for (const auto& a : alarms) {
    const std::string mark = alarm_flag(a, "enabled", true) ? "✅" : "⏸️";
    // The text line shows the first 16 characters of the id. A new id has 21 with ten-digit epoch
    // seconds (4 + 10 + 1 + 6), so the complete one, needed to delete or pause, is found in the
    // JSON output.
    const std::string id = alarm_text(a, "alarm_id", "");
    std::string line = "  " + mark + " [" + id.substr(0, 16) + "] " + alarm_text(a, "label", "") + " — " +
                       skill_list_mode_text(a);
    const std::string wf = alarm_text(a, "workflow_id", "");
    if (!wf.empty()) line += " → Workflow:" + wf.substr(0, 16);
    const std::string next = alarm_text(a, "next_trigger", "");
    // Nineteen characters hold an ISO date and time down to the second, as in 2030-01-02T09:00:00;
    // anything after that is cut off. A record without a next trigger shows "-".
    line += "\n      next: " + (next.empty() ? std::string("-") : next.substr(0, 19)) +
            " | triggered: " + std::to_string(alarm_int(a, "trigger_count").value_or(0)) + " times";
    lines.push_back(std::move(line));
  }
  SkillResult r = skill_success(text::join(lines, "\n"));
  r.output = skill_json_output(Json(alarms));
  return r;
}

SkillResult AlarmSkill::action_delete(const Json& params, const Actor& actor) {
  const std::string id = text::strip(skill_param_text(params, "alarm_id"));
  if (id.empty()) return SkillResult::failure("Deleting an alarm requires the alarm_id parameter");
  auto storage = open_storage();
  // The scheduler cancels by id alone and does not ask whose alarm it is. Looking the row up under
  // the actor's agent first keeps an id that belongs to a different agent from having its waiting
  // task cancelled.
  if (!storage->alarm_get(actor.agent, id)) return SkillResult::failure("Alarm does not exist: " + id);
  storage->alarm_delete(actor.agent, id);
  scheduler().cancel(id);
  return skill_success("Alarm deleted: " + id);
}

SkillResult AlarmSkill::action_pause(const Json& params, const Actor& actor) {
  const std::string id = text::strip(skill_param_text(params, "alarm_id"));
  if (id.empty()) return SkillResult::failure("Pausing an alarm requires the alarm_id parameter");
  auto storage = open_storage();
  if (!storage->alarm_get(actor.agent, id)) return SkillResult::failure("Alarm does not exist: " + id);
  // Switching the row off does not stop the task already waiting, and the scheduler does not look
  // at the enabled flag when arming, so the cancel below is needed as well. The row stays, which
  // is what a later resume reads.
  storage->alarm_update(actor.agent, id, Json{{"enabled", false}});
  scheduler().cancel(id);
  return skill_success("Alarm paused: " + id);
}

SkillResult AlarmSkill::action_resume(const Json& params, const Actor& actor) {
  const std::string id = text::strip(skill_param_text(params, "alarm_id"));
  if (id.empty()) return SkillResult::failure("Resuming an alarm requires the alarm_id parameter");
  auto storage = open_storage();
  auto alarm = storage->alarm_get(actor.agent, id);
  if (!alarm) return SkillResult::failure("Alarm does not exist: " + id);
  // The row and the copy in hand get the same two changes, because the copy is what is armed
  // below. The trigger count is not reset, so triggers from before the pause still count towards
  // max_triggers.
  storage->alarm_update(actor.agent, id, Json{{"enabled", true}, {"triggered_once", false}});
  (*alarm)["enabled"] = true;
  (*alarm)["triggered_once"] = false;
  // The old trigger time is remembered for comparison and then taken out, which makes the
  // scheduler work out a new one from now. The row is written again if the armed time differs from
  // the old one; when nothing was armed, as with a stopped scheduler, the row keeps its old time.
  const Json stored_next = alarm->value("next_trigger", Json());
  alarm->erase("next_trigger");
  scheduler().schedule(actor.agent, *alarm);
  // The stored record shows the trigger time the alarm was armed for, not
  // the one already past.
  if (auto armed = scheduler().armed(id); armed && armed->contains("next_trigger") &&
                                          (*armed)["next_trigger"] != stored_next)
    storage->alarm_update(actor.agent, id, Json{{"next_trigger", (*armed)["next_trigger"]}});
  return skill_success("Alarm resumed: " + id);
}

// A test ring fires the alarm now, as its schedule would: the reminder is a
// turn of its own, which the asking turn never waits for (when the alarm is
// the asking agent's own, that turn may hold the agent until it ends).
SkillResult AlarmSkill::action_test(const Json& params, const Actor& actor) {
  std::string label = skill_param_text(params, "label");
  if (label.empty()) label = "Test alarm";
  std::string message = skill_param_text(params, "message");
  if (message.empty()) message = "⏰ Test alarm reminder: " + label;
  // Without a handler there is nothing to send to, yet the call succeeds and says in its note that
  // nothing was sent. Since this case is dealt with here, a refusal from ring below is put down to
  // a stopped scheduler.
  if (!scheduler().callback()) {
    return skill_success("Test alarm message: " + message +
                         "\n(Note: the alarm callback is not set yet, the message was not actually sent)");
  }
  Json record = Json::object();
  // Each ring has a conversation of its own, named by its id: two test rings
  // in one second share nothing.
  record["alarm_id"] = "test_" + platform::random_hex(8);
  record["mode"] = "test";
  record["label"] = label;
  record["message"] = message;
  // The ring carries the same setters a set alarm would, so the turn it starts is bound by the
  // rights of the same agents.
  record["set_by"] = tools::stored_setters(actor.setters);
  if (!scheduler().ring(actor.agent, std::move(record)))
    return SkillResult::failure("Test trigger failed: the alarm scheduler is not running");
  return skill_success("Test alarm triggered! Reminder message: " + message +
                       "\nThe reminder arrives as a turn of its own as soon as the alarm's agent is free.");
}

}  // namespace corvane::workflow
