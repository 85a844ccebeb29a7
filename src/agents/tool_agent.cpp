/*
 * Runs code or a skill for one request and leaves the outcome in the context's working memory
 * under "tool_result". process picks the path from the metadata's "tool_action": the direct paths
 * take their input from the metadata, while the auto path analyses an earlier result, obeys a
 * "!skill" message or asks the model what to do. All executions end in run_code or invoke_skill,
 * which apply the request's overrides before calling the execution engine or the skill registry.
 * Expected failures come back as JSON with success false; exceptions are turned into the same
 * shape by process.
 */
#include "agents/tool_agent.hpp"

#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "platform/text.hpp"
#include "tools/executor/execution_engine.hpp"
#include "tools/skill.hpp"
#include "tools/skill_registry.hpp"

namespace corvane::agents {

using platform::Task;
namespace text = platform::text;
namespace pj = platform::json;

namespace {

auto tool_agent_log() { return platform::get_logger("corvane.agent.tool"); }

// The common shape of a refused or failed step. Its boolean "success" is what process reads for
// the log.
Json failure(std::string error) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = std::move(error);
  return r;
}

Json exec_map(const tools::ExecResult& r) {
  Json m = Json::object();
  m["success"] = r.success;
  m["stdout"] = r.std_out;
  m["stderr"] = r.std_err;
  m["error"] = r.error;
  m["exit_code"] = r.exit_code;
  m["execution_time"] = r.execution_time;
  m["language"] = r.language;
  // The result's own text for the model travels beside the raw streams, so a reader of the map
  // need not compose one.
  m["llm_message"] = r.to_llm_message();
  return m;
}

Json log_entry(const std::string& action, bool success, const std::string& task_id) {
  Json e = Json::object();
  e["timestamp"] = core::timestamp();
  e["action"] = action;
  e["success"] = success;
  e["task_id"] = task_id;
  return e;
}

}  // namespace

// The keys and action names here are a contract with auto_execute, which reads action, language,
// code, skill_name and skill_params and compares the action literally. Change both together; a new
// action name unknown there ends as a failure.
const std::string ToolAgent::SYSTEM_PROMPT =
    "You are a precise code execution assistant. Your task is to execute code or call tools as "
    "instructed and return structured results.\n"
    "\n"
    "Important rules:\n"
    "1. Execute strictly as required; do not over-elaborate\n"
    "2. Code must be safe and reliable\n"
    "3. If execution fails, analyze the error and try to fix it\n"
    "4. Return results in a structured format (JSON)\n"
    "5. For dangerous operations, confirm before executing\n"
    "\n"
    "Output format (JSON):\n"
    "{\n"
    "  \"action\": \"execute_code | call_skill | analyze_result\",\n"
    "  \"language\": \"python | shell | powershell\",\n"
    "  \"code\": \"code to execute\",\n"
    "  \"skill_name\": \"skill name\",\n"
    "  \"skill_params\": {},\n"
    "  \"analysis\": \"analysis of the result\",\n"
    "  \"suggestion\": \"Next step suggestion\"\n"
    "}";

ToolAgent::ToolAgent(AgentDeps deps) : BaseAgent(std::move(deps)) {
  name = "tool_agent";
  description = "Professional agent responsible for code execution and tool calls";
}

std::vector<Json> ToolAgent::get_execution_log(std::size_t limit) const {
  // Start of the newest entries, oldest first: 12 entries with limit 5 start at index 7. The
  // comparison avoids unsigned wrap-around when there are fewer entries than the limit.
  std::size_t start = execution_log_.size() > limit ? execution_log_.size() - limit : 0;
  return {execution_log_.begin() + static_cast<std::ptrdiff_t>(start), execution_log_.end()};
}

Task<AgentContext> ToolAgent::process(AgentContext context) {
  const std::string action = platform::json::text_of(context.metadata, "tool_action", "auto");
  Json result;
  bool failed = false;
  std::string error;
  try {
    if (action == "execute") {
      result = co_await execute_direct(context);
    } else if (action == "call_skill") {
      result = co_await call_skill_direct(context);
    } else if (action == "auto") {
      result = co_await auto_execute(context);
    } else {
      result = Json::object();
      // No "success" key is set here, so the check further down counts the call as failed and logs
      // it so.
      result["error"] = "Unknown tool operation: " + action;
    }
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  }
  if (failed) {
    tool_agent_log()->error("tool agent execution failed: {}", error);
    // This path returns before the execution log is written, so a call that threw appears in the
    // logger but not in get_execution_log.
    context.working_memory["tool_result"] = failure("tool execution Exception: " + error);
    co_return context;
  }
  context.working_memory["tool_result"] = result;
  // The type is checked before the value is read, because the result may come straight from the
  // model: a missing or non-boolean "success", such as the text "true", counts as false.
  bool success = result.is_object() && result.contains("success") && result["success"].is_boolean() &&
                 result["success"].get<bool>();
  execution_log_.push_back(log_entry(action, success, context.task_id));
  co_return context;
}

Task<Json> ToolAgent::execute_direct(const AgentContext& context) {
  std::string code = platform::json::text_of(context.metadata, "code", "");
  if (code.empty()) co_return failure("Code not provided");
  Json r = co_await run_code(platform::json::text_of(context.metadata, "language", "python"), code, context.overrides);
  co_return r;
}

Task<Json> ToolAgent::call_skill_direct(const AgentContext& context) {
  std::string skill = platform::json::text_of(context.metadata, "skill_name", "");
  if (skill.empty()) co_return failure("skill name not specified");
  // value() throws on JSON that is not an object, hence the check first. Parameters of another
  // type are replaced by an empty object on the next line, so the skill still runs.
  Json params = context.metadata.is_object() ? context.metadata.value("skill_params", Json::object()) : Json::object();
  if (!params.is_object()) params = Json::object();
  Json r = co_await invoke_skill(skill, std::move(params), context);
  co_return r;
}

Task<Json> ToolAgent::auto_execute(const AgentContext& context) {
  // A result already in working memory changes the meaning of an auto call: it is analysed and
  // nothing is executed. process then stores the analysis over it, so another pass with the
  // returned context analyses the analysis.
  if (context.working_memory.is_object() && context.working_memory.contains("tool_result")) {
    Json r = co_await analyze_result(context, context.working_memory["tool_result"]);
    co_return r;
  }
  const std::string& msg = context.user_message;
  if (skills && msg.starts_with("!")) {
    std::string rest = msg.substr(1);
    // At most one split, so the parameters keep their inner spaces: "!search weather in Rome"
    // gives the skill "search" and the text "weather in Rome".
    auto parts = text::split_whitespace(rest, 1);
    // A bare "!" ends here; process catches the exception and reports it as a failed result.
    if (parts.empty()) throw std::runtime_error("no skill named after \"!\"");
    std::string skill = parts[0];
    std::string param_text = parts.size() > 1 ? parts[1] : std::string("{}");
    Json params;
    if (param_text.starts_with("{")) {
      auto parsed = pj::parse(param_text);
      if (parsed && parsed->is_object()) params = *parsed;
    }
    // Plain text, or text starting with "{" that is not a valid JSON object, goes to the skill as
    // its "query": {"query": "weather in Rome"}. With no text after the name the default "{}"
    // parses to an empty object and no query is added.
    if (!params.is_object()) {
      params = Json::object();
      params["query"] = param_text;
    }
    Json r = co_await invoke_skill(skill, std::move(params), context);
    co_return r;
  }

  std::vector<llm::Message> messages;
  messages.push_back(llm::Message::system(SYSTEM_PROMPT));
  const auto& history = context.conversation_history;
  // At most the last ten messages are sent: a history of 15 starts at index 5, one of 10 or fewer
  // at 0.
  std::size_t start = history.size() > 10 ? history.size() - 10 : 0;
  for (std::size_t i = start; i < history.size(); ++i) messages.push_back(history[i]);
  messages.push_back(llm::Message::user(msg));
  if (skills) {
    std::vector<std::string> lines;
    for (const auto& s : skills->all()) lines.push_back("- " + s->name + ": " + s->description);
    messages.push_back(llm::Message::system("Available skills:\n" + text::join(lines, "\n") +
                                            "\n\nYou can also execute Python/Shell/PowerShell code directly."));
  }
  std::vector<std::string> required;
  required.push_back("action");
  Json answer = co_await call_llm_json(context.overrides, std::move(messages), std::move(required));
  if (!answer.is_object()) co_return failure("JSON parse failed: not an object");
  // An "error" key in the answer ends the call before any action is read. A value that is not a
  // string is dumped as JSON text, since the failure holds a string.
  if (answer.contains("error")) {
    Json e = answer["error"];
    co_return failure(e.is_string() ? e.get<std::string>() : e.dump());
  }
  std::string action = platform::json::text_of(answer, "action", "");
  if (action == "execute_code") {
    Json r = co_await run_code(platform::json::text_of(answer, "language", "python"), platform::json::text_of(answer, "code", ""),
                                context.overrides);
    co_return r;
  }
  if (action == "call_skill") {
    // The model may send parameters of the wrong type, so they get the same fallback to an empty
    // object as in the direct call.
    Json params = answer.value("skill_params", Json::object());
    if (!params.is_object()) params = Json::object();
    Json r = co_await invoke_skill(platform::json::text_of(answer, "skill_name", ""), std::move(params), context);
    co_return r;
  }
  if (action == "analyze_result") {
    Json r = Json::object();
    r["success"] = true;
    // Nothing is executed for this action; the whole answer becomes the data, and the message is
    // the analysis or, when that key is absent, the suggestion.
    r["data"] = answer;
    r["message"] = answer.contains("analysis") ? platform::json::text_of(answer, "analysis", "") : platform::json::text_of(answer, "suggestion", "");
    co_return r;
  }
  co_return failure("Unknown action: " + action);
}

// Takes the earlier result by value, so the coroutine owns its copy across the await.
Task<Json> ToolAgent::analyze_result(const AgentContext& context, Json previous) {
  std::vector<llm::Message> messages;
  messages.push_back(llm::Message::system(
      "You are an expert in analysing execution results. Analyse the following execution result and suggest the "
      "next step. Output in JSON format:\n"
      "{\"analysis\": \"analysis conclusion\", \"success\": True/False, \"suggestion\": \"Next step suggestion\", "
      "\"fixed_code\": \"fixed code (if needed)\"}"));
  messages.push_back(llm::Message::user("execution result:\n" + pj::dumps(previous, 2, false) +
                                        "\n\nuser request: " + context.user_message));
  // No required keys are passed, unlike in auto_execute, and the answer is returned as it is. A
  // "fixed_code" in it is handed back to the caller, not run.
  Json r = co_await call_llm_json(context.overrides, std::move(messages));
  co_return r;
}

Task<Json> ToolAgent::run_code(std::string language, std::string code, const RequestOverrides& overrides) {
  if (!executor) co_return failure("execution engine not initialized");
  tools::ExecOptions options;
  // The engine gets the request's own folders, mode and session, because this agent object holds
  // no per-request values.
  options.request = overrides.request;
  // The run is checked for the agent the request speaks for.
  options.permission_checker = permission_checker(overrides).check;
  tools::ExecResult r = co_await executor->execute(std::move(language), std::move(code), std::move(options));
  co_return exec_map(r);
}

Task<Json> ToolAgent::invoke_skill(std::string skill_name, Json params, const AgentContext& context) {
  if (!skills) co_return failure("skill system not initialized");
  tools::SkillCall call;
  // Without an override the path is empty. The same path goes into the call value and, separately,
  // to execute.
  call.agent_path = context.overrides.agent_path ? *context.overrides.agent_path : std::string();
  call.llm_client = model_client(context.overrides);
  // The context's session fills in only when the request has none, so a session set by the request
  // wins.
  call.request = context.overrides.to_request_context(context.session_id);
  tools::SkillResult r = co_await skills->execute(skill_name, call.agent_path, std::move(params), call);
  co_return r.to_dict();
}

}  // namespace corvane::agents
