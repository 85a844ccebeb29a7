/*
 * Connects the named HTTP handlers for workflows, their schedules and run records, agents' secrets
 * and agents' alarms to the workflow engine, the stores and the alarm scheduler. The installer at
 * the end builds small factories over the caller's dependencies and hands them to one install
 * function per group of routes. A handler typically reads the path and body, does its store work
 * on the worker pool through platform::offload, and answers JSON, while refusals are thrown as
 * ClientError. Arming and cancelling alarms stays on the loop, so such handlers alternate between
 * pool and loop in a fixed order. A scheduled workflow and its alarm point at each other, the
 * workflow row by alarm_id and the alarm row by workflow_id, so both sides have to change
 * together.
 */
#include "workflow/http/workflow_routes.hpp"

#include <map>
#include <set>

#include "core/utils.hpp"

#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "data/secret_cipher.hpp"
#include "data/secret_store.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "tools/turn_origin.hpp"
#include "web/agent_caller.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"
#include "workflow/alarm_scheduler.hpp"
#include "workflow/recurrence.hpp"
#include "workflow/workflow_fields.hpp"

namespace corvane::workflow {
namespace {

namespace text = platform::text;
using Request = platform::ServerRequest;
using Response = platform::ServerResponse;
using web::ClientError;

std::shared_ptr<spdlog::logger> routes_log() {
  // The static is set up on the first call, and later calls return the same logger.
  static auto l = platform::get_logger("corvane.api.workflows");
  return l;
}

// A body that is missing or unreadable counts as {} where the routes say so.
Json lenient_body(const Request& r) {
  // Only ClientError is turned into an empty object; any other exception still reaches the caller.
  // Routes whose fields are all optional use this, so a run or a toggle can be posted without a
  // body.
  try {
    return web::json_body(r);
  } catch (const ClientError&) {
    return Json::object();
  }
}

// The body of a create or an update, read and checked whole before anything
// changes: a field of the wrong type answers 400 naming it.
Json checked_workflow_body(const Request& r, const std::string& owner, bool moving) {
  // The refusal check sees the body as the client sent it, and normalizing comes after. Creation
  // passes moving as false; an update passes true, since its agent_path may name a new owner.
  Json body = web::json_body(r);
  if (auto refusal = workflow_body_refusal(body, owner, moving)) throw ClientError(400, *refusal);
  return normalized_workflow_body(std::move(body));
}

// Whether creating or updating with this body also changes the workflow's
// timer or moves its alarms (a schedule, a new owner), which belong to the loop.
bool workflow_touches_timer(const Json& body) {
  if (!body.is_object()) return false;
  // Presence alone counts here, whatever the value: {"schedule_config": null} gives true, while
  // {"name": "x"} goes on to the owner test and gives false.
  if (body.contains("schedule_config")) return true;
  // The type is tested before get, which would throw on a value that is no string. An empty
  // agent_path names no new owner, so it does not force the work onto the loop.
  auto it = body.find("agent_path");
  return it != body.end() && it->is_string() && !it->get<std::string>().empty();
}

// Cancels a workflow's bound alarm and removes it from the agent's alarms
// (in the store, on the worker pool).
platform::Task<void> remove_bound_alarm(data::AgentStorage& storage, AlarmScheduler& alarms, std::string agent,
                                        std::string alarm_id) {
  // A workflow without a schedule has no alarm id. Returning here lets callers pass whatever the
  // row holds without testing it first.
  if (alarm_id.empty()) co_return;
  // Cancelling comes first and on the loop, so the alarm is no longer armed while its row is being
  // deleted on the pool.
  alarms.cancel(alarm_id);
  // The references stay valid while the job runs: agent and alarm_id are by-value parameters kept
  // in this coroutine's frame, and the caller has to keep the storage alive until the task is
  // done.
  auto remove = [&storage, &agent, &alarm_id] { storage.alarm_delete(agent, alarm_id); };
  co_await platform::offload(remove);
}

// The agents whose request this is: the calling agent and the agents that
// started its turn; none for a person.
tools::TurnStarters request_agents(const Request& r) {
  tools::TurnStarters agents;
  // A request without a principal comes from a person and gives an empty list, which the run route
  // reads as "no other agent bounds this run".
  if (!r.principal) return agents;
  tools::add_starter(agents, r.principal->id);
  tools::add_starters(agents, r.principal->started_by);
  return agents;
}

// Workflows are kept only for agents that exist (404 otherwise).
platform::Task<void> refuse_unknown_agent(data::AgentStorage& storage, std::string agent) {
  // The refusal travels as an exception through the caller's co_await, so the caller's next
  // statement runs only when the agent is on record. The name is taken by value because the
  // coroutine outlives the call expression.
  auto known = [&storage, &agent] { return data::agent_on_record(storage, agent); };
  if (!co_await platform::offload(known)) throw ClientError(404, "Agent '" + agent + "' does not exist");
}

// Installs handlers that see agent 1's other spellings in the path
// ("main_agent", "default") as "1": the rows are kept under "1", and the
// answers name the agent as the rows do.
struct AgentOneAsOne {
  // Offers the same set_handler call as the server, which is why the workflow install functions
  // take their server as a template parameter and work with either. The installed lambda captures
  // only the handler, not this object, so the wrapper itself may be a short-lived local.
  web::APIServer& server;
  void set_handler(std::string_view name, web::Handler handler) {
    server.set_handler(name, [handler = std::move(handler)](Request& r) {
      // The value is rewritten in the request itself before the handler starts, so a handler
      // reading r.param("agent") for a path with "main_agent" gets "1". Other parameters, such as
      // wid, are left alone.
      for (auto& [param, value] : r.path_params)
        if (param == "agent") value = data::agent_reference(value);
      return handler(r);
    });
  }
};

// Listing, editing, running and copying workflows.
void install_workflow_definition_routes(auto& server, WorkflowRoutesDeps& deps, const auto& engine,
                                        const auto& storage, const auto& alarms) {
  // The store is read and written on the worker pool; the alarm scheduler
  // and the workflow timer stay on the loop.
  server.set_handler("handle_list_workflows", [engine](Request&) -> platform::Task<Response> {
    // Calling engine() inside the job means that getting the storage, which may open a database,
    // also happens off the loop.
    auto list = [&engine] { return Json{{"workflows", engine()->list_workflows()}}; };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });
  server.set_handler("handle_workflow_stats", [engine](Request&) -> platform::Task<Response> {
    auto stats = [&engine] { return engine()->get_stats(); };
    Json s = co_await platform::offload(stats);
    co_return web::json(s);
  });
  server.set_handler("handle_list_agent_workflows", [engine](Request& r) -> platform::Task<Response> {
    std::string agent = r.param("agent");
    auto list = [&engine, &agent] { return Json{{"agentid", agent}, {"workflows", engine()->list_workflows(agent)}}; };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });
  server.set_handler("handle_create_workflow", [engine](Request& r) -> platform::Task<Response> {
    const std::string agent = r.param("agent");
    Json body = checked_workflow_body(r, agent, false);
    // One engine is held for the whole handler because the storage reference passed on below is
    // borrowed from it and has to outlive the awaits.
    auto eng = engine();
    co_await refuse_unknown_agent(eng->storage(), agent);
    // Without a schedule the creation only writes the store: on the worker
    // pool. A schedule also sets the workflow timer, which belongs to the loop.
    // A schedule value the engine cannot read (an interval that is no number) is the client's mistake.
    const tools::TurnStarters writers = request_agents(r);
    // Moves the body into the engine, so this may run only once, and nothing may read the body
    // after it.
    auto create = [&eng, &agent, &body, &writers] {
      return web::refusing_bad_input([&] { return eng->create_workflow(agent, std::move(body), writers); });
    };
    Json wf;
    // The test has to look at the body before create moves it away. A body with schedule_config
    // runs directly on the loop; one with only a name and steps goes to the pool.
    if (workflow_touches_timer(body))
      wf = create();
    else
      wf = co_await platform::offload(create);
    co_return web::ok(Json{{"workflow", wf}});
  });
  server.set_handler("handle_get_workflow", [engine](Request& r) -> platform::Task<Response> {
    std::string agent = r.param("agent"), wid = r.param("wid");
    auto read = [&engine, &agent, &wid] { return engine()->get_workflow(agent, wid); };
    auto wf = co_await platform::offload(read);
    if (!wf) throw ClientError(404, "Workflow '" + wid + "' not found");
    co_return web::json(*wf);
  });
  server.set_handler("handle_update_workflow", [engine](Request& r) -> platform::Task<Response> {
    auto eng = engine();
    std::string agent = r.param("agent"), wid = r.param("wid");
    Json body = checked_workflow_body(r, agent, true);
    auto read = [&eng, &agent, &wid] { return eng->get_workflow(agent, wid).has_value(); };
    // Answers 404 before the new owner is looked up or anything is written.
    if (!co_await platform::offload(read)) throw ClientError(404, "Workflow not found: " + agent + "/" + wid);
    // A move needs its target agent on record too. This is asked before the update, so a refused
    // move leaves the workflow with its present owner.
    if (auto to = body.find("agent_path"); to != body.end())
      co_await refuse_unknown_agent(eng->storage(), to->get<std::string>());
    // As with creation: only a change of schedule or owner touches the timer and the alarms.
    const tools::TurnStarters writers = request_agents(r);
    auto update = [&eng, &agent, &wid, &body, &writers] {
      return web::refusing_bad_input([&] { return eng->update_workflow(agent, wid, std::move(body), writers); });
    };
    Json wf;
    // As in creation, the body is examined before update moves it. Setting a schedule or naming an
    // owner runs here on the loop, and a plain edit such as a new name runs on the pool.
    if (workflow_touches_timer(body))
      wf = update();
    else
      wf = co_await platform::offload(update);
    co_return web::ok(Json{{"workflow", wf}});
  });
  server.set_handler("handle_delete_workflow", [engine, storage, alarms](Request& r) -> platform::Task<Response> {
    std::string agent = r.param("agent"), wid = r.param("wid");
    auto eng = engine();
    auto read = [&eng, &agent, &wid] { return eng->get_workflow(agent, wid); };
    // A missing workflow skips the alarm step and falls through to the delete below, whose false
    // result becomes the 404.
    if (auto wf = co_await platform::offload(read)) {
      // The alarm goes first because the id that leads to it is held in the workflow row. A
      // failure here is only logged, so an alarm that cannot be removed does not keep the workflow
      // from being deleted.
      try {
        co_await remove_bound_alarm(eng->storage(), alarms(), agent, platform::json::text_of(*wf, "alarm_id", ""));
      } catch (const std::exception& e) {
        // A cancelled operation is not an ordinary failure: it has to pass on so that the handler
        // stops instead of going ahead with the delete.
        if (platform::is_operation_aborted(e)) throw;
        routes_log()->debug("Removing the alarm of workflow {} failed: {}", wid, e.what());
      }
    }
    // Deleting also clears the workflow's timer entry, which takes a lock of its own.
    auto remove = [&eng, &agent, &wid] { return eng->delete_workflow(agent, wid); };
    if (!co_await platform::offload(remove)) throw ClientError(404, "Workflow '" + wid + "' not found");
    co_return web::ok();
  });
  server.set_handler("handle_run_workflow", [engine, storage, &deps](Request& r) -> platform::Task<Response> {
    Json body = lenient_body(r);
    // Variables of another kind are refused, never run as "no variables".
    Json variables = web::given_object(body, "variables").value_or(Json::object());
    std::string agent = r.param("agent"), wid = r.param("wid");
    auto eng = engine();
    auto read = [&eng, &agent, &wid] { return eng->get_workflow(agent, wid).has_value(); };
    if (!co_await platform::offload(read)) throw ClientError(404, "Workflow not found: " + agent + "/" + wid);
    // Each provider in deps is optional; a missing one yields null, which is passed on to
    // run_workflow as it is.
    auto llm = deps.llm ? deps.llm() : nullptr;
    // A client without a key is kept only when its provider is "ollama" or its base URL contains
    // "localhost", since a local model server may need no key. Any other keyless client is
    // dropped, and the run starts with a null client.
    if (llm && llm->api_key.empty() && llm->provider != "ollama" && llm->base_url.find("localhost") == std::string::npos) {
      routes_log()->warn("Workflow LLM client api_key is empty, will attempt to create from model chain config");
      llm = nullptr;
    }
    auto skills = deps.skills ? deps.skills() : nullptr;
    auto executor = deps.executor ? deps.executor() : nullptr;
    // A run another agent asks for is bounded by that agent, as the tool's
    // run is, and holds none of the owner's secrets.
    const tools::TurnStarters others = tools::starters_besides(request_agents(r), agent);
    if (!others.empty()) {
      // The environment is copied before acting_agents is set, so the bound applies to this run
      // alone and the shared one in deps stays unchanged. The new engine replaces the first, so
      // everything after this point runs under the bound.
      WorkflowEnvironment env = eng->environment();
      env.acting_agents = others;
      eng = std::make_shared<WorkflowEngine>(storage(), std::move(env));
    }
    Json record = co_await eng->run_workflow(agent, wid, std::move(variables), skills, executor, llm);
    co_return web::json(record);
  });
  server.set_handler("handle_toggle_workflow", [engine](Request& r) -> platform::Task<Response> {
    Json body = lenient_body(r);
    // A switch that is no true or false is refused, never read as "invert".
    const std::optional<bool> enabled = web::given_bool(body, "enabled");
    std::string agent = r.param("agent"), wid = r.param("wid");
    // The existence check and the change share one engine and one trip to the pool. A ClientError
    // thrown inside the job comes back out of the co_await.
    auto toggle = [&engine, &agent, &wid, enabled] {
      auto eng = engine();
      if (!eng->get_workflow(agent, wid)) throw ClientError(404, "Workflow not found: " + agent + "/" + wid);
      return eng->toggle_workflow(agent, wid, enabled);
    };
    Json wf = co_await platform::offload(toggle);
    co_return web::ok(Json{{"workflow", wf}});
  });
  server.set_handler("handle_duplicate_workflow", [engine](Request& r) -> platform::Task<Response> {
    Json body = lenient_body(r);
    std::string agent = r.param("agent"), wid = r.param("wid");
    // A copy request without a name passes an empty one to the engine, which is left to name the
    // copy.
    const std::string name = web::given_text(body, "name").value_or("");
    // A copy is made without a schedule, so it touches only the store.
    const tools::TurnStarters writers = request_agents(r);
    auto copy = [&engine, &agent, &wid, &name, &writers] {
      auto eng = engine();
      if (!eng->get_workflow(agent, wid)) throw ClientError(404, "Workflow not found: " + agent + "/" + wid);
      return eng->duplicate_workflow(agent, wid, name, writers);
    };
    Json wf = co_await platform::offload(copy);
    co_return web::ok(Json{{"workflow", wf}});
  });
}

// Who sets an alarm through a route: a person, or the agent whose request
// (admin-api) it is, with the agents that started that agent's turn.
std::string route_setter(const Request& r) {
  // The returned text is stored as the alarm's set_by, which the alarm list route later compares
  // when an agent may see only the alarms it set.
  if (!r.principal) return tools::stored_person_setter();
  tools::TurnStarters setters;
  tools::add_starter(setters, r.principal->id);
  tools::add_starters(setters, r.principal->started_by);
  return tools::stored_setters(setters);
}

// A workflow's alarm: its schedule.
void install_workflow_schedule_routes(auto& server, const auto& engine, const auto& alarms,
                                      const auto& clock) {
  server.set_handler("handle_schedule_workflow", [engine, alarms, clock](Request& r) -> platform::Task<Response> {
    // Because the body is lenient, a request without one is still valid: it reaches
    // next_occurrence as mode "once" at "09:00".
    Json body = lenient_body(r);
    std::string agent = r.param("agent"), wid = r.param("wid");
    auto eng = engine();
    auto read = [&eng, &agent, &wid] { return eng->get_workflow(agent, wid); };
    auto wf = co_await platform::offload(read);
    if (!wf) throw ClientError(404, "Workflow does not exist: " + wid);
    // Everything is checked before the current alarm goes: a refused change
    // leaves the working schedule as it was.
    std::string mode = web::text_field(body, "mode", "");
    if (mode.empty()) mode = "once";
    static const std::set<std::string> kModes = {"once", "daily", "weekdays", "weekly", "monthly", "interval"};
    if (!kModes.count(mode))
      throw ClientError(400, "Unknown mode '" + mode + "': the modes are once, daily, weekdays, weekly, monthly and interval");
    std::string time = web::text_field(body, "time", "");
    if (time.empty()) time = "09:00";
    // Day lists come as text ("mon,wed") or as JSON lists (["mon", "wed"]).
    const std::string weekdays_text = day_list_text(platform::json::member(body, "weekdays"));
    const std::string month_days_text = day_list_text(platform::json::member(body, "month_days"));
    // A missing or null number counts as 0, while a value that is present but no whole number is
    // refused. Both numbers are checked in every mode, even where the mode does not use them.
    auto int_or_400 = [&body](const char* key) -> std::int64_t {
      if (!body.contains(key) || body[key].is_null()) return 0;
      auto v = web::int_field(body, key);
      if (!v) throw ClientError(400, std::string(key) + " must be a whole number");
      return *v;
    };
    std::int64_t interval = int_or_400("interval_seconds");
    std::int64_t max_triggers = int_or_400("max_triggers");
    // Unset means the client gave no days, and is stored as null. The parsers run only on text
    // that was given.
    std::optional<std::vector<int>> weekdays, month_days;
    if (!weekdays_text.empty()) weekdays = parse_weekdays(weekdays_text);
    if (!month_days_text.empty()) month_days = parse_month_days(month_days_text);
    // Both cases are refused, no days given and days that parse to an empty list, since a weekly
    // alarm without a day has no next occurrence.
    if (mode == "weekly" && (!weekdays || weekdays->empty()))
      throw ClientError(400, "weekly mode needs the weekdays parameter");
    if (mode == "monthly" && (!month_days || month_days->empty()))
      throw ClientError(400, "monthly mode needs the month_days parameter");
    // An omitted interval arrives as 0 and is refused here too; 59 is refused and 60 is accepted.
    if (mode == "interval" && interval < 60) throw ClientError(400, "interval mode: interval_seconds minimum is 60");
    // One reading of the clock serves both the next trigger and created_at, so the two agree. It
    // comes from the injected clock, which lets a caller control the time.
    const LocalTime now = local_now(clock());
    // Days are handed over as empty lists when unset, and the interval only in interval mode, so a
    // stray interval_seconds sent with "daily" has no effect on the result.
    auto next = next_occurrence(mode, time, weekdays.value_or(std::vector<int>()),
                                month_days.value_or(std::vector<int>()),
                                mode == "interval" ? std::optional<std::int64_t>(interval) : std::nullopt, now);
    if (!next) throw ClientError(400, "cannot calculate the next trigger time");
    std::string name = platform::json::text_of(*wf, "name", "");
    if (name.empty()) name = "Unnamed";
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
    // The seconds make the id sortable by time, and six characters of a generated id keep apart
    // two alarms made in the same second, as in alm_1700000000_ab12cd.
    std::string alarm_id = "alm_" + std::to_string(secs) + "_" + core::generate_id().substr(0, 6);
    std::string label = web::text_field(body, "label", "");
    std::string message = web::text_field(body, "message", "");
    // The earlier alarm is found through the workflow row read at the start. Removing it before
    // the new one is saved keeps the workflow from having two armed alarms, both of which would
    // fire.
    co_await remove_bound_alarm(eng->storage(), alarms(), agent, platform::json::text_of(*wf, "alarm_id", ""));
    // workflow_id is the alarm's half of the link to its workflow. Fields the mode does not use
    // are stored as null, so an interval sent along with "weekly" is not kept.
    Json alarm = {{"alarm_id", alarm_id},
                  {"mode", mode},
                  {"time", time},
                  {"label", label.empty() ? "Workflow timer: " + name : label},
                  {"message", message.empty() ? "⏰ Scheduled workflow run: " + name : message},
                  {"weekdays", weekdays ? Json(*weekdays) : Json()},
                  {"month_days", month_days ? Json(*month_days) : Json()},
                  {"interval_seconds", mode == "interval" ? Json(interval) : Json()},
                  {"max_triggers", max_triggers},
                  {"enabled", true},
                  {"trigger_count", 0},
                  {"last_triggered", nullptr},
                  {"next_trigger", format_local_iso(*next)},
                  {"created_at", format_local(now, "%Y-%m-%dT%H:%M:%S")},
                  {"workflow_id", wid},
                  {"set_by", route_setter(r)}};
    // The row is written before arming, so a failed save throws here and leaves nothing armed
    // without a record.
    auto save_alarm = [&eng, &agent, &alarm] { eng->storage().alarm_save(agent, alarm); };
    co_await platform::offload(save_alarm);
    // Back on the loop after the await, where the scheduler has to be called.
    alarms().schedule(agent, alarm);
    // Builds the short text kept in the workflow row. An interval of 3600 gives "interval::3600",
    // daily at 09:00 gives "daily:09:00", and weekly on two days gives "weekly:09:00:mon,wed". The
    // days are the client's text, not the parsed numbers.
    std::string schedule = mode == "interval" ? "interval::" + std::to_string(interval) : mode + ":" + time;
    if (mode == "weekly") schedule += ":" + weekdays_text;
    if (mode == "monthly") schedule += ":" + month_days_text;
    // Stores the workflow's half of the link. Rescheduling, unscheduling and deleting find the
    // alarm only through this alarm_id.
    auto bind = [&eng, &agent, &wid, &schedule, &alarm_id] {
      eng->storage().workflow_update(agent, wid, Json{{"schedule", schedule}, {"alarm_id", alarm_id}});
    };
    co_await platform::offload(bind);
    co_return web::ok(Json{{"alarm_id", alarm_id}, {"schedule", schedule}, {"next_trigger", alarm["next_trigger"]}});
  });
  server.set_handler("handle_unschedule_workflow", [engine, alarms](Request& r) -> platform::Task<Response> {
    std::string agent = r.param("agent"), wid = r.param("wid");
    auto eng = engine();
    auto read = [&eng, &agent, &wid] { return eng->get_workflow(agent, wid); };
    auto wf = co_await platform::offload(read);
    if (!wf) throw ClientError(404, "Workflow does not exist: " + wid);
    // With no alarm bound this does nothing, and the row is cleared all the same, so unscheduling
    // an unscheduled workflow also answers ok.
    co_await remove_bound_alarm(eng->storage(), alarms(), agent, platform::json::text_of(*wf, "alarm_id", ""));
    auto unbind = [&eng, &agent, &wid] {
      // Both fields are cleared together; a leftover alarm_id would point at an alarm that no
      // longer exists.
      eng->storage().workflow_update(agent, wid, Json{{"schedule", ""}, {"alarm_id", ""}});
    };
    co_await platform::offload(unbind);
    co_return web::ok(Json{{"message", "Scheduled run cancelled"}});
  });
}

// The run records.
void install_workflow_run_routes(auto& server, const auto& engine) {
  server.set_handler("handle_list_all_workflow_runs", [engine](Request& r) -> platform::Task<Response> {
    // The cap is applied while the number is still 64 bits wide, so a limit of 5000000000 becomes
    // 10000 instead of overflowing the cast to int.
    const int limit = static_cast<int>(std::min<std::int64_t>(web::query_int(r, "limit", 100, 0), 10000));
    auto list = [&engine, limit] { return Json{{"runs", engine()->list_all_runs(limit)}}; };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });
  server.set_handler("handle_delete_all_workflow_runs_global", [engine](Request&) -> platform::Task<Response> {
    auto remove = [&engine] { return engine()->delete_all_runs(); };
    const long long removed = co_await platform::offload(remove);
    co_return web::ok(Json{{"removed", removed}});
  });
  server.set_handler("handle_list_workflow_runs", [engine](Request& r) -> platform::Task<Response> {
    const std::string agent = r.param("agent"), wid = r.param("wid");
    // The 20 is fixed here: unlike the list over all workflows, this route reads no limit from the
    // query.
    auto list = [&engine, &agent, &wid] { return Json{{"runs", engine()->list_runs(agent, wid, 20)}}; };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });
  server.set_handler("handle_get_workflow_run", [engine](Request& r) -> platform::Task<Response> {
    const std::string agent = r.param("agent"), rid = r.param("rid");
    auto read = [&engine, &agent, &rid] { return engine()->get_run(agent, rid); };
    auto run = co_await platform::offload(read);
    if (!run) throw ClientError(404, "Run '" + rid + "' not found");
    co_return web::json(*run);
  });
  server.set_handler("handle_delete_all_workflow_runs", [engine](Request& r) -> platform::Task<Response> {
    const std::string agent = r.param("agent"), wid = r.param("wid");
    // Works through the engine's cleanup with 0 as the last argument, and reports the count it
    // returns as removed.
    auto remove = [&engine, &agent, &wid] { return engine()->cleanup_old_runs(agent, wid, 0); };
    const int removed = co_await platform::offload(remove);
    co_return web::ok(Json{{"removed", removed}});
  });
  server.set_handler("handle_delete_workflow_run", [engine](Request& r) -> platform::Task<Response> {
    const std::string agent = r.param("agent"), rid = r.param("rid");
    auto remove = [&engine, &agent, &rid] { return engine()->delete_run(agent, rid); };
    if (!co_await platform::offload(remove)) throw ClientError(404, "Run '" + rid + "' not found");
    co_return web::ok();
  });
}

// The agents' workflow secrets.
void install_secret_routes(web::APIServer& server, const auto& storage, const auto& agent_paths) {
  // Shared by both list routes: the one without an agent in its path passes "_global" as the
  // owner. The store is built inside the call, so it is opened on the pool.
  auto list_secrets = [storage](const std::string& agent) {
    data::SecretStore store(storage());
    return Json{{"agent", agent}, {"secrets", store.list_secrets(agent, true)}};
  };
  server.set_handler("handle_list_secrets", [list_secrets](Request&) -> platform::Task<Response> {
    auto list = [&list_secrets] { return list_secrets("_global"); };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });
  server.set_handler("handle_list_agent_secrets", [list_secrets](Request& r) -> platform::Task<Response> {
    const std::string agent = r.param("agent");
    auto list = [&list_secrets, &agent] { return list_secrets(agent); };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });
  server.set_handler("handle_list_secrets_agents", [agent_paths](Request&) -> platform::Task<Response> {
    Json paths = co_await platform::offload(agent_paths);
    co_return web::json(Json{{"agents", paths}});
  });
  server.set_handler("handle_set_secret", [storage](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    // The name is stored as given: one with blanks or line breaks around it
    // is refused by the store's rule rather than stored under another name.
    std::string name = web::text_field(body, "name", "");
    // The stripped text serves only this test, so a name made of blanks alone is refused here, and
    // any other name goes on to the store with its blanks intact.
    if (text::strip(name).empty()) throw ClientError::not_ok(400, "Secret name cannot be empty");
    std::string value = web::text_field(body, "value", "");
    if (value.empty()) throw ClientError::not_ok(400, "Secret value cannot be empty");
    const std::string agent = r.param("agent"), description = web::text_field(body, "description", "");
    auto save = [&storage, &agent, &name, &value, &description] {
      data::SecretStore store(storage());
      // Only the store's invalid_argument is the client's mistake and becomes a 400 with its
      // message; other failures pass through unchanged.
      try {
        return store.set_secret(agent, name, value, description);
      } catch (const std::invalid_argument& e) {
        throw ClientError::not_ok(400, e.what());
      }
    };
    Json saved = co_await platform::offload(save);
    co_return web::ok(Json{{"secret", saved}});
  });
  server.set_handler("handle_delete_secret", [storage](Request& r) -> platform::Task<Response> {
    const std::string agent = r.param("agent"), name = r.param("name");
    auto remove = [&storage, &agent, &name] {
      data::SecretStore store(storage());
      return store.delete_secret(agent, name);
    };
    if (!co_await platform::offload(remove)) throw ClientError::not_ok(404, "Secret '" + name + "' does not exist");
    co_return web::ok();
  });
}

// Every agent's alarms.
void install_alarm_routes(web::APIServer& server, const auto& storage, const auto& alarms, const auto& agent_paths) {
  server.set_handler("handle_list_all_alarms", [storage](Request&) -> platform::Task<Response> {
    auto list = [&storage] {
      auto st = storage();
      Json all = Json::array();
      long long active = 0;
      Json modes = Json::object();
      for (const auto& agent : st->get_all_agent_paths()) {
        for (auto a : st->alarm_load(agent)) {
          a["agentid"] = agent;
          // An alarm without the field counts as active. Paused is later taken as the difference,
          // so 5 alarms with 3 active give 2 paused and the two always add up to the total.
          if (platform::json::truthy(a.value("enabled", Json(true)))) ++active;
          std::string m = platform::json::text_of(a, "mode", "");
          // Counts up from 0 the first time a mode is seen. Two daily alarms and one weekly give
          // {"daily": 2, "weekly": 1}.
          modes[m] = modes.value(m, 0) + 1;
          all.push_back(std::move(a));
        }
      }
      long long total = static_cast<long long>(all.size());
      return Json{{"alarms", all},
                  {"stats", {{"total", total}, {"active", active}, {"paused", total - active}, {"mode_counts", modes}}}};
    };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });
  server.set_handler("handle_list_alarms_agents", [agent_paths](Request&) -> platform::Task<Response> {
    Json paths = co_await platform::offload(agent_paths);
    co_return web::json(Json{{"agents", paths}});
  });
  server.set_handler("handle_list_agent_alarms", [storage](Request& r) -> platform::Task<Response> {
    std::string agent = r.param("agent");
    // An agent that may not read the list in full sees the alarms it set.
    const std::optional<std::vector<std::string>> only = web::alarm_list_setters(r, agent);
    auto list = [&storage, &agent, &only] {
      Json alarms = Json::array();
      for (auto& a : storage()->alarm_load(agent))
        if (!only || web::alarm_set_by(platform::json::text_of(a, "set_by", ""), *only)) alarms.push_back(std::move(a));
      return Json{{"agentid", agent}, {"alarms", std::move(alarms)}};
    };
    Json out = co_await platform::offload(list);
    co_return web::json(out);
  });
  // Looks the alarm up under the given agent and returns a copy of its record. It runs inside the
  // pool jobs, and its throw ends the job before any write.
  auto alarm_or_404 = [](data::AgentStorage& st, const std::string& agent, const std::string& id) {
    auto a = st.alarm_get(agent, id);
    if (!a) throw ClientError::not_ok(404, "Alarm '" + id + "' does not exist");
    return *a;
  };
  server.set_handler("handle_delete_alarm", [storage, alarms, alarm_or_404](Request& r) -> platform::Task<Response> {
    std::string agent = r.param("agent"), id = r.param("alarm_id");
    auto remove = [&storage, &alarm_or_404, &agent, &id] {
      auto st = storage();
      alarm_or_404(*st, agent, id);
      st->alarm_delete(agent, id);
    };
    co_await platform::offload(remove);
    // The scheduler is given the id alone, without the agent. Cancelling only after the lookup has
    // succeeded keeps a request naming the wrong agent from disarming another agent's alarm.
    alarms().cancel(id);
    co_return web::ok();
  });
  server.set_handler("handle_pause_alarm", [storage, alarms, alarm_or_404](Request& r) -> platform::Task<Response> {
    std::string agent = r.param("agent"), id = r.param("alarm_id");
    auto pause = [&storage, &alarm_or_404, &agent, &id] {
      auto st = storage();
      alarm_or_404(*st, agent, id);
      // The row stays and only its switch changes, so resuming can arm the alarm again from the
      // stored record.
      st->alarm_update(agent, id, Json{{"enabled", false}});
    };
    co_await platform::offload(pause);
    alarms().cancel(id);
    co_return web::ok();
  });
  server.set_handler("handle_resume_alarm", [storage, alarms, alarm_or_404](Request& r) -> platform::Task<Response> {
    std::string agent = r.param("agent"), id = r.param("alarm_id");
    auto resume = [&storage, &alarm_or_404, &agent, &id] {
      auto st = storage();
      // The record is read before the update, so the returned copy still holds the old switch
      // values; the handler sets the same two fields on it before arming.
      Json a = alarm_or_404(*st, agent, id);
      st->alarm_update(agent, id, Json{{"enabled", true}, {"triggered_once", false}});
      return a;
    };
    Json a = co_await platform::offload(resume);
    a["enabled"] = true;
    a["triggered_once"] = false;
    alarms().schedule(agent, a);
    // A trigger time already past (a finished once-only alarm) was replaced
    // by the next one when the alarm was armed: the stored record shows it.
    if (auto armed = alarms().armed(id); armed && armed->contains("next_trigger")) {
      Json next = (*armed)["next_trigger"];
      // The second write is made only when arming changed the time. A daily alarm resumed before
      // its stored trigger may keep that time and needs none.
      if (next != a.value("next_trigger", Json())) {
        auto record = [&storage, &agent, &id, &next] { storage()->alarm_update(agent, id, Json{{"next_trigger", next}}); };
        co_await platform::offload(record);
      }
    }
    co_return web::ok();
  });
}

}  // namespace

// The factories keep a reference to deps and are copied into the handlers, so deps has to live as
// long as the server can call them. Its members are read at each request, not at installation.
void install_workflow_routes(web::APIServer& server, WorkflowRoutesDeps& deps) {
  auto storage = [&deps]() {
    // Falls back to a new storage on the default path with the default cipher, both when no
    // provider was given and when the provider returns null.
    auto s = deps.storage ? deps.storage() : nullptr;
    return s ? s : std::make_shared<data::AgentStorage>(std::filesystem::path{}, data::default_secret_cipher());
  };
  // A new engine is made per call with a copy of the current environment, so handlers share no
  // engine between requests.
  auto engine = [&deps, storage]() { return std::make_shared<WorkflowEngine>(storage(), deps.environment); };
  auto alarms = [&deps]() -> AlarmScheduler& {
    // A missing scheduler shows up only when a route asks for it; routes that never touch alarms
    // work without one.
    if (!deps.environment.alarms) throw std::logic_error("no alarm scheduler was given to the workflow routes");
    return *deps.environment.alarms;
  };
  auto clock = [&deps]() -> platform::Clock& {
    return deps.environment.clock ? *deps.environment.clock : platform::system_clock();
  };
  // Every agent of the registry, and the paths that own rows without one.
  auto agent_paths = [storage]() {
    auto st = storage();
    // The set merges both sources, so an agent that has rows and is also registered appears once,
    // and the answer comes out in sorted order.
    std::set<std::string> paths = st->get_all_agent_paths();
    for (auto& [path, name] : st->list_names()) paths.insert(std::move(path));
    Json out = Json::array();
    for (const auto& p : paths) out.push_back(p);
    return out;
  };

  // The three workflow groups install through the wrapper and so see agent 1 under one name; the
  // secret and alarm groups take the server directly and get the path's agent as written.
  AgentOneAsOne workflows{server};
  install_workflow_definition_routes(workflows, deps, engine, storage, alarms);
  install_workflow_schedule_routes(workflows, engine, alarms, clock);
  install_workflow_run_routes(workflows, engine);
  install_secret_routes(server, storage, agent_paths);
  install_alarm_routes(server, storage, alarms, agent_paths);
}

}  // namespace corvane::workflow
