// The step handlers of workflow runs: code, shell, llm, skill, delay,
// api_call, condition, send_email, alarm, and the browser and keyboard steps.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/config.hpp"
#include "core/number_text.hpp"
#include "core/outbound_policy.hpp"
#include "core/utils.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "browser/stealth/stealth_skills.hpp"
#include "desktop/gui_skills.hpp"
#include "desktop/vnc_manager.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/process_view.hpp"
#include "platform/text.hpp"
#include "tools/command_rule.hpp"
#include "tools/email/email_access.hpp"
#include "tools/email/email_skill.hpp"
#include "tools/office/office_common.hpp"
#include "tools/executor/execution_engine.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_tables.hpp"
#include "tools/turn_origin.hpp"
#include "workflow/alarm_scheduler.hpp"
#include "workflow/alarm_skill.hpp"
#include "workflow/recurrence.hpp"
#include "workflow/safe_eval.hpp"
#include "workflow/workflow_engine.hpp"

namespace corvane::workflow {
namespace {

namespace text = platform::text;
using namespace std::chrono_literals;

// The logger is looked up on the first call and kept in a function-local static, which C++
// initialises once even when several runs reach it together. The handlers below log through it
// under the one name "corvane.workflow".
std::shared_ptr<spdlog::logger> steps_log() {
  static auto l = platform::get_logger("corvane.workflow");
  return l;
}

// How a step handler reports failure: it throws, and execute_step catches it as a std::exception,
// masks and shortens the text and stores it as the step's error. The message is therefore what the
// reader of a run record sees, and should say what to change.
class StepFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a parameter as text whatever its JSON type: 587 becomes "587", true becomes "True", a list
// or object its JSON text. The fallback covers a missing or null value, not an empty string, so
// callers that want a default for "" test for it again after the call.
std::string step_param_text(const Json& params, const char* key, const std::string& fallback = {}) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return it->dump();
}

// A whole number from a number or a digit text; the conversion's message on failure.
std::int64_t step_param_int(const Json& params, const char* key, std::int64_t fallback) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A fraction is cut toward zero by the cast, so 2.9 gives 2 and -2.9 gives -2.
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  // Text is stripped first, so " 45 " gives 45 and a blank field counts as not given. Text that is
  // no whole number throws, which fails the step instead of running it with a default the workflow
  // did not ask for.
  std::string s = text::strip(it->get<std::string>());
  if (s.empty()) return fallback;
  if (auto v = core::parse_int_text(s)) return *v;
  throw StepFailure("invalid literal for int() with base 10: '" + s + "'");
}

// The same order of cases as step_param_int, for fractions: missing, null and blank text give the
// fallback, true and false give 1 and 0, and text that does not parse throws.
double step_param_double(const Json& params, const char* key, double fallback) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  std::string s = text::strip(it->get<std::string>());
  if (s.empty()) return fallback;
  if (auto v = core::parse_float_text(s)) return *v;
  throw StepFailure("could not convert string to float: '" + s + "'");
}

// Whether a call through this client has a chance without further setup: ollama and a localhost
// address count without a key, another provider needs one. A null client is not usable, so callers
// may pass whatever they hold.
bool is_usable(const std::shared_ptr<llm::LLMClient>& c) {
  return c && (c->provider == "ollama" || !c->api_key.empty() || c->base_url.find("localhost") != std::string::npos);
}

// Cuts by text::slice, as display_text does, and not by bytes, so a log line is not cut in the
// middle of a multi-byte character.
std::string first_chars(const std::string& s, std::size_t n) { return text::slice(s, 0, n); }

// The code points of a text up to 50, with "..." when it is longer.
std::string display_text(const std::string& s, const Json& secrets) {
  std::string shown = text::length(s) > 50 ? text::slice(s, 0, 50) + "..." : s;
  return mask_secrets(shown, secrets);
}

// Builds a new client from the configuration on each call, so a changed model setting counts from
// the next llm step on. The llm section gives the base values, the model library is laid over
// them, and environment variables are read last. Null means there is nothing to build from or that
// reading the configuration failed.
std::shared_ptr<llm::LLMClient> model_chain_client() {
  try {
    const core::AppConfig cfg = core::get_config()->config();
    llm::LLMSettings s;
    s.provider = cfg.llm.provider.empty() ? "openai" : cfg.llm.provider;
    s.api_key = cfg.llm.api_key;
    s.base_url = cfg.llm.base_url;
    s.model = cfg.llm.model.empty() ? "gpt-4" : cfg.llm.model;
    // Entries that are disabled or have no key are passed over. Each remaining one overwrites the
    // key and those of provider, address and model it fills in, so a later entry wins over an
    // earlier one, until the entry marked as global fallback ends the walk with its own values on
    // top.
    for (const auto& m : cfg.models_library) {
      if (!m.enabled || m.api_key.empty()) continue;
      s.api_key = m.api_key;
      if (!m.provider.empty()) s.provider = m.provider;
      if (!m.base_url.empty()) s.base_url = m.base_url;
      if (!m.model.empty()) s.model = m.model;
      if (m.is_global_fallback) break;
    }
    // The environment is asked only when neither the llm section nor the library gave a key. The
    // first variable that is set and not empty wins, in the order listed.
    if (s.api_key.empty())
      for (const char* var : {"CORVANE_LLM_API_KEY", "OPENAI_API_KEY", "ZHIPUAI_API_KEY"})
        if (const char* v = std::getenv(var); v && *v) {
          s.api_key = v;
          break;
        }
    // Without a key, a client is still built for ollama or when an address is configured, since a
    // local server may need none. Whether it is used is then up to is_usable, which accepts a
    // keyless client on localhost or with provider ollama.
    if (s.api_key.empty() && s.provider != "ollama" && s.base_url.empty()) return nullptr;
    s.temperature = cfg.llm.temperature;
    s.max_tokens = cfg.llm.max_tokens;
    s.timeout = cfg.llm.timeout;
    s.max_retries = cfg.llm.max_retries;
    s.reasoning = cfg.llm.reasoning;
    s.context_window = cfg.llm.context_window;
    if (!cfg.llm.anthropic_api_key.empty()) s.extra["anthropic_api_key"] = cfg.llm.anthropic_api_key;
    return std::make_shared<llm::LLMClient>(s);
  } catch (const std::exception& e) {
    // A configuration that cannot be read is not an error of the step: null lets choose_llm_client
    // go on to the global client.
    steps_log()->debug("Failed to create LLM client from model chain config: {}", e.what());
    return nullptr;
  }
}

// How mail is set up, by the routes and the tool this service has.
const char* kSmtpHint =
    "📧 Email send failed: missing SMTP configuration.\n"
    "\n"
    "📋 Quick configuration steps (recommended):\n"
    "  👉 Save the mail server with POST /api/smtp (provider, smtp_user: the mailbox, smtp_password: its "
    "authorization code), then send a test email with POST /api/smtp/test\n"
    "  This is the simplest way: every workflow and the email tool then send through it.\n"
    "\n"
    "⚙️ Other configuration methods:\n"
    "  - Say \"help me configure email\" in chat, I will guide you through setup (the email tool's config_save)\n"
    "  - Store SMTP_HOST / SMTP_USER / SMTP_PASSWORD as secrets of the workflow's agent (POST /api/secrets/<agent> "
    "with name and value, or the workflow tool's add_secret)\n"
    "  - Environment variable: CORVANE_SMTP_HOST / CORVANE_SMTP_USER / CORVANE_SMTP_PASSWORD\n"
    "\n"
    "💡 Supported providers: QQ Mail (needs auth code), Gmail (needs app password), 163 Mail (needs auth code), "
    "Outlook (use password directly) etc.";

// Key names of the keyboard step: (xdotool key, key value in a page).
std::optional<std::pair<std::string, std::string>> key_name(const std::string& part) {
  // Two spellings per key are needed because xdotool takes X key names ("Return", "Page_Up",
  // "super") while a page's KeyboardEvent takes the DOM ones ("Enter", "PageUp", "Meta"). The
  // names on the left are lower case, since the part is lowered before the search.
  static const std::vector<std::pair<std::vector<std::string>, std::pair<std::string, std::string>>> table = {
      {{"enter"}, {"Return", "Enter"}},          {{"tab"}, {"Tab", "Tab"}},
      {{"escape", "esc"}, {"Escape", "Escape"}}, {{"backspace"}, {"BackSpace", "Backspace"}},
      {{"delete", "del"}, {"Delete", "Delete"}}, {{"arrowup", "up"}, {"Up", "ArrowUp"}},
      {{"arrowdown", "down"}, {"Down", "ArrowDown"}}, {{"arrowleft", "left"}, {"Left", "ArrowLeft"}},
      {{"arrowright", "right"}, {"Right", "ArrowRight"}}, {{"home"}, {"Home", "Home"}},
      {{"end"}, {"End", "End"}},                 {{"pageup"}, {"Page_Up", "PageUp"}},
      {{"pagedown"}, {"Page_Down", "PageDown"}}, {{"space"}, {"space", " "}},
      {{"ctrl"}, {"ctrl", "Control"}},           {{"shift"}, {"shift", "Shift"}},
      {{"alt"}, {"alt", "Alt"}},                 {{"meta", "cmd", "command"}, {"super", "Meta"}}};
  std::string low = text::ascii_lower(part);
  for (const auto& [names, keys] : table)
    if (std::find(names.begin(), names.end(), low) != names.end()) return keys;
  // Function keys F1 to F12 are worked out instead of listed. The number is turned back into text
  // and compared, so "f1" and "F12" pass, while "f01" (1 is not "01"), "f13" (above 12) and "fn"
  // (reads as 0) do not.
  if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f') {
    int n = std::atoi(low.c_str() + 1);
    if (n >= 1 && n <= 12 && std::to_string(n) == low.substr(1)) return std::make_pair("F" + low.substr(1), "F" + low.substr(1));
  }
  // No match is no error: callers then use the part as it was written, which is how plain letters
  // such as "a" get through.
  return std::nullopt;
}

// Whether a tool's failure is a refusal of its rule: those are spelt
// "[Permission] ...", alone or after the tool's own "... failed: ".
bool is_rule_refusal(const std::string& error) {
  return error.starts_with("[Permission]") || error.find(": [Permission]") != std::string::npos;
}

// Spaces around the whole key and around each part are dropped, so "ctrl + c" gives the same two
// parts as "ctrl+c".
std::vector<std::string> split_plus(const std::string& key) {
  std::vector<std::string> parts;
  for (const auto& p : text::split(text::strip(key), "+")) parts.push_back(text::strip(p));
  return parts;
}

}  // namespace

// ---- dispatch -------------------------------------------------------------------------

// The walk: every step type the engine runs, the handler, and the rule of the
// tool or route that does the same work, which the handler asks (for the
// run's owner and the agents that bind the run, run_starters) before it acts.
// A type that is not here is refused: one added later runs for no agent
// until it is walked.
struct WorkflowEngine::WalkedStep {
  const char* type;
  StepHandler run;
  const char* rule;
  // The tool that does the step's work, which the owner's tool list must
  // hold, as its turns need it; empty: none, or chosen as the step runs (a
  // skill step's named tool, the keyboard step's page or display tool).
  const char* tool;
};

// The table is a static, so the span and the pointers walked_step hands out stay valid for the
// life of the process. "send_email" and "email" are two names for one handler.
std::span<const WorkflowEngine::WalkedStep> WorkflowEngine::walked_steps() {
  static const WalkedStep kSteps[] = {
      {"code", &WorkflowEngine::step_code,
       "the command tool's rule: execution right, mode, working folder; in a shell, the rights its command line names",
       "command"},
      {"shell", &WorkflowEngine::step_shell,
       "the command tool's rule: execution right, the rights its command line names, mode, working folder", "command"},
      {"llm", &WorkflowEngine::step_llm, "none: the owner's model, as the owner's turn calls it", ""},
      {"skill", &WorkflowEngine::step_skill, "the called tool's own rule, for the run's agent and starters", ""},
      {"delay", &WorkflowEngine::step_delay, "none", ""},
      {"api_call", &WorkflowEngine::step_api_call, "url-read's rule: network right, the outbound guard", "url-read"},
      {"condition", &WorkflowEngine::step_condition, "none", ""},
      {"send_email", &WorkflowEngine::step_send_email, "the email tool's rule: network right, the outbound guard",
       "email"},
      {"email", &WorkflowEngine::step_send_email, "the email tool's rule: network right, the outbound guard", "email"},
      {"alarm", &WorkflowEngine::step_alarm, "the alarm tool's rule: local_comm for another agent, set_by", "alarm"},
      {"browser-open", &WorkflowEngine::step_browser_open,
       "the controlled-browser tools' rule: network right, POST /api/sites/{profile}/open-browser",
       "stealth-browser-navigate"},
      {"browser_extract", &WorkflowEngine::step_browser_extract,
       "the controlled-browser tools' rule for the page's profile", "stealth-browser-content"},
      {"browser-screenshot", &WorkflowEngine::step_browser_screenshot,
       "the controlled-browser tools' rule for the page's profile; the file rule for save_path",
       "stealth-browser-screenshot"},
      {"keyboard", &WorkflowEngine::step_keyboard,
       "in the run's page, the controlled-browser tools' rule (stealth-browser-press-key, stealth-browser-type); "
       "else the desktop tools' rule (GET /api/vnc/screenshot, window-focus)",
       ""},
  };
  // Each entry pairs the type with the handler that execute_step calls and the tool that
  // require_listed_tool looks for. The rule column is text for step_rules and enforces nothing: a
  // changed check in a handler needs its text changed here by hand.
  return kSteps;
}

// The type must match exactly, including case and the mix of hyphens and underscores:
// "browser-open" is found, "browser_open" is not.
const WorkflowEngine::WalkedStep* WorkflowEngine::walked_step(const std::string& type) {
  for (const auto& step : walked_steps())
    if (type == step.type) return &step;
  return nullptr;
}

// Gives the table as (type, rule) pairs in table order, with the tool-list condition written out.
// For api_call the text becomes "url-read's rule: network right, the outbound guard; the owner's
// tool list holds url-read"; for delay it stays "none".
std::vector<std::pair<std::string, std::string>> WorkflowEngine::step_rules() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& step : walked_steps()) {
    std::string rule = step.rule;
    // Tool is a C string that is empty rather than null when there is none, so its first character
    // tells. For skill and keyboard, which pick their tool while they run, the condition is spelt
    // out separately.
    if (*step.tool) rule += "; the owner's tool list holds " + std::string(step.tool);
    else if (step.type == std::string_view("skill")) rule += "; the owner's tool list holds the called tool";
    else if (step.type == std::string_view("keyboard"))
      rule += "; the owner's tool list holds the page's or the display's tool named, where it types";
    out.emplace_back(step.type, std::move(rule));
  }
  return out;
}

// Throws when the owner's tool list leaves out the tool and returns quietly otherwise. The two
// strings are taken by value and so live in the coroutine's frame, but ctx is a reference that has
// to outlive the wait. The work text completes "the tool that ..." in the refusal, so it must
// begin with a verb.
platform::Task<void> WorkflowEngine::require_listed_tool(const WorkflowRunContext& ctx, std::string tool,
                                                         std::string work) {
  // An agent's tool list limits its workflows as it limits its turns: a step
  // does no tool's work that the owner's own turn could not call. No record,
  // or a record without a list, limits nothing; a registry that cannot be
  // read fails the step.
  auto read_list = [this, &ctx] () -> std::optional<std::vector<std::string>> {
    auto record = storage_->get(ctx.agentid);
    if (!record) return std::nullopt;
    return tools::enabled_tool_names(record->enabled_tools);
  };
  const std::optional<std::vector<std::string>> listed = co_await platform::offload(read_list);
  // No list at all and a list that names the tool both let the step go on. The name is compared
  // exactly.
  if (!listed || std::find(listed->begin(), listed->end(), tool) != listed->end()) co_return;
  throw StepFailure("Step refused: the tool list of agent " + ctx.agentid + " does not hold '" + tool + "', the tool that " +
                    work + ", and a workflow's steps use only the tools its owner's turns may use. For the agent's "
                    "workflows to run such steps, a person adds '" + tool + "' to its tool list (the JSON list "
                    "enabled_tools of its row in agents.db in the data folder; an empty list allows every tool)");
}

// Takes one step from its stored form to a result object with status, result and error. The order
// matters: the type is looked up, missing secrets stop the step before templates are filled in,
// then the owner's tool list is checked, and the handler runs last. Failures thrown by the check
// or the handler come back as a "failed" object, so the caller tells success by the status.
platform::Task<Json> WorkflowEngine::execute_step(const Json& step, WorkflowRunContext& context) {
  // Params that are missing or not an object count as none given; the handler then reports which
  // parameter it lacks.
  const Json raw = step.contains("params") && step["params"].is_object() ? step["params"] : Json::object();
  const std::string type = platform::json::text_of(step, "type", "");
  const WalkedStep* walked = walked_step(type);
  if (!walked) co_return Json{{"status", "failed"}, {"result", nullptr}, {"error", "Unknown step type: " + type}};
  // A secret the step needs and the run does not hold fails the step: run
  // with empty text in its place, it would do something else than asked.
  if (auto missing = missing_secret_references(raw, context); !missing.empty()) {
    std::string error;
    for (const auto& name : missing) {
      // Why a secret is missing decides what a person must do, so the cases are told apart:
      // withheld from this run, stored but not decryptable, or not stored. Being withheld is
      // tested first, because it applies to the whole run whatever the state of the single secret.
      const bool unreadable = std::find(context.unreadable_secrets.begin(), context.unreadable_secrets.end(), name) !=
                              context.unreadable_secrets.end();
      if (!error.empty()) error += "; ";
      error += "Secret '" + name + "' " +
               (!context.secrets_withheld.empty()
                    ? "is withheld: " + context.secrets_withheld +
                          ", and a workflow's secrets are used only in runs of its owner's own doing"
                : unreadable ? (context.secret_key_problem.empty()
                                    ? std::string("is stored but cannot be decrypted (store it again)")
                                    : "is stored but cannot be decrypted: " + context.secret_key_problem)
                             : "is not stored for agent " + context.agentid + " or as a global secret");
    }
    // The advice on saving the workflow again is added once, after the list of names, and only
    // when the secrets were withheld and the run knows who wrote the workflow.
    if (!context.secrets_withheld.empty() && !context.written_by.empty())
      error += " (" + resave_advice(context) + ")";
    // The id is dumped as JSON, because a step's id may be a number or a text; a step without one
    // is logged as 0.
    steps_log()->error("Step {} [{}] failed: {}", step.value("id", Json(0)).dump(), type, error);
    co_return Json{{"status", "failed"}, {"result", nullptr}, {"error", error}};
  }
  // Both forms go to the handler: params with the templates filled in, and raw as stored.
  // run_commands needs the raw text to bind values as environment variables instead of placing
  // them in the command.
  Json params = render_params(raw, context);
  std::string result;
  try {
    // An empty tool means that no fixed tool does the work. The skill and keyboard handlers then
    // make this check themselves, once they know which tool is meant. It stands inside the try so
    // that a refusal becomes a failed step like other failures.
    if (*walked->tool) co_await require_listed_tool(context, walked->tool, "does the work of " + type + " steps");
    result = co_await (this->*walked->run)(std::move(params), context, raw);
  } catch (const std::exception& e) {
    // An aborted operation is passed on rather than recorded: turned into a "failed" result it
    // would look like a fault of the step, and the abort would not reach the caller.
    if (platform::is_operation_aborted(std::current_exception())) throw;
    // The message may quote rendered parameters, so it is masked before it is logged or stored,
    // and masked before it is shortened to 2000, so that the mask works on the whole text.
    std::string msg = mask_secrets(e.what(), context.secrets);
    steps_log()->error("Step {} [{}] failed: {}", step.value("id", Json(0)).dump(), type, msg);
    co_return Json{{"status", "failed"}, {"result", nullptr}, {"error", core::truncate_str(msg, 2000)}};
  }
  co_return Json{{"status", "success"}, {"result", result}, {"error", nullptr}};
}

// ---- code and shell ------------------------------------------------------------------------

platform::Task<std::string> WorkflowEngine::run_commands(std::string language, std::string code, std::int64_t timeout,
                                                          WorkflowRunContext& ctx, const Json& raw_params,
                                                          bool shell_step) {
  // Asked before the command text is looked at, for code and shell steps alike; the rights that
  // the command line itself names are a further check below.
  if (!permitted(ctx, "execution"))
    throw StepFailure(refusal(ctx, "may not execute code or commands"));
  // The stored step's text (before rendering) is bound to environment
  // variables, so step results and secrets never become command text.
  const char* key = shell_step ? "command" : (raw_params.contains("code") ? "code" : "command");
  // The stored text is taken from the same parameter the handler read. When that value is not a
  // string, such as a number, there is no template text to bind and the rendered code is used.
  std::string raw_code = raw_params.contains(key) && raw_params[key].is_string() ? raw_params[key].get<std::string>() : code;
  BoundCode bound = bind_template_variables(raw_code, language, ctx);
  // A command line (a shell step, or code in a shell) is the command tool's
  // work: refused what that tool refuses, for the owner and every agent that
  // binds the run.
  if (shell_step || language == "shell" || language == "bash" || language == "system") {
    // The check runs on the text after binding, which is the text the engine gets. Languages other
    // than shell, bash and system skip it; for those the execution right above and the permission
    // checker set below apply.
    auto check = [this, &ctx](const std::string& capability) { return permitted(ctx, capability); };
    if (auto refused = tools::command_capability_refusal(bound.code, check)) throw StepFailure(rule_refusal(ctx, *refused));
  }
  tools::ExecOptions opts;
  opts.timeout = timeout;
  // The values bound to the templates travel here, as environment variables of the process.
  // Without them the variable names put into the bound code would have nothing behind them.
  for (auto& [k, v] : bound.env) opts.env[k] = v;
  // The engine checks the owner too, never the agent of some chat turn.
  const tools::TurnStarters starters = run_starters(ctx);
  // Owner and starters are captured by value, so the checker does not depend on ctx or on locals
  // of this function while the engine holds it. It needs the WorkflowEngine itself to stay alive
  // for the length of the run.
  opts.permission_checker = [this, owner = ctx.agentid, starters](const std::string& capability) {
    return permitted(owner, starters, capability);
  };
  // The owner's execution mode binds the step as it binds the owner's own
  // commands; a run another agent started or wrote also takes that agent's
  // mode when it is the more confined one.
  auto owner_mode = [this, &ctx, &starters] { return run_execution_mode(ctx.agentid, starters); };
  opts.request.execution_mode = co_await platform::offload(owner_mode);
  // The step works in its owner's workspace, as the owner's commands do; a
  // run other agents started or wrote that may not reach it, in their
  // exchange folder inside the light sandbox, as their turn's commands would.
  opts.request.work_dir = co_await run_workspace(ctx);
  opts.request.work_folder = ctx.work_folder;
  opts.request.started_by = starters;
  opts.light_sandbox_only = !run_reaches_owner_files(ctx.agentid, starters);
  // An owner without a workspace stops the step here, before an empty folder name gets to the
  // engine as the place to work in.
  if (opts.request.work_dir.empty())
    throw StepFailure("No workspace for the workflow's owner (agent '" + ctx.agentid +
                      "'): its commands and code run only in their owner's workspace");
  tools::ExecResult r = co_await ctx.executor->execute(language, bound.code, std::move(opts));
  (void)code;
  // The message quotes the stored command, not the rendered one, so a reader sees the template
  // placeholders where values were filled in.
  if (shell_step && r.timed_out)
    throw StepFailure("Shell command timed out (" + std::to_string(timeout) + "s): " + mask_secrets(raw_code, ctx.secrets));
  if (shell_step) {
    // Exit code -1 together with an error text is reported by that text alone. Other failures go
    // on to be described by their output and exit code.
    if (!r.success && r.exit_code == -1 && !r.error.empty()) throw StepFailure(r.error);
    // The output is put together from what is there. With "a" on stdout, "b" on stderr and exit
    // code 2 it reads "a", "[stderr] b" and "[exit code: 2]" on three lines, and the step fails
    // with that text. With exit code 0 the same output is a success: writing to stderr alone does
    // not fail a shell step.
    std::vector<std::string> parts;
    std::string out = text::strip(r.std_out), err = text::strip(r.std_err);
    if (!out.empty()) parts.push_back(out);
    if (!err.empty()) parts.push_back("[stderr] " + err);
    if (r.exit_code != 0) parts.push_back("[exit code: " + std::to_string(r.exit_code) + "]");
    std::string output = parts.empty() ? "(No output)" : text::join(parts, "\n");
    if (r.exit_code != 0)
      throw StepFailure("Command execution failed (exit " + std::to_string(r.exit_code) + "): " + output);
    co_return output;
  }
  // A code step is judged by the engine's success flag, where a shell step is judged by its exit
  // code. The engine's own error comes first, stderr stands in when there is none, and the reason
  // is cut to 500 so that a long trace does not fill the record.
  if (!r.success) {
    std::string why = r.error.empty() ? r.std_err : r.error;
    throw StepFailure("Code execution failed (exit " + std::to_string(r.exit_code) + "): " + text::slice(why, 0, 500));
  }
  std::string out = text::strip(r.std_out);
  std::string err = text::strip(r.std_err);
  if (!err.empty()) out += "\n[stderr] " + err;
  co_return out.empty() ? std::string("(No output)") : out;
}

platform::Task<std::string> WorkflowEngine::step_code(Json params, WorkflowRunContext& ctx, const Json& raw_params) {
  std::string code = step_param_text(params, "code");
  if (code.empty()) code = step_param_text(params, "command");
  if (code.empty()) throw StepFailure("code step missing code parameter (code to execute)");
  std::string language = text::ascii_lower(text::strip(step_param_text(params, "language")));
  if (language.empty()) language = "shell";
  // Seconds, held between 1 and 600: 0 becomes 1, 900 becomes 600, and a step that names none gets
  // 120.
  std::int64_t timeout = std::clamp<std::int64_t>(step_param_int(params, "timeout", 120), 1, 600);
  if (!ctx.executor)
    throw StepFailure(
        "ExecutionEngine unavailable, cannot execute code step. Please ensure the execution engine is available at "
        "workflow runtime.");
  // The code is masked whole and cut to 200 afterwards, so the mask gets to see secrets that the
  // cut would otherwise split.
  steps_log()->info("Executing code [{}]: {}", language, first_chars(mask_secrets(code, ctx.secrets), 200));
  co_return co_await run_commands(language, code, timeout, ctx, raw_params, false);
}

// Like step_code, but fixed to the shell language and with the last argument true. That flag makes
// run_commands read "command" from the stored step, judge by exit code and add the exit code to
// the text of a failure.
platform::Task<std::string> WorkflowEngine::step_shell(Json params, WorkflowRunContext& ctx, const Json& raw_params) {
  std::string command = step_param_text(params, "command");
  if (text::strip(command).empty()) throw StepFailure("Shell command cannot be empty");
  std::int64_t timeout = std::clamp<std::int64_t>(step_param_int(params, "timeout", 120), 1, 600);
  if (!ctx.executor)
    throw StepFailure("ExecutionEngine unavailable, cannot execute shell step. Please ensure the execution engine is "
                      "available at workflow runtime.");
  steps_log()->info("Executing Shell command: {}", mask_secrets(command, ctx.secrets));
  co_return co_await run_commands("shell", command, timeout, ctx, raw_params, true);
}

// ---- llm --------------------------------------------------------------------------------------

std::shared_ptr<llm::LLMClient> WorkflowEngine::choose_llm_client(const WorkflowRunContext& ctx) const {
  // The order of choice is the client the run was given, the request's client, one built from the
  // model configuration, then the global one; the first usable one wins. Later sources are tried
  // only when the earlier ones fail is_usable.
  auto global = env_.global_llm ? env_.global_llm() : nullptr;
  if (is_usable(ctx.llm_client)) {
    steps_log()->info("llm step using passed-in LLM client (provider={}, model={})", ctx.llm_client->provider,
                      ctx.llm_client->model);
    return ctx.llm_client;
  }
  if (is_usable(ctx.request_llm_client)) {
    steps_log()->info("llm step using request-level override LLM client (provider={}, model={})",
                      ctx.request_llm_client->provider, ctx.request_llm_client->model);
    return ctx.request_llm_client;
  }
  // When the environment supplies a model_chain_llm function, it replaces the configuration
  // entirely, even if it returns null. The client is made inside this condition, so none is built
  // when an earlier choice was usable.
  if (auto chain = env_.model_chain_llm ? env_.model_chain_llm() : model_chain_client(); is_usable(chain)) {
    steps_log()->info("llm step using LLM client created from model chain config (provider={}, model={})",
                      chain->provider, chain->model);
    return chain;
  }
  if (is_usable(global)) {
    steps_log()->info("llm step using global LLM client (provider={}, model={})", global->provider, global->model);
    return global;
  }
  // From here on no client is usable. One without a key is still returned, with a warning, so that
  // step_llm can tell "no key" apart from "no model" and word its failure accordingly.
  if (ctx.llm_client) {
    steps_log()->warn("llm step LLM client api_key is empty, call may fail (provider={})", ctx.llm_client->provider);
    return ctx.llm_client;
  }
  if (global) {
    steps_log()->warn("llm step global LLM client api_key is empty, call may fail (provider={})", global->provider);
    return global;
  }
  steps_log()->warn("Unable to get LLM client");
  return nullptr;
}

// Sends one system and one user message to the chosen client and returns the answer's text as the
// step's result. The prompt is required; a missing or empty system text gets a general one.
platform::Task<std::string> WorkflowEngine::step_llm(Json params, WorkflowRunContext& ctx, const Json&) {
  std::string prompt = step_param_text(params, "prompt");
  if (prompt.empty()) throw StepFailure("llm step missing prompt parameter (prompt content)");
  std::string system = step_param_text(params, "system");
  if (system.empty())
    system = "You are a helpful assistant. Please provide accurate and concise answers based on the user's request.";
  std::string model = step_param_text(params, "model");
  double temperature = step_param_double(params, "temperature", 0.7);
  std::int64_t max_tokens = step_param_int(params, "max_tokens", 4096);
  auto client = choose_llm_client(ctx);
  if (!client)
    throw StepFailure("LLM client unavailable, cannot execute llm step. Please ensure LLM is configured in admin panel "
                      "(Admin Panel → 🧬LLM Settings → Add model and fill in API Key).");
  // choose_llm_client can return a client without a key as a last resort. Such a client is swapped
  // for the one from the model configuration, and if that has no key either, the step ends here
  // with advice instead of sending a call without a key.
  if (client->api_key.empty() && client->provider != "ollama" && client->base_url.find("localhost") == std::string::npos) {
    auto chain = env_.model_chain_llm ? env_.model_chain_llm() : model_chain_client();
    if (!chain || chain->api_key.empty())
      throw StepFailure("LLM client missing API Key, cannot call LLM. Please configure API Key for the main model in "
                        "Admin Panel → 🧬LLM Settings.");
    steps_log()->info("llm step switched to model chain configured client (original client api_key was empty)");
    client = chain;
  }
  std::shared_ptr<llm::LLMClient> caller = client;
  // A step that names another model gets its own client, made with the provider, key and address
  // of the chosen one. The chosen client is shared with others, so its model is not changed in
  // place.
  if (!model.empty() && model != client->model) {
    llm::LLMSettings s;
    s.provider = client->provider;
    s.api_key = client->api_key;
    s.base_url = client->base_url;
    s.model = model;
    s.temperature = temperature;
    s.max_tokens = max_tokens;
    caller = std::make_shared<llm::LLMClient>(s);
  }
  steps_log()->info("Calling LLM: prompt={}", first_chars(mask_secrets(prompt, ctx.secrets), 200));
  // These two messages are the whole conversation. What the model should know of earlier steps has
  // to stand in the prompt or the system text.
  std::vector<llm::Message> messages{llm::Message("system", system), llm::Message("user", prompt)};
  llm::LLMResponse resp = co_await caller->chat(std::move(messages));
  if (!resp.success) throw StepFailure("LLM call failed: " + resp.error);
  // An empty answer from a call that succeeded is still a success; the placeholder tells the
  // reader of the run that nothing came back.
  co_return resp.content.empty() ? std::string("(No output)") : resp.content;
}

// ---- skill, delay, api_call, condition ------------------------------------------------------------------

platform::Task<std::string> WorkflowEngine::step_skill(Json params, WorkflowRunContext& ctx, const Json&) {
  // The name parameter chooses the tool and is then taken out, so {"name": "x", "url": "u"} calls
  // tool x with {"url": "u"}. A tool that has a "name" parameter of its own cannot be given it
  // through this step.
  std::string name = step_param_text(params, "name");
  if (name.empty()) throw StepFailure("skill step missing name parameter (skill name)");
  if (!ctx.skill_registry)
    throw StepFailure("SkillRegistry unavailable, cannot execute skill step. Please use shell step instead.");
  // The table entry of skill steps names no tool, so execute_step has checked nothing yet. The
  // check belongs here, before the call, because the name is known only now.
  co_await require_listed_tool(ctx, name, "this skill step calls");
  Json rest = params;
  rest.erase("name");
  std::vector<std::string> keys;
  // Just the parameter names are logged. The values are already rendered and may hold secrets.
  for (auto it = rest.begin(); it != rest.end(); ++it) keys.push_back(it.key());
  steps_log()->info("Directly calling skill: {} (params: {})", name, text::join(keys, ", "));
  // The tool decides by its own rule, for the run's agent and the agents
  // that bind the run, in the run's mode and folder.
  co_await run_workspace(ctx);
  tools::SkillCall call = step_call(ctx);
  tools::SkillResult r = co_await ctx.skill_registry->execute(name, ctx.agentid, std::move(rest), std::move(call));
  // Only a refusal says which agents the tool judged and what a person can
  // do about a workflow others wrote; any other failure keeps its own text.
  if (!r.success)
    throw StepFailure("Skill " + name + " execution failed: " +
                      (is_rule_refusal(r.error) ? rule_refusal(ctx, r.error) : r.error));
  // Tools may answer in either field: the output is preferred, the message stands in for an empty
  // output, and the placeholder for both being empty.
  if (!r.output.empty()) co_return r.output;
  if (!r.message.empty()) co_return r.message;
  co_return std::string("(No output)");
}

// The wait is held between 0.1 and 300 seconds, with 1 as the default: 0 waits 0.1 and 1000 waits
// 300. The result names the seconds after this limit, so the record shows how long the step really
// waited for.
platform::Task<std::string> WorkflowEngine::step_delay(Json params, WorkflowRunContext&, const Json&) {
  double seconds = std::clamp(step_param_double(params, "seconds", 1.0), 0.1, 300.0);
  co_await clock().sleep_for(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
  co_return "Waited " + platform::json::dumps(Json(seconds)) + " seconds";
}

// Sends one HTTP request and returns the body as the result. The network right is asked first,
// then method, headers and body are put in order, and the request goes out through the outbound
// guard. An HTTP status of 400 or above fails the step.
platform::Task<std::string> WorkflowEngine::step_api_call(Json params, WorkflowRunContext& ctx, const Json&) {
  std::string url = step_param_text(params, "url");
  if (url.empty()) throw StepFailure("API URL cannot be empty");
  // url-read's rule: the network right of the caller and of each agent that
  // binds the run, then the one outbound guard (below).
  if (!step_call(ctx).permits("network"))
    throw StepFailure(refusal(ctx, "may not make API calls"));
  // Upper case matters beyond looks: the test below that decides about the body compares with
  // "GET" and "HEAD" exactly, so "get" has to become "GET" first.
  std::string method = text::ascii_upper(step_param_text(params, "method", "GET"));
  if (method.empty()) method = "GET";
  // Headers may be an object or a JSON text of one, and a blank text counts as no headers. Text
  // that is not JSON fails the step. JSON that is no object, such as a list, sets no header,
  // because the loop below runs only for objects.
  Json headers = params.value("headers", Json("{}"));
  if (headers.is_string()) {
    std::string h = headers.get<std::string>();
    if (text::strip(h).empty()) h = "{}";
    auto parsed = platform::json::parse(h);
    if (!parsed) throw StepFailure("Headers JSON parse failed: not valid JSON: " + first_chars(h, 100));
    headers = *parsed;
  }
  // Seconds, held between 5 and 120: 1 becomes 5, 600 becomes 120, and the default is 30.
  std::int64_t timeout = std::clamp<std::int64_t>(step_param_int(params, "timeout", 30), 5, 120);
  steps_log()->info("API call {} {}", method, mask_secrets(url, ctx.secrets));
  platform::HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = std::chrono::seconds(timeout);
  if (headers.is_object())
    for (auto it = headers.begin(); it != headers.end(); ++it)
      req.set_header(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
  // GET and HEAD go out without a body, even when the step gives one. For other methods a text is
  // sent as it stands and any other value as its JSON text. No Content-Type is added here, so a
  // step that posts JSON names that header itself.
  if (method != "GET" && method != "HEAD") {
    Json body = params.value("body", Json(""));
    req.body = body.is_string() ? body.get<std::string>() : platform::json::dumps(body);
  }
  // The address is the workflow's choice: through the outbound guard, so it
  // never reaches this service's own API or an internal network.
  platform::outbound::Policy policy = env_.outbound_policy ? env_.outbound_policy() : core::outbound_policy();
  platform::outbound::GuardedResult guarded = co_await platform::outbound::guarded_request(std::move(req), policy);
  if (guarded.refused) steps_log()->warn("API call refused: {}", mask_secrets(guarded.response.error, ctx.secrets));
  platform::HttpResponse resp = std::move(guarded.response);
  // Status 0 stands for no HTTP answer at all, and the reason is then in the response's error.
  // This is tested before the body and the status are read, since neither means anything without
  // an answer.
  if (resp.status == 0) throw StepFailure(resp.error.empty() ? "no response" : resp.error);
  std::string body_text = resp.body;
  std::optional<Json> parsed;
  // Looking for "json" inside the lowered header value also catches types such as
  // "application/problem+json" and values with a charset behind them.
  if (text::ascii_lower(resp.header("Content-Type").value_or("")).find("json") != std::string::npos)
    parsed = platform::json::parse(resp.body);
  steps_log()->info("API response: status={}", resp.status);
  // Tested before the body is formatted, so the error quotes the first 500 of the body as it was
  // received.
  if (resp.status >= 400)
    throw StepFailure("API call failed (HTTP " + std::to_string(resp.status) + "): " + first_chars(body_text, 500));
  // Objects and lists are written out again with an indent of 2, which makes them readable in the
  // run record. A JSON number or text, and a body that did not parse, go on as received.
  if (parsed && (parsed->is_object() || parsed->is_array())) co_return platform::json::dumps(*parsed, 2);
  // A body cut at the limit gets a note, so that a later step or a reader does not take it for the
  // whole answer. JSON cut in the middle no longer parses and so arrives here as plain text as
  // well.
  if (resp.truncated) {
    steps_log()->warn("API response cut at the download limit ({} bytes)", resp.body.size());
    body_text += "\n... (response cut at the download limit of " + std::to_string(resp.body.size()) + " bytes)";
  }
  co_return body_text;
}

// Evaluates the expression against the results of earlier steps and the run's variables, then
// picks on_true or on_false. Without those parameters a true condition goes on and a false one
// stops.
platform::Task<std::string> WorkflowEngine::step_condition(Json params, WorkflowRunContext& ctx, const Json&) {
  std::string expression = step_param_text(params, "expression");
  if (text::strip(expression).empty()) throw StepFailure("Condition expression cannot be empty");
  std::string on_true = step_param_text(params, "on_true", "next");
  std::string on_false = step_param_text(params, "on_false", "stop");
  if (on_true.empty()) on_true = "next";
  if (on_false.empty()) on_false = "stop";
  bool outcome = false;
  try {
    // Goes through safe_eval, which works on the expression text and the two sets of values passed
    // to it. Its ConditionError is given a clearer opening here; other exceptions reach
    // execute_step with their own text.
    outcome = safe_eval(expression, ctx.steps_results, ctx.variables);
  } catch (const ConditionError& e) {
    throw StepFailure(std::string("Condition evaluation failed: ") + e.what());
  }
  const std::string& action = outcome ? on_true : on_false;
  steps_log()->info("Condition [{}] = {} → {}", mask_secrets(expression, ctx.secrets), outcome ? "True" : "False",
                    action);
  // Stopping is a result and not a failure: the marker text comes back as the result of a step
  // with status "success". The action is compared with "stop" exactly, and any other word means go
  // on.
  if (action == "stop") co_return "__STOP__";
  co_return std::string("Condition met (=") + (outcome ? "True" : "False") + "), continue execution";
}

// ---- e-mail ---------------------------------------------------------------------------------------------

platform::Task<std::string> WorkflowEngine::step_send_email(Json params, WorkflowRunContext& ctx, const Json&) {
  // Login data come from two groups that are kept apart: what the workflow names (step parameters,
  // then the run's secrets) and what the service has saved (configuration, the tool's settings
  // file, environment). The saved group is merged in only if the mail goes to the saved server;
  // after that the settings are checked, the server guarded if need be, and the mail sent.
  std::string to = step_param_text(params, "to");
  if (text::strip(to).empty()) throw StepFailure("Recipient (to) cannot be empty");
  {
    // The email tool's rule for a send, for the run's agent and the agents
    // that bind it (a step names no attachment); a server the step names is
    // judged by the outbound guard below, as the tool judges one.
    Json send = {{"action", "send"}, {"to", to}};
    std::vector<tools::OpenedFilePtr> opened;
    const tools::SkillCall call = step_call(ctx);
    if (auto refused = tools::email::caller_refusal(send, call, opened))
      throw StepFailure(rule_refusal(ctx, *refused));
  }
  std::string host = step_param_text(params, "smtp_host"), port = step_param_text(params, "smtp_port"),
              user = step_param_text(params, "smtp_user"), password = step_param_text(params, "smtp_password"),
              from = step_param_text(params, "smtp_from");
  // Left unset until some source speaks, so that "not said" differs from "said no". The order is
  // the step, the secret SMTP_USE_TLS, the saved setting when the saved server is used, and at
  // last true.
  std::optional<bool> use_tls;
  if (params.contains("smtp_use_tls") && !params["smtp_use_tls"].is_null()) {
    const Json& f = params["smtp_use_tls"];
    // Text counts as yes for "true", "1" and "yes" and as no for everything else, so "false" is
    // not taken as true for being a non-empty text. Other types go by their truth value.
    use_tls = f.is_boolean() ? f.get<bool>()
                             : (f.is_string() ? (text::ascii_lower(f.get<std::string>()) == "true" ||
                                                 f.get<std::string>() == "1" || text::ascii_lower(f.get<std::string>()) == "yes")
                                              : platform::json::truthy(f));
  }
  bool use_ssl = false;
  // Writes a value only into an empty field. The order of the calls below is therefore the order
  // of precedence, and moving one changes which source wins.
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  auto secret = [&](const char* k) { return platform::json::text_of(ctx.secrets, k, ""); };
  fill(host, secret("SMTP_HOST"));
  fill(port, secret("SMTP_PORT"));
  fill(user, secret("SMTP_USER"));
  fill(password, secret("SMTP_PASSWORD"));
  fill(from, secret("SMTP_FROM"));
  // A user named by the step or a secret also becomes the sender at this point, ahead of the saved
  // sender, which is filled in further down.
  fill(from, user);
  if (!use_tls && !secret("SMTP_USE_TLS").empty()) {
    std::string v = text::ascii_lower(secret("SMTP_USE_TLS"));
    use_tls = v == "true" || v == "1" || v == "yes";
  }
  // The saved login (the configuration's section, the e-mail tool's settings
  // file, the environment), kept apart from what the workflow names itself:
  // it goes only to the saved server.
  std::string saved_host, saved_port, saved_user, saved_password, saved_from;
  std::optional<bool> saved_tls;
  bool saved_ssl = false;
  try {
    std::optional<Json> section;
    // A section function in the environment replaces the service's configuration; without it the
    // configured section, if there is one, is put into the same JSON form so that one piece of
    // code reads both.
    if (env_.smtp_section) {
      section = env_.smtp_section();
    } else if (auto s = tools::email::configured_smtp_section()) {
      section = Json{{"smtp_host", s->smtp_host}, {"smtp_port", s->smtp_port}, {"smtp_user", s->smtp_user},
                     {"smtp_password", s->smtp_password}, {"smtp_from", s->smtp_from}, {"use_tls", s->use_tls}};
    }
    if (section) {
      fill(saved_host, platform::json::text_of(*section, "smtp_host", ""));
      // Read with step_param_text because a port may be stored as a number or as text; 587 and
      // "587" both end up as "587".
      fill(saved_port, step_param_text(*section, "smtp_port"));
      fill(saved_user, platform::json::text_of(*section, "smtp_user", ""));
      fill(saved_password, platform::json::text_of(*section, "smtp_password", ""));
      fill(saved_from, platform::json::text_of(*section, "smtp_from", ""));
      if (section->contains("use_tls")) saved_tls = platform::json::truthy((*section)["use_tls"]);
    }
  } catch (const std::exception& e) {
    // A source that cannot be read is logged and skipped. Fields it filled before failing stay,
    // and the sources after it can fill the rest.
    steps_log()->debug("Failed to read AppConfig SMTP config: {}", e.what());
  }
  // A server only the e-mail tool's settings file names was saved by a tool:
  // it goes through the outbound guard like a server the step names.
  bool saved_by_tool = false;
  try {
    Json saved = env_.email_config_path.empty() ? tools::email::load_config()
                                                : tools::email::load_config(env_.email_config_path);
    if (saved.is_object() && !saved.empty()) {
      // Has to be worked out before the next line fills saved_host: afterwards it could no longer
      // be seen whether the host came from the configuration or from this file.
      saved_by_tool = saved_host.empty() && !platform::json::text_of(saved, "smtp_host", "").empty();
      fill(saved_host, platform::json::text_of(saved, "smtp_host", ""));
      fill(saved_port, step_param_text(saved, "smtp_port"));
      fill(saved_user, platform::json::text_of(saved, "smtp_user", ""));
      fill(saved_password, platform::json::text_of(saved, "smtp_password", ""));
      fill(saved_from, platform::json::text_of(saved, "smtp_from", ""));
      const auto* preset = tools::email::find_preset(platform::json::text_of(saved, "provider", ""));
      // The file's own setting comes first, then that of the provider's preset, then true. A value
      // from the configuration has been set already and is left alone.
      if (!saved_tls)
        saved_tls = saved.contains("use_tls") ? platform::json::truthy(saved["use_tls"]) : (preset ? preset->use_tls : true);
      saved_ssl = saved.contains("use_ssl") ? platform::json::truthy(saved["use_ssl"])
                                            : (preset && preset->use_ssl ? *preset->use_ssl : false);
      // Done before the environment's port and the 587 below are filled in, so that a server saved
      // for SSL without a port gets 465 and not one of those.
      if (saved_ssl && saved_port.empty()) saved_port = "465";
    }
  } catch (const std::exception& e) {
    steps_log()->debug("Failed to read email_config.json: {}", e.what());
  }
  auto env_var = [](const char* k) -> std::string {
    const char* v = std::getenv(k);
    return v ? v : "";
  };
  // The environment comes last of the saved sources and so fills only what the configuration and
  // the file left open. After the final 587 the saved port is not empty.
  fill(saved_host, env_var("CORVANE_SMTP_HOST"));
  fill(saved_user, env_var("CORVANE_SMTP_USER"));
  fill(saved_password, env_var("CORVANE_SMTP_PASSWORD"));
  fill(saved_from, env_var("CORVANE_SMTP_FROM"));
  fill(saved_port, env_var("CORVANE_SMTP_PORT"));
  fill(saved_port, "587");
  // Ports are compared as numbers. Text that does not start with a number, or is too large for
  // one, gives -1 instead of throwing, so the comparison can still be made; the port finally used
  // is checked strictly further down.
  auto port_number = [](const std::string& p) -> long long {
    try {
      return std::stoll(p);
    } catch (const std::exception&) {
      return -1;
    }
  };
  // Where the mail would go: what the workflow names, with the saved value for what it leaves out.
  // A step that names no server at all is thus compared as the saved server itself.
  const std::string dest_host = host.empty() ? saved_host : host;
  bool named_server = false;
  const std::string dest_port = port.empty() ? saved_port : port;
  if (tools::email::same_smtp_server(dest_host, port_number(dest_port), saved_host, port_number(saved_port))) {
    fill(host, saved_host);
    fill(port, saved_port);
    fill(user, saved_user);
    fill(password, saved_password);
    fill(from, saved_from);
    // The saved TLS choice belongs to the saved server, so it is used here only; for another
    // server an unset choice stays unset and becomes true further down.
    if (!use_tls) use_tls = saved_tls;
    use_ssl = saved_ssl;
    // The saved server normally skips the guard. It is guarded when its host came from the tool's
    // settings file alone, unless unguarded_smtp_server exempts that host and port.
    named_server = saved_by_tool && !tools::email::unguarded_smtp_server(dest_host, port_number(dest_port), std::nullopt);
  } else {
    named_server = true;
    // Another server: it gets the workflow's own login or none of the saved one.
    if ((user.empty() || password.empty()) && !saved_password.empty())
      throw StepFailure("The saved SMTP login is only sent to the saved server (" + saved_host + ":" + saved_port +
                        "). This step names " + dest_host + ":" + dest_port +
                        "; give smtp_user and smtp_password for that server (as step parameters or the SMTP_USER "
                        "and SMTP_PASSWORD secrets).");
    fill(host, saved_host);
  }
  // Repeated because user may have been filled from the saved login since the first time; without
  // it a saved user without a saved sender would leave the mail with no sender.
  fill(from, user);
  fill(port, "587");
  auto missing_any = [&] { return host.empty() || user.empty() || password.empty(); };
  // Host, user and password are the three a send cannot do without. All that are missing are named
  // at once, so that a person can set them in one go.
  if (missing_any()) {
    std::vector<std::string> missing;
    if (host.empty()) missing.push_back("smtp_host (SMTP server)");
    if (user.empty()) missing.push_back("smtp_user (Email address)");
    if (password.empty()) missing.push_back("smtp_password (Authorization code)");
    throw StepFailure("Missing SMTP configuration (" + text::join(missing, ", ") + ").\n" + kSmtpHint);
  }
  long port_num = 0;
  try {
    // A port that is not a number fails the step here. The message has the same form as that of
    // step_param_int.
    port_num = std::stol(port);
  } catch (const std::exception&) {
    throw StepFailure("invalid literal for int() with base 10: '" + port + "'");
  }
  tools::email::OutgoingMail mail;
  mail.to = to;
  mail.subject = step_param_text(params, "subject");
  mail.body = step_param_text(params, "body");
  mail.cc = step_param_text(params, "cc");
  // Anything other than "html", in whatever case, is sent as plain text.
  mail.content_type = text::ascii_lower(step_param_text(params, "content_type", "plain")) == "html" ? "html" : "plain";
  // Port 465 turns SSL on even when nothing asked for it, since a server there expects TLS from
  // the first byte. TLS is on unless a source has said otherwise.
  Json cfg = {{"smtp_host", host},   {"smtp_port", port_num},          {"smtp_user", user},
              {"smtp_password", password}, {"smtp_from", from},        {"use_tls", use_tls.value_or(true)},
              {"use_ssl", use_ssl || port_num == 465}};
  tools::email::SmtpTransport transport;
  transport.ca_file = env_.smtp_ca_file;
  if (named_server) {
    // The workflow's own server: through the outbound guard, like its API calls.
    platform::outbound::Policy policy = env_.outbound_policy ? env_.outbound_policy() : core::outbound_policy();
    if (auto refusal = co_await platform::offload([&] {
          return tools::email::guard_named_server(host, port_num, policy, transport);
        }))
      throw StepFailure(*refusal);
  }
  steps_log()->info("Sending email → {} | Subject: {} | SMTP: {}:{}", to, mail.subject, host, port_num);
  try {
    // The lambda holds its own copies of mail, settings and transport, so the sending work shares
    // no data with this coroutine's frame.
    auto send = [mail, cfg, transport] { return tools::email::send_email_core(mail, cfg, transport); };
    co_await platform::offload(send);
  } catch (const tools::email::EmailConfigError& e) {
    // A configuration error is passed on in its own words, while a failed send gets an opening
    // that tells the reader the settings were accepted but the sending was not.
    throw StepFailure(e.what());
  } catch (const tools::email::EmailSendError& e) {
    throw StepFailure(std::string("Email send failed: ") + e.what());
  }
  steps_log()->info("Email sent successfully → {}", to);
  co_return "Email sent to " + to + ", subject: " + mail.subject;
}

// ---- alarm --------------------------------------------------------------------------------------------------

// Who sets an alarm a step sets: the workflow's owner, and the agents that
// started the run for it.
tools::TurnStarters WorkflowEngine::alarm_setters(const WorkflowRunContext& ctx) const {
  // The owner is entered first, then the starters. A run without an agent id is entered as
  // "default", so the list does not begin with an empty name.
  tools::TurnStarters setters;
  tools::add_starter(setters, ctx.agentid.empty() ? std::string("default") : ctx.agentid);
  tools::add_starters(setters, run_starters(ctx));
  return setters;
}

// Checks the parameters, asks the alarm tool's rule, settles which agent is meant, works out the
// first trigger time, then stores the alarm and arms it. Everything that can be refused for its
// parameters is refused before something is stored.
platform::Task<std::string> WorkflowEngine::step_alarm(Json params, WorkflowRunContext& ctx, const Json&) {
  std::string target = step_param_text(params, "target_agentid");
  if (target.empty()) throw StepFailure("alarm step missing target_agentid parameter (target Agent ID)");
  std::string message = step_param_text(params, "message");
  if (message.empty())
    throw StepFailure("alarm step missing message parameter (reminder message, telling target Agent what to do)");
  // The alarm tool's rule, for the owner and the agents that bind the run.
  if (!may_set_alarm_for(ctx.agentid, target, step_call(ctx).check_permission))
    throw StepFailure(refusal(ctx, "may not set alarms for other agents"));
  // The agent the step names is read through the one resolver (the owner's
  // own alarms keep their key); an alarm for no agent would wait for a turn
  // nobody answers.
  if (data::same_agent(target, ctx.agentid)) {
    target = ctx.agentid;
  } else {
    const std::optional<std::string> found = data::resolve_agent(storage_.get(), target);
    if (!found) throw StepFailure("Agent '" + target + "' does not exist");
    // The resolved id is compared once more, because a name that did not look like the owner may
    // still resolve to it. The alarm must then carry the owner's id in the form ctx uses, or it
    // would be kept under a second key for the same agent.
    target = data::same_agent(*found, ctx.agentid) ? ctx.agentid : *found;
  }
  std::string mode = step_param_text(params, "mode");
  // Empty fields get defaults: the mode "once", the time "09:00" and a label made from the
  // workflow's name.
  if (mode.empty()) mode = "once";
  std::string time = step_param_text(params, "time");
  if (time.empty()) time = "09:00";
  std::string label = step_param_text(params, "label");
  if (label.empty()) label = "Workflow Alarm: " + (ctx.workflow_name.empty() ? std::string("Untitled") : ctx.workflow_name);
  std::string weekdays_raw = day_list_text(platform::json::member(params, "weekdays")),
              month_days_raw = day_list_text(platform::json::member(params, "month_days"));
  // An optional that stays empty means the days were not given, and it is stored as null in the
  // alarm. The raw text is kept beside the parsed numbers because the description at the end
  // repeats it as written.
  std::optional<std::vector<int>> weekdays, month_days;
  if (!weekdays_raw.empty()) weekdays = parse_weekdays(weekdays_raw);
  if (!month_days_raw.empty()) month_days = parse_month_days(month_days_raw);
  std::int64_t interval = step_param_int(params, "interval_seconds", 0);
  std::int64_t max_triggers = step_param_int(params, "max_triggers", 0);
  // The days and the interval are checked only for the mode that uses them; days given with the
  // mode "daily", for instance, are stored but not asked for.
  if (mode == "weekly" && (!weekdays || weekdays->empty()))
    throw StepFailure("weekly mode requires weekdays parameter (e.g. 'mon,wed,fri')");
  if (mode == "monthly" && (!month_days || month_days->empty()))
    throw StepFailure("monthly mode requires month_days parameter (e.g. '1,15')");
  // The default of 0 is below the limit, so an interval alarm that leaves out interval_seconds is
  // refused by this test too.
  if (mode == "interval" && interval < 60) throw StepFailure("interval mode interval_seconds minimum is 60 seconds");
  // The time is read once, so that next_trigger and created_at are worked out from the same
  // moment.
  const LocalTime now = local_now(clock());
  auto next = next_occurrence(mode, time, weekdays.value_or(std::vector<int>()), month_days.value_or(std::vector<int>()),
                              mode == "interval" ? std::optional<std::int64_t>(interval) : std::nullopt, now);
  // No next time means that the parameters describe no moment to come. Failing here keeps an alarm
  // that could not ring out of the store.
  if (!next) throw StepFailure("Cannot calculate next trigger time, please check parameters");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
  // The seconds alone would give two alarms set within one second the same id; the six generated
  // characters tell them apart.
  std::string alarm_id = "alm_" + std::to_string(secs) + "_" + core::generate_id().substr(0, 6);
  Json alarm = {{"alarm_id", alarm_id},
                {"mode", mode},
                {"time", time},
                {"label", label},
                {"message", message},
                {"weekdays", weekdays ? Json(*weekdays) : Json()},
                {"month_days", month_days ? Json(*month_days) : Json()},
                {"interval_seconds", mode == "interval" ? Json(interval) : Json()},
                {"max_triggers", max_triggers},
                {"enabled", true},
                {"trigger_count", 0},
                {"last_triggered", nullptr},
                {"next_trigger", format_local_iso(*next)},
                {"created_at", format_local_iso(now)},
                {"workflow_id", ""},
                {"target_agentid", target},
                {"set_by", tools::stored_setters(alarm_setters(ctx))}};
  AlarmScheduler& scheduler = alarms();  // nothing is stored for an alarm nobody would arm
  // Stored first and armed second: if saving throws, nothing has been armed that the store does
  // not know of.
  storage_->alarm_save(target, alarm);
  scheduler.schedule(target, alarm);
  // Text for the run record only; the scheduler works from the alarm object. The minutes come from
  // whole-number division, so an interval of 150 reads "Every 150s (~2min)".
  std::string desc;
  if (mode == "once") desc = "One-time schedule, will trigger at " + format_local(*next, "%Y-%m-%d %H:%M");
  else if (mode == "daily") desc = "Daily at " + time;
  else if (mode == "weekdays") desc = "Weekdays (Mon~Fri) " + time;
  else if (mode == "weekly") desc = "Weekly on " + weekdays_raw + " " + time;
  else if (mode == "monthly") desc = "Monthly on day " + month_days_raw + " " + time;
  else desc = "Every " + std::to_string(interval) + "s (~" + std::to_string(interval / 60) + "min)";
  co_return "Alarm set! ID: " + alarm_id + "\nMode: " + desc + "\nNext trigger: " +
         format_local(*next, "%Y-%m-%d %H:%M:%S") + "\nRemind target Agent: " + target +
         "\nReminder message: " + message;
}

// ---- browser and keyboard ----------------------------------------------------------------------------------------

BrowserOpener WorkflowEngine::browser_opener() const {
  // An opener set in the environment wins over the one installed for the process. With neither, an
  // empty function comes back, and callers must test it before calling.
  if (env_.open_browser) return env_.open_browser;
  if (auto installed = platform::ProcessView<BrowserOpener>::get()) return *installed;
  return {};
}

platform::Task<std::string> WorkflowEngine::step_browser_open(Json params, WorkflowRunContext& ctx, const Json&) {
  std::string url = step_param_text(params, "url");
  std::string profile = step_param_text(params, "profile");
  if (profile.empty()) profile = "default";
  // The profile's browser holds its logins: opened only as the browser tools
  // would open it for the run's agent and the agents that bind the run.
  const tools::SkillCall call = step_call(ctx);
  if (auto refused = co_await browser::controlled_browser_refusal(call, profile))
    throw StepFailure(rule_refusal(ctx, *refused));
  BrowserOpener opener = browser_opener();
  // Without a browser the step still succeeds, with "[Simulated]" in its result to show it.
  // ctx.browser_page is not set, so an extract or screenshot step after it fails unless an earlier
  // step had opened a page.
  if (!opener) {
    steps_log()->warn("No controlled browser is available; browser-open is simulated");
    co_return "[Simulated] Browser opened: " + url;
  }
  std::shared_ptr<WorkflowPage> page;
  try {
    page = co_await opener(url, profile, ctx.agentid);
  } catch (const std::exception& e) {
    // Tested first in the handler, so that an abort keeps its type; wrapped in a StepFailure it
    // would be recorded by execute_step as an ordinary failure.
    if (platform::is_operation_aborted(std::current_exception())) throw;
    throw StepFailure(std::string("Browser launch failed: ") + e.what());
  }
  // The earlier page is closed only after the new one has opened, so a failed launch leaves the
  // run with the page it had. An opener may return the same page again, and that one must not be
  // closed. Trouble in closing is logged and does not fail the step.
  if (ctx.browser_page && ctx.browser_page != page) {
    try {
      ctx.browser_page->close();
    } catch (const std::exception& e) {
      steps_log()->debug("Closing the previous page failed: {}", e.what());
    }
  }
  // Page and profile are set together: later steps judge the page by this profile, so one without
  // the other would have the rule asked for the wrong logins.
  ctx.browser_page = std::move(page);
  ctx.browser_profile = profile;
  co_return "Browser opened: " + url;
}

// Asks the browser rule again for the profile of the page that is open. The steps that use a page
// call it each time and do not rest on the check browser-open made, so a right withdrawn during
// the run counts from the next step.
platform::Task<void> WorkflowEngine::require_page_rule(WorkflowRunContext& ctx) {
  const tools::SkillCall call = step_call(ctx);
  if (auto refused = co_await browser::controlled_browser_refusal(call, ctx.browser_profile))
    throw StepFailure(rule_refusal(ctx, *refused));
}

// Finds the elements that match the selector in the run's page and returns their text, or one
// attribute of each, one value per line. The page comes from an earlier browser-open step through
// ctx.
platform::Task<std::string> WorkflowEngine::step_browser_extract(Json params, WorkflowRunContext& ctx, const Json&) {
  if (!ctx.browser_page) {
    // Two reasons for having no page are told apart, because opening one first helps only where a
    // browser can be had.
    if (!browser_opener())
      throw StepFailure("Page extraction failed: no controlled browser is available in this installation");
    throw StepFailure("Browser page not open, please execute browser-open step first");
  }
  co_await require_page_rule(ctx);
  std::string selector = step_param_text(params, "selector");
  std::string attribute = step_param_text(params, "attribute", "text");
  if (attribute.empty()) attribute = "text";
  std::vector<PageElement> found;
  try {
    found = ctx.browser_page->find_all(selector);
  } catch (const std::exception& e) {
    throw StepFailure(std::string("Page extraction failed: ") + e.what());
  }
  if (found.empty()) co_return "(No matching elements found)";
  std::vector<std::string> values;
  for (const auto& el : found) {
    // Texts are kept even when empty, so each match adds a value. An attribute that is missing or
    // empty is left out: three links of which one has no href give two lines, and line numbers
    // then do not match element numbers.
    if (attribute == "text") {
      values.push_back(el.text);
    } else {
      std::string v = platform::json::text_of(el.attributes, attribute.c_str(), "");
      if (!v.empty()) values.push_back(v);
    }
  }
  std::string joined = text::join(values, "\n");
  steps_log()->info("Extracted {} elements: {}", values.size(), first_chars(joined, 200));
  // The limit of 50000 keeps a broad selector from filling the run's record; it applies to the
  // joined text and not to the single values.
  co_return core::truncate_str(joined, 50000);
}

// Refusals come before the browser is used: an empty path, no open page, the page's rule and the
// file rule are settled in that order, and only then is the picture taken.
platform::Task<std::string> WorkflowEngine::step_browser_screenshot(Json params, WorkflowRunContext& ctx, const Json&) {
  std::string save_path = step_param_text(params, "save_path");
  if (save_path.empty()) throw StepFailure("save_path cannot be empty");
  if (!ctx.browser_page) throw StepFailure("Browser page not open, please execute browser-open step first");
  co_await require_page_rule(ctx);
  // The picture lands where the run's agent may write, never on a file of
  // the service: judged by the file rule before the browser is asked.
  const tools::office::OutputPlace place = tools::office::checked_agent_output(step_call(ctx), save_path);
  if (place.refusal) throw StepFailure("Screenshot refused: " + rule_refusal(ctx, *place.refusal));
  try {
    // Written through the folder that was judged, never by the path's name
    // again: a link put in its place since leads nowhere.
    place.save_bytes(ctx.browser_page->screenshot_png());
  } catch (const std::exception& e) {
    throw StepFailure(std::string("Screenshot failed: ") + e.what());
  }
  // Names the path that was judged and written, which may be spelt differently from the save_path
  // the step gave.
  co_return "Screenshot saved: " + place.path.string();
}

// Presses keys or types text in one of two places. With a page open, the keys go to that page;
// without one, or when the page attempt throws, they go to the shared display through xdotool.
// Each place has its own tool-list check and its own rule, asked just before it is used.
platform::Task<std::string> WorkflowEngine::step_keyboard(Json params, WorkflowRunContext& ctx, const Json&) {
  std::string mode = text::ascii_lower(text::strip(step_param_text(params, "mode")));
  if (mode.empty()) mode = "key";
  auto wait_text = step_param_text(params, "wait");
  // A blank field means the default here, 0.5 seconds. A plain 0 is honoured and means no wait.
  // The delay between characters works the same way, with 50 milliseconds as its default.
  double wait = wait_text.empty() ? 0.5 : step_param_double(params, "wait", 0.5);
  auto delay_text = step_param_text(params, "delay");
  std::int64_t delay_ms = delay_text.empty() ? 50 : step_param_int(params, "delay", 50);
  // Clearing the field first is the default: a missing or null value counts as yes, and the step
  // must say false, 0 or the like to add to what is there.
  bool clear = !params.contains("clear") || params["clear"].is_null() || platform::json::truthy(params["clear"]);
  std::string window = step_param_text(params, "window");
  std::string key = step_param_text(params, "key");
  std::string typed = step_param_text(params, "text");
  // Waits on the engine's clock; zero and negative times return at once.
  auto pause = [this](double seconds) -> platform::Task<void> {
    if (seconds > 0)
      co_await clock().sleep_for(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
  };

  // Keys for the run's page go to the profile's browser: the browser tools'
  // rule for that profile decides them (a refusal ends the step, it does not
  // fall back to the display).
  if (ctx.browser_page && (mode == "key" || mode == "type")) {
    // The table names no tool for keyboard steps, so the list is checked here for the tool that
    // fits the mode. Both checks stand outside the try blocks below, whose handlers would
    // otherwise take a refusal for a browser fault.
    co_await require_listed_tool(ctx, mode == "key" ? "stealth-browser-press-key" : "stealth-browser-type",
                                 "does the work of keyboard steps in the run's page");
    co_await require_page_rule(ctx);
  }
  if (ctx.browser_page && mode == "key") {
    try {
      if (key.empty()) throw std::runtime_error("key is empty");
      std::vector<std::string> mods;
      std::string pressed;
      // Modifiers are collected, and the first other part becomes the key: "ctrl+shift+a" gives
      // Control and Shift with "a". Further parts are ignored, and a key made of modifiers alone
      // gets Enter.
      for (const auto& part : split_plus(key)) {
        auto k = key_name(part);
        std::string low = text::ascii_lower(part);
        if (low == "ctrl" || low == "shift" || low == "alt" || low == "meta" || low == "cmd" || low == "command") {
          // k is read without a test because the six names in the condition are all in key_name's
          // table. A modifier added to one place has to be added to the other.
          mods.push_back(k->second);
        } else if (pressed.empty()) {
          pressed = k ? k->second : part;
        }
      }
      if (pressed.empty()) pressed = "Enter";
      auto has = [&](const char* m) { return std::find(mods.begin(), mods.end(), m) != mods.end(); };
      // The key is written into the script as a JSON text, quotes and escapes included, so a key
      // such as a double quote stays data and cannot end the string. Events made by script reach
      // the page's handlers, but the browser does not type a character for them; entering text is
      // the work of the mode "type".
      std::string script =
          "(() => { const el = document.activeElement || document.body; el.focus(); const o = {bubbles: true, "
          "cancelable: true, key: " + platform::json::dumps(Json(pressed)) + ", code: " + platform::json::dumps(Json(pressed)) +
          ", ctrlKey: " + (has("Control") ? "true" : "false") + ", shiftKey: " + (has("Shift") ? "true" : "false") +
          ", altKey: " + (has("Alt") ? "true" : "false") + ", metaKey: " + (has("Meta") ? "true" : "false") +
          "}; el.dispatchEvent(new KeyboardEvent('keydown', o)); el.dispatchEvent(new KeyboardEvent('keyup', o)); "
          "if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') el.dispatchEvent(new Event('input', {bubbles: "
          "true})); return 'PRESSED:' + o.key; })()";
      ctx.browser_page->evaluate(script);
      co_await pause(wait);
      steps_log()->info("Browser key press: {}", mask_secrets(key, ctx.secrets));
      co_return "Key pressed (browser): " + mask_secrets(key, ctx.secrets);
    } catch (const std::exception& e) {
      // An abort must leave the step here. Treated as a browser fault, it would let the step carry
      // on and press the key on the shared display.
      if (platform::is_operation_aborted(std::current_exception())) throw;
      steps_log()->warn("Browser keyboard operation failed, falling back to xdotool: {}", e.what());
    }
  } else if (ctx.browser_page && mode == "type") {
    try {
      if (typed.empty()) throw std::runtime_error("text is empty");
      if (clear) {
        // Setting a value from script fires no event by itself, so input and change are sent by
        // hand for the page's code to notice the empty field. Elements that are not form fields
        // are emptied by selecting and deleting their content.
        ctx.browser_page->evaluate(
            "(() => { const el = document.activeElement; if (!el) return false; if (el.tagName === 'INPUT' || "
            "el.tagName === 'TEXTAREA') { el.value = ''; el.dispatchEvent(new Event('input', {bubbles: true})); "
            "el.dispatchEvent(new Event('change', {bubbles: true})); } else { el.focus(); "
            "document.execCommand('selectAll'); document.execCommand('delete'); } return true; })()");
        co_await pause(0.15);
      }
      // The focused element is looked up again for each piece, so typing follows the focus if the
      // page moves it. The piece goes in as a JSON text for the same reason as the key above.
      auto insert = [&](const std::string& piece) {
        ctx.browser_page->evaluate("(() => { const el = document.activeElement; if (!el) return false; el.focus(); "
                                   "document.execCommand('insertText', false, " +
                                   platform::json::dumps(Json(piece)) + "); return true; })()");
      };
      // With a delay the text goes in one character at a time, with a pause between two characters
      // and none after the last: "hello" at 50 ms makes five inserts and four pauses, 200 ms
      // together. A delay of 0 or less inserts the text in one piece.
      if (delay_ms > 0) {
        std::vector<std::string> chars;
        for (std::size_t i = 0, n = text::length(typed); i < n; ++i) chars.push_back(text::slice(typed, i, 1));
        for (std::size_t i = 0; i < chars.size(); ++i) {
          insert(chars[i]);
          if (i + 1 < chars.size()) co_await pause(static_cast<double>(delay_ms) / 1000.0);
        }
      } else {
        insert(typed);
      }
      co_await pause(wait);
      steps_log()->info("Browser keyboard input: {}", display_text(typed, ctx.secrets));
      co_return "Text input (browser): " + display_text(typed, ctx.secrets);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      steps_log()->warn("Browser text input failed, falling back to xdotool: {}", e.what());
    }
  }

  // Keys and text for the display reach whatever window every agent and
  // person sees there: decided as the desktop tools that read and steer it are.
  co_await require_listed_tool(ctx, "window-focus", "steers the windows of the shared display for keyboard steps");
  // Built anew for the display, because being allowed to use the page's profile says nothing about
  // the windows that others see.
  const tools::SkillCall display_call = step_call(ctx);
  if (auto refused = co_await desktop::shared_display_refusal(display_call, "type into a window of the shared display"))
    throw StepFailure(rule_refusal(ctx, *refused));
  platform::CommandRunner& runner = env_.commands ? *env_.commands : platform::system_command_runner();
  // xdotool is looked for only when the commands really run on this system. A runner supplied by
  // the environment answers for itself.
  if (!env_.commands && !platform::find_executable("xdotool"))
    throw StepFailure("xdotool not installed, cannot perform keyboard operation. Please install: apt-get install xdotool");
  // The remote desktop's display wherever it runs (else this process's own).
  auto display_of_tools = [] { return desktop::tool_display_env(); };
  const std::map<std::string, std::string> xenv = co_await platform::offload(display_of_tools);
  // Runs xdotool with a list of arguments and a time limit. A window name or typed text is one
  // element of that list and is not put together into a command line. The display's variables are
  // added to the inherited environment.
  auto xdo = [&](std::vector<std::string> args, std::chrono::seconds limit) -> platform::Task<platform::ProcessResult> {
    platform::ProcessOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = xenv;
    o.inherit_env = true;
    o.timeout = limit;
    co_return co_await runner.run(std::move(o));
  };
  std::string window_id;
  if (!window.empty()) {
    // A named window that cannot be found fails the step: keys or text meant
    // for it must never land in whatever window happens to be active.
    std::string search_failure;
    try {
      std::vector<std::string> search_args{"search", "--onlyvisible", "--class", window};
      auto r = co_await xdo(std::move(search_args), 5s);
      std::string out = text::strip(r.out);
      // Both an exit code of 0 and some output are needed to count as found. When several windows
      // match, the first line of the output is used. The short pause gives the window time to take
      // the focus before keys are sent.
      if (r.exit_code == 0 && !out.empty()) {
        window_id = text::strip(text::split(out, "\n").front());
        std::vector<std::string> activate_args{"windowactivate", "--sync", window_id};
        co_await xdo(std::move(activate_args), 5s);
        co_await pause(0.2);
      }
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      search_failure = e.what();
    }
    // An empty id covers both a search without a match and one that threw; in the second case the
    // reason is added to the message.
    if (window_id.empty()) {
      const std::string shown = mask_secrets(window, ctx.secrets);
      steps_log()->warn("Window [{}] not found{}{}; nothing was sent to it", shown,
                        search_failure.empty() ? "" : ": ", search_failure);
      throw StepFailure("Window not found: no visible window matches [" + shown + "]; nothing was typed" +
                        (search_failure.empty() ? std::string() : " (" + search_failure + ")"));
    }
  }
  // The option has to follow the subcommand, so it goes in at the second place: {"key", "ctrl+a"}
  // becomes {"key", "--window", id, "ctrl+a"}. Without a named window the arguments stay as they
  // are and xdotool acts on the active one. The list must not be empty.
  auto with_window = [&](std::vector<std::string> args) {
    if (!window_id.empty()) args.insert(args.begin() + 1, {"--window", window_id});
    return args;
  };
  if (mode == "key") {
    if (key.empty()) throw StepFailure("key parameter cannot be empty when mode=key");
    std::vector<std::string> mapped;
    // Known names are turned into X key names and the rest is kept as written, so "ctrl+enter"
    // becomes "ctrl+Return" and "ctrl+a" stays the same. All parts go to xdotool in their order,
    // where the page's way keeps just one key besides the modifiers.
    for (const auto& part : split_plus(key)) {
      auto k = key_name(part);
      mapped.push_back(k ? k->first : part);
    }
    std::string combo = text::join(mapped, "+");
    std::vector<std::string> key_args{"key", combo};
    auto r = co_await xdo(with_window(std::move(key_args)), 10s);
    co_await pause(wait);
    if (r.exit_code != 0) throw StepFailure("xdotool key execution failed: " + text::strip(r.err));
    steps_log()->info("Key press: {} (xdotool: {})", mask_secrets(key, ctx.secrets), mask_secrets(combo, ctx.secrets));
    co_return "Key pressed: " + mask_secrets(key, ctx.secrets);
  }
  if (mode == "type") {
    if (typed.empty()) throw StepFailure("text parameter cannot be empty when mode=type");
    // The display offers no field to empty directly, so the content is selected and deleted by
    // keys. The pauses let the window deal with one key press before the next arrives.
    if (clear) {
      std::vector<std::string> select_all{"key", "ctrl+a"};
      co_await xdo(with_window(std::move(select_all)), 5s);
      co_await pause(0.15);
      std::vector<std::string> backspace{"key", "BackSpace"};
      co_await xdo(with_window(std::move(backspace)), 5s);
      co_await pause(0.15);
    }
    // The "--" ends the options, so text that begins with a dash is typed and not read as an
    // option. The delay is in milliseconds between keystrokes, and the whole command has 30
    // seconds, which at 50 ms is room for about 600 characters.
    std::vector<std::string> type_args{"type", "--delay", std::to_string(delay_ms), "--", typed};
    auto r = co_await xdo(with_window(std::move(type_args)), 30s);
    co_await pause(wait);
    if (r.exit_code != 0) throw StepFailure("xdotool type execution failed: " + text::strip(r.err));
    steps_log()->info("Keyboard text input: {} (delay={}ms)", display_text(typed, ctx.secrets), delay_ms);
    co_return "Text input: " + display_text(typed, ctx.secrets);
  }
  // Reached for a mode that is neither key nor type. As such a mode takes neither page branch, it
  // is reported only after the display's checks and the search for a named window have passed.
  throw StepFailure("Unsupported keyboard operation mode: " + mode + ", options: key, type");
}

}  // namespace corvane::workflow
