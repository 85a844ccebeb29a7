/*
 * Keeps workflow definitions in the agent storage, ties them to timers and alarms, and runs them
 * step by step. A run first collects everything it needs into a WorkflowRunContext: merged
 * variables, the agents whose rights bind it, secrets, execution mode and working folder. It then
 * hands one step after another to execute_step and writes the growing log back to storage. Step
 * results go into the context under their number, where the templates of later steps find them,
 * either as rendered text or, for code, as environment variables. The agents that started a run
 * and those that wrote its definition limit its permissions, secrets, files and mode throughout.
 */
#include "workflow/workflow_engine.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/one_line.hpp"
#include "core/utils.hpp"
#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "data/permissions.hpp"
#include "data/secret_store.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tools/executor/execution_engine.hpp"
#include "tools/office/office_common.hpp"
#include "tools/skill_registry.hpp"
#include "tools/starter_reach.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"
#include "workflow/alarm_scheduler.hpp"
#include "workflow/recurrence.hpp"
#include "workflow/workflow_timer.hpp"

namespace corvane::workflow {
namespace {

namespace fs = std::filesystem;
namespace text = platform::text;

// The static local is initialised on the first call, once even when several threads arrive
// together, so no logger is requested while the program is still loading its globals.
std::shared_ptr<spdlog::logger> engine_log() {
  static auto l = platform::get_logger("corvane.workflow");
  return l;
}

std::string not_found(const std::string& agent_path, const std::string& workflow_id) {
  return "Workflow not found: " + agent_path + "/" + workflow_id;
}

// The random tail makes a clash unlikely between two ids made in the same second, which share the
// rest of their text.
std::string hex6() { return core::generate_id().substr(0, 6); }

// "wf_<epoch>_<6 hex>" / "run_<epoch>_<6 hex>".
std::string epoch_id(const char* prefix, platform::Clock& clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return std::string(prefix) + std::to_string(secs) + "_" + hex6();
}

// Reads the engine's clock rather than the system's, so the stamps in definitions and run records
// follow a clock given in the environment.
std::string now_stamp(platform::Clock& clock) { return core::timestamp_at(clock.now()); }

// The text form of a template value: texts as they are, numbers in decimal,
// booleans as Python writes them, null as nothing, lists and maps as JSON.
std::string value_text(const Json& v) {
  // Null becomes empty text here, so a reference to a result that is null leaves nothing behind in
  // the rendered template instead of the word null.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // Tested before the general number case because is_number() holds for floats too; in the other
  // order floats would not reach this line.
  if (v.is_number_float()) return platform::json::dumps(v);
  if (v.is_number()) return v.dump();
  return platform::json::dumps(v);
}

// Builds the ScheduleString of a ScheduleConfig.
std::string schedule_string_of(const Json& cfg) {
  // Worked examples: mode "interval" with interval_seconds 600 gives "interval::600", and mode
  // "daily" with time "08:30" gives "daily:08:30". Weekly and monthly modes add one more colon and
  // their day list. Callers ask schedule_on() first, so mode "off" does not get here from them.
  std::string mode = platform::json::text_of(cfg, "mode", "off");
  if (mode == "interval") {
    std::int64_t secs = 3600;
    if (auto it = cfg.find("interval_seconds"); it != cfg.end() && !it->is_null()) {
      // A number is taken as it is and a text goes through std::stoll, which throws when it does
      // not begin with a number. Both callers build this string before they write to storage, so
      // such a value stops the save with nothing changed.
      if (it->is_number()) secs = it->get<std::int64_t>();
      else if (it->is_string()) secs = std::stoll(it->get<std::string>());
    }
    return "interval::" + std::to_string(secs);
  }
  std::string time = platform::json::text_of(cfg, "time", "");
  if (time.empty()) time = "09:00";
  std::string s = mode + ":" + time;
  if (mode == "weekly") s += ":" + day_list_text(platform::json::member(cfg, "weekdays"));
  if (mode == "monthly") s += ":" + day_list_text(platform::json::member(cfg, "month_days"));
  return s;
}

// An empty object counts as off, just like mode "off" or a missing mode. Sending an empty
// schedule_config is therefore a way to remove a schedule.
bool schedule_on(const Json& cfg) {
  return cfg.is_object() && !cfg.empty() && platform::json::text_of(cfg, "mode", "off") != "off";
}

}  // namespace

std::string safe_path_segment(const std::string& value, const std::string& field_name) {
  // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
  // for bytes above 127, as in UTF-8 names.
  bool ok = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
  if (!ok)
    throw std::invalid_argument("Invalid " + field_name + ": '" + value +
                                "', only letters, numbers, underscores, dots and hyphens allowed");
  return value;
}

std::string mask_secrets(const std::string& input, const Json& secrets) {
  if (!secrets.is_object() || input.empty()) return input;
  std::vector<std::string> values;
  // Empty values are left out because find() matches an empty text at every position, so the loop
  // below would keep inserting masks. Values that are not text are passed over.
  for (auto it = secrets.begin(); it != secrets.end(); ++it)
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) values.push_back(it->get<std::string>());
  // Longer values first, so a secret that contains another is masked whole.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // With the secrets "abc" and "abcdef", the input "key abcdef" becomes "key ****". Taking the
  // shorter one first would give "key ****def" and show the rest of the longer secret.
  std::string out = input;
  for (const auto& v : values) {
    std::size_t pos = 0;
    while ((pos = out.find(v, pos)) != std::string::npos) {
      out.replace(pos, v.size(), "****");
      // Steps over the four characters just written. Without it a secret such as "*" would be
      // found again inside its own mask and the loop would not end.
      pos += 4;
    }
  }
  return out;
}

// A null storage is replaced by a new one on an empty path with the default cipher, so the methods
// can use storage_ without testing it for null.
WorkflowEngine::WorkflowEngine(std::shared_ptr<data::AgentStorage> storage, WorkflowEnvironment env)
    : storage_(storage ? std::move(storage) : std::make_shared<data::AgentStorage>(std::filesystem::path{}, data::default_secret_cipher())), env_(std::move(env)) {}

// A missing scheduler raises a logic_error at the first use, not at construction, so an engine
// that does not touch alarms works without one. The timer accessor below behaves the same way.
AlarmScheduler& WorkflowEngine::alarms() const {
  if (!env_.alarms) throw std::logic_error("no alarm scheduler was given to this workflow engine");
  return *env_.alarms;
}
WorkflowTimerScheduler& WorkflowEngine::timer() const {
  if (!env_.timer) throw std::logic_error("no workflow timer was given to this workflow engine");
  return *env_.timer;
}
// Unlike the schedulers, a missing clock is no error: the system clock stands in for it.
platform::Clock& WorkflowEngine::clock() const { return env_.clock ? *env_.clock : platform::system_clock(); }

// The agents acting through this engine other than the owner itself. Callers read an empty result
// as a run the owner started alone. An empty owner is treated as "default".
std::vector<std::string> WorkflowEngine::acting_besides(const std::string& owner) const {
  return tools::starters_besides(env_.acting_agents, owner.empty() ? std::string("default") : owner);
}

// Joins two groups into one list: the agents acting now and the writers that narrow the owner. The
// result feeds the permission check, the choice of folder and mode, and the started_by field of
// the step's request, so both groups bind a run alike.
tools::TurnStarters WorkflowEngine::run_starters(const WorkflowRunContext& ctx) const {
  const std::string owner = ctx.agentid.empty() ? std::string("default") : ctx.agentid;
  tools::TurnStarters starters = acting_besides(owner);
  tools::add_starters(starters, tools::starters_narrowing(ctx.written_by, owner));
  return starters;
}

// The advice works because update_workflow lets a save with no writers and with "steps" in it
// clear written_by. If that rule in apply_update changes, this text has to change with it.
std::string WorkflowEngine::resave_advice(const WorkflowRunContext& ctx) {
  const std::string owner = ctx.agentid.empty() ? std::string(data::kMainAgentPath) : ctx.agentid;
  return "a person who wants this workflow to run with agent " + owner +
         "'s own reach saves its steps again: PUT /api/workflows/" + owner + "/" +
         (ctx.workflow_id.empty() ? std::string("<id>") : ctx.workflow_id) + " with \"steps\"";
}

// Returns empty text when no writer narrows the owner, so refusal() and rule_refusal() can append
// it without asking first.
std::string WorkflowEngine::writers_note(const WorkflowRunContext& ctx) const {
  const std::string owner = ctx.agentid.empty() ? std::string(data::kMainAgentPath) : ctx.agentid;
  const tools::TurnStarters writers = tools::starters_narrowing(ctx.written_by, owner);
  if (writers.empty()) return {};
  return " (agent " + tools::starters_text(writers) +
         " wrote this workflow, so each of its runs holds no more than agent " + tools::starters_text(writers) +
         " may; " + resave_advice(ctx) + ")";
}

// Builds the message from whoever limits the run. For a workflow of agent A, started by B and
// written by B and C, it reads "agent B, running the workflow of agent A, and agent C, who wrote
// it", followed by the refused action and the writers' note.
std::string WorkflowEngine::refusal(const WorkflowRunContext& ctx, const std::string& what) const {
  const std::string owner = ctx.agentid.empty() ? std::string("default") : ctx.agentid;
  const tools::TurnStarters started = acting_besides(owner);
  tools::TurnStarters writers;
  // A writer who also started the run is left out here, so that the sentence does not name the
  // same agent twice.
  for (const auto& w : tools::starters_narrowing(ctx.written_by, owner))
    if (std::find(started.begin(), started.end(), w) == started.end()) writers.push_back(w);
  std::string who;
  if (!started.empty()) who = "agent " + tools::starters_text(started) + ", running the workflow of agent " + ctx.agentid;
  if (!writers.empty())
    who += who.empty() ? "agent " + tools::starters_text(writers) + ", who wrote this workflow of agent " + ctx.agentid
                       : ", and agent " + tools::starters_text(writers) + ", who wrote it";
  // With nobody besides the owner to name, the owner is the subject and "what" follows directly as
  // the verb phrase; the longer form sets it off with a comma.
  if (who.empty()) return "Permission denied: agent " + ctx.agentid + " " + what;
  return "Permission denied: " + who + ", " + what + writers_note(ctx);
}

std::string WorkflowEngine::rule_refusal(const WorkflowRunContext& ctx, const std::string& why) const {
  // The tool's rule speaks of the calling agent: say which agents it judged.
  const tools::TurnStarters started = acting_besides(ctx.agentid.empty() ? std::string("default") : ctx.agentid);
  // The rule's own words stay in front unchanged; the explanation is only added behind them.
  std::string out = why;
  if (!started.empty())
    out += " (agent " + tools::starters_text(started) + " started this run of the workflow of agent " + ctx.agentid +
           ", which holds no more than agent " + tools::starters_text(started) + " may)";
  return out + writers_note(ctx);
}

// Grants what the owner and all the other agents hold in common. If owner A may use a capability
// and starter B may not, the answer is false, and it is also false when B may and A may not. A
// starter that is the owner itself is taken out and not asked twice.
bool WorkflowEngine::permitted(const std::string& agent, const tools::TurnStarters& starters,
                               const std::string& capability) const {
  // The main assistant keeps its workflows under "default".
  const std::string owner = agent.empty() || agent == "default" ? std::string(data::kMainAgentPath) : agent;
  try {
    // Without a check nothing is granted.
    if (!env_.permission_check || !env_.permission_check(owner, capability)) return false;
    // A run other agents started or wrote for the owner does no more than each of them may.
    for (const auto& other : tools::starters_besides(starters, owner))
      if (!env_.permission_check(other, capability)) return false;
    return true;
  } catch (const std::exception&) {
    return false;  // a failing check refuses
  }
}

// Describes the run to the tools as a call by the workflow's owner. The files registered after a
// step are judged through the same object, so tools and file registration share one set of rules.
tools::SkillCall WorkflowEngine::step_call(const WorkflowRunContext& ctx) const {
  tools::SkillCall call;
  call.agent_path = ctx.agentid.empty() || ctx.agentid == "default" ? std::string(data::kMainAgentPath) : ctx.agentid;
  call.data_dir = env_.data_dir;
  const std::string owner = ctx.agentid;
  const tools::TurnStarters starters = run_starters(ctx);
  // Owner and starters are captured by value, so the check stays valid after the context is gone.
  // It still holds a pointer to this engine, which must outlive the call.
  call.check_permission = [this, owner, starters](const std::string& capability) {
    return permitted(owner, starters, capability);
  };
  // The file rule judges the step's paths in the run's mode and folder, as
  // started; what the step starts for others (an alarm, an admin request)
  // carries the agents that bind the run.
  call.request.execution_mode = ctx.execution_mode;
  call.request.work_dir = ctx.work_dir;
  call.request.work_folder = ctx.work_folder;
  call.request.started_by = starters;
  // A rule given in the environment wins over the registry's; with neither, the call's route_rule
  // is left as it was constructed.
  if (env_.route_rule) call.route_rule = env_.route_rule;
  else if (ctx.skill_registry) call.route_rule = ctx.skill_registry->route_rule();
  return call;
}

// Returns "local", "sandbox" or empty text, where empty means the agent's record is missing or
// names neither, and the engine's own mode applies. A failed read counts as "sandbox", the
// tightest answer, and is not reported as empty.
std::string WorkflowEngine::execution_mode_of(const std::string& agent) {
  const std::string owner = agent.empty() || agent == "default" ? std::string(data::kMainAgentPath) : agent;
  try {
    auto record = storage_->get(owner);
    if (record && (record->execution_mode == "local" || record->execution_mode == "sandbox"))
      return record->execution_mode;
    return {};
  } catch (const std::exception&) {
    // Unknown is not local.
    return "sandbox";
  }
}

// Asks whether the other agents bound to the run may read the owner's files. owner_workspace()
// uses the answer to choose between the owner's workspace and the exchange folder.
bool WorkflowEngine::run_reaches_owner_files(const std::string& owner, const tools::TurnStarters& starters) {
  const std::string agent = owner.empty() || owner == "default" ? std::string(data::kMainAgentPath) : owner;
  return tools::starters_may_read(tools::starters_besides(starters, agent), agent, tools::OwnData::files);
}

// Returns empty text when no folder can be found or opened. `checked` is filled only on the
// exchange path, so a null folder after a non-empty result means the owner's ordinary workspace.
std::string WorkflowEngine::owner_workspace(const std::string& owner, const tools::TurnStarters& starters,
                                            std::shared_ptr<const tools::OpenedFolder>* checked) const {
  try {
    const fs::path data = env_.data_dir.empty() ? tools::office::workspace_data_dir() : env_.data_dir;
    // A run other agents started or wrote for the owner, who may not reach
    // its files, works in their exchange folder alone, as a turn of theirs
    // would, held as the descriptor that was checked.
    if (!run_reaches_owner_files(owner, starters)) {
      auto exchange = tools::make_exchange_folder(data, owner, starters);
      if (!exchange) return {};
      // The path is copied before the next line, which may move the pointer away and leave
      // `exchange` null.
      const std::string path = exchange->real().string();
      if (checked) *checked = std::move(exchange);
      return path;
    }
    const auto ws = tools::office::agent_workspace(data, owner);
    return ws ? ws->string() : std::string();
  } catch (const std::exception& e) {
    engine_log()->warn("No workspace for agent {}, its workflow's commands are refused: {}", owner, e.what());
    return {};
  }
}

platform::Task<std::string> WorkflowEngine::run_workspace(WorkflowRunContext& ctx) const {
  // The folder is looked up only while work_dir is empty, so later calls in the same run return
  // the folder found first. A failed lookup leaves it empty and is tried again on the next call.
  if (ctx.work_dir.empty() && !ctx.agentid.empty()) {
    // Lives in the coroutine's frame, which stays in place across the co_await, so the worker
    // thread can fill it through the reference captured below.
    std::shared_ptr<const tools::OpenedFolder> checked;
    auto find = [this, owner = ctx.agentid, starters = run_starters(ctx), &checked] {
      return owner_workspace(owner, starters, &checked);
    };
    ctx.work_dir = co_await platform::offload(find);
    // Stored together with work_dir, so that the path and the open folder it was checked through
    // stay a pair.
    ctx.work_folder = std::move(checked);
  }
  co_return ctx.work_dir;
}

// Combines the modes of the owner and the other agents into the tightest one. Local with local
// stays "local", local with empty becomes empty, and a single "sandbox" makes the result "sandbox"
// whatever the others say. The order of the agents makes no difference.
std::string WorkflowEngine::run_execution_mode(const std::string& owner, const tools::TurnStarters& starters) {
  std::string mode = execution_mode_of(owner);
  for (const auto& agent : tools::starters_besides(starters, owner.empty() ? std::string("default") : owner)) {
    const std::string acting = execution_mode_of(agent);
    // "sandbox" confines most; the engine's own mode (empty) is at least as
    // confined as "local".
    if (mode == "sandbox" || acting == "sandbox") {
      // Once set, this value stays: the condition above holds for every agent that follows.
      mode = "sandbox";
    } else if (mode.empty() || acting.empty()) {
      // Falls back to the engine's own mode, so "local" survives only when the owner and all the
      // others have it.
      mode.clear();
    }
  }
  return mode;
}

// ---- definitions -----------------------------------------------------------------

std::vector<Json> WorkflowEngine::list_workflows(const std::string& agent_path) {
  return storage_->workflow_list(agent_path);
}

std::optional<Json> WorkflowEngine::get_workflow(const std::string& agent_path, const std::string& workflow_id) {
  return storage_->workflow_load(agent_path, workflow_id);
}

// Finds who owns the workflow that is bound to this very alarm. Both ids must match on the same
// row; knowing the workflow's id alone gives no owner.
std::optional<std::string> WorkflowEngine::alarm_bound_owner(const std::string& workflow_id,
                                                             const std::string& alarm_id) {
  // Workflows without a schedule are stored with an empty alarm_id, so an empty id let through
  // here would match them.
  if (workflow_id.empty() || alarm_id.empty()) return std::nullopt;
  // The list is asked for with an empty agent path because the owner is the thing being searched
  // for.
  for (const auto& wf : storage_->workflow_list({})) {
    if (platform::json::text_of(wf, "id", "") != workflow_id) continue;
    if (platform::json::text_of(wf, "alarm_id", "") != alarm_id) continue;
    std::string owner = platform::json::text_of(wf, "agent_path", "");
    // A row may carry its owner only as agentid, the field create_workflow() writes, so that is
    // the second choice.
    if (owner.empty()) owner = platform::json::text_of(wf, "agentid", "");
    if (!owner.empty()) return owner;
  }
  return std::nullopt;
}

Json WorkflowEngine::create_workflow(const std::string& agent_path, Json data,
                                     const std::vector<std::string>& writers) {
  if (!data.is_object()) data = Json::object();
  // Set from the `writers` argument over anything the data brought, so a caller cannot choose its
  // own written_by. An agent creating a workflow for itself is taken out of the list.
  data["written_by"] = tools::stored_setters(tools::starters_besides(writers, agent_path));
  const std::string now = now_stamp(clock());
  const std::string id = epoch_id("wf_", clock());
  const Json defaults = {{"name", "Untitled Workflow"}, {"description", ""},  {"steps", Json::array()},
                         {"variables", Json::object()},  {"enabled", true},    {"schedule", ""},
                         {"alarm_id", ""},               {"created_at", now},  {"updated_at", now},
                         {"last_status", ""},            {"last_run_at", nullptr}, {"run_count", 0}};
  // Fills gaps only: a key that is present keeps its value, even an empty one. The owner and the
  // id are set after this loop and replace whatever the data held.
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    if (!data.contains(it.key())) data[it.key()] = it.value();
  data["agentid"] = agent_path;
  data["id"] = id;

  std::optional<Json> schedule_config;
  if (auto it = data.find("schedule_config"); it != data.end()) {
    // Copied out before the erase below, which invalidates the iterator. Anything that is not an
    // object turns into an empty one and so counts as off.
    schedule_config = it->is_object() ? *it : Json::object();
    // The config itself is not stored with the definition. What remains is its text form in
    // "schedule" and the timer's id in "alarm_id", for example "daily:08:00" and "wf_timer_"
    // followed by the workflow's id.
    data.erase(it);
    if (schedule_on(*schedule_config)) {
      data["schedule"] = schedule_string_of(*schedule_config);
      data["alarm_id"] = "wf_timer_" + id;
    } else {
      data["schedule"] = "";
      data["alarm_id"] = "";
    }
  }
  // The definition is saved before its timer is set. If the save throws, no timer is left pointing
  // at a workflow that does not exist.
  storage_->workflow_save(agent_path, data);
  // Without a schedule_config the timers are left alone, and a "schedule" text in the data is
  // merely stored. duplicate_workflow() relies on this: its copy shows the schedule but is not
  // timed.
  if (schedule_config) {
    if (schedule_on(*schedule_config))
      setup_workflow_schedule(agent_path, id, platform::json::text_of(data, "name", ""), *schedule_config);
    else
      remove_workflow_schedule(agent_path, id);
  }
  engine_log()->info("Created workflow [{}] {} (agent={})", id, platform::json::text_of(data, "name", ""), agent_path);
  return data;
}

// The last argument lets a save by a person hand the steps back to the owner; reorder_steps()
// passes false because it writes no new steps.
Json WorkflowEngine::update_workflow(const std::string& agent_path, const std::string& workflow_id, Json data,
                                     const std::vector<std::string>& writers) {
  return apply_update(agent_path, workflow_id, std::move(data), writers, true);
}

// Shared by update_workflow() and reorder_steps(). The order matters: the input is checked and the
// new writers worked out first, then the row is written, then the alarms follow a move, and the
// schedule is set last under the final owner.
Json WorkflowEngine::apply_update(const std::string& agent_path, const std::string& workflow_id, Json data,
                                  const std::vector<std::string>& writers, bool person_may_replace) {
  // The old definition is needed beyond the existence check: its writers, name and alarm id are
  // used below, after the row itself has been changed.
  auto current = get_workflow(agent_path, workflow_id);
  if (!current) throw WorkflowNotFound(not_found(agent_path, workflow_id));
  Json updates = data.is_object() ? data : Json::object();
  // The writers are worked out further down from the stored value and the `writers` argument; a
  // value in the request is dropped.
  updates.erase("written_by");
  updates["updated_at"] = now_stamp(clock());
  std::optional<Json> schedule_config;
  if (auto it = updates.find("schedule_config"); it != updates.end()) {
    schedule_config = it->is_object() ? *it : Json::object();
    updates.erase(it);
    if (schedule_on(*schedule_config)) {
      updates["schedule"] = schedule_string_of(*schedule_config);
      updates["alarm_id"] = "wf_timer_" + workflow_id;
    } else {
      updates["schedule"] = "";
      updates["alarm_id"] = "";
    }
  }
  // A new `agent_path` moves the workflow: it is found under its new owner.
  // One that names no owner would leave the workflow where no route reaches it.
  std::string owner = agent_path;
  // Checked before anything is written, so a bad owner leaves both the workflow and its alarms as
  // they were.
  if (auto it = updates.find("agent_path"); it != updates.end()) {
    if (!it->is_string() || platform::text::strip(it->get_ref<const std::string&>()).empty())
      throw std::invalid_argument("agent_path must be the agent path of the workflow's owner (a non-empty text)");
    owner = it->get<std::string>();
  }
  {
    // Who wrote the definition besides its owner. Only a person who saves
    // the steps makes them the owner's again: an agent's save (the owner's
    // own turn included, which another agent may have asked for) keeps the
    // writers and adds its own; a person's move adds nothing, an agent's
    // move adds the former owner, whose steps they are.
    tools::TurnStarters written = tools::setters_from_stored(platform::json::text_of(*current, "written_by", ""));
    // An empty writers list stands for a person. Code that saves on behalf of an agent must
    // therefore name that agent, or the save counts as a person's.
    const bool person = writers.empty();
    const bool moved = !data::same_agent(owner, agent_path);
    if (person) {
      // A save that leaves the steps out, such as a new name or a move, keeps the recorded writers
      // even when a person makes it.
      if (person_may_replace && updates.contains("steps")) written.clear();
    } else {
      tools::add_starters(written, writers);
      if (moved) tools::add_starter(written, agent_path);
    }
    // The final owner is removed from the list. Example: B wrote a workflow of A and now moves it
    // to itself; the list holds B, then gains A as former owner, and drops B, so A is stored as
    // the writer.
    updates["written_by"] = tools::stored_setters(tools::starters_besides(written, owner));
  }
  storage_->workflow_update(agent_path, workflow_id, updates);
  // The alarm id comes from the old definition, since the updates may already carry a different
  // one, while the alarm to be moved is still filed under the old id.
  if (owner != agent_path)
    move_workflow_alarms(agent_path, owner, workflow_id, platform::json::text_of(*current, "alarm_id", ""));
  if (schedule_config) {
    if (schedule_on(*schedule_config)) {
      std::string name = updates.contains("name") ? platform::json::text_of(updates, "name", "")
                                                  : platform::json::text_of(*current, "name", "");
      // Runs after the move and with the new owner, so the timer is not set up for an agent that
      // no longer has the workflow.
      setup_workflow_schedule(owner, workflow_id, name, *schedule_config);
    } else {
      remove_workflow_schedule(owner, workflow_id);
    }
  }
  engine_log()->info("Updated workflow [{}] {}", workflow_id,
                     platform::json::text_of(updates, "name", platform::json::text_of(*current, "name", "")));
  // Read back under the new owner, because after a move the old path no longer leads to the
  // workflow.
  auto reloaded = get_workflow(owner, workflow_id);
  if (!reloaded) throw WorkflowNotFound(not_found(owner, workflow_id));
  return *reloaded;
}

bool WorkflowEngine::delete_workflow(const std::string& agent_path, const std::string& workflow_id) {
  // The result says whether there was such a workflow; for an unknown id the timer is not touched.
  bool existed = storage_->workflow_delete(agent_path, workflow_id);
  if (existed) {
    // A deleted workflow leaves no timer entry behind.
    timer().clear_workflow_timer(agent_path, workflow_id);
    engine_log()->info("Deleted workflow [{}]", workflow_id);
  }
  return existed;
}

Json WorkflowEngine::duplicate_workflow(const std::string& agent_path, const std::string& workflow_id,
                                        const std::string& new_name, const std::vector<std::string>& writers) {
  auto src = get_workflow(agent_path, workflow_id);
  if (!src) throw WorkflowNotFound(not_found(agent_path, workflow_id));
  // A copy keeps who wrote the original.
  tools::TurnStarters copy_writers = tools::setters_from_stored(platform::json::text_of(*src, "written_by", ""));
  tools::add_starters(copy_writers, writers);
  // Run counts, status, alarm id and stamps are left out on purpose of the list, so
  // create_workflow() gives the copy fresh ones. An empty new_name turns "Report" into "Report
  // (Copy)", and the copy starts disabled.
  Json data = {{"name", new_name.empty() ? platform::json::text_of(*src, "name", "") + " (Copy)" : new_name},
               {"description", platform::json::text_of(*src, "description", "")},
               {"schedule", platform::json::text_of(*src, "schedule", "")},
               {"steps", src->value("steps", Json::array())},
               {"variables", src->value("variables", Json::object())},
               {"enabled", false}};
  // The writers travel as an argument, since create_workflow() overwrites a written_by placed in
  // the data.
  return create_workflow(agent_path, std::move(data), copy_writers);
}

void WorkflowEngine::setup_workflow_schedule(const std::string& agent_path, const std::string& workflow_id,
                                             const std::string& workflow_name, const Json& schedule_config) {
  // The old timer goes first, so scheduling a workflow again replaces its entry and does not add a
  // second one.
  remove_workflow_schedule(agent_path, workflow_id);
  timer().schedule_workflow(agent_path, workflow_id, schedule_config);
  engine_log()->info("Set independent timer for workflow [{}]: mode={}, time={}", workflow_id,
                     platform::json::text_of(schedule_config, "mode", "off"),
                     platform::json::text_of(schedule_config, "time", "09:00"));
  (void)workflow_name;
}

// Moves the stored rows and whatever is armed for them. A failure is logged and not thrown: the
// workflow itself has already moved when this is called, so the update goes on.
void WorkflowEngine::move_workflow_alarms(const std::string& from, const std::string& to,
                                          const std::string& workflow_id, const std::string& bound_alarm_id) {
  // The workflow's own alarms: its bound one, its timer's, and any alarm of
  // the old owner that starts it for that owner. Alarms aimed at another
  // agent live under that agent and find the workflow through its binding.
  std::vector<Json> rows;
  try {
    rows = storage_->alarm_load(from);
  } catch (const std::exception& e) {
    engine_log()->warn("Alarms of workflow [{}] not moved, the alarms of {} cannot be read: {}", workflow_id, from,
                       e.what());
    return;
  }
  for (const auto& alarm : rows) {
    const std::string id = platform::json::text_of(alarm, "alarm_id", "");
    if (id.empty()) continue;
    // An alarm of the old owner that starts this workflow and names no target agent. One with a
    // target is left where it is.
    const bool own_start = platform::json::text_of(alarm, "workflow_id", "") == workflow_id &&
                           platform::json::text_of(alarm, "target_agentid", "").empty();
    if (id != bound_alarm_id && id != "wf_timer_" + workflow_id && !own_start) continue;
    try {
      // The stored row changes first. When no row was updated, the armed trigger is left alone
      // too.
      if (!storage_->alarm_update(from, id, Json{{"agent_path", to}})) continue;
      // An armed alarm is re-armed for the new owner with its pending trigger.
      if (auto armed = alarms().armed(id)) {
        // Cancelled before it is scheduled again, because both calls concern the same alarm; the
        // other way round, the cancel would take off the entry just made.
        alarms().cancel(id);
        alarms().schedule(to, std::move(*armed));
      }
      engine_log()->info("Moved alarm [{}] of workflow [{}] from {} to {}", id, workflow_id, from, to);
    } catch (const std::exception& e) {
      // Caught inside the loop, so one alarm that cannot be moved does not keep the rest from
      // moving.
      engine_log()->warn("Moving alarm [{}] of workflow [{}] failed: {}", id, workflow_id, e.what());
    }
  }
  // The timer's in-memory entry is rebuilt under the new owner from the stored last run.
  timer().clear_workflow_timer(from, workflow_id);
}

// Also called for workflows that have no timer, since setup_workflow_schedule() begins with it.
// That is why a failure around the alarm is a debug line and the in-memory timer is cleared
// regardless.
void WorkflowEngine::remove_workflow_schedule(const std::string& agent_path, const std::string& workflow_id) {
  const std::string alarm_id = "wf_timer_" + workflow_id;
  try {
    alarms().cancel(alarm_id);
    storage_->alarm_delete(agent_path, alarm_id);
  } catch (const std::exception& e) {
    engine_log()->debug("Removing timer alarm {} failed: {}", alarm_id, e.what());
  }
  timer().clear_workflow_timer(agent_path, workflow_id);
  engine_log()->info("Removed scheduled trigger for workflow [{}]", workflow_id);
}

// ---- templates --------------------------------------------------------------------

namespace {

// Resolves the inside of one reference; nothing when it renders empty.
std::string resolve_reference(const std::string& ref, const WorkflowRunContext& ctx) {
  // For "steps.2.result" the dots stand at 5 and 7, which gives the number "2" and the field
  // "result". Everything after the second dot is the field name, so "steps.2.result.name" looks
  // for a field called "result.name" and does not descend into the result.
  if (ref.rfind("steps.", 0) == 0) {
    std::size_t d1 = ref.find('.');
    std::size_t d2 = ref.find('.', d1 + 1);
    if (d2 == std::string::npos) return "";
    std::string num = ref.substr(d1 + 1, d2 - d1 - 1);
    std::string field = ref.substr(d2 + 1);
    std::size_t used = 0;
    long long n = std::stoll(num, &used);
    // std::stoll stops at the first character it cannot read, so "2x" would pass as 2 without this
    // test. The exception is caught by the callers, which put empty text in place of the
    // reference.
    if (used != num.size()) throw std::invalid_argument("invalid literal for int(): '" + num + "'");
    // The number is turned back into text for the lookup, so "02" and "2" find the same step. A
    // step that has not run yet has no entry and renders empty.
    auto it = ctx.steps_results.find(std::to_string(n));
    if (it == ctx.steps_results.end() || !it->is_object()) return "";
    auto f = it->find(field);
    if (f == it->end()) return "";
    return value_text(*f);
  }
  if (ref.rfind("secrets.", 0) == 0) {
    std::string name = ref.substr(8);
    auto it = ctx.secrets.find(name);
    if (it == ctx.secrets.end() || !it->is_string()) {
      // Doubled braces are the formatter's escape, so the log shows the reference as it was
      // written, {{secrets.NAME}}. The name is logged here, and there is no value to log.
      engine_log()->warn("Template references secret {{{{secrets.{}}}}} but not found (agent={})", name, ctx.agentid);
      return "";
    }
    return it->get<std::string>();
  }
  if (ref.rfind("variables.", 0) == 0) {
    auto it = ctx.variables.find(ref.substr(10));
    if (it == ctx.variables.end()) return "";
    return value_text(*it);
  }
  if (ref == "agentid") return ctx.agentid;
  if (ref == "now") return core::timestamp();
  if (ref == "workflow_id") return ctx.workflow_id;
  if (ref == "workflow_name") return ctx.workflow_name;
  if (ref == "trigger_source") return ctx.trigger_source;
  // An unknown reference renders as nothing and raises no error, so a mistyped name shows up as a
  // gap in the text.
  return "";
}

// Calls `emit(text_before, reference_inner)` for each reference in order, and
// `tail` with the text after the last one.
template <typename Emit, typename Tail>
void scan_references(const std::string& tmpl, Emit emit, Tail tail) {
  // For "a {{x}} b" this calls emit("a ", "x") and then tail(" b"). Joining what both callbacks
  // receive, with the references replaced, gives the complete text back.
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = tmpl.find("{{", pos);
    if (open == std::string::npos) break;
    std::size_t close = tmpl.find("}}", open + 2);
    // An opening without a closing ends the scan, and the rest of the text, braces included, goes
    // to the tail unchanged.
    if (close == std::string::npos) break;
    std::string inner = tmpl.substr(open + 2, close - open - 2);
    if (inner.find('\n') != std::string::npos || inner.find('\r') != std::string::npos) {
      // Not a reference: keep "{{" and look again after it.
      emit(tmpl.substr(pos, open + 2 - pos), std::optional<std::string>());
      // Resumes right behind the braces and not behind the closing pair, so a reference further
      // inside is still found: in "{{", a line break, "{{x}}", the first pair stays as text and x
      // is resolved.
      pos = open + 2;
      continue;
    }
    emit(tmpl.substr(pos, open - pos), std::optional<std::string>(text::strip(inner)));
    pos = close + 2;
  }
  tail(tmpl.substr(pos));
}

}  // namespace

// Lists the secrets that rendering these params would leave empty, so the names can be reported.
// Nothing is rendered or changed here.
std::vector<std::string> missing_secret_references(const Json& params, const WorkflowRunContext& context) {
  std::vector<std::string> missing;
  auto look = [&](const std::string& text) {
    if (text.find("{{") == std::string::npos) return;
    scan_references(
        text,
        [&](const std::string&, const std::optional<std::string>& ref) {
          if (!ref || !ref->starts_with("secrets.")) return;
          const std::string name = ref->substr(8);
          auto it = context.secrets.find(name);
          // The same test resolve_reference() uses, so the two agree on what is missing; keep them
          // in step. A name used several times is listed once, where it first appears.
          if ((it == context.secrets.end() || !it->is_string()) &&
              std::find(missing.begin(), missing.end(), name) == missing.end())
            missing.push_back(name);
        },
        [](const std::string&) {});
  };
  // Held in a std::function because a lambda stored in an auto variable cannot refer to itself. It
  // goes down through nested maps and lists to any depth.
  std::function<void(const Json&)> walk = [&](const Json& v) {
    if (v.is_string()) look(v.get_ref<const std::string&>());
    else if (v.is_object() || v.is_array())
      for (const auto& item : v) walk(item);
  };
  walk(params);
  return missing;
}

// The text is scanned once, and inserted values are not scanned again. A step result that happens
// to contain "{{secrets.X}}" therefore lands in the output as those characters and is not
// resolved.
std::string WorkflowEngine::render_template(const std::string& tmpl, const WorkflowRunContext& context) {
  if (tmpl.empty() || tmpl.find("{{") == std::string::npos) return tmpl;
  std::string out;
  scan_references(
      tmpl,
      [&](const std::string& before, const std::optional<std::string>& ref) {
        out += before;
        if (!ref) return;
        try {
          // A reference that fails adds nothing, and the text around it is kept. One bad reference
          // does not fail the whole template.
          out += resolve_reference(*ref, context);
        } catch (const std::exception& e) {
          engine_log()->debug("Template rendering failed '{}': {}", *ref, e.what());
        }
      },
      [&](const std::string& rest) { out += rest; });
  return out;
}

// Returns a new object with the same keys; the keys themselves are not rendered. Params that are
// not an object give an empty object.
Json WorkflowEngine::render_params(const Json& params, const WorkflowRunContext& context) {
  Json out = Json::object();
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    const Json& v = it.value();
    if (v.is_string()) {
      out[it.key()] = render_template(v.get<std::string>(), context);
    } else if (v.is_object()) {
      out[it.key()] = render_params(v, context);
    } else if (v.is_array()) {
      // Text items of a list are rendered, and other items, including maps and lists inside the
      // list, are passed on as written. This differs from a map inside a map, which is rendered in
      // depth.
      Json list = Json::array();
      for (const auto& item : v)
        list.push_back(item.is_string() ? Json(render_template(item.get<std::string>(), context)) : item);
      out[it.key()] = std::move(list);
    } else {
      out[it.key()] = v;
    }
  }
  return out;
}

// ---- binding references to environment variables -------------------------------

namespace {

// Selects how a bound variable is written in the code: "${NAME}" for a shell, __wf("NAME") for
// Python, $env:NAME for PowerShell and %NAME% for everything else.
enum class CodeKind { shell, python, powershell, other };

// Case and surrounding blanks do not matter, and a step without a language is treated as shell.
CodeKind code_kind(const std::string& language) {
  std::string l = text::ascii_lower(text::strip(language));
  if (l.empty() || l == "shell" || l == "bash" || l == "sh" || l == "system" || l == "zsh") return CodeKind::shell;
  if (l == "python" || l == "python3" || l == "py") return CodeKind::python;
  if (l == "powershell" || l == "pwsh") return CodeKind::powershell;
  return CodeKind::other;
}

// Hands out one variable per distinct reference text.
struct EnvBinder {
  // A reference, not a copy: the context must outlive the binder, which bind_template_variables()
  // ensures by keeping the binder local.
  const WorkflowRunContext& ctx;
  // Variable names and their values in the order of first use; handed to the caller at the end.
  std::vector<std::pair<std::string, std::string>> env;
  // From the reference text to its variable. Its size also numbers the next name, so entries must
  // not be removed.
  std::map<std::string, std::string> names;
  std::string bind(const std::string& ref) {
    auto it = names.find(ref);
    if (it != names.end()) return it->second;
    // The references a, b and a again yield CORVANE_WF_1, CORVANE_WF_2 and CORVANE_WF_1. The name
    // is made before the map grows, hence the plus one.
    std::string name = "CORVANE_WF_" + std::to_string(names.size() + 1);
    std::string value;
    try {
      value = resolve_reference(ref, ctx);
    } catch (const std::exception& e) {
      engine_log()->debug("Template rendering failed '{}': {}", ref, e.what());
    }
    // Added even when resolving failed, with an empty value, so the name placed in the code is
    // defined in either case.
    env.emplace_back(name, value);
    names[ref] = name;
    return name;
  }
};

// Shell: inside double quotes "${NAME}" expands without re-evaluation; inside
// single quotes the quote is closed around a double-quoted expansion; bare
// references become a double-quoted expansion (no word splitting).
std::string bind_shell(const std::string& code, EnvBinder& b) {
  // Walks the code one character at a time and tracks the quotes, because the right replacement
  // depends on them. With x as the first reference, a bare {{x}} becomes "${CORVANE_WF_1}" with
  // its quotes, and '{{x}}' becomes ''"${CORVANE_WF_1}"''.
  std::string out;
  enum { bare, single, dbl, comment } st = bare;
  for (std::size_t i = 0; i < code.size();) {
    char c = code[i];
    // References in shell comments stay as they are, so no variable is made for them.
    if (code.compare(i, 2, "{{") == 0 && st != comment) {
      std::size_t close = code.find("}}", i + 2);
      if (close != std::string::npos) {
        std::string inner = code.substr(i + 2, close - i - 2);
        // A pair of braces that spans lines is not a reference; control falls through and the
        // brace is copied like any other character.
        if (inner.find('\n') == std::string::npos) {
          std::string name = b.bind(text::strip(inner));
          if (st == dbl) out += "${" + name + "}";
          else if (st == single) out += "'\"${" + name + "}\"'";
          else out += "\"${" + name + "}\"";
          i = close + 2;
          continue;
        }
      }
    }
    out += c;
    if (st == comment) {
      if (c == '\n') st = bare;
    } else if (st == single) {
      if (c == '\'') st = bare;
    } else if (c == '\\' && i + 1 < code.size()) {
      // The backslash and the character after it are copied as a pair, so an escaped quote does
      // not change the state. The single-quote case is tested earlier because a backslash has no
      // special meaning there.
      out += code[i + 1];
      i += 2;
      continue;
    } else if (st == dbl) {
      if (c == '"') st = bare;
    } else if (c == '\'') {
      st = single;
    } else if (c == '"') {
      st = dbl;
    } else if (c == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(code[i - 1])))) {
      // The number sign starts a comment only at the beginning or after white space, as in the
      // shell; in a#b it is part of the word.
      st = comment;
    }
    ++i;
  }
  return out;
}

// Python: a reference outside literals becomes __wf("NAME"); a string literal
// holding references is rebuilt as a parenthesised concatenation of its
// pieces and the lookups; inside an f-string the lookup becomes a field.
std::string bind_python(const std::string& code, EnvBinder& b, bool& used) {
  std::string out;
  std::size_t i = 0;
  // Tests for a reference at absolute position p that closes before `limit`. Inside a literal the
  // limit is the end of its body, so a closing pair beyond the quote is not taken for this
  // reference's end.
  auto ref_at = [&](std::size_t p, std::size_t limit, std::string& inner, std::size_t& end) {
    if (code.compare(p, 2, "{{") != 0) return false;
    std::size_t close = code.find("}}", p + 2);
    if (close == std::string::npos || close + 2 > limit) return false;
    inner = code.substr(p + 2, close - p - 2);
    if (inner.find('\n') != std::string::npos) return false;
    end = close + 2;
    return true;
  };
  while (i < code.size()) {
    char c = code[i];
    // Comments are copied whole. This comes before the literal test so that an apostrophe in a
    // comment does not open a string.
    if (c == '#') {
      std::size_t nl = code.find('\n', i);
      std::size_t e = nl == std::string::npos ? code.size() : nl;
      out += code.substr(i, e - i);
      i = e;
      continue;
    }
    // A string literal with an optional prefix.
    std::size_t j = i;
    // A prefix letter counts only at the start of a word. Otherwise the last letter of an
    // identifier that stands directly before a quote would be taken for a string prefix.
    bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_');
    while (word_start && j < code.size() && j - i < 2 &&
           std::string_view("rRbBuUfF").find(code[j]) != std::string_view::npos)
      ++j;
    if (j < code.size() && (code[j] == '\'' || code[j] == '"') && (j == i || word_start)) {
      std::string prefix = code.substr(i, j - i);
      char q = code[j];
      // Three equal quotes are tested before one, because a triple quote would otherwise look like
      // an empty literal followed by an opening quote.
      bool triple = code.compare(j, 3, std::string(3, q)) == 0;
      std::string quote = triple ? std::string(3, q) : std::string(1, q);
      bool raw = prefix.find_first_of("rR") != std::string::npos;
      bool fstr = prefix.find_first_of("fF") != std::string::npos;
      std::size_t body = j + quote.size();
      std::size_t k = body;
      while (k < code.size()) {
        if (!raw && code[k] == '\\') {
          k += 2;
          continue;
        }
        if (code.compare(k, quote.size(), quote) == 0) break;
        // A literal in single-line quotes ends at the line break at the latest, so an unclosed
        // quote does not take the following lines into the string.
        if (!triple && code[k] == '\n') break;
        ++k;
      }
      // Skipping an escape moves two places and can step past the end when the code ends in a
      // backslash; the minimum brings the position back into range.
      std::size_t body_end = std::min(k, code.size());
      std::size_t lit_end = std::min(code.size(), body_end + quote.size());
      std::string content = code.substr(body, body_end - body);
      // Literals without a reference are copied byte for byte, prefix and quotes included.
      if (content.find("{{") == std::string::npos) {
        out += code.substr(i, lit_end - i);
        i = lit_end;
        continue;
      }
      std::string rebuilt;
      std::string piece;
      bool any = false;
      std::size_t p = 0;
      // For "Hi {{name}}!" the parts are "Hi ", __wf("CORVANE_WF_1") and "!", joined below as ("Hi
      // " + __wf("CORVANE_WF_1") + "!").
      std::vector<std::string> parts;  // literal pieces and lookups, in order
      while (p < content.size()) {
        std::string inner;
        std::size_t end = 0;
        if (ref_at(body + p, body_end, inner, end)) {
          std::string name = b.bind(text::strip(inner));
          used = true;
          any = true;
          if (fstr) {
            // The name inside the field gets the other kind of quote, because many Python versions
            // do not accept the literal's own quote inside an f-string field.
            char other = q == '"' ? '\'' : '"';
            piece += std::string("{__wf(") + other + name + other + ")}";
          } else {
            // The text so far is closed with the literal's own prefix and quotes, so raw or
            // triple-quoted pieces keep their meaning. It is added even when empty, as in front of
            // a reference that opens the literal.
            parts.push_back(prefix + quote + piece + quote);
            parts.push_back("__wf(\"" + name + "\")");
            piece.clear();
          }
          p = end - body;
          continue;
        }
        piece += content[p];
        ++p;
      }
      // An f-string stays a single literal, since its lookups were written into the piece itself.
      // The same holds for a literal whose braces turned out not to be a reference.
      if (fstr || !any) {
        out += prefix + quote + piece + quote;
      } else {
        parts.push_back(prefix + quote + piece + quote);
        // The parentheses keep the sum together as one operand. Without them a method call or an
        // index written after the literal would apply to the last piece alone.
        rebuilt = "(";
        for (std::size_t n = 0; n < parts.size(); ++n) rebuilt += (n ? " + " : "") + parts[n];
        rebuilt += ")";
        out += rebuilt;
      }
      i = lit_end;
      continue;
    }
    std::string inner;
    std::size_t end = 0;
    if (ref_at(i, code.size(), inner, end)) {
      out += "__wf(\"" + b.bind(text::strip(inner)) + "\")";
      // Tells bind_template_variables() that the code now calls __wf and needs the lines that
      // define it.
      used = true;
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

// Replaces references in code by names of environment variables and returns the values separately
// in env. The caller has to start the code with these variables set, or the names lead to nothing.
BoundCode bind_template_variables(const std::string& code, const std::string& language,
                                  const WorkflowRunContext& context) {
  BoundCode r;
  if (code.find("{{") == std::string::npos) {
    r.code = code;
    return r;
  }
  EnvBinder b{context, {}, {}};
  switch (code_kind(language)) {
    case CodeKind::shell: r.code = bind_shell(code, b); break;
    case CodeKind::python: {
      bool used = false;
      std::string body = bind_python(code, b, used);
      // Defines the __wf helper in front of the code, reading an unset variable as empty text. The
      // two lines are added only when a lookup was put in, so other Python code keeps its line
      // numbers.
      r.code = used ? "import os as __wf_os\n__wf = lambda name: __wf_os.environ.get(name, '')\n" + body : body;
      break;
    }
    case CodeKind::powershell: {
      std::string out;
      scan_references(
          code,
          [&](const std::string& before, const std::optional<std::string>& ref) {
            out += before;
            // Example: Write-Output {{x}} turns into Write-Output $env:CORVANE_WF_1. A pair of
            // braces that is no reference arrives already inside `before`.
            if (ref) out += "$env:" + b.bind(*ref);
          },
          [&](const std::string& rest) { out += rest; });
      r.code = out;
      break;
    }
    case CodeKind::other: {
      std::string out;
      scan_references(
          code,
          [&](const std::string& before, const std::optional<std::string>& ref) {
            out += before;
            if (ref) out += "%" + b.bind(*ref) + "%";
          },
          [&](const std::string& rest) { out += rest; });
      r.code = out;
      break;
    }
  }
  // Moved out after the switch, since the binder collects its entries while the code is being
  // rewritten.
  r.env = std::move(b.env);
  return r;
}

// ---- file detection -----------------------------------------------------------------

std::vector<Json> WorkflowEngine::detect_files_in_result(const std::string& step_type, const Json& step_result,
                                                         const Json& step_params, const fs::path& work_dir) {
  std::vector<Json> out;
  // Holds the resolved paths already listed, so a file named in the params and again in the result
  // is reported once.
  std::set<std::string> seen;
  auto add = [&](const std::string& raw) {
    if (raw.empty()) return;
    std::error_code ec;
    fs::path p(raw);
    // A step's relative name is its own folder's, never the service's.
    if (p.is_relative()) {
      if (work_dir.empty()) return;
      p = work_dir / p;
    }
    // The overload with an error code returns false for a missing or unreachable path and does not
    // throw; most names found in a result text may well not exist.
    if (!fs::is_regular_file(p, ec)) return;
    // Resolves links and dot segments, so two names for the same file give the same key.
    fs::path real = fs::canonical(p, ec);
    if (ec) return;
    std::string key = real.string();
    if (!seen.insert(key).second) return;
    out.push_back(Json{{"path", key}, {"name", core::shown_file_name(real.filename().string())}});
  };
  const Json params = step_params.is_object() ? step_params : Json::object();
  // Puts the screenshot's own file first in the list; the loop below meets save_path again, and
  // `seen` drops the repeat.
  if (step_type == "browser-screenshot") add(platform::json::text_of(params, "save_path", ""));
  for (const char* k : {"dest", "file", "path", "output", "file_path", "save_path", "destination", "output_path"}) {
    auto it = params.find(k);
    if (it != params.end() && it->is_string()) add(it->get<std::string>());
  }
  // A result that is a map or a list is searched in its JSON text, so paths inside it are found as
  // well.
  std::string result = step_result.is_string() ? step_result.get<std::string>() : value_text(step_result);
  if (!result.empty()) {
    // Static, so the pattern is built once for the process and shared by the calls after it.
    static const platform::Regex pattern(
        R"((?:/[\w.\-]+)*\.(?:png|jpg|jpeg|gif|webp|bmp|svg|pdf|csv|xls|xlsx|doc|docx|ppt|pptx|txt|json|xml|htm|html|zip|tar\.gz|tgz|rar|7z|mp4|mp3|wav|avi|mov))",
        platform::Regex::IgnoreCase);
    for (const auto& m : pattern.find_all(result)) {
      std::size_t start = m.start();
      if (start >= 4 && result.compare(start - 4, 4, "http") == 0) continue;
      add(m.str());
    }
  }
  return out;
}

Json WorkflowEngine::register_step_files(const WorkflowRunContext& ctx, const std::string& step_type,
                                        const Json& result, const Json& params, const std::string& description) {
  Json out = Json::array();
  // Looked up before the call object is built, so a step that names no files costs no permission
  // set-up.
  const std::vector<Json> found = detect_files_in_result(step_type, result, params, ctx.work_dir);
  if (found.empty()) return out;
  // A file is registered only when the file rule lets the run's owner read
  // it (in the run's mode, as started), and is copied from the descriptor
  // judged, recorded as the owner's.
  const tools::SkillCall call = step_call(ctx);
  data::UploadRecord record;
  // Takes the owner from the call and not from the context, because step_call() has already turned
  // an empty or "default" owner into the main agent's path.
  record.stored_by = call.agent_path;
  for (const auto& f : found) {
    const std::string path = f["path"].get<std::string>();
    try {
      const tools::office::ModelFile file = tools::office::checked_open(call, path, path);
      if (file.failure()) {
        // A refused file is logged and skipped; the step stays successful and its other files are
        // still registered.
        engine_log()->warn("  File not registered: {}", *file.failure());
        continue;
      }
      // A program named the file: it is kept and shown under its name made
      // one line, as every shown file name is, not dropped for it.
      Json stored = env_.store_file ? env_.store_file(*file.file, path, description, record)
                                    : tools::UploadsStore().store_opened(*file.file, path, description, record, true);
      // A reply without a "success" field counts as stored; an empty reply, or one that says
      // false, adds nothing to the list.
      if (stored.is_object() && !stored.empty() && stored.value("success", true)) {
        out.push_back(stored);
        engine_log()->info("  📎 File registered: {} -> {}", path, platform::json::text_of(stored, "url", ""));
      }
    } catch (const std::exception& e) {
      engine_log()->debug("Registering {} failed: {}", path, e.what());
    }
  }
  return out;
}

// ---- runs ---------------------------------------------------------------------------

std::string WorkflowEngine::secrets_withheld_reason(const std::string& owner, const tools::TurnStarters& writers) const {
  // A run holds its owner's secrets only when it is wholly of the owner's
  // doing: whatever another agent starts or writes could send them anywhere
  // (a command, a model, an address) in a form no mask recognises.
  const tools::TurnStarters starters = acting_besides(owner);
  // Empty text means the secrets may be loaded, and run_workflow() tests exactly that. With
  // starter B and writer C the text reads "agent B started this run and agent C wrote this
  // workflow".
  std::string why;
  if (!starters.empty()) why = "agent " + tools::starters_text(starters) + " started this run";
  if (!writers.empty())
    why += std::string(why.empty() ? "" : " and ") + "agent " + tools::starters_text(writers) + " wrote this workflow";
  return why;
}

// Returns the secrets by name, the shared ones under "_global" together with the agent's. The two
// pointers are optional and receive the names that exist but could not be read, and the reason if
// the key is at fault.
Json WorkflowEngine::load_secrets(const std::string& agent_path, std::vector<std::string>* unreadable,
                                  std::string* key_problem) {
  Json secrets = Json::object();
  try {
    data::SecretStore store(storage_);
    Json global = store.get_all_secrets("_global");
    for (auto it = global.begin(); it != global.end(); ++it) secrets[it.key()] = it.value();
    Json own = store.get_all_secrets(agent_path);
    // Written after the global ones, so an agent's own secret replaces a shared one of the same
    // name.
    for (auto it = own.begin(); it != own.end(); ++it) secrets[it.key()] = it.value();
    if (unreadable) {
      for (const std::string& owner : {std::string("_global"), agent_path})
        for (const auto& row : store.list_secrets(owner)) {
          const std::string name = platform::json::text_of(row, "name", "");
          // A name counts as unreadable only when neither store supplied a value. If the shared
          // TOKEN cannot be read but the agent's own can, the run has a TOKEN and nothing is
          // reported.
          if (!secrets.contains(name) && std::find(unreadable->begin(), unreadable->end(), name) == unreadable->end())
            unreadable->push_back(name);
        }
      if (!unreadable->empty() && key_problem) *key_problem = storage_->cipher().key_problem().value_or("");
    }
    if (!secrets.empty())
      engine_log()->info("Loaded {} secrets into workflow context (agent={})", secrets.size(), agent_path);
  } catch (const std::exception& e) {
    // A failing store does not stop the run: it goes on with what was gathered so far, possibly
    // nothing.
    engine_log()->warn("Failed to load secret store: {}", e.what());
  }
  return secrets;
}

// The parameters are taken by value because this is a coroutine: they must live in its frame
// across the suspensions, when a caller's temporaries may already be gone. An unknown workflow
// throws before a run record is made.
platform::Task<Json> WorkflowEngine::run_workflow(std::string agent_path, std::string workflow_id, Json variables,
                                                  std::shared_ptr<tools::SkillRegistry> skills,
                                                  std::shared_ptr<tools::ExecutionEngine> executor,
                                                  std::shared_ptr<llm::LLMClient> llm,
                                                  std::shared_ptr<llm::LLMClient> request_llm) {
  // The definition, the secrets and the run record are read and written on
  // the worker pool.
  auto read_workflow = [this, &agent_path, &workflow_id] { return get_workflow(agent_path, workflow_id); };
  auto wf = co_await platform::offload(read_workflow);
  if (!wf) throw WorkflowNotFound(not_found(agent_path, workflow_id));
  const Json steps = wf->value("steps", Json::array());
  const std::string wf_name = platform::json::text_of(*wf, "name", "");
  if (!steps.is_array() || steps.empty()) engine_log()->warn("Workflow [{}] has no steps", workflow_id);

  Json vars = wf->value("variables", Json::object());
  if (!vars.is_object()) vars = Json::object();
  // Values passed for this run replace stored variables of the same name. The stored definition
  // itself is not changed.
  if (variables.is_object())
    for (auto it = variables.begin(); it != variables.end(); ++it) vars[it.key()] = it.value();
  // The trigger arrives as an ordinary variable and stays among them, so templates can also read
  // it as variables._trigger_source.
  std::string trigger = platform::json::text_of(vars, "_trigger_source", "manual");
  if (trigger.empty()) trigger = "manual";

  WorkflowRunContext ctx;
  ctx.agentid = agent_path;
  ctx.variables = std::move(vars);
  // Set before the secrets, the mode and the folder are worked out, since all three depend on who
  // wrote the workflow.
  ctx.written_by = tools::starters_besides(
      tools::setters_from_stored(platform::json::text_of(*wf, "written_by", "")),
      agent_path.empty() ? std::string("default") : agent_path);
  ctx.secrets_withheld = secrets_withheld_reason(agent_path, ctx.written_by);
  if (ctx.secrets_withheld.empty()) {
    auto read_secrets = [this, &agent_path, &ctx] {
      return load_secrets(agent_path, &ctx.unreadable_secrets, &ctx.secret_key_problem);
    };
    ctx.secrets = co_await platform::offload(read_secrets);
  } else {
    engine_log()->info("Workflow [{}] of agent {} runs without its secrets: {}", workflow_id, agent_path,
                       ctx.secrets_withheld);
  }
  const tools::TurnStarters starters = run_starters(ctx);
  if (!starters.empty())
    engine_log()->info("Workflow [{}] of agent {} runs as a turn agent {} started: with no more than {} may do", workflow_id,
                       agent_path, tools::starters_text(starters), starters.size() > 1 ? "each of them" : "that agent");
  auto read_mode = [this, &agent_path, &starters] { return run_execution_mode(agent_path, starters); };
  ctx.execution_mode = co_await platform::offload(read_mode);
  // Applies when the agents' records settle no mode. It has to come before the executor is moved
  // into the context below, which leaves this pointer null.
  if (ctx.execution_mode.empty() && executor) ctx.execution_mode = executor->execution_mode();
  co_await run_workspace(ctx);
  ctx.skill_registry = std::move(skills);
  ctx.executor = std::move(executor);
  ctx.llm_client = std::move(llm);
  ctx.request_llm_client = std::move(request_llm);
  ctx.workflow_id = workflow_id;
  ctx.workflow_name = wf_name;
  ctx.trigger_source = trigger;

  // Durations come from the steady clock and stamps from the wall clock, so setting the system
  // time during a run does not distort duration_ms.
  const auto started_steady = clock().steady_now();
  // Whose workflow it is (agentid), who wrote it besides its owner and who
  // started this run for it, in the stored form of setters.
  Json record = {{"run_id", epoch_id("run_", clock())},
                 {"workflow_id", workflow_id},
                 {"agentid", agent_path},
                 {"written_by", tools::stored_setters(ctx.written_by)},
                 {"started_by", tools::stored_setters(acting_besides(agent_path))},
                 {"status", "running"},
                 {"started_at", now_stamp(clock())},
                 {"finished_at", nullptr},
                 {"duration_ms", nullptr},
                 {"steps_log", Json::array()}};
  const std::string run_id = record["run_id"].get<std::string>();
  auto save_record = [this, &agent_path, &record] { storage_->workflow_run_save(agent_path, record); };
  // The record is stored as "running" before the first step, so the run can be seen while it
  // works.
  co_await platform::offload(save_record);
  // Shared with update_record, which captures it by reference. It is assigned before an update and
  // left alone until the awaited write has finished.
  Json changes;
  auto update_record = [this, &run_id, &changes] { storage_->workflow_run_update(run_id, changes); };

  // Steps that are not a list count as none; the run then goes straight to its end with status
  // "completed".
  const std::size_t n_steps = steps.is_array() ? steps.size() : 0;
  engine_log()->info("========== Workflow started [{}] {} ({} steps) ==========", workflow_id, wf_name, n_steps);
  bool stop = false;
  std::string status = "completed";
  // A reference into the record, so entries pushed here are part of the record returned at the
  // end. The record must not be reassigned as a whole while it is in use.
  Json& log = record["steps_log"];
  auto elapsed_ms = [this](platform::Clock::SteadyTime since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().steady_now() - since).count();
  };

  try {
    for (std::size_t i = 0; i < n_steps; ++i) {
      const Json& step = steps[i];
      const std::int64_t position = static_cast<std::int64_t>(i) + 1;
      // A step without an integer id is logged with id 0.
      Json step_id = step.is_object() && step.contains("id") && step["id"].is_number_integer() ? step["id"] : Json(0);
      const std::string step_type = step.is_object() ? platform::json::text_of(step, "type", "") : "";
      const std::string step_name = step.is_object() ? platform::json::text_of(step, "name", "") : "";
      // After a failure or a stop the remaining steps are not run but still get an entry, so the
      // log has as many entries as the workflow has steps. These entries reach storage with the
      // final update.
      if (stop) {
        log.push_back(Json{{"step_id", step_id},          {"name", step_name},
                           {"type", step_type},           {"status", "skipped"},
                           {"started_at", now_stamp(clock())}, {"finished_at", now_stamp(clock())},
                           {"duration_ms", 0},            {"result", nullptr},
                           {"error", "Precondition not met, skipped"}});
        continue;
      }
      Json entry = {{"step_id", step_id},   {"name", step_name},        {"type", step_type},
                    {"status", "running"},  {"started_at", now_stamp(clock())}, {"finished_at", nullptr},
                    {"duration_ms", nullptr}, {"result", nullptr},       {"error", nullptr}};
      // Pushes a copy: later changes to `entry` do not show in the log until log.back() is
      // replaced after the step.
      log.push_back(entry);
      changes = Json{{"steps_log", log}};
      co_await platform::offload(update_record);

      const auto t0 = clock().steady_now();
      Json step_record = step.is_object() ? step : Json::object();
      Json outcome = co_await execute_step(step_record, ctx);
      // An outcome that names no status counts as failed, which ends the run.
      const std::string st = platform::json::text_of(outcome, "status", "failed");
      Json result = outcome.value("result", Json());
      Json error = outcome.value("error", Json());

      entry["status"] = st;
      entry["finished_at"] = now_stamp(clock());
      entry["duration_ms"] = elapsed_ms(t0);
      // Stored and shown results never carry a secret's value; later steps
      // still get the real result through the run context.
      entry["result"] =
          result.is_null() ? Json() : Json(core::truncate_str(mask_secrets(value_text(result), ctx.secrets), 50000));
      entry["error"] = error.is_null() ? Json() : Json(mask_secrets(value_text(error), ctx.secrets));
      entry["files"] = Json::array();
      if (st == "success" && !result.is_null() && !value_text(result).empty()) {
        try {
          // Rendered again to learn the real file names. This happens before the step's own result
          // is filed below, so the references still see the results of the earlier steps.
          Json rendered = render_params(step.value("params", Json::object()), ctx);
          const std::string desc = "Workflow step #" + step_id.dump() + " [" + step_type + "] generated";
          // Files and the store are read on the worker pool.
          auto register_files = [&] { return register_step_files(ctx, step_type, result, rendered, desc); };
          entry["files"] = co_await platform::offload(register_files);
        } catch (const std::exception& e) {
          // Trouble with finding or storing files is only logged; it does not turn a successful
          // step into a failed one.
          engine_log()->debug("File detection failed: {}", e.what());
        }
      }
      log.back() = entry;
      changes = Json{{"steps_log", log}};
      co_await platform::offload(update_record);

      Json stored_result = {{"result", result}, {"error", error}, {"status", st}};
      ctx.steps_results[std::to_string(position)] = stored_result;
      // A step is filed under its position and also under its own id if the two differ. The second
      // step with id 7 answers to both {{steps.2.result}} and {{steps.7.result}}. Should an id
      // equal a later position, the step at that position replaces the entry when it runs.
      if (step_id.get<std::int64_t>() != position) ctx.steps_results[std::to_string(step_id.get<std::int64_t>())] = stored_result;

      if (st != "success") {
        engine_log()->error("  ✗ Step #{} (id={}) failed: {}", position, step_id.dump(),
                            mask_secrets(value_text(error), ctx.secrets));
        status = "failed";
        stop = true;
      } else if (result.is_string() && result.get<std::string>() == "__STOP__") {
        engine_log()->info("  ■ Step #{} triggered stop", position);
        // The result text "__STOP__" ends the run deliberately: the step itself is logged as a
        // success, those after it as skipped, and the run as "stopped" and not "failed".
        status = "stopped";
        stop = true;
      } else {
        engine_log()->info("  ✓ Step #{} completed", position);
      }
    }
  } catch (...) {
    // The page belongs to the run and is closed before the exception travels on. Errors while
    // closing are swallowed, so the caller sees the original failure.
    if (ctx.browser_page) {
      try {
        ctx.browser_page->close();
      } catch (...) {
        // The page is being abandoned with the run; nothing else can be done.
      }
    }
    throw;
  }

  if (ctx.browser_page) {
    try {
      ctx.browser_page->close();
    } catch (const std::exception& e) {
      // By now the outcome of the steps is settled, so a page that fails to close does not change
      // the run's status.
      engine_log()->debug("Closing the run's browser page failed: {}", e.what());
    }
    ctx.browser_page.reset();
  }

  record["status"] = status;
  record["finished_at"] = now_stamp(clock());
  record["duration_ms"] = elapsed_ms(started_steady);
  // Sends just the fields that changed since the record was first saved; owner, writers and start
  // time stay as stored.
  changes = Json{{"status", status},
                 {"steps_log", log},
                 {"finished_at", record["finished_at"]},
                 {"duration_ms", record["duration_ms"]}};
  co_await platform::offload(update_record);
  // The counter is raised in the database itself, so overlapping runs never
  // lose an increment.
  const std::string finished = now_stamp(clock());
  auto count_run = [this, &agent_path, &workflow_id, &status, &record, &finished] {
    storage_->workflow_record_run(agent_path, workflow_id, status, record["started_at"].get<std::string>(), finished);
  };
  co_await platform::offload(count_run);
  engine_log()->info("========== Workflow ended [{}] status: {} ==========", workflow_id, status);
  co_return record;
}

std::vector<Json> WorkflowEngine::list_runs(const std::string& agent_path, const std::string& workflow_id, int limit) {
  return storage_->workflow_run_list(agent_path, workflow_id, limit);
}

std::vector<Json> WorkflowEngine::list_all_runs(int limit) { return storage_->workflow_run_list_all(limit); }

std::optional<Json> WorkflowEngine::get_run(const std::string& agent_path, const std::string& run_id) {
  // Runs are loaded by id alone, so the owner is compared afterwards. A run of another agent gives
  // the same answer as an unknown id, which does not reveal that it exists.
  auto run = storage_->workflow_run_load(run_id);
  // A run is its owner's: one filed under another agent is not found here.
  if (!run || !data::same_agent(platform::json::text_of(*run, "agent_path", ""), agent_path)) return std::nullopt;
  return run;
}

bool WorkflowEngine::delete_run(const std::string& agent_path, const std::string& run_id) {
  // Goes through get_run() for its owner check, because the delete below takes nothing but the
  // run's id.
  if (!get_run(agent_path, run_id)) return false;
  return storage_->workflow_run_delete(run_id);
}

long long WorkflowEngine::delete_all_runs() { return storage_->workflow_run_delete_all(); }

int WorkflowEngine::cleanup_old_runs(const std::string& agent_path, const std::string& workflow_id, int keep_count) {
  auto runs = storage_->workflow_run_list(agent_path, workflow_id, 1000000);
  int deleted = 0;
  // Keeps the first keep_count runs in the order storage lists them. With 12 runs and a count of
  // 10, indexes 10 and 11 are deleted; a negative count is treated as 0 and deletes all that were
  // listed.
  for (std::size_t i = static_cast<std::size_t>(std::max(0, keep_count)); i < runs.size(); ++i)
    if (storage_->workflow_run_delete(platform::json::text_of(runs[i], "run_id", ""))) ++deleted;
  if (deleted > 0)
    engine_log()->info("Cleaned up {} old run records (agent={}, keep={})", deleted, agent_path, keep_count);
  return deleted;
}

Json WorkflowEngine::toggle_workflow(const std::string& agent_path, const std::string& workflow_id,
                                     std::optional<bool> enabled) {
  auto wf = get_workflow(agent_path, workflow_id);
  if (!wf) throw WorkflowNotFound(not_found(agent_path, workflow_id));
  // Without an explicit value the current one is flipped. A definition lacking the field counts as
  // enabled, so its first toggle switches it off.
  bool value = enabled ? *enabled : !platform::json::truthy(wf->value("enabled", Json(true)));
  storage_->workflow_update(agent_path, workflow_id, Json{{"enabled", value}, {"updated_at", now_stamp(clock())}});
  auto reloaded = get_workflow(agent_path, workflow_id);
  if (!reloaded) throw WorkflowNotFound(not_found(agent_path, workflow_id));
  return *reloaded;
}

// Steps named in step_ids come first in that order, and the rest follow in their old order: steps
// 1, 2, 3 with the list 3, 1 become 3, 1, 2. Unknown ids are ignored, and no step is lost.
Json WorkflowEngine::reorder_steps(const std::string& agent_path, const std::string& workflow_id,
                                   const Json& step_ids) {
  auto wf = get_workflow(agent_path, workflow_id);
  if (!wf) throw WorkflowNotFound(not_found(agent_path, workflow_id));
  Json steps = wf->value("steps", Json::array());
  Json ordered = Json::array();
  std::vector<bool> taken(steps.size(), false);
  if (step_ids.is_array()) {
    for (const auto& id : step_ids) {
      for (std::size_t i = 0; i < steps.size(); ++i) {
        // The taken flags keep a step from being added twice. An id listed twice picks up the next
        // step that shares it, if there is one.
        if (!taken[i] && steps[i].is_object() && steps[i].contains("id") && steps[i]["id"] == id) {
          ordered.push_back(steps[i]);
          taken[i] = true;
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (!taken[i]) ordered.push_back(steps[i]);
  // The empty writers list would pass for a person's save, and "steps" is among the updates, so
  // without the false the recorded writers would be cleared by a mere change of order.
  return apply_update(agent_path, workflow_id, Json{{"steps", ordered}}, {}, false);
}

Json WorkflowEngine::get_stats(const std::string& agent_path) {
  auto wfs = list_workflows(agent_path);
  long long enabled = 0, runs = 0, ok = 0, failed = 0;
  for (const auto& w : wfs) {
    if (platform::json::truthy(w.value("enabled", Json(true)))) ++enabled;
    runs += w.value("run_count", Json(0)).is_number() ? w["run_count"].get<long long>() : 0;
    std::string last = platform::json::text_of(w, "last_status", "");
    // Counts workflows by their latest status, not single runs: five workflows that ran forty
    // times add up to at most five here. A last status of "stopped" falls into neither count.
    if (last == "completed") ++ok;
    if (last == "failed") ++failed;
  }
  Json s = {{"total_workflows", wfs.size()}, {"enabled_workflows", enabled}, {"total_runs", runs},
            {"success_runs", ok},            {"failed_runs", failed}};
  if (!agent_path.empty()) s["agentid"] = agent_path;
  return s;
}

// The stamp is the time of this call, not the moment a run broke off.
long long WorkflowEngine::mark_interrupted_runs() {
  long long n = storage_->workflow_run_mark_interrupted(now_stamp(clock()));
  if (n > 0) engine_log()->warn("Marked {} interrupted workflow runs as failed", n);
  return n;
}

}  // namespace corvane::workflow
