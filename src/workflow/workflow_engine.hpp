#pragma once
// Workflows: named, ordered lists of steps that belong to one agent and run on
// demand, from the workflow timer or from an alarm. WorkflowEngine holds no
// state of its own beyond its storage handle and its environment: every
// definition and run record lives in the agent registry, so callers build a
// fresh engine per use.
//
// Runs execute on the event loop. Step results and secrets reach code and
// shell steps as environment variables, never spliced into the command text.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/task.hpp"
#include "tools/request_context.hpp"
#include "tools/route_rule.hpp"

namespace corvane::platform {
class Clock;
class CommandRunner;
}  // namespace corvane::platform
namespace corvane::data {
class AgentStorage;
struct UploadRecord;
}  // namespace corvane::data
namespace corvane::llm {
class LLMClient;
}
namespace corvane::tools {
class SkillRegistry;
class ExecutionEngine;
class OpenedFolder;
class OpenedFile;
struct SkillCall;
}  // namespace corvane::tools

namespace corvane::workflow {

class AlarmScheduler;
class WorkflowTimerScheduler;

// "Workflow not found: {agent_path}/{workflow_id}".
class WorkflowNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One element found in a browser page.
struct PageElement {
  std::string text;
  Json attributes = Json::object();  // name -> value
};

// The run's browser page: the four operations the browser steps use.
class WorkflowPage {
 public:
  virtual ~WorkflowPage() = default;
  // Every element matching the locator, in page order.
  virtual std::vector<PageElement> find_all(const std::string& locator) = 0;
  virtual std::string screenshot_png() = 0;  // the full page, as a PNG picture
  virtual Json evaluate(const std::string& script) = 0;
  virtual void close() = 0;
};

// Opens `url` for a browser profile (empty: the default profile) on behalf of
// an agent and returns its page; throws with the reason when it cannot.
using BrowserOpener = std::function<platform::Task<std::shared_ptr<WorkflowPage>>(
    std::string url, std::string profile, std::string agent_path)>;

// Engines whose environment names no opener use the one the program's owner
// installed as platform::ProcessView<BrowserOpener> (the application installs
// the controlled browser's); with none, browser steps are simulated.

// What the engine reaches outside the registry. Every member has a working
// default; tests replace what they fake.
struct WorkflowEnvironment {
  platform::Clock* clock = nullptr;  // null: the system clock
  // The owner's schedulers (the application's); what needs one that was not
  // given fails with std::logic_error.
  AlarmScheduler* alarms = nullptr;
  WorkflowTimerScheduler* timer = nullptr;
  // Whether an agent holds a capability ("execution", "local_comm", ...);
  // empty: every capability is refused.
  std::function<bool(const std::string& agent, const std::string& capability)> permission_check;
  // The agents that started these runs for their owner (the agent that
  // asked, and every agent whose input that agent's turn took); empty: the
  // owner itself, or a person. Each step runs with what the owner and every
  // one of them hold, its commands in the most confined of their modes, and
  // an alarm a step sets is set by them. The agents that wrote a workflow
  // bind each of its runs the same way (WorkflowRunContext::written_by).
  std::vector<std::string> acting_agents;
  // The access rule of the routes, which decides the steps that do a tool's
  // work as it decides that tool (tools/route_rule.hpp); empty: the rule
  // installed in the run's skill registry.
  tools::RouteRule route_rule;
  // Empty: the installed opener (see BrowserOpener above).
  BrowserOpener open_browser;
  // Runs xdotool; null: real child processes.
  platform::CommandRunner* commands = nullptr;
  // Copies a produced file, opened and judged, into the uploads store with
  // its owner's record; empty: the process's uploads store.
  std::function<Json(const tools::OpenedFile& file, const std::string& shown, const std::string& description,
                     const data::UploadRecord& owner)>
      store_file;
  // The owner's shared model client, for runs whose own has no key; empty: none.
  std::function<std::shared_ptr<llm::LLMClient>()> global_llm;
  // Builds a client from the model settings; empty: from the live configuration.
  std::function<std::shared_ptr<llm::LLMClient>()> model_chain_llm;
  // E-mail: the saved settings of the e-mail tool, the CA file for TLS (tests).
  std::filesystem::path email_config_path;
  std::string smtp_ca_file;
  // The configuration's smtp section when enabled (host, port, user,
  // password, from, use_tls); empty: the live configuration.
  std::function<std::optional<Json>()> smtp_section;
  // The outbound guard's policy for API calls; empty: the live configuration.
  std::function<platform::outbound::Policy()> outbound_policy;
  // The data folder holding the agents' own folders; empty: the configuration's.
  std::filesystem::path data_dir;
};

// Everything one run hands to templates, conditions and step handlers.
struct WorkflowRunContext {
  std::string agentid;
  Json variables = Json::object();
  Json secrets = Json::object();        // name -> plain value
  // Names of stored secrets whose value could not be deciphered, and why
  // when it is the key (a damaged key file, named).
  std::vector<std::string> unreadable_secrets;
  std::string secret_key_problem;
  Json steps_results = Json::object();  // "N" -> {result, error, status}
  std::shared_ptr<WorkflowPage> browser_page;
  std::shared_ptr<tools::SkillRegistry> skill_registry;
  std::shared_ptr<tools::ExecutionEngine> executor;
  std::shared_ptr<llm::LLMClient> llm_client;
  // The model client of the request that started the run (a tool call), if any.
  std::shared_ptr<llm::LLMClient> request_llm_client;
  std::string workflow_id;
  std::string workflow_name;
  std::string trigger_source = "manual";
  // The mode the run's commands take ("local" or "sandbox"; empty: the
  // engine's): the file rule judges the run's paths in it.
  std::string execution_mode;
  // Why the run holds none of its owner's secrets (another agent started it
  // or wrote the workflow); empty: the run is of the owner's own doing.
  std::string secrets_withheld;
  // The agents besides the owner whose requests created or changed the
  // workflow, as stored when the run started. Every one of them but agent 1
  // binds the run as an agent that started it does: the run is theirs as
  // much as a turn they started would be (see WorkflowEngine::run_starters).
  tools::TurnStarters written_by;
  // The profile of `browser_page` ("default" when the step named none).
  std::string browser_profile;
  // The owner's workspace, where the run's commands, code steps and tools
  // work and its relative file names start; empty: not found yet (a run with
  // no owner has none, and its commands are refused).
  std::string work_dir;
  // work_dir as checked, when the run works in an exchange folder (its
  // starters may not reach the owner's files): steps are handed this
  // descriptor, never the name again.
  std::shared_ptr<const tools::OpenedFolder> work_folder;
};

class WorkflowEngine {
 public:
  explicit WorkflowEngine(std::shared_ptr<data::AgentStorage> storage = nullptr,
                          WorkflowEnvironment env = WorkflowEnvironment());

  data::AgentStorage& storage() { return *storage_; }
  const WorkflowEnvironment& environment() const { return env_; }

  // ---- definitions
  std::vector<Json> list_workflows(const std::string& agent_path = {});
  std::optional<Json> get_workflow(const std::string& agent_path, const std::string& workflow_id);
  // The owner of the workflow that an alarm aimed at another agent is bound
  // to: the agent whose workflow `workflow_id` records `alarm_id` as its
  // alarm (the binding its owner made), or nothing.
  std::optional<std::string> alarm_bound_owner(const std::string& workflow_id, const std::string& alarm_id);
  // `writers`: the agents whose request this write is (the caller and the
  // agents that started its turn; empty: a person). Those other than the
  // owner are added to the workflow's `written_by`: its runs then hold none
  // of the owner's secrets, and each run is bound by them as a turn they
  // started is (run_starters). Only a person's save of the steps replaces
  // the record (with nobody); any agent's save, the owner's own turn
  // included, keeps it and adds its writers, so no agent has the owner
  // launder another agent's steps by saving them again. A person's save of
  // other fields and a person's move keep it as it is; an agent's move adds
  // the former owner. A client's `written_by` is ignored.
  Json create_workflow(const std::string& agent_path, Json data, const std::vector<std::string>& writers = {});
  Json update_workflow(const std::string& agent_path, const std::string& workflow_id, Json data,
                       const std::vector<std::string>& writers = {});
  bool delete_workflow(const std::string& agent_path, const std::string& workflow_id);
  Json duplicate_workflow(const std::string& agent_path, const std::string& workflow_id,
                          const std::string& new_name = {}, const std::vector<std::string>& writers = {});

  // ---- runs
  platform::Task<Json> run_workflow(std::string agent_path, std::string workflow_id, Json variables,
                                    std::shared_ptr<tools::SkillRegistry> skills,
                                    std::shared_ptr<tools::ExecutionEngine> executor,
                                    std::shared_ptr<llm::LLMClient> llm,
                                    std::shared_ptr<llm::LLMClient> request_llm = nullptr);
  std::vector<Json> list_runs(const std::string& agent_path, const std::string& workflow_id = {}, int limit = 20);
  std::vector<Json> list_all_runs(int limit = 100);
  // A run record by its id, judged by the agent it is filed under: a run of
  // another agent is not found (nullopt, false).
  std::optional<Json> get_run(const std::string& agent_path, const std::string& run_id);
  bool delete_run(const std::string& agent_path, const std::string& run_id);
  long long delete_all_runs();
  int cleanup_old_runs(const std::string& agent_path, const std::string& workflow_id = {}, int keep_count = 50);
  Json toggle_workflow(const std::string& agent_path, const std::string& workflow_id,
                       std::optional<bool> enabled = std::nullopt);
  // The same steps in another order: who wrote them is kept.
  Json reorder_steps(const std::string& agent_path, const std::string& workflow_id, const Json& step_ids);
  Json get_stats(const std::string& agent_path = {});
  // Runs left "running" by a process that ended are marked failed; the count.
  long long mark_interrupted_runs();

  // ---- steps (used by the runner; public for tests)
  platform::Task<Json> execute_step(const Json& step, WorkflowRunContext& context);
  // Every step type the engine runs, with the rule it is decided by (the
  // tool or route that does the same work). A type not listed is refused.
  static std::vector<std::pair<std::string, std::string>> step_rules();

  // ---- templates and files
  static std::string render_template(const std::string& tmpl, const WorkflowRunContext& context);
  static Json render_params(const Json& params, const WorkflowRunContext& context);
  // Relative names start at `work_dir` (the run's workspace); without one
  // they name nothing.
  static std::vector<Json> detect_files_in_result(const std::string& step_type, const Json& step_result,
                                                  const Json& step_params,
                                                  const std::filesystem::path& work_dir = std::filesystem::path());

 private:
  void setup_workflow_schedule(const std::string& agent_path, const std::string& workflow_id,
                               const std::string& workflow_name, const Json& schedule_config);
  void remove_workflow_schedule(const std::string& agent_path, const std::string& workflow_id);
  // Hands the alarms that start a moved workflow to its new owner.
  void move_workflow_alarms(const std::string& from, const std::string& to, const std::string& workflow_id,
                            const std::string& bound_alarm_id);
  // update_workflow; `person_may_replace`: a person's save of steps here
  // makes the workflow the owner's again (not so for a reordering).
  Json apply_update(const std::string& agent_path, const std::string& workflow_id, Json data,
                    const std::vector<std::string>& writers, bool person_may_replace);
  AlarmScheduler& alarms() const;
  WorkflowTimerScheduler& timer() const;
  platform::Clock& clock() const;
  // The acting agents other than `owner` (see WorkflowEnvironment::acting_agents).
  std::vector<std::string> acting_besides(const std::string& owner) const;
  // The agents besides the owner that bind a run: those acting for it, and
  // those (agent 1 aside, which reads every agent's) whose requests wrote
  // it. The run is a turn they started: each step holds no more than the
  // owner and every one of them hold, its commands run in the most confined
  // of their modes, and where they may not reach the owner's files it works
  // in their exchange folder of the owner's workspace, in the light sandbox.
  tools::TurnStarters run_starters(const WorkflowRunContext& ctx) const;
  // Whether the owner and each of `starters` hold `capability`.
  bool permitted(const std::string& owner, const tools::TurnStarters& starters, const std::string& capability) const;
  bool permitted(const WorkflowRunContext& ctx, const std::string& capability) const {
    return permitted(ctx.agentid, run_starters(ctx), capability);
  }
  // The call a step makes when it does a tool's work: the owner as the
  // calling agent, the run's starters as the agents that started its turn,
  // their rights, the run's mode and folder, and the routes' rule. Steps ask
  // the tool's own check with it, and skill steps hand it to the tool.
  tools::SkillCall step_call(const WorkflowRunContext& ctx) const;
  // The text of a refused step ("Permission denied: agent 3 may not ..."):
  // a run started for the owner by another agent names that agent, whose
  // rights bound the run, and one another agent wrote names the writer.
  std::string refusal(const WorkflowRunContext& ctx, const std::string& what) const;
  // A refusal in a tool rule's own words, with what a person can do about a
  // workflow other agents wrote.
  std::string rule_refusal(const WorkflowRunContext& ctx, const std::string& why) const;
  // Throws the step's refusal when the owner's tool list does not hold
  // `tool`, the tool that does the step's work (`work` says how, after "the
  // tool that"). Agents without a list hold every tool. Reads the registry
  // on the worker pool.
  platform::Task<void> require_listed_tool(const WorkflowRunContext& ctx, std::string tool, std::string work);
  // What a refusal adds when the workflow's writers bind the run: who wrote
  // it, and that a person's save of its steps makes it the owner's again.
  std::string writers_note(const WorkflowRunContext& ctx) const;
  // What a person does to make a workflow others wrote wholly its owner's
  // again: save its steps.
  static std::string resave_advice(const WorkflowRunContext& ctx);
  // The owner's execution mode ("local" or "sandbox"; empty: the engine's).
  // Blocking: reads the registry.
  std::string execution_mode_of(const std::string& agent);
  // The mode a run's commands take: the owner's, confined further by each
  // starter's (run_starters). Blocking: reads the registry.
  std::string run_execution_mode(const std::string& owner, const tools::TurnStarters& starters);
  // The workspace of a run's owner, created; empty for a run without an
  // owner. An exchange folder comes with its checked descriptor in
  // `checked`. Blocking.
  std::string owner_workspace(const std::string& owner, const tools::TurnStarters& starters,
                              std::shared_ptr<const tools::OpenedFolder>* checked = nullptr) const;
  // Whether a run for `owner` bound by `starters` reaches its files: none of
  // them is kept from them (tools/starter_reach.hpp).
  static bool run_reaches_owner_files(const std::string& owner, const tools::TurnStarters& starters);
  // The run's workspace (found once per run, on the worker pool); empty:
  // the run has none.
  platform::Task<std::string> run_workspace(WorkflowRunContext& ctx) const;
  // Why a run for `owner` of a workflow `writers` wrote gets no secrets: the
  // agents other than the owner that start it or wrote it; empty when it
  // gets them.
  std::string secrets_withheld_reason(const std::string& owner, const tools::TurnStarters& writers) const;
  // The run's secrets (the agent's over the global ones); the names of those
  // stored but undecipherable go to `unreadable`.
  Json load_secrets(const std::string& agent_path, std::vector<std::string>* unreadable = nullptr,
                    std::string* key_problem = nullptr);
  // The files a successful step produced that its run's owner may read,
  // copied into the uploads store: their stored records. Blocking.
  Json register_step_files(const WorkflowRunContext& ctx, const std::string& step_type, const Json& result,
                           const Json& params, const std::string& description);

  // Step handlers: the rendered parameters (and the stored ones, before
  // rendering) in, the result text out; a failure throws with the step's
  // error text. Each asks the rule of the tool that does the same work
  // before it acts (the walk in workflow_steps.cpp).
  using StepHandler = platform::Task<std::string> (WorkflowEngine::*)(Json params, WorkflowRunContext& ctx,
                                                                      const Json& raw_params);
  struct WalkedStep;
  static std::span<const WalkedStep> walked_steps();
  static const WalkedStep* walked_step(const std::string& type);
  platform::Task<std::string> step_code(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_shell(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_llm(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_skill(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_delay(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_api_call(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_condition(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_send_email(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_alarm(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  std::vector<std::string> alarm_setters(const WorkflowRunContext& ctx) const;
  platform::Task<std::string> step_browser_open(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  BrowserOpener browser_opener() const;
  // The controlled browser's rule for the run's page, asked by every step
  // that acts on it; throws the step's refusal.
  platform::Task<void> require_page_rule(WorkflowRunContext& ctx);
  platform::Task<std::string> step_browser_extract(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_browser_screenshot(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> step_keyboard(Json params, WorkflowRunContext& ctx, const Json& raw_params);
  platform::Task<std::string> run_commands(std::string language, std::string code, std::int64_t timeout,
                                           WorkflowRunContext& ctx, const Json& raw_params, bool shell_step);
  std::shared_ptr<llm::LLMClient> choose_llm_client(const WorkflowRunContext& ctx) const;

  std::shared_ptr<data::AgentStorage> storage_;
  WorkflowEnvironment env_;
};

// The shell-safe form of a code text: every template reference becomes a
// reference to an environment variable holding its rendered value. Returns
// the code and the variables. `language` decides how a variable is read
// ("${NAME}" for shells, os.environ for Python, $env:NAME for PowerShell).
struct BoundCode {
  std::string code;
  std::vector<std::pair<std::string, std::string>> env;
};
BoundCode bind_template_variables(const std::string& code, const std::string& language,
                                  const WorkflowRunContext& context);

// The names of the secrets that `params` (any text in it, at any depth)
// refers to as {{secrets.NAME}} and the run does not hold: a step that needs
// one fails instead of running with empty text. A secret stored with an
// empty value is held (it renders empty).
std::vector<std::string> missing_secret_references(const Json& params, const WorkflowRunContext& context);

// Text with every secret value of the run written as "****".
std::string mask_secrets(const std::string& text, const Json& secrets);

// "Invalid {field}: '{value}', only letters, numbers, underscores, dots and hyphens allowed".
std::string safe_path_segment(const std::string& value, const std::string& field_name);

}  // namespace corvane::workflow
