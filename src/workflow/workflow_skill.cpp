/*
 * Gives agents one tool that manages workflows, their runs and their secrets, chosen by an
 * `action` parameter. execute works out who is calling and which agent is meant, finds the action
 * in a table, asks the rule of the matching route and only then runs the handler; the handlers
 * rely on that order and do not ask the rule themselves. They parse and normalise the parameters,
 * call the workflow engine or the secret store, and answer with a readable message plus JSON
 * output. Bad input found on the way is thrown as ToolFailure and becomes a failed result in
 * execute. Engines are built per call, and a run that other agents have a part in gets one
 * narrowed to their rights.
 */
#include "workflow/workflow_skill.hpp"

#include <algorithm>
#include <map>

#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "data/permissions.hpp"
#include "data/secret_store.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "tools/skill_registry.hpp"
#include "tools/turn_origin.hpp"
#include "workflow/recurrence.hpp"

namespace corvane::workflow {
namespace {

namespace text = platform::text;
using tools::SkillParameter;
using tools::SkillResult;

// One row per accepted step type. validate_steps refuses a step whose `required` values are
// missing or blank, and lifts `keys` from the step's top level into its params. The text of `help`
// up to the first ". " doubles as the default step name, so rewording it renames new steps that
// come without a name.
struct StepType {
  const char* type;
  std::vector<std::string> required;
  std::vector<std::string> keys;  // parameter keys taken from the step's top level
  const char* help;               // default name, then ". " and the rest
};

// The step types the tool accepts (the keyboard step is for workflows written
// through the admin API only).
const std::vector<StepType>& step_types() {
  // Built once and not changed afterwards, so the pointers find_type hands out stay valid. The
  // skill row has no keys because validate_steps takes any top-level key of a skill step.
  static const std::vector<StepType> t = {
      {"skill", {"name"}, {}, "Call a built-in skill directly (no command-line tool to install). Required parameter: name (skill name, e.g. web-search/academic-search/web-read/url-read/eastmoney-stock/yahoo-finance). Other parameters are passed to the skill. Example: {\"type\": \"skill\", \"params\": {\"name\": \"web-search\", \"query\": \"AI news\"}}"},
      {"code", {"code"}, {"code", "command", "timeout", "language"}, "Run code (Python/Shell/Bash/PowerShell/Cmd). Reuses the agent's execution engine with its security check and auto-fix. Required: code. Optional: language (python/shell/bash/powershell/cmd/system, default shell), timeout (1-600 seconds, default 120). Example: {\"type\": \"code\", \"params\": {\"language\": \"python\", \"code\": \"print(1 + 1)\"}}"},
      {"llm", {"prompt"}, {"model", "prompt", "system", "max_tokens", "temperature"}, "Call the LLM. Reuses the agent's model client for summarising, analysing, translating and reasoning. Required: prompt. Optional: system (default: a general assistant), model (default: the agent's current model), temperature (0-2, default 0.7), max_tokens (default 4096). Example: {\"type\": \"llm\", \"params\": {\"prompt\": \"Summarise: {{steps.1.result}}\"}}"},
      {"shell", {"command"}, {"command", "timeout"}, "Execute Shell Command. Required: command. Optional: timeout (1-600 seconds, default 120). Step results and secrets referenced in the command reach it as environment variables. Example: {\"type\": \"shell\", \"params\": {\"command\": \"ls -la\"}}"},
      {"browser-open", {"url"}, {"url", "profile"}, "Open webpage. Required: url. Optional: profile (browser profile name). Example: {\"type\": \"browser-open\", \"params\": {\"url\": \"https://example.com\"}}"},
      {"browser_extract", {"selector"}, {"selector", "attribute"}, "Extract page content. Required: selector (CSS selector). Optional: attribute (default text). Requires browser-open first. Example: {\"type\": \"browser_extract\", \"params\": {\"selector\": \"h1\"}}"},
      {"browser-screenshot", {"save_path"}, {"save_path"}, "Screenshot. Required: save_path. Requires browser-open first. Example: {\"type\": \"browser-screenshot\", \"params\": {\"save_path\": \"/tmp/page.png\"}}"},
      {"delay", {"seconds"}, {"seconds"}, "Wait. Required: seconds (0.1-300). Example: {\"type\": \"delay\", \"params\": {\"seconds\": 5}}"},
      {"api_call", {"url"}, {"url", "body", "method", "headers"}, "Call HTTP API. Required: url. Optional: method (default GET), headers (JSON), body. Example: {\"type\": \"api_call\", \"params\": {\"url\": \"https://api.example.com/data\", \"method\": \"GET\"}}"},
      {"condition", {"expression"}, {"on_true", "on_false", "expression"}, "Conditional judgment. Required: expression (a boolean expression that can read steps and variables). Optional: on_true (default next), on_false (default stop). Example: {\"type\": \"condition\", \"params\": {\"expression\": \"steps[1]['status'] == 'success'\", \"on_false\": \"stop\"}}"},
      {"send_email", {"to"}, {"cc", "to", "body", "subject", "smtp_from", "smtp_host", "smtp_port", "smtp_user", "content_type", "smtp_use_tls", "smtp_password"}, "Send email (via SMTP). Required: to. Optional: subject, body, cc, content_type (plain/html). SMTP settings, in order of priority: step parameters > secret manager (SMTP_HOST etc.) > settings saved by the email skill. Example: {\"type\": \"send_email\", \"params\": {\"to\": \"user@example.com\", \"subject\": \"Report\", \"body\": \"{{steps.2.result}}\"}}"},
      {"email", {"to"}, {"cc", "to", "body", "subject", "smtp_from", "smtp_host", "smtp_port", "smtp_user", "content_type", "smtp_use_tls", "smtp_password"}, "Send email (alias of send_email, works exactly the same). Required: to. Optional: subject, body, cc, content_type (plain/html). Example: {\"type\": \"email\", \"params\": {\"to\": \"user@example.com\", \"subject\": \"Report\"}}"},
      {"alarm", {"target_agentid", "message"}, {"mode", "time", "label", "message", "weekdays", "month_days", "max_triggers", "target_agentid", "interval_seconds"}, "Alarm step: set an alarm in the workflow that reminds the given agent to do something. Required: target_agentid, message. Optional: mode (default once), time (default 09:00), label, weekdays, month_days, interval_seconds, max_triggers. The alarm reminds the target agent; it does not run a workflow. Example: {\"type\": \"alarm\", \"params\": {\"target_agentid\": \"trader\", \"message\": \"Check the market\", \"mode\": \"daily\", \"time\": \"09:30\"}}"},
  };
  return t;
}

// Exact, case-sensitive match; null for an unknown type. Aliases and other spellings are the
// business of resolve_type.
const StepType* find_type(const std::string& type) {
  for (const auto& t : step_types())
    if (type == t.type) return &t;
  return nullptr;
}

// For browser-open the help starts "Open webpage. Required: url", which gives the name "Open
// webpage". A help text without ". " is used whole.
std::string default_name(const StepType& t) {
  std::string help = t.help;
  auto dot = help.find(". ");
  return dot == std::string::npos ? help : help.substr(0, dot);
}

// Targets must be types listed in step_types(), since validate_steps dereferences the lookup of
// the resolved type without a null test. The entry mapping browser_extract to itself is needed: it
// lets "browser-extract" and "browserextract" resolve, because the loose comparisons look at
// aliases only.
const std::vector<std::pair<std::string, std::string>>& type_aliases() {
  static const std::vector<std::pair<std::string, std::string>> a = {
      {"browser_open", "browser-open"},   {"browseropen", "browser-open"},     {"open_browser", "browser-open"},
      {"open-browser", "browser-open"},   {"open", "browser-open"},            {"navigate", "browser-open"},
      {"browser_screenshot", "browser-screenshot"}, {"browserscreenshot", "browser-screenshot"},
      {"screenshot", "browser-screenshot"}, {"browser_extract", "browser_extract"}, {"llm_call", "llm"},
      {"llmcall", "llm"},                 {"call_llm", "llm"},                 {"ai", "llm"},
      {"gpt", "llm"},                     {"skill_call", "skill"},             {"call_skill", "skill"},
      {"run_skill", "skill"},             {"run_code", "code"},                {"runcode", "code"},
      {"execute", "code"},                {"exec", "code"},                    {"script", "code"},
      {"api", "api_call"},                {"apicall", "api_call"},             {"http", "api_call"},
      {"http_request", "api_call"},       {"wait", "delay"},                   {"sleep", "delay"},
      {"if", "condition"},                {"branch", "condition"},             {"email", "send_email"},
      {"send-email", "send_email"},       {"sendemail", "send_email"},         {"mail", "send_email"}};
  return a;
}

// The loosest spelling used for comparison: "HTTP-Request" and "http request" both become
// "httprequest".
std::string compact(const std::string& s) {
  std::string out;
  for (char c : text::ascii_lower(s))
    if (c != '-' && c != '_' && c != ' ') out += c;
  return out;
}

// Tries the strictest reading first and loosens step by step, so an exact type name wins over an
// alias. "email" is a type of its own and stays "email", while "Email" misses the exact test and
// reaches send_email through the alias. Nothing found gives nullopt, which validate_steps reports
// as an invalid type.
std::optional<std::string> resolve_type(const std::string& given) {
  if (find_type(given)) return given;
  std::string lower = text::ascii_lower(given);
  // Hyphens and spaces become underscores, the form most aliases are written in: "Browser Open"
  // turns into "browser_open" and resolves to browser-open.
  std::string norm = lower;
  std::replace(norm.begin(), norm.end(), '-', '_');
  std::replace(norm.begin(), norm.end(), ' ', '_');
  for (const auto& [alias, target] : type_aliases())
    if (alias == norm) return target;
  // Catches type names that differ only in case and have no alias of the same spelling, such as
  // "Send_Email" or "Shell".
  if (find_type(lower)) return lower;
  // Needed for aliases that themselves contain a hyphen: "send-email" was compared as "send_email"
  // above, which is no alias, and matches only here in its lowercase form.
  for (const auto& [alias, target] : type_aliases())
    if (alias == lower) return target;
  // Last resort, with separators dropped on both sides: "httprequest" equals the compacted
  // "http_request" and gives api_call.
  std::string c = compact(given);
  for (const auto& [alias, target] : type_aliases())
    if (compact(alias) == c) return target;
  return std::nullopt;
}

// Decides whether a required step parameter counts as missing. Null, empty text, false, zero and
// empty lists or objects are blank, so a delay step with seconds 0 is refused as lacking
// `seconds`. Text is not trimmed: a single space or the text "0" is a value.
bool blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Reads a parameter as text whatever its JSON type: absent or null gives empty text, and a number
// or object its compact JSON, so a workflow_id sent as 12 reads as "12". Callers therefore cannot
// tell a missing parameter from an empty one; where that matters, as for schedule_mode in
// action_update, they look at the JSON itself.
std::string tool_param_text(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return platform::json::dumps_compact(*it);
}

// A refusal of the caller's input. Its text becomes the tool's answer unchanged in execute, so it
// has to be a complete message the calling agent can act on.
class ToolFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a parameter declared as JSON text. Absent, null and blank mean "not given" and yield
// nullopt, which lets action_update leave the field alone, while the text "[]" yields an empty
// list and does count as given. Only the JSON syntax is checked here; the shape of the value is
// left to the caller, as validate_steps does for steps.
std::optional<Json> parse_json_field(const Json& params, const char* key, const char* field_name) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  // A caller may send the list or object itself instead of its text; it is taken as it is.
  if (!it->is_string()) return *it;
  std::string v = text::strip(it->get<std::string>());
  if (v.empty()) return std::nullopt;
  auto parsed = platform::json::parse(v);
  if (!parsed) throw ToolFailure(std::string(field_name) + " JSON format error: not valid JSON");
  return *parsed;
}

// Who wrote a workflow besides its owner, as its listing says it.
std::string written_by_text(const Json& workflow) {
  // A workflow without recorded writers yields empty text, so the callers can append the result
  // without a test.
  const tools::TurnStarters writers = tools::setters_from_stored(platform::json::text_of(workflow, "written_by", ""));
  if (writers.empty()) return {};
  return ", written by agent " + tools::starters_text(writers);
}

// Indented JSON, as the results' output carries it.
std::string pretty_json(const Json& j) { return platform::json::dumps(j, 2); }

// The registry the secret store reads: the tool's, else the default one.
std::shared_ptr<data::AgentStorage> registry_or_default(const std::shared_ptr<data::AgentStorage>& storage) {
  // A null shared_ptr in the options is allowed here: a fresh storage with the default path and
  // cipher stands in for that one use. execute's agent lookup goes through this as well.
  return storage ? storage : std::make_shared<data::AgentStorage>(std::filesystem::path{}, data::default_secret_cipher());
}

// Icons for the status of a whole run. The words differ from those of a step, which step_icon
// handles: a run is "completed", a step is "success". Unknown and empty statuses, such as that of
// a workflow not run yet, get the dash.
std::string status_icon(const std::string& s) {
  if (s == "completed") return "✅";
  if (s == "failed") return "❌";
  if (s == "running") return "🔄";
  if (s == "stopped") return "⏹";
  return "➖";
}

std::string step_icon(const std::string& s) {
  if (s == "success") return "✅";
  if (s == "failed") return "❌";
  if (s == "skipped") return "⏭";
  return "➖";
}

// The ScheduleConfig a create or update call names through its schedule_* parameters.
Json schedule_config_of(const Json& params, const std::string& mode) {
  // The object is complete on each call: a parameter left out appears with its default, not with
  // the value stored earlier. An update that names schedule_mode "daily" alone therefore carries
  // the time 09:00, whatever time the workflow had before.
  std::string time = tool_param_text(params, "schedule_time");
  return Json{{"mode", mode},
              {"time", time.empty() ? std::string("09:00") : time},
              {"weekdays", day_list_text(platform::json::member(params, "schedule_weekdays"))},
              {"month_days", day_list_text(platform::json::member(params, "schedule_month_days"))},
              {"interval_seconds", params.value("schedule_interval_seconds", Json(0))},
              {"max_triggers", params.value("schedule_max_triggers", Json(0))}};
}

// An interval schedule shorter than a minute is never run by the timer:
// refused when it is set, rather than stored and silently skipped.
std::optional<std::string> interval_schedule_error(const Json& params, const std::string& mode) {
  // The other modes do not use the interval, so its value, the default 0 included, is not judged
  // for them.
  if (mode != "interval") return std::nullopt;
  const Json& v = platform::json::member(params, "schedule_interval_seconds");
  // A number or numeric text is read; anything else leaves 0 and is refused below. atof also gives
  // 0 for text that does not start with a number, so "abc" is refused while "90" passes.
  double seconds = 0;
  if (v.is_number()) seconds = v.get<double>();
  else if (v.is_string()) seconds = std::atof(v.get<std::string>().c_str());
  // The limit itself is allowed: 60 passes, 59.9 does not.
  if (seconds >= 60) return std::nullopt;
  return std::string("interval mode's schedule_interval_seconds must be at least 60 seconds");
}

// Written by hand, unlike the help of the `steps` parameter, so a change in step_types() has to be
// repeated here. The total of 13 counts send_email and email separately, as the table does.
const char* kDescription =
    "Workflow management: create, run and manage repeatable automated workflows with multiple steps. A workflow "
    "can be run again and again after it is created, which suits scheduled tasks, batch operations and automated "
    "testing. Secrets can be stored and referenced in steps as {{secrets.xxx}}; they are filled in only in runs of "
    "the workflow's owner's own doing (not in a run another agent started, or of a workflow another agent "
    "wrote).\n\n"
    "[Available step types (13 in total): each step's type must be one of the following]\n"
    "1. skill (recommended): call a built-in skill by name; the other parameters are passed to it. Required: name\n"
    "2. code: run code (python/shell/bash/powershell/cmd). Required: code. Optional: language, timeout\n"
    "3. llm: call the LLM. Required: prompt. Optional: system, model, temperature, max_tokens\n"
    "4. shell: run a shell command. Required: command. Optional: timeout\n"
    "5. browser-open: open a web page. Required: url. Optional: profile\n"
    "6. browser_extract: extract page content. Required: selector. Optional: attribute\n"
    "7. browser-screenshot: save a screenshot of the page. Required: save_path\n"
    "8. delay: wait. Required: seconds\n"
    "9. api_call: call an HTTP API. Required: url. Optional: method, headers, body\n"
    "10. condition: check a condition. Required: expression. Optional: on_true, on_false\n"
    "11. send_email / email: send an email (via SMTP). Required: to. Optional: subject, body, cc, content_type. "
    "Please configure SMTP through the email skill before first use\n"
    "12. alarm: set an alarm in the workflow that reminds the given agent to do something. Required: "
    "target_agentid, message. Optional: mode, time, label, weekdays, month_days, interval_seconds, max_triggers. "
    "Example: remind the agent trader daily at 09:30\n\n"
    "[Scheduled trigger] A workflow can run automatically on a schedule: set schedule_mode / schedule_time etc. "
    "when creating or updating it; the whole workflow runs when the timer fires.\n\n"
    "Create example: action=create, name=\"News digest\", steps='[{\"type\": \"skill\", \"params\": {\"name\": "
    "\"web-search\", \"query\": \"AI news\"}}, {\"type\": \"llm\", \"params\": {\"prompt\": \"Summarise: "
    "{{steps.1.result}}\"}}]'\n"
    "Delete example: action=delete, workflow_id=wf_xxx";

}  // namespace

// Who calls and whom the call is about, settled once in execute before the route rule is asked.
// `agent` equals `self` unless the call names a different agent, so the handlers use `agent` for
// store access and `self` to tell whether the workflow is the caller's own.
struct WorkflowSkill::Actor {
  std::string self;         // the calling agent's path ("default" for the main assistant)
  std::string caller_name;  // its name in permission checks
  std::function<bool(const std::string&)> check;  // the caller's own check, when the call brings one
  std::string agent;        // the agent acted on (the caller's own store key for itself)
  bool foreign = false;     // `agent` is not the caller itself
  tools::TurnStarters started_by;  // the agents whose input the calling turn took
};

// A bundle of references into execute's own locals, with no ownership. It stays valid because
// execute awaits the handler before it returns; a handler must not keep it, or hand it to work
// that outlives the call.
struct WorkflowSkill::ActionCall {
  const Json& params;
  const tools::SkillCall& call;
  const Actor& actor;
  WorkflowEngine& engine;
  std::string workflow_id;  // stripped; may be empty
};

// Declares the tool to the registry: its name, description and parameters. Nothing is read from
// storage here.
WorkflowSkill::WorkflowSkill(WorkflowSkillOptions options) : options_(std::move(options)) {
  name = "workflow";
  description = kDescription;
  category = "workflow";
  const std::vector<std::string> modes{"off", "once", "daily", "weekdays", "weekly", "monthly", "interval"};
  // The per-type part of this help is generated from step_types(), so a new row shows up in it
  // without further edits.
  std::string steps_help =
      "Step list as a JSON string (used by create/update). Each step: {\"id\": 1, \"type\": \"...\", \"name\": "
      "\"...\", \"params\": {...}}.\n";
  for (const auto& t : step_types()) {
    steps_help += std::string("- ") + t.type + ": required " + text::join(t.required, ", ");
    if (!t.keys.empty()) steps_help += "; keys " + text::join(t.keys, ", ");
    steps_help += "\n";
  }
  steps_help +=
      "Templates: {{steps.N.result}} (result of step N), {{variables.xxx}}, {{secrets.xxx}}, {{agentid}}, {{now}}";
  // Only `action` is declared as required. What else is needed depends on the action, and execute
  // and the handlers check it with messages of their own.
  parameters = {
      SkillParameter("action", "string",
                     "Action type: list, create, get (details), run, update, delete, enable, disable, runs (run "
                     "records), add_secret, list_secrets, delete_secret",
                     true),
      SkillParameter("agentid", "string",
                     "Agent ID owning the workflows; empty means the calling agent itself. 'default' and "
                     "'main_agent' name agent 1. Another agent's workflows are read only by agent 1, and changed "
                     "or run only by an agent holding every right their owner holds; such a run uses none of the "
                     "owner's secrets",
                     false),
      SkillParameter("workflow_id", "string", "Workflow ID (required by get/run/update/delete/enable/disable)", false,
                     Json("")),
      SkillParameter("name", "string", "Workflow name (used by create/update)", false, Json("")),
      SkillParameter("description", "string", "Workflow description (used by create/update)", false, Json("")),
      SkillParameter("steps", "string", steps_help, false, Json("")),
      // No default: the tool must tell a schedule_mode given in the call from one left out.
      SkillParameter("schedule_mode", "string",
                     "Scheduled trigger mode: off (no fixed time), once, daily, weekdays, weekly (given days), monthly "
                     "(given days), interval (custom interval)",
                     false, std::nullopt, modes),
      SkillParameter("schedule_time", "string", "Fixed trigger time, HH:MM format", false, Json("09:00")),
      SkillParameter("schedule_weekdays", "string", "Days of the week for weekly mode", false, Json("")),
      SkillParameter("schedule_month_days", "string", "Days of the month for monthly mode", false, Json("")),
      SkillParameter("schedule_interval_seconds", "integer", "Interval in seconds for interval mode", false, Json(0)),
      SkillParameter("schedule_max_triggers", "integer", "Maximum trigger count, 0 = unlimited", false, Json(0)),
      SkillParameter("variables", "string",
                     "Workflow variables as a JSON string (used by create/update), e.g. {\"url\": "
                     "\"https://example.com\"}",
                     false, Json("")),
      SkillParameter("run_variables", "string",
                     "Variables overriding the workflow's for this run, as a JSON string (used by run), e.g. "
                     "{\"post_content\": \"Hello!\"}",
                     false, Json("")),
      SkillParameter("enabled", "boolean", "Enabled/disabled (enable/disable actions do not read it)", false,
                     Json(true)),
      SkillParameter("secret_name", "string", "Secret name (used by add_secret/delete_secret), e.g. GITHUB_PAT, API_KEY",
                     false, Json("")),
      SkillParameter("secret_value", "string", "Secret value (used by add_secret), e.g. an access token", false,
                     Json("")),
      SkillParameter("secret_description", "string",
                     "Secret description (optional, used by add_secret), e.g. 'GitHub Personal Access Token'", false,
                     Json("")),
  };
}

// Takes the exact type name only; an alias or an unknown type gives empty text.
std::string WorkflowSkill::step_help(const std::string& type) {
  const StepType* t = find_type(type);
  return t ? t->help : "";
}

// Turns the steps of a call into the form that is stored: exactly id, type, name and params. It
// throws on the first bad step, and callers run it before they touch the engine, so a bad list
// changes nothing. Example: {"type": "Shell", "command": "ls"} as the first step becomes id 1,
// type "shell", name "Execute Shell Command" and params {"command": "ls"}.
Json WorkflowSkill::validate_steps(const Json& steps) {
  Json out = Json::array();
  if (!steps.is_array()) throw ToolFailure("steps must be a JSON list");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Json& step = steps[i];
    if (!step.is_object()) throw ToolFailure("Step #" + std::to_string(i) + " must be an object");
    std::string given = tool_param_text(step, "type");
    auto type = resolve_type(given);
    if (!type) {
      // The message lists the accepted names so that the calling agent can correct the step and
      // try again.
      std::vector<std::string> all;
      for (const auto& t : step_types()) all.push_back(t.type);
      std::sort(all.begin(), all.end());
      throw ToolFailure("Step #" + std::to_string(i) + " has an invalid type: '" + given +
                        "'. Recommended types: skill (call a built-in skill), code (run code), llm (call the model), "
                        "timer (run the whole workflow on a schedule through schedule_mode). Other types: shell, "
                        "api_call, browser-open, browser_extract, browser-screenshot, delay, condition, send_email. "
                        "All valid types: " +
                        text::join(all, ", "));
    }
    // The dereference holds because resolve_type returns either a name find_type has just found or
    // an alias target, and the targets are all rows of step_types().
    const StepType& t = *find_type(*type);
    // Params that are not an object, such as a text, are dropped and rebuilt from the step's top
    // level below.
    Json params = step.contains("params") && step["params"].is_object() ? step["params"] : Json::object();
    // These keys describe the step itself and are not taken for parameters.
    static const std::vector<std::string> reserved{"id", "name", "type", "params"};
    auto is_reserved = [&](const std::string& k) { return std::find(reserved.begin(), reserved.end(), k) != reserved.end(); };
    // A skill has parameters this table cannot know, so every other top-level key is passed on.
    // The top-level `name` is the step's label, though: the skill's own name has to stand in
    // params, or the step is refused for lacking it.
    if (*type == "skill") {
      for (auto it = step.begin(); it != step.end(); ++it)
        if (!is_reserved(it.key()) && !params.contains(it.key())) params[it.key()] = it.value();
    } else {
      // Other types take only their listed keys. What params already holds wins: a delay step with
      // seconds 5 at the top and 10 in params waits for 10. A listed key is not consulted
      // elsewhere once it has been copied.
      for (const auto& k : t.keys)
        if (step.contains(k) && !params.contains(k)) params[k] = step[k];
    }
    // With nothing recognised, the unlisted keys are kept as well. {"type": "delay", "secs": 5}
    // gets params {"secs": 5} and is still refused below, because `seconds` is missing.
    if (params.empty())
      for (auto it = step.begin(); it != step.end(); ++it)
        if (!is_reserved(it.key())) params[it.key()] = it.value();
    // Gathered in full before the refusal, so one message names all the missing parameters of the
    // step. Ranges and optional parameters are not judged here.
    std::vector<std::string> missing;
    for (const auto& r : t.required)
      if (!params.contains(r) || blank(params[r])) missing.push_back(r);
    std::string step_name = tool_param_text(step, "name");
    if (!missing.empty())
      throw ToolFailure("Step '" + (step_name.empty() ? "Step#" + std::to_string(i) : step_name) + "' (type=" +
                        *type + ") is missing required parameters: " + text::join(missing, ", ") +
                        ". Parameters of this step type: " + t.help);
    // A given id is kept as it is, without a check for duplicates; a missing or null one becomes
    // the position counted from 1. The error messages above count from 0, so "Step #0" is the step
    // that would get id 1.
    Json normalised = {{"id", step.contains("id") && !step["id"].is_null() ? step["id"] : Json(i + 1)},
                       {"type", *type},
                       {"name", step_name.empty() ? default_name(t) : step_name},
                       {"params", params}};
    out.push_back(std::move(normalised));
  }
  return out;
}

// The engine gets a copy of the environment but shares the storage, so engines built for separate
// calls work on the same records.
std::shared_ptr<WorkflowEngine> WorkflowSkill::engine() const {
  return std::make_shared<WorkflowEngine>(options_.storage, options_.environment);
}

// The call's own check, when there is one, gives the final answer, and the environment's check is
// not asked after it. Only a call without a check falls through to the environment, under
// `caller_name`, which is "main_agent" and not "default" for a call without an agent path.
bool WorkflowSkill::caller_permits(const Actor& actor, const std::string& capability) const {
  if (actor.check) {
    try {
      return actor.check(capability);
    } catch (const std::exception&) {
      return false;  // a failing check refuses
    }
  }
  // No check at all: refused.
  return options_.environment.permission_check && options_.environment.permission_check(actor.caller_name, capability);
}

// The agents to record as authors of a create or update: the caller and those whose input its turn
// took. The caller is listed for its own workflows too; the engine leaves out the owner when it
// adds writers to `written_by`.
std::vector<std::string> WorkflowSkill::writers_of(const Actor& actor) {
  std::vector<std::string> writers;
  tools::add_starter(writers, actor.self);
  tools::add_starters(writers, actor.started_by);
  return writers;
}

// Copies the environment, names the acting agents in it and wraps its permission check; the tool's
// own options stay untouched for later calls. action_run uses the result for one run. The wrapped
// check captures `this`, so the tool has to outlive the engine.
std::shared_ptr<WorkflowEngine> WorkflowSkill::engine_bounded_by(const Actor& actor) const {
  WorkflowEnvironment env = options_.environment;
  auto owner_check = env.permission_check;
  // The owner's rights, and the caller's on top: a run started for another
  // agent never does what the caller itself may not.
  // The caller's execution mode binds the run too, and so do the modes and
  // rights of the agents that started the caller's turn; an alarm a step
  // sets is theirs. The caller's own check answers for all of them (it
  // holds what the caller and its turn's starters hold).
  env.acting_agents.clear();
  // The list has to be complete before the lambda below is made, because the lambda takes its own
  // copy of it.
  tools::add_starter(env.acting_agents, actor.self);
  tools::add_starters(env.acting_agents, actor.started_by);
  env.permission_check = [this, owner_check, actor, acting = env.acting_agents](const std::string& agent,
                                                                                 const std::string& capability) {
    // The engine asks about the owner and about the acting agents by name. With owner 5 and caller
    // 3, a question about 5 needs the owner's right and the caller's, while one about 3 rests on
    // the caller's check alone.
    const bool acts = std::find(acting.begin(), acting.end(), agent) != acting.end();
    // Without an owner check in the environment, a question about an agent that is not acting is
    // refused.
    const bool owner_holds = acts || (owner_check && owner_check(agent, capability));
    return owner_holds && caller_permits(actor, capability);
  };
  return std::make_shared<WorkflowEngine>(options_.storage, std::move(env));
}


// Looks the action up by its exact name, which execute has already trimmed and lowercased; null
// for an unknown one. In a row, the text after the handler is set when the action cannot do
// without a workflow_id, and it opens the message that says so. The names are repeated by hand in
// the `action` parameter's help and in execute's message for unknown actions.
const WorkflowSkill::Action* WorkflowSkill::find_action(const std::string& name) {
  // The route each action does the work of: "{agent}" the agent acted on,
  // "{wid}" the workflow, "{secret}" the secret's name; "runs" without a
  // workflow reads the agent's workflow records as its listing does.
  static const Action kActions[] = {
      {"list", &WorkflowSkill::action_list, nullptr, "GET", "/api/workflows/{agent}"},
      {"create", &WorkflowSkill::action_create, nullptr, "POST", "/api/workflows/{agent}"},
      {"get", &WorkflowSkill::action_get, "Getting a workflow", "GET", "/api/workflows/{agent}/{wid}"},
      {"run", &WorkflowSkill::action_run, "Running a workflow", "POST", "/api/workflows/{agent}/{wid}/run"},
      {"update", &WorkflowSkill::action_update, "Updating a workflow", "PUT", "/api/workflows/{agent}/{wid}"},
      {"delete", &WorkflowSkill::action_delete, "Deleting a workflow", "DELETE", "/api/workflows/{agent}/{wid}"},
      {"enable", &WorkflowSkill::action_enable, "Enabling a workflow", "POST", "/api/workflows/{agent}/{wid}/toggle"},
      {"disable", &WorkflowSkill::action_disable, "Disabling a workflow", "POST",
       "/api/workflows/{agent}/{wid}/toggle"},
      {"runs", &WorkflowSkill::action_runs, nullptr, "GET", "/api/workflows/{agent}/{wid}/runs"},
      {"add_secret", &WorkflowSkill::action_add_secret, nullptr, "POST", "/api/secrets/{agent}"},
      {"list_secrets", &WorkflowSkill::action_list_secrets, nullptr, "GET", "/api/secrets/{agent}"},
      {"delete_secret", &WorkflowSkill::action_delete_secret, nullptr, "DELETE", "/api/secrets/{agent}/{secret}"},
  };
  for (const auto& a : kActions)
    if (name == a.name) return &a;
  return nullptr;
}

// Builds the method and path that the route rule judges; no request is sent. The path has to name
// the same agent and workflow the handler will work on, so both are taken from the ActionCall the
// handler receives.
tools::RouteAsk WorkflowSkill::route_of(const Action& action, const ActionCall& c) {
  std::string path = action.route;
  // Replaces the first occurrence only, which is enough because a route names a variable at most
  // once. A variable the route does not have is skipped, so all three can be filled for any
  // action.
  auto fill = [&path](const std::string& var, const std::string& value) {
    if (auto at = path.find(var); at != std::string::npos) path.replace(at, var.size(), tools::route_segment(value));
  };
  // The records of every workflow of the agent: its listing's route reads them.
  if (std::string(action.name) == "runs" && c.workflow_id.empty()) path = "/api/workflows/{agent}";
  fill("{agent}", c.actor.agent);
  fill("{wid}", c.workflow_id);
  fill("{secret}", text::strip(tool_param_text(c.params, "secret_name")));
  tools::RouteAsk ask;
  ask.method = action.method;
  ask.path = std::move(path);
  return ask;
}

// Entry point of the tool. The order matters: the agent is resolved before the rule is asked, so
// the rule judges the agent really meant, and the rule is asked before a handler runs. Refusals
// along the way come back as failed results, not as exceptions.
platform::Task<SkillResult> WorkflowSkill::execute(Json params, tools::SkillCall call) {
  // Parameters that are not an object are treated as none, which ends in the missing action
  // message and keeps the lookups below valid.
  if (!params.is_object()) params = Json::object();
  const std::string action = text::ascii_lower(text::strip(tool_param_text(params, "action")));
  if (action.empty()) co_return SkillResult::failure("Missing action parameter");
  Actor actor;
  // A call without an agent path is the main assistant's. It goes by two names: "default" as the
  // key in the store and "main_agent" in permission checks.
  actor.self = call.agent_path.empty() ? std::string("default") : call.agent_path;
  actor.caller_name = call.agent_path.empty() ? std::string("main_agent") : call.agent_path;
  actor.check = call.check_permission;
  actor.started_by = call.request.started_by;
  // The agent the call names is read once, through the one resolver ("1",
  // "main_agent" and "default" are the main agent), and the action works on
  // the agent it found; the caller's own workflows keep their store key.
  const std::string agentid = text::strip(tool_param_text(params, "agentid"));
  // Starts as the caller's own store key and changes only when the call names a different agent.
  actor.agent = actor.self;
  if (!agentid.empty()) {
    auto storage = registry_or_default(options_.storage);
    // The captures are copies, so the lookup does not depend on this coroutine's locals. offload
    // keeps the registry read from holding up the event loop.
    auto resolve = [storage, agentid] { return data::resolve_agent(storage.get(), agentid); };
    const std::optional<std::string> named = co_await platform::offload(resolve);
    if (!named) co_return SkillResult::failure("Agent '" + agentid + "' does not exist");
    if (!data::same_agent(*named, actor.self)) actor.agent = *named;
  }
  actor.foreign = !data::same_agent(actor.agent, actor.self);
  // Must stay in scope until the handler has finished, because the ActionCall below refers to it.
  auto eng = engine();
  const ActionCall c{params, call, actor, *eng, text::strip(tool_param_text(params, "workflow_id"))};

  const Action* chosen = find_action(action);
  if (!chosen)
    co_return SkillResult::failure(
        "Unknown action: " + action +
        ". Supported: list, create, get, run, update, delete, enable, disable, runs, add_secret, list_secrets, "
        "delete_secret");
  // Checked before the rule is asked, so an empty id does not end up in the route's path. "runs"
  // is exempt in the table because an empty id there means the runs of all the agent's workflows.
  if (chosen->needs_workflow_id && c.workflow_id.empty())
    co_return SkillResult::failure(std::string(chosen->needs_workflow_id) + " requires the workflow_id parameter");
  // Each action does the work of a route, whose rule decides it: reading
  // another agent's workflows is the main agent's; changing, running or
  // deleting them needs every right their owner holds (a stored workflow
  // runs with its owner's rights); secrets are their owner's alone; and in a
  // turn other agents started, a change of the caller's own is judged as
  // theirs.
  if (!(action == "delete_secret" && text::strip(tool_param_text(params, "secret_name")).empty())) {
    // A delete_secret without a name skips the rule, since its path would have no secret to name.
    // action_delete_secret refuses an empty name before it deletes anything, and that check has to
    // stay for this exemption to hold.
    tools::RouteAsk ask = route_of(*chosen, c);
    const tools::RouteVerdict verdict = co_await tools::route_decision(call, std::move(ask));
    if (!verdict.allowed) co_return SkillResult::failure(verdict.refusal);
  }
  // Only the exceptions for bad input and a workflow that is not found become results here; others
  // pass on to whoever awaits the tool.
  try {
    // The await has to happen inside the try block: the handlers are coroutines, and what they
    // throw surfaces when their task is awaited.
    co_return co_await (this->*chosen->run)(c);
  } catch (const ToolFailure& e) {
    co_return SkillResult::failure(e.what());
  } catch (const WorkflowNotFound& e) {
    // The enable and disable actions do not look the workflow up first, so they depend on this
    // branch when the engine reports it as not found.
    co_return SkillResult::failure(e.what());
  }
}

// ---- actions ----------------------------------------------------------------------

platform::Task<SkillResult> WorkflowSkill::action_list(const ActionCall& c) {
  const std::string& agent = c.actor.agent;
  auto wfs = c.engine.list_workflows(agent);
  SkillResult r;
  if (wfs.empty()) {
    r.message = "Agent [" + agent + "] has no workflows yet";
    r.output = "[]";
    co_return r;
  }
  std::string msg = "Agent [" + agent + "] has " + std::to_string(wfs.size()) + " workflows:";
  for (const auto& w : wfs) {
    std::string last = platform::json::text_of(w, "last_status", "");
    std::string nm = platform::json::text_of(w, "name", "");
    // A record without an `enabled` field counts as enabled, here and in action_get.
    msg += "\n  " + std::string(platform::json::truthy(w.value("enabled", Json(true))) ? "✅" : "❌") + " [" +
           platform::json::text_of(w, "id", "") + "] " + (nm.empty() ? "Unnamed" : nm) + " (" +
           std::to_string(w.value("steps", Json::array()).size()) + " steps, run " +
           std::to_string(w.value("run_count", Json(0)).get<long long>()) + " times, latest: " + status_icon(last) +
           " " + last + ")" + written_by_text(w);
  }
  r.message = msg;
  r.output = pretty_json(Json(wfs));
  co_return r;
}

// Checks everything it can refuse, the steps and the interval included, before create_workflow is
// called, so a refused call leaves no half-made workflow behind.
platform::Task<SkillResult> WorkflowSkill::action_create(const ActionCall& c) {
  const Json& params = c.params;
  std::string nm = text::strip(tool_param_text(params, "name"));
  if (nm.empty()) co_return SkillResult::failure("Creating a workflow requires the name parameter");
  Json steps = Json::array();
  // Steps may be left out: the workflow is then created empty, and the message says so.
  if (auto s = parse_json_field(params, "steps", "steps")) steps = validate_steps(*s);
  Json vars = parse_json_field(params, "variables", "variables").value_or(Json::object());
  Json data = {{"name", nm},
               {"description", tool_param_text(params, "description")},
               {"steps", steps},
               {"variables", vars},
               {"enabled", true}};
  std::string mode = tool_param_text(params, "schedule_mode");
  if (auto bad = interval_schedule_error(params, mode)) co_return SkillResult::failure(*bad);
  // With mode "off", or none, the field is left out altogether. Any other mode text goes into the
  // config as given.
  if (!mode.empty() && mode != "off") data["schedule_config"] = schedule_config_of(params, mode);
  Json wf = c.engine.create_workflow(c.actor.agent, std::move(data), writers_of(c.actor));
  std::string msg = "Workflow created: [" + wf["id"].get<std::string>() + "] " + nm + "\n  Agent: " +
                    wf["agentid"].get<std::string>() + "\n  Steps: " + std::to_string(steps.size()) +
                    "\n  Variables: " + platform::json::dumps_compact(vars) + "\n";
  if (steps.empty()) msg += "    (no steps)\n";
  // Printed from the validated list, where type and name are texts for certain, so they can be
  // read without a check. An id may be any JSON value, which is why it is dumped instead.
  for (const auto& s : steps)
    msg += "    Step " + s["id"].dump() + ": [" + s["type"].get<std::string>() + "] " + s["name"].get<std::string>() + "\n";
  msg += "Run it with action=run, workflow_id=" + wf["id"].get<std::string>();
  SkillResult r;
  r.message = msg;
  r.output = pretty_json(wf);
  co_return r;
}

// A missing workflow is reported here as a failure because get_workflow answers with nullopt and
// does not throw for it.
platform::Task<SkillResult> WorkflowSkill::action_get(const ActionCall& c) {
  const std::string& wid = c.workflow_id;
  auto w = c.engine.get_workflow(c.actor.agent, wid);
  if (!w) co_return SkillResult::failure("Workflow does not exist: " + wid);
  std::string msg = "Workflow details: [" + wid + "] " + platform::json::text_of(*w, "name", "") +
                    "\n  Description: " + platform::json::text_of(*w, "description", "") +
                    "\n  Enabled: " + (platform::json::truthy(w->value("enabled", Json(true))) ? "yes" : "no") +
                    "\n  Runs: " + w->value("run_count", Json(0)).dump() +
                    "\n  Last status: " + platform::json::text_of(*w, "last_status", "") +
                    "\n  Agent: " + platform::json::text_of(*w, "agentid", c.actor.agent) + written_by_text(*w) +
                    "\n  Variables: " + platform::json::dumps_compact(w->value("variables", Json::object())) + "\n";
  for (const auto& s : w->value("steps", Json::array()))
    msg += "    Step " + s.value("id", Json(0)).dump() + ": [" + platform::json::text_of(s, "type", "") + "] " +
           platform::json::text_of(s, "name", "") + "\n    Parameters: " +
           platform::json::dumps_compact(s.value("params", Json::object())) + "\n";
  SkillResult r;
  r.message = msg;
  r.output = pretty_json(*w);
  co_return r;
}

// Runs the workflow to its end and reports on it. The choices made before the run depend on whose
// workflow it is: the caller's own may use the model client of the request, while another agent's
// may not, and it runs on a bounded engine.
platform::Task<SkillResult> WorkflowSkill::action_run(const ActionCall& c) {
  const std::string& wid = c.workflow_id;
  auto w = c.engine.get_workflow(c.actor.agent, wid);
  if (!w) co_return SkillResult::failure("Workflow does not exist: " + wid);
  Json run_vars = parse_json_field(c.params, "run_variables", "run_variables").value_or(Json::object());
  // The owner is taken from the stored record, with the agent acted on as the fallback. Secrets,
  // rights and workspace of the run follow this name, not the caller's.
  const std::string owner = platform::json::text_of(*w, "agentid", c.actor.agent);
  const bool owners_own = data::same_agent(owner, c.actor.self);
  // Another agent's run fills in that agent's secrets: its model steps go to
  // the service's model, as the run route's do, never to one the caller chose.
  std::shared_ptr<llm::LLMClient> chosen = owners_own ? c.call.request.llm_client : nullptr;
  // First match wins: the request's client, the tool's own, then the shared one the environment
  // can supply. When none exists the run starts with a null client.
  auto llm = chosen                         ? chosen
             : options_.llm_client          ? options_.llm_client
             : options_.environment.global_llm ? options_.environment.global_llm()
                                               : nullptr;
  // A registry given in the options wins. The fallback below wraps a plain pointer with a deleter
  // that does nothing, so the end of the run does not destroy the registry; it has to outlive the
  // run.
  std::shared_ptr<tools::SkillRegistry> skills = options_.skills;
  // Without its own, runs use the registry this tool is registered in (not owned).
  if (!skills && registry()) skills = std::shared_ptr<tools::SkillRegistry>(registry(), [](tools::SkillRegistry*) {});
  // Another agent's workflow runs with what both the owner and the caller hold.
  // So does the caller's own workflow in a turn other agents started.
  std::shared_ptr<WorkflowEngine> bounded;
  // Two cases need the narrower engine: the workflow belongs to someone else, or agents besides
  // the caller gave this turn its input. A caller running its own workflow in its own turn uses
  // the plain engine.
  if (!owners_own || !tools::starters_besides(c.actor.started_by, c.actor.self).empty())
    bounded = engine_bounded_by(c.actor);
  // `bounded` is declared outside the condition so that the engine lives until the awaited run
  // below is over.
  WorkflowEngine& runner = bounded ? *bounded : c.engine;
  // `chosen` is passed a second time as the request's client. It is null for another agent's
  // workflow, so the engine learns of no request client in that case either.
  Json record = co_await runner.run_workflow(owner, wid, std::move(run_vars), skills, options_.executor, llm, chosen);
  std::string status = platform::json::text_of(record, "status", "");
  std::string msg = "Workflow run finished: " + status_icon(status) + " [" + wid + "] " +
                    platform::json::text_of(*w, "name", "") + "\n  Status: " + status + "\n  Started: " +
                    platform::json::text_of(record, "started_at", "") + "\n  Finished: " +
                    platform::json::text_of(record, "finished_at", "");
  for (const auto& e : record.value("steps_log", Json::array())) {
    // An unnamed step is shown by its type, and a step without a result by its error. The message
    // cuts this text to its first 100 characters, while the output below keeps the whole record.
    std::string nm = platform::json::text_of(e, "name", "");
    if (nm.empty()) nm = platform::json::text_of(e, "type", "");
    std::string res = platform::json::text_of(e, "result", "");
    if (res.empty()) res = platform::json::text_of(e, "error", "");
    msg += "\n  " + step_icon(platform::json::text_of(e, "status", "")) + " Step " + e.value("step_id", Json(0)).dump() +
           ": " + nm + " — " + text::slice(res, 0, 100);
  }
  SkillResult r;
  // Only "completed" counts as success. For any other status, "stopped" included, the result is a
  // failure that still carries the message and the full record, so the caller can see how far the
  // run came.
  r.success = status == "completed";
  r.message = msg;
  if (!r.success) r.error = "Workflow run ended with status " + status;
  r.output = pretty_json(record);
  co_return r;
}

// Collects only the fields the call gives and hands them over in one update; a field left out is
// absent from it. As in action_create, checks come before the write.
platform::Task<SkillResult> WorkflowSkill::action_update(const ActionCall& c) {
  const Json& params = c.params;
  const std::string& agent = c.actor.agent;
  const std::string& wid = c.workflow_id;
  if (!c.engine.get_workflow(agent, wid)) co_return SkillResult::failure("Workflow does not exist: " + wid);
  Json updates = Json::object();
  // Empty means "not given" for name and description, so this action cannot clear either of them.
  std::string nm = text::strip(tool_param_text(params, "name"));
  if (!nm.empty()) updates["name"] = nm;
  std::string desc = text::strip(tool_param_text(params, "description"));
  if (!desc.empty()) updates["description"] = desc;
  // The text "[]" replaces the steps with an empty list, whereas empty text leaves them alone.
  if (auto s = parse_json_field(params, "steps", "steps")) updates["steps"] = validate_steps(*s);
  if (auto v = parse_json_field(params, "variables", "variables")) updates["variables"] = *v;
  // The other schedule_* parameters are read only when schedule_mode is given. A call with
  // schedule_time alone changes nothing and, with no other field, ends in the refusal below.
  if (params.contains("schedule_mode") && !params["schedule_mode"].is_null()) {
    std::string mode = tool_param_text(params, "schedule_mode");
    if (auto bad = interval_schedule_error(params, mode)) co_return SkillResult::failure(*bad);
    // Unlike in action_create, "off" has to be written: an empty config takes the place of the
    // stored schedule, while leaving the field out would not touch it.
    if (mode == "off" || mode.empty())
      updates["schedule_config"] = Json::object();
    else
      updates["schedule_config"] = schedule_config_of(params, mode);
  }
  // Keeps a call that changes nothing from being saved, which would also pass its agents on as
  // writers.
  if (updates.empty()) co_return SkillResult::failure("No field to update was given");
  Json wf = c.engine.update_workflow(agent, wid, std::move(updates), writers_of(c.actor));
  SkillResult r;
  r.message = "Workflow updated: [" + wid + "] " + platform::json::text_of(wf, "name", "");
  r.output = pretty_json(wf);
  co_return r;
}

// No lookup beforehand: the engine's false already says that there was nothing to delete.
platform::Task<SkillResult> WorkflowSkill::action_delete(const ActionCall& c) {
  const std::string& wid = c.workflow_id;
  const bool deleted = c.engine.delete_workflow(c.actor.agent, wid);
  if (!deleted) co_return SkillResult::failure("Workflow does not exist: " + wid);
  SkillResult r;
  r.message = "Workflow deleted: " + wid;
  co_return r;
}

platform::Task<SkillResult> WorkflowSkill::action_enable(const ActionCall& c) { co_return toggle(c, true); }

platform::Task<SkillResult> WorkflowSkill::action_disable(const ActionCall& c) { co_return toggle(c, false); }

// Shared by enable and disable. The wanted state is passed outright and the engine's optional is
// not left empty, so a repeated enable asks for the same state again.
SkillResult WorkflowSkill::toggle(const ActionCall& c, bool enabled) {
  Json wf = c.engine.toggle_workflow(c.actor.agent, c.workflow_id, enabled);
  SkillResult r;
  r.message = "Workflow " + std::string(enabled ? "enabled" : "disabled") + ": [" + c.workflow_id + "] " +
              platform::json::text_of(wf, "name", "");
  r.output = pretty_json(wf);
  return r;
}

// Lists at most 20 records. An empty workflow_id covers all workflows of the agent, the case for
// which route_of asks the rule of the workflow listing instead.
platform::Task<SkillResult> WorkflowSkill::action_runs(const ActionCall& c) {
  const std::string& wid = c.workflow_id;
  auto runs = c.engine.list_runs(c.actor.agent, wid, 20);
  SkillResult r;
  if (runs.empty()) {
    r.message = "No run records yet (agent=" + c.actor.agent + ", workflow=" + (wid.empty() ? std::string("All") : wid) + ")";
    r.output = "[]";
    co_return r;
  }
  std::string msg = "Run records (" + std::to_string(runs.size()) + " items):";
  for (const auto& run : runs)
    msg += "\n  " + status_icon(platform::json::text_of(run, "status", "")) + " [" +
           platform::json::text_of(run, "run_id", "") + "] workflow=" + platform::json::text_of(run, "workflow_id", "") +
           " (" + std::to_string(run.value("steps_log", Json::array()).size()) + " steps) " +
           platform::json::text_of(run, "started_at", "");
  r.message = msg;
  r.output = pretty_json(Json(runs));
  co_return r;
}

// Stores a secret for the agent acted on. The plain value goes to the store only; the message and
// the output are built from the masked text it returns.
platform::Task<SkillResult> WorkflowSkill::action_add_secret(const ActionCall& c) {
  const std::string& agent = c.actor.agent;
  data::SecretStore store(registry_or_default(options_.storage));
  std::string sname = text::strip(tool_param_text(c.params, "secret_name"));
  if (sname.empty()) co_return SkillResult::failure("Adding a secret requires the secret_name parameter");
  // Not trimmed, unlike the name and the description, because spaces at the ends may belong to the
  // value.
  std::string value = tool_param_text(c.params, "secret_value");
  if (value.empty()) co_return SkillResult::failure("Adding a secret requires the secret_value parameter");
  std::string desc = text::strip(tool_param_text(c.params, "secret_description"));
  // The store answers with the value masked.
  const std::string masked = platform::json::text_of(store.set_secret(agent, sname, value, desc), "value", "");
  SkillResult r;
  r.message = "Secret saved: [" + sname + "] = " + masked + "\n  Agent: " + agent +
              "\n  Description: " + (desc.empty() ? std::string("none") : desc) +
              "\nSteps reference it as {{secrets." + sname + "}}";
  r.output = pretty_json(Json{{"name", sname}, {"value", masked}, {"description", desc}});
  co_return r;
}

// The message and the output show the `value` field as list_secrets returns it, so any masking is
// up to the store.
platform::Task<SkillResult> WorkflowSkill::action_list_secrets(const ActionCall& c) {
  const std::string& agent = c.actor.agent;
  data::SecretStore store(registry_or_default(options_.storage));
  auto list = store.list_secrets(agent, true);
  SkillResult r;
  if (list.empty()) {
    r.message = "Agent [" + agent + "] has no secrets yet";
    r.output = "[]";
    co_return r;
  }
  std::string msg = "Agent [" + agent + "] has " + std::to_string(list.size()) + " secrets:";
  for (const auto& s : list) {
    msg += "\n  🔑 " + platform::json::text_of(s, "name", "") + " = " + platform::json::text_of(s, "value", "");
    std::string d = platform::json::text_of(s, "description", "");
    if (!d.empty()) msg += " (" + d + ")";
  }
  msg += "\nReference a secret in steps as {{secrets.NAME}}, e.g. {{secrets.GITHUB_PAT}}";
  r.message = msg;
  r.output = pretty_json(Json(list));
  co_return r;
}

// The empty name has to be refused here, because execute lets such a call through without asking
// the route rule. A name the store does not know is a failure too, so a mistyped name does not
// look like a deletion.
platform::Task<SkillResult> WorkflowSkill::action_delete_secret(const ActionCall& c) {
  data::SecretStore store(registry_or_default(options_.storage));
  std::string sname = text::strip(tool_param_text(c.params, "secret_name"));
  if (sname.empty()) co_return SkillResult::failure("Deleting a secret requires the secret_name parameter");
  if (!store.delete_secret(c.actor.agent, sname)) co_return SkillResult::failure("Secret does not exist: " + sname);
  SkillResult r;
  r.message = "Secret deleted: " + sname;
  co_return r;
}

}  // namespace corvane::workflow
