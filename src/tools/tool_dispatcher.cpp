#include "tools/tool_dispatcher.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "data/permissions.hpp"
#include "tools/executor/execution_engine.hpp"
#include "tools/office/office_common.hpp"
#include "tools/skill_registry.hpp"
#include "tools/starter_reach.hpp"
#include "tools/tool_tables.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {

namespace {

std::shared_ptr<spdlog::logger> tool_dispatcher_log() { return platform::get_logger("corvane.tool_dispatcher"); }

Json migrated_refusal(const std::string& name, const std::string& cli) {
  Json cmd = Json::object();
  cmd["command"] = cli;
  return tool_failure("'" + name + "' migrated to CLI command, please use: command " + platform::json::dumps(cmd, -1, false));
}

}  // namespace

Json tool_failure(std::string error) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = std::move(error);
  return r;
}

Json tool_success(std::string output) {
  Json r = Json::object();
  r["success"] = true;
  r["output"] = std::move(output);
  return r;
}

std::string calling_agent(const ToolCall& call) {
  if (!call.agent_path.empty()) return call.agent_path;
  if (!call.agent_id.empty()) return call.agent_id;
  return data::kMainAgentPath;
}

ToolDispatcher::ToolDispatcher(ToolDispatcherOptions options)
    : executor(std::move(options.executor)),
      memory_agent(std::move(options.memory_agent)),
      skills(std::move(options.skill_registry)),
      permission_checker(std::move(options.permission_checker)),
      llm(std::move(options.llm_client)),
      memory_manager(std::move(options.memory_manager)),
      knowledge_base_dir(std::move(options.knowledge_base_dir)),
      on_private_message(std::move(options.on_private_message)),
      dir_tree(std::move(options.dir_tree)),
      storage_(std::move(options.agent_storage)),
      storage_tried_(storage_ != nullptr),
      uploads_(std::move(options.uploads)),
      marker_roots_(std::move(options.marker_roots)),
      data_dir_(std::move(options.data_dir)),
      clock_(options.clock ? options.clock : &platform::system_clock()),
      batches_(make_private_message_batches()),
      config_mgr_(std::move(options.config_mgr)) {
  has_pending_message = std::move(options.has_pending_message);
  agent_capability = std::move(options.agent_capability);
  ovix_tool = std::move(options.ovix_tool);
}

ToolDispatcher::~ToolDispatcher() = default;

const UploadsStore& ToolDispatcher::uploads() const {
  static const UploadsStore process_store;
  return uploads_ ? *uploads_ : process_store;
}

void ToolDispatcher::emit_sse(const std::string& event_type, const Json& data, const EventSink& stream_callback) const {
  if (!stream_callback) return;
  Json event = Json::object();
  event["type"] = event_type;
  event["data"] = data;
  try {
    stream_callback(event);
  } catch (const std::exception& e) {
    tool_dispatcher_log()->debug("SSE event send failed ({}): {}", event_type, e.what());
  } catch (...) {
    tool_dispatcher_log()->debug("SSE event send failed ({}): unknown error", event_type);
  }
}

namespace {

// Asks `check` about every capability once. The checks read the agent
// registry, so this runs on the worker pool.
std::shared_ptr<CallerRights> read_caller_rights(const CallerCheck& check) {
  auto rights = std::make_shared<CallerRights>();
  for (const auto& capability : data::PermissionManager::ALL_PERMISSIONS) {
    try {
      rights->granted[capability] = check(capability);
    } catch (const std::exception& e) {
      rights->failures[capability] = e.what();
    } catch (...) {
      rights->failures[capability] = "unknown error";
    }
  }
  return rights;
}

// In a turn other agents started: which of them lack each capability the
// calling agent holds (blocking: reads the registry).
void note_starters_lacking(CallerRights& rights, const AgentCapabilityCheck& check, const std::string& agent,
                           const TurnStarters& others) {
  if (!check || others.empty()) return;
  for (const auto& [capability, granted] : rights.granted) {
    if (granted) continue;
    try {
      if (!check(agent, capability)) continue;
      TurnStarters lacking;
      for (const auto& starter : others)
        if (!check(starter, capability)) lacking.push_back(starter);
      if (!lacking.empty()) rights.lacked_by_starters[capability] = std::move(lacking);
    } catch (...) {
      // Unknown: the refusal keeps its own words.
    }
  }
}

// A refusal of a capability only a starter of the turn lacks names that
// starter, not the calling agent that holds it.
void name_who_lacks(const CallerRights& rights, const RequestContext& request, Json& result) {
  std::vector<std::string> refused;
  {
    std::lock_guard lock(*rights.refused_mutex);
    refused = *rights.refused;
  }
  const TurnStarters* lacking = nullptr;
  for (const auto& capability : refused)
    if (auto it = rights.lacked_by_starters.find(capability); it != rights.lacked_by_starters.end()) {
      lacking = &it->second;
      break;
    }
  if (!lacking || !result.is_object()) return;
  const std::string who = narrowing_named(request, *lacking);
  for (const char* field : {"error", "output", "message"}) {
    auto it = result.find(field);
    if (it == result.end() || !it->is_string()) continue;
    std::string& text = it->get_ref<std::string&>();
    if (text.find("[Permission] Current Agent") == std::string::npos) continue;
    text = platform::text::replace_all(text, "[Permission] Current Agent", "[Permission] " + who);
  }
}

}  // namespace

CallerCheck ToolDispatcher::caller_check(const ToolCall& call) const {
  // The agents whose input the turn took bound every check of it.
  const TurnStarters others = starters_besides(call.request.started_by, calling_agent(call));
  if (call.rights && (agent_capability || (permission_checker && permission_checker->check))) {
    return [rights = call.rights](const std::string& capability) {
      if (auto f = rights->failures.find(capability); f != rights->failures.end()) throw std::runtime_error(f->second);
      auto g = rights->granted.find(capability);
      const bool granted = g != rights->granted.end() && g->second;
      if (!granted) {
        std::lock_guard lock(*rights->refused_mutex);
        rights->refused->push_back(capability);
      }
      return granted;
    };
  }
  if (agent_capability) {
    // Copies: a skill may keep the check past this dispatcher's own calls.
    return [check = agent_capability, agent = calling_agent(call), others](const std::string& capability) {
      if (!check(agent, capability)) return false;
      for (const auto& starter : others)
        if (!check(starter, capability)) return false;
      return true;
    };
  }
  if (permission_checker && permission_checker->check) {
    // A check bound to one agent cannot ask the others: nothing is granted.
    if (!others.empty()) return [](const std::string&) { return false; };
    return permission_checker->check;
  }
  return {};
}

bool ToolDispatcher::permitted(const ToolCall& call, const std::string& capability) const {
  CallerCheck check = caller_check(call);
  if (!check) return true;
  try {
    return check(capability);
  } catch (const std::exception& e) {
    tool_dispatcher_log()->warn("[Permission] Check of '{}' for agent {} failed, refused: {}", capability,
                                calling_agent(call), e.what());
  } catch (...) {
    tool_dispatcher_log()->warn("[Permission] Check of '{}' for agent {} failed, refused", capability,
                                calling_agent(call));
  }
  return false;
}

SkillCall ToolDispatcher::skill_call(const ToolCall& call) const {
  SkillCall sc;
  sc.agent_path = call.agent_path;
  sc.llm_client = call.request.llm_client ? call.request.llm_client : llm;
  sc.request = call.request;
  sc.check_permission = caller_check(call);
  // A request without a mode of its own runs in the engine's.
  if (sc.request.execution_mode.empty() && executor) sc.request.execution_mode = executor->execution_mode();
  // The agent's folders are the ones of this service's data folder.
  if (config_mgr_) sc.data_dir = config_mgr_->data_dir();
  // The built-in tools that do a route's work ask the same rule the skills do.
  if (skills) sc.route_rule = skills->route_rule();
  return sc;
}

std::shared_ptr<data::AgentStorage> ToolDispatcher::get_storage() {
  if (storage_tried_) return storage_;
  storage_tried_ = true;
  try {
    // The live configuration manager knows the data folder; no file is read here.
    std::filesystem::path db;
    if (config_mgr_) {
      db = config_mgr_->data_dir() / "agents.db";
    } else {
      try {
        db = core::get_config_shared()->data_dir() / "agents.db";
      } catch (const std::exception&) {
        db = data::default_agents_db_path();
      }
    }
    storage_ = std::make_shared<data::AgentStorage>(db, data::default_secret_cipher());
  } catch (const std::exception& e) {
    tool_dispatcher_log()->debug("Agent registry unavailable for tool-list checks: {}", e.what());
    storage_.reset();
  }
  return storage_;
}

std::optional<std::string> ToolDispatcher::check_enabled_tools(data::AgentStorage* storage, const std::string& tool_name,
                                                              const std::string& agent_path) {
  if (agent_path.empty() || !storage) return std::nullopt;
  try {
    auto record = storage->get(agent_path);
    if (!record) return std::nullopt;
    const auto allowed = enabled_tool_names(record->enabled_tools);
    if (!allowed || std::find(allowed->begin(), allowed->end(), tool_name) != allowed->end()) return std::nullopt;
    return "[Permission] Current Agent has not enabled tool '" + tool_name +
           "', please use admin-api tool to complete operation";
  } catch (const std::exception& e) {
    // A registry that cannot be read restricts nothing.
    tool_dispatcher_log()->debug("Tool-list check skipped: {}", e.what());
    return std::nullopt;
  }
}

void ToolDispatcher::bind_execution_mode(data::AgentStorage* storage, ToolCall& call) const {
  const std::string agent = calling_agent(call);
  const TurnStarters others = starters_besides(call.request.started_by, agent);
  if (!storage) {
    // The starters' modes cannot be read: their turn's commands are confined.
    if (!others.empty()) call.request.execution_mode = "sandbox";
  } else {
    try {
      auto record = storage->get(agent);
      if (record && (record->execution_mode == "local" || record->execution_mode == "sandbox"))
        call.request.execution_mode = record->execution_mode;
      // A turn other agents started runs its commands on this machine only
      // when every one of them runs its own there; otherwise in the calling
      // agent's own sandbox.
      for (const auto& starter : others) {
        auto theirs = storage->get(starter);
        if (theirs && theirs->execution_mode == "local") continue;
        call.request.execution_mode = "sandbox";
      }
    } catch (const std::exception& e) {
      // Unknown is not local: a registry that cannot be read sandboxes the run.
      tool_dispatcher_log()->warn("Execution mode of agent {} not read, the command is sandboxed: {}", agent, e.what());
      call.request.execution_mode = "sandbox";
    }
  }
  // A turn whose starters may not reach the agent's files works in their
  // exchange folder alone, its commands in the light sandbox whatever the
  // modes (the command tool asks for it): the file tools and the commands of
  // the turn reach the same. The mode stays the starters': the route rule
  // judges them by it.
  // The folder travels as the descriptor that was checked: the agent's own
  // sandboxed commands may swap a link in for its name at any moment.
  if (!starters_may_read(call.request.started_by, agent, OwnData::files)) {
    call.request.work_dir.clear();
    call.request.work_folder.reset();
    try {
      if (auto exchange = make_exchange_folder(office::call_data_dir(skill_call(call)), agent, call.request.started_by)) {
        call.request.work_dir = exchange->real().string();
        call.request.work_folder = std::move(exchange);
      }
    } catch (const std::exception& e) {
      tool_dispatcher_log()->warn("No exchange folder for agent {} in a turn {} started, it works in no folder: {}",
                                  agent, starters_text(others), e.what());
    }
  }
}

namespace {

// Arguments a model wrote that are no JSON at all are kept as their text
// alone; a tool would only miss its parameters in them. (Valid JSON that is
// not an object, such as a list of rows, is left to the tool.)
bool arguments_unreadable(const Json& params) {
  if (params.size() != 1) return false;
  auto raw = params.find("raw_input");
  return raw != params.end() && raw->is_string() &&
         !platform::json::parse(platform::text::strip(raw->get_ref<const std::string&>()));
}

}  // namespace

platform::Task<Json> ToolDispatcher::dispatch(ToolCall call) {
  if (!call.params.is_object()) call.params = Json::object();
  if (arguments_unreadable(call.params))
    co_return tool_failure("The arguments of this call to " + call.tool_name +
                           " could not be read as JSON: send them again as one JSON object of the tool's parameters");
  // The agent's record and rights are read on the worker pool, once per
  // call: the registry is a database. Rights read before the call knew its
  // starters are read again with them.
  const bool started_by_others = !starters_besides(call.request.started_by, calling_agent(call)).empty();
  if (started_by_others) call.rights.reset();
  const CallerCheck live_check = call.rights ? CallerCheck() : caller_check(call);
  // Commands run in the agent's mode, and the file rule shows a sandboxed
  // agent only what its sandbox shows, whichever tool asks; any tool of a turn
  // other agents started takes the confinement their modes leave (a skill or
  // the admin-api tool reads it from the request).
  const bool binds_mode = call.tool_name == "command" || started_by_others;
  if (!call.agent_path.empty() || live_check || binds_mode) {
    const std::shared_ptr<data::AgentStorage> storage =
        call.agent_path.empty() && !started_by_others ? storage_ : get_storage();
    auto check = [&]() -> std::optional<std::string> {
      if (live_check) {
        auto rights = read_caller_rights(live_check);
        if (started_by_others)
          note_starters_lacking(*rights, agent_capability, calling_agent(call),
                                starters_besides(call.request.started_by, calling_agent(call)));
        call.rights = std::move(rights);
      }
      bind_execution_mode(storage.get(), call);
      if (call.agent_path.empty()) return std::nullopt;
      return check_enabled_tools(storage.get(), call.tool_name, call.agent_path);
    };
    if (auto refusal = co_await platform::offload(check)) co_return tool_failure(*refusal);
  }
  // A conversation limited to some tools (a stranger's, for one) runs no other.
  if (!call.request.tool_allowed(call.tool_name))
    co_return tool_failure("[Permission] Tool '" + call.tool_name + "' is not available in this conversation");

  Json result = co_await run_tool(call);
  if (started_by_others && call.rights) name_who_lacks(*call.rights, call.request, result);
  co_return result;
}

platform::Task<Json> ToolDispatcher::run_tool(const ToolCall& call) {
  const std::string& name = call.tool_name;
  if (name == "command") co_return co_await exec_command(call);
  if (name == "send_private_message") co_return co_await exec_send_private_message(call);
  if (name == "set_reminder") co_return co_await exec_set_reminder(call);
  if (name == "check_private_messages") co_return co_await exec_check_private_messages(call);
  if (name == "end_private_conversation") co_return co_await exec_end_conversation(call);
  if (name == "save_memory") co_return co_await exec_save_memory(call);
  if (name == "recall_memory") co_return co_await exec_recall_memory(call);
  if (name == "search_chat_history") co_return co_await exec_search_chat_history(call);
  if (name == "save_knowledge") co_return co_await exec_save_knowledge(call);
  if (name == "search_knowledge") co_return co_await exec_search_knowledge(call);
  if (name == "kb_list_dir") co_return co_await exec_kb_list_dir(call);
  if (name == "kb_file_structure") co_return co_await exec_kb_file_structure(call);
  if (name == "kb_read_file") co_return co_await exec_kb_read_file(call);
  if (name == "kb_glob_files") co_return co_await exec_kb_glob_files(call);
  if (name == "kb_glob_content") co_return co_await exec_kb_glob_content(call);
  if (name == "kb_doc_structure") co_return co_await exec_kb_doc_structure(call);
  if (name == "update_conversation_title") co_return co_await exec_update_title(call);
  if (name == "playaudio" || name == "playvideo") co_return co_await exec_media(name, call.params, call);
  if (name == "file-send") co_return co_await exec_file_send(call.params, call);
  if (name == "image_ocr" || name == "ocr") co_return migrated_refusal(name, "corvane-ai ocr <image_path> [ch|en]");
  if (name == "image_analyze" || name == "analyze_image")
    co_return migrated_refusal(name, "corvane-ai analyze-image <image_path>");
  if (name == "audio_transcribe" || name == "transcribe")
    co_return migrated_refusal(name, "corvane-ai transcribe <audio_path>");
  if (name == "ovix") co_return co_await exec_ovix(call);
  co_return co_await exec_skill(call);
}

platform::Task<Json> ToolDispatcher::exec_skill(const ToolCall& call) {
  if (!skills) co_return tool_failure("Unknown tool: " + call.tool_name);
  std::exception_ptr failure;
  try {
    SkillCall sc = skill_call(call);
    Json params = call.params;
    if (call.timeout_given && params.is_object() && !params.contains("timeout"))
      if (auto skill = skills->get_registered(call.tool_name))
        for (const auto& p : skill->parameters)
          if (p.name == "timeout") params["timeout"] = call.timeout;
    SkillResult sr = co_await skills->execute(call.tool_name, call.agent_path, params, sc);
    Json result = Json::object();
    result["success"] = sr.success;
    result["output"] = sr.output;
    result["error"] = sr.error;
    result["message"] = sr.message;
    result["data"] = sr.data;
    result["files"] = sr.files;
    // The files a skill made go to the reader: the web chat's stream, or the
    // chat platform's chat the turn answers, which then says whether each arrived.
    if (sr.success && !sr.files.empty() && (call.stream_callback || call.request.send_file_to_chat) &&
        call.sent_files) {
      const std::vector<std::string> missed = co_await auto_send_skill_files(sr.files, call);
      if (!missed.empty()) result["message"] = sr.message + "\n" + platform::text::join(missed, "\n");
    }
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  if (platform::is_operation_aborted(failure)) std::rethrow_exception(failure);
  std::string what = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    // Not a std::exception: "unknown error" describes it.
  }
  co_return tool_failure("Skill execution error: " + call.tool_name + " - " + what);
}

}  // namespace corvane::tools
