// The main agent's tool-calling loop: the entries, one turn, the model-call
// attempts, the tool calls and the queue checkpoint.
//
// JSON values inside coroutines are built with plain statements or by the
// helpers above them: g++ 12 miscompiles braced JSON in coroutine frames.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cmath>

#include "agents/context_builder.hpp"
#include "agents/main_agent.hpp"
#include "agents/memory_agent.hpp"
#include "agents/message_queue.hpp"
#include "agents/remote_desktop.hpp"
#include "agents/row_origin.hpp"
#include "tools/turn_origin.hpp"
#include "core/config.hpp"
#include "core/config_broadcast.hpp"
#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/regex.hpp"
#include "platform/task_group.hpp"
#include "platform/text.hpp"
#include "tools/shown_arguments.hpp"
#include "tools/starter_reach.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/tool_dispatcher.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::agents {

using platform::Task;
namespace text = platform::text;
namespace pj = platform::json;

namespace {

auto main_agent_loop_log() { return platform::get_logger("corvane.agent.main"); }

const char* kStopped = "⏹️ Task stopped by the user";
// The line that ends an answer the model cut at its output token limit.
const char* kCutAtLimit = "[The answer was cut off here: the model reached its output length limit.]";

bool non_empty_json(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_object() || v.is_array()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  return true;
}

std::string html_unescape(const std::string& s) {
  static const platform::Regex entity(R"(&(#[0-9]+|#[xX][0-9a-fA-F]+|[A-Za-z]+);)");
  return entity.replace(s, [](const platform::Regex::Match& m) -> std::string {
    std::string name = m.str(1);
    char32_t cp = 0;
    if (name[0] == '#') {
      try {
        cp = (name.size() > 1 && (name[1] == 'x' || name[1] == 'X')) ? std::stoul(name.substr(2), nullptr, 16)
                                                                      : std::stoul(name.substr(1));
      } catch (...) {
        return m.str();
      }
      std::string out;
      text::append_utf8(out, cp);
      return out;
    }
    static const std::map<std::string, std::string> named{{"amp", "&"},   {"lt", "<"},    {"gt", ">"},
                                                          {"quot", "\""}, {"apos", "'"},  {"nbsp", "\xC2\xA0"}};
    auto it = named.find(name);
    return it == named.end() ? m.str() : it->second;
  });
}

// ---- event bodies (built outside coroutines) --------------------------------------------

Json thinking_event(int iteration) {
  Json e = Json::object();
  e["content"] = iteration == 1 ? std::string("💭 Thinking...")
                                : "Round " + std::to_string(iteration) + ", still working...";
  return e;
}

Json content_event(std::string content) {
  Json e = Json::object();
  e["content"] = std::move(content);
  return e;
}

Json broadcast_event(const std::string& agent_path, std::string content, const char* type) {
  Json e = Json::object();
  e["agent_path"] = agent_path;
  e["content"] = std::move(content);
  e["broadcast_type"] = type;
  return e;
}

Json tool_start_event(const std::string& id, const std::string& name, const Json& params, const std::string& args_text) {
  Json e = Json::object();
  e["id"] = id;
  e["tool_name"] = name;
  e["params"] = params;
  Json tool = Json::object();
  tool["toolname"] = name;
  tool["parms"] = core::truncate_str(args_text, 500);
  e["tool"] = std::move(tool);
  return e;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// How a failed run ended, for a result whose text is what the run printed: a
// command that printed and then failed or ran out of time reads as such, not
// as a plain success. Empty when the result says nothing more.
std::string run_failure_note(const Json& result, const std::string& result_text) {
  std::vector<std::string> lines;
  const bool timed_out = result.contains("timed_out") && result["timed_out"].is_boolean() && result["timed_out"].get<bool>();
  if (timed_out) {
    std::string line = "[Timed out: the command was stopped";
    if (auto limit = result.find("timeout_limit"); limit != result.end() && limit->is_number_integer())
      line += " at its limit of " + std::to_string(limit->get<std::int64_t>()) + " s";
    lines.push_back(line + "; the output above is what it printed before]");
  } else if (auto code = result.find("exit_code"); code != result.end() && code->is_number_integer() &&
                                                    code->get<std::int64_t>() != 0) {
    lines.push_back("[Exit code: " + std::to_string(code->get<std::int64_t>()) + "]");
  }
  const std::string error = text::strip(platform::json::text_of(result, "error"));
  if (!error.empty() && result_text.find(error) == std::string::npos && !(timed_out && error.starts_with("Execution timed out")))
    lines.push_back("[Error: " + core::truncate_str(error, 5000) + "]");
  std::string note;
  for (const auto& l : lines) note += (note.empty() ? "" : "\n") + l;
  return note;
}

Json tool_result_event(const std::string& id, const std::string& name, bool success, double elapsed,
                       const std::string& result_text, const Json& result) {
  Json e = Json::object();
  e["id"] = id;
  e["tool_name"] = name;
  e["success"] = success;
  e["execution_time"] = elapsed;
  e["summary"] = core::truncate_str(result_text, 100);
  Json r = Json::object();
  r["success"] = success;
  r["output"] = core::truncate_str(result_text, 30000);
  r["error"] = core::truncate_str(platform::json::text_of(result, "error"), 30000);
  e["result"] = std::move(r);
  Json tool = Json::object();
  tool["toolname"] = name;
  e["tool"] = std::move(tool);
  return e;
}

Json iter_limit_event(std::int64_t iterations, std::int64_t limit, const std::string& task_id) {
  Json e = Json::object();
  e["message"] = "Task reached the maximum iteration count (" + std::to_string(limit) + ")";
  e["iterations"] = iterations;
  e["max_iterations"] = limit;
  e["task_id"] = task_id;
  return e;
}

Json tool_call_record_meta(const std::string& name, const std::string& args_text, bool success,
                           const std::string& result_text, double elapsed) {
  Json tr = Json::object();
  tr["tool_name"] = name;
  tr["params"] = core::truncate_str(args_text, 500);
  tr["success"] = success;
  tr["output"] = core::truncate_str(result_text, 5000);
  tr["execution_time"] = elapsed;
  Json meta = Json::object();
  meta["tool_result"] = std::move(tr);
  return meta;
}

Json exec_call_data(const std::string& name, const std::string& args_text) {
  Json d = Json::object();
  d["title"] = "call tool: " + name;
  d["tool_name"] = name;
  d["arguments"] = args_text;
  return d;
}

Json exec_result_data(const std::string& name, bool success, const std::string& result_text) {
  Json d = Json::object();
  d["title"] = "tool result: " + name;
  d["tool_name"] = name;
  d["success"] = success;
  d["summary"] = core::truncate_str(result_text, 30000);
  return d;
}

Json failed_result(std::string error) {
  Json r = Json::object();
  r["success"] = false;
  r["output"] = "";
  r["error"] = std::move(error);
  return r;
}

Json memory_action_metadata(const char* action) {
  Json m = Json::object();
  m["memory_action"] = action;
  return m;
}

// The user message of the turn: text, or text plus image parts.
llm::Message user_message_of(const AgentContext& context) {
  const Json images = context.metadata.is_object() ? context.metadata.value("user_images", Json::array()) : Json();
  if (images.is_array() && !images.empty()) {
    Json parts = Json::array();
    Json text_part = Json::object();
    text_part["type"] = "text";
    text_part["text"] = context.user_message.empty() ? std::string("Please describe these images.")
                                                     : context.user_message;
    parts.push_back(std::move(text_part));
    for (const auto& img : images) {
      std::string url = platform::json::text_of(img, "url");
      if (url.empty()) continue;
      Json part = Json::object();
      part["type"] = "image_url";
      Json u = Json::object();
      u["url"] = url;
      part["image_url"] = std::move(u);
      parts.push_back(std::move(part));
    }
    return llm::Message::user(std::move(parts));
  }
  return llm::Message::user(context.user_message.empty() ? std::string("Please process the context above.")
                                                         : context.user_message);
}

bool has_user_images(const AgentContext& context) {
  if (!context.metadata.is_object()) return false;
  auto it = context.metadata.find("user_images");
  return it != context.metadata.end() && it->is_array() && !it->empty();
}

// The window of this request: the caller may name one in the metadata
// (a model-chain attempt), else the shared builder's.
long long request_window(const AgentContext& context, const ContextBuilder* builder) {
  if (context.metadata.is_object()) {
    auto it = context.metadata.find("context_window");
    if (it != context.metadata.end() && it->is_number_integer() && it->get<long long>() > 0) return it->get<long long>();
  }
  return builder ? builder->context_window.load() : 200000;
}

Task<void> deliver_event(AgentEventCallback cb, Json event) {
  try {
    co_await cb(event);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(e)) throw;
    main_agent_loop_log()->debug("event callback failed: {}", e.what());
  }
}

Task<void> emit_delta(AgentEventCallback cb, std::string delta) {
  co_await MainAgent::emit_turn_event("reasoning_delta", content_event(std::move(delta)), cb);
}

Task<void> run_summary(std::shared_ptr<MemoryAgent> agent, AgentContext ctx) {
  try {
    AgentContext done = co_await agent->process(std::move(ctx));
    (void)done;
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(e)) throw;
    main_agent_loop_log()->debug("memory summary failed: {}", e.what());
  }
}

// The memory agent's lines for the memory index, and the texts of the
// memories its recall found (unset when it did not run).
Task<void> run_get_relevant(std::shared_ptr<MemoryAgent> agent, AgentContext ctx, std::optional<Json>& out,
                            std::optional<std::vector<std::string>>& recalled) {
  AgentContext done = co_await agent->process(std::move(ctx));
  if (!done.working_memory.is_object()) co_return;
  if (done.working_memory.contains("memory_context_prompt")) out = done.working_memory["memory_context_prompt"];
  auto relevant = done.working_memory.find("relevant_memories");
  if (relevant == done.working_memory.end() || !relevant->is_object()) co_return;
  auto found = relevant->find("global");
  if (found == relevant->end() || !found->is_array()) co_return;
  recalled.emplace();
  for (const auto& m : *found) recalled->push_back(platform::json::text_of(m, "content"));
}

// Once a tool of the turn ran, a model that fails or answers with nothing
// hands the turn as it stands (its tool results included) to the chain's
// next model: running it again from its start would repeat every command.
// False when the chain has no later model.
bool hand_to_next_model(AgentContext& context, const std::string& task_id, const std::string& why) {
  auto& later = context.overrides.backup_models;
  while (!later.empty() && !later.front()) later.erase(later.begin());
  if (later.empty()) return false;
  std::shared_ptr<llm::LLMClient> next = std::move(later.front());
  later.erase(later.begin());
  const auto& current = context.overrides.request.llm_client;
  main_agent_loop_log()->warn("[{}] Model {} {} after tools ran; model {} continues the turn", task_id,
                              current ? current->model : std::string("?"), why, next->model);
  context.overrides.request.llm_client = std::move(next);
  context.overrides.backup_follows = !later.empty();
  return true;
}

}  // namespace

struct MainAgent::Run {
  std::string task_id;
  std::int64_t iterations = 0;
  bool registered = false;
  std::string plan;
  std::vector<Json> sent_files;
  std::string reasoning_deltas;
  std::vector<llm::Message> messages;
  std::int64_t agent_number = 1;
  std::string agent_key;
  int call_seq = 0;
  // The session's kept record count, read by the final reply's store job
  // when nothing is stored after the reply (-1: that read failed); unset,
  // finish_turn reads it itself.
  std::optional<std::int64_t> kept_count;
  // The final replies of the turn so far: one, and one more for each round
  // that answered texts handed in after a final reply.
  std::vector<std::string> replies;
  // A tool of the turn ran: the turn is never run again from its start.
  bool tool_ran = false;
  // What the memory agent's recall found for the turn's message (its texts);
  // unset when no recall ran.
  std::optional<std::vector<std::string>> recalled;
  // The text the turn streamed through its text callback so far; a model
  // call that failed takes back what it streamed (a `clear_text` event).
  std::string streamed_text;
};

// ---- failure texts --------------------------------------------------------------------

bool MainAgent::is_retryable(const std::string& error) {
  static const char* kMarks[] = {"connection", "timeout", "timed out", "429",      "500",     "502",     "503",
                                 "504",        "rate_limit", "rate limit", "overloaded", "capacity", "network", "eof"};
  std::string lower = text::lower(error);
  for (const char* m : kMarks)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

namespace {

// The provider refused the conversation on review: an answer of its own
// kind, not a failed model.
bool safety_refusal(const std::string& error) {
  // The refusal is an HTTP status; "451" elsewhere in a text (a token count,
  // a port, an id) says nothing about safety review.
  static const platform::Regex status451(R"((?:error code|http(?:/[0-9.]+)?|status(?: code)?)\s*[:=]?\s*451\b)",
                                         platform::Regex::IgnoreCase);
  std::string lower = text::lower(error);
  return status451.contains(error) || lower.find("censorship") != std::string::npos ||
         lower.find("blocked") != std::string::npos;
}

}  // namespace

std::string MainAgent::failure_text(const std::string& error, int attempts, bool has_images,
                                    const std::string& model_name) {
  std::string lower = text::lower(error);
  if (safety_refusal(error))
    return "Sorry, the current conversation triggered a safety review and cannot be processed further. Please "
           "rephrase your request and try again.";
  static const char* kVision[] = {"doesn't support image", "does not support image", "model_incompatible",
                                  "image input",           "not support vision",     "unsupported multimodal",
                                  "not support image"};
  if (has_images) {
    for (const char* v : kVision)
      if (lower.find(text::lower(v)) != std::string::npos)
        return "⚠️ model " + model_name + " does not support images, switching...";
  }
  if (attempts <= 1) return "LLM call failed: " + error;
  return "LLM call failed after " + std::to_string(attempts) + " attempts: " + error;
}

// ---- entries ----------------------------------------------------------------------------

Task<AgentContext> MainAgent::process(AgentContext context) { return process(std::move(context), nullptr); }

Task<AgentContext> MainAgent::process(AgentContext context, AgentEventCallback stream_callback) {
  if (context.task_id.empty()) context.task_id = core::generate_id("task");
  const std::string task_id = context.task_id;
  const std::string session = context.session_id;
  active_contexts[session] = &context;
  clear_execution_events(session);
  bool registered = false;
  if (config_broadcaster) {
    config_broadcaster->register_task(task_id, "main_agent");
    registered = true;
  }
  // Runs however the turn ends, cancellation included.
  struct Cleanup {
    MainAgent* self;
    std::string session;
    AgentContext* ctx;
    std::string task_id;
    bool registered;
    ~Cleanup() {
      auto it = self->active_contexts.find(session);
      if (it != self->active_contexts.end() && it->second == ctx) self->active_contexts.erase(it);
      if (registered && self->config_broadcaster) {
        try {
          self->config_broadcaster->unregister_task(task_id);
        } catch (...) {
          // Runs in a destructor: a broadcaster that cannot drop the task only keeps a stale entry.
        }
      }
    }
  } cleanup{this, session, &context, task_id, registered};

  TurnArgs args;
  const RequestOverrides& ov = context.overrides;
  args.agent_name = ov.agent_name && !ov.agent_name->empty() ? *ov.agent_name : std::string("main_agent");
  args.agent_description = ov.agent_desc && !ov.agent_desc->empty() ? *ov.agent_desc : description;
  args.agent_override_prompt = ov.agent_prompt ? *ov.agent_prompt : std::string();
  args.agent_path = ov.agent_path ? *ov.agent_path : std::string();
  args.stream_callback = std::move(stream_callback);
  co_await process_turn(context, std::move(args));
  co_return context;
}

Task<void> MainAgent::process_turn(AgentContext& context, TurnArgs args) {
  if (context.task_id.empty()) context.task_id = core::generate_id("task");
  // Every command and tool of a turn works in the workspace of the turn's
  // agent; a turn that names none (a chat platform's, the console's) is agent
  // 1's. Never a folder several agents share.
  if (context.overrides.request.work_dir.empty() && executor) {
    auto find_workspace = [folder = data_dir(),
                           agent = args.agent_path.empty() ? std::string(data::kMainAgentPath) : args.agent_path] {
      try {
        const auto ws = tools::office::agent_workspace(folder, agent);
        return ws ? ws->string() : std::string();
      } catch (const std::exception& e) {
        main_agent_loop_log()->warn("No workspace for agent {}, its commands are refused: {}", agent, e.what());
        return std::string();
      }
    };
    context.overrides.request.work_dir = co_await platform::offload(find_workspace);
  }
  clear_execution_events(context.session_id);
  // A mark only stops the run during which it was set.
  cancelled_sessions_.erase(context.session_id);
  co_await process_turn_steps(context, context.task_id, std::move(args));
}

Task<void> MainAgent::emit_turn_event(std::string event_type, Json data, const AgentEventCallback& stream_callback) {
  if (!stream_callback) co_return;
  Json event = Json::object();
  event["type"] = event_type;
  if (data.is_object())
    for (auto it = data.begin(); it != data.end(); ++it) event[it.key()] = it.value();
  try {
    co_await stream_callback(event);
  } catch (const std::exception& e) {
    main_agent_loop_log()->debug("event callback failed ({}): {}", event_type, e.what());
  }
}

Task<std::string> MainAgent::write_record(const Run& run, const AgentContext& context, std::string content,
                                          std::string key, double importance, Json metadata) {
  if (!memory) co_return std::string();
  auto store = [mem = memory, session = context.session_id, agent = run.agent_number, content = std::move(content),
                key = std::move(key), importance, metadata = std::move(metadata),
                origin = turn_rows_origin(run.agent_key, tools::own_starters(context.overrides.request)),
                generation = context.overrides.conversation_generation] {
    return mem->add_session(session, agent, "assistant", content, key, importance, metadata, origin, generation);
  };
  std::string id = co_await platform::offload(store);
  co_return id;
}

Task<void> MainAgent::write_reply(Run& run, const AgentContext& context, std::string reply) {
  if (!memory) co_return;
  // What finish_turn stores after the reply: the files the turn sent.
  const bool files_follow = std::any_of(run.sent_files.begin(), run.sent_files.end(), [](const Json& f) {
    return !(f.is_object() && f.value("_type", std::string()) == "chat_agent");
  });
  const bool count = memory_agent != nullptr && !files_follow;
  // One job on the worker pool, in the order separate steps would run: the
  // reply record (its failure ends the turn as before), the session index
  // (never fatal), then the kept count finish_turn needs.
  std::optional<std::int64_t> kept;
  // The session index quotes the turn's words: a turn that took another
  // agent's input is not indexed, so no agent's memories (the main agent's
  // least) hold what another agent wrote; recall_memory still finds it.
  const bool own_words = tools::starters_besides(tools::own_starters(context.overrides.request), run.agent_key).empty();
  auto store = [&] {
    const std::string id =
        memory->add_session(context.session_id, run.agent_number, "assistant", reply, "reply", 0.5, Json(),
                            turn_rows_origin(run.agent_key, tools::own_starters(context.overrides.request)),
                            context.overrides.conversation_generation);
    // The conversation was cleared while the turn ran: it keeps nothing.
    if (id.empty()) return;
    if (own_words)
      write_session_index(*memory, memory->memory_owner_number(run.agent_key), context.session_id,
                          context.user_message);
    if (!count) return;
    try {
      kept = memory->count_visible_messages(context.session_id);
    } catch (const std::exception& e) {
      main_agent_loop_log()->debug("memory summary not started: {}", e.what());
      kept = -1;
    }
  };
  co_await platform::offload(store);
  run.kept_count = kept;
}

// ---- the turn ------------------------------------------------------------------------------

// ---- the turn's steps -----------------------------------------------------------------------

// The agent's prompt (the main system prompt when it has none), the built
// context, the desktop section and the permission hint.
std::string MainAgent::compose_system_message(const Run& run, const AgentContext& context, const TurnArgs& args,
                                              const std::vector<llm::Message>& history, long long window) {
  const std::string& prompt = args.agent_override_prompt.empty() ? SYSTEM_PROMPT : args.agent_override_prompt;
  std::string system;
  if (context_builder) {
    try {
      ContextInputs in;
      in.agent_name = args.agent_name;
      in.agent_description = args.agent_description;
      in.session_id = context.session_id;
      in.conversation_history = history;
      // The section shows at most max_message_chars of it: a long text is not copied whole.
      in.user_typed_text = text::head(context.user_message, static_cast<std::size_t>(
                                                                std::max(0LL, context_builder->max_message_chars) + 1));
      in.task_plan = run.plan;
      in.memory_context_prompt = platform::json::text_of(context.working_memory, "memory_context_prompt");
      // The recalled memories the index lines name, in full: no second search.
      in.recalled = run.recalled;
      if (!run.agent_key.empty()) in.agent_path = run.agent_key;
      in.context_window = window;
      in.with_overrides(context.overrides);
      std::string ctx = context_builder->build_context(in).context;
      if (!ctx.empty()) {
        // Written once into room for the permission hint after it: a
        // context of tens of kilobytes is not copied again as it grows.
        system.reserve(prompt.size() + 2 + ctx.size() + 8192);
        system += prompt;
        system += "\n\n";
        system += ctx;
      }
    } catch (const std::exception& e) {
      main_agent_loop_log()->warn("[{}] context build failed: {}", run.task_id, e.what());
    }
  }
  if (system.empty()) system = prompt;
  try {
    auto vnc = options_.remote_desktop ? options_.remote_desktop() : nullptr;
    if (vnc && vnc->is_running()) {
      system +=
          "\n\n## VNC remote desktop mode\n"
          "You are running in a VNC remote desktop; the browser is Firefox (Chromium/CDP is not supported).\n"
          "- **Web browsing**: prefer stealth-browser-start → stealth-browser-navigate → "
          "stealth-browser-content\n"
          "- **Page content**: stealth-browser-content (returns the truncated page text plus tagged page info)\n"
          "- **Interaction**: stealth-browser-click / stealth-browser-fill / stealth-browser-press-key\n"
          "- **Do not close Firefox**: in VNC mode stealth-browser-close only releases the session and does "
          "not close the browser";
    }
  } catch (...) {
    // Without a readable desktop state the prompt simply has no desktop section.
  }
  try {
    // The rights the hint describes are the ones the tools check: a turn that
    // names no agent acts for the main agent "1".
    system += build_permission_hint(args.agent_path.empty() ? std::string(data::kMainAgentPath) : run.agent_key);
  } catch (const std::exception& e) {
    main_agent_loop_log()->debug("permission hint failed: {}", e.what());
  }
  return system;
}

// One model call with the turn's messages and tools, retried with growing
// pauses on transient failures. Nothing after a final failure: the failure
// text is then the turn's reply.
Task<std::optional<llm::LLMResponse>> MainAgent::call_model_with_retries(Run& run, AgentContext& context,
                                                                        const TurnArgs& args,
                                                                        std::shared_ptr<const llm::ToolList> tools) {
  const AgentEventCallback& cb = args.stream_callback;
  run.reasoning_deltas.clear();
  llm::LLMResponse response;
  bool ok = false;
  int failures = 0;
  std::string failure;
  auto client = model_client(context.overrides);
  while (true) {
    std::string err;
    bool threw = false;
    // What the turn had streamed before this call: a call that fails keeps
    // none of its own text on the client's screen.
    const std::size_t shown = run.streamed_text.size();
    try {
      if (args.stream_response && client) {
        Run* rp = &run;
        AgentEventCallback cbc = cb;
        DeltaCallback reasoning_cb = [rp, cbc](const std::string&, const std::string& delta) -> Task<void> {
          rp->reasoning_deltas += delta;
          return emit_delta(cbc, delta);
        };
        response = co_await call_llm_stream(context.overrides, run.messages, nullptr, args.stream_response,
                                             args.text_delta_callback, reasoning_cb, Json::object(), tools);
      } else {
        llm::ChatOptions options;
        options.tool_list = tools;
        response = co_await call_llm(context.overrides, run.messages, std::move(options));
      }
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(e)) throw;
      err = e.what();
      threw = true;
    }
    if (!threw && response.success) {
      ok = true;
      break;
    }
    if (!threw) err = response.error;
    ++failures;
    if (run.streamed_text.size() > shown) {
      // The answer broke off after some of it was streamed: the client is
      // told to show the text of before this call again, and what comes
      // next (a retry, a backup model, the failure) continues that.
      run.streamed_text.resize(shown);
      Json kept = Json::object();
      kept["content"] = run.streamed_text;
      co_await emit_turn_event("clear_text", std::move(kept), cb);
    }
    if (is_retryable(err) && failures < kMaxModelAttempts) {
      co_await emit_turn_event("v2_reasoning",
                              content_event("⏳ Network unstable, retrying (" + std::to_string(failures) + "/" +
                                            std::to_string(kMaxModelAttempts) + ")..."),
                              cb);
      co_await clock().sleep_for(std::chrono::seconds(2LL << (failures - 1)));
      continue;
    }
    if (run.tool_ran && hand_to_next_model(context, run.task_id, "failed (" + core::truncate_str(err, 200) + ")")) {
      co_await emit_turn_event("v2_reasoning",
                              content_event("⏳ The model failed; the backup model continues from here..."), cb);
      failures = 0;
      client = model_client(context.overrides);
      continue;
    }
    failure = err;
    break;
  }
  if (!ok) {
    std::string model_name = client ? client->model : std::string();
    std::string ftext = failure_text(failure, failures, has_user_images(context), model_name);
    if (run.replies.empty()) {
      context.working_memory["final_response"] = ftext;
      context.working_memory[kFinalFailed] = !safety_refusal(failure);
    } else {
      // The turn answered already: only the round of the texts handed in later failed.
      context.working_memory["final_response"] = text::join(run.replies, "\n\n") + "\n\n" + ftext;
      context.working_memory[kFinalFailed] = false;
    }
    co_await emit_turn_event("v2_reasoning", content_event(ftext), cb);
    co_return std::nullopt;
  }
  co_return response;

}

// The files the turn sent, the turn's counters, and the memory summary once
// the session has enough records.
Task<void> MainAgent::finish_turn(const Run& run, AgentContext& context) {
  {
    Json files = Json::array();
    for (const auto& f : run.sent_files)
      if (!(f.is_object() && f.value("_type", std::string()) == "chat_agent")) files.push_back(f);
    if (!files.empty()) {
      try {
        Json meta = Json::object();
        meta["files"] = std::move(files);
        co_await write_record(run, context, std::string(), "file-send", 0.2, meta);
      } catch (const std::exception& e) {
        main_agent_loop_log()->warn("persisting file info failed: {}", e.what());
      }
    }
  }
  context.working_memory["iterations"] = run.iterations;
  if (!run.plan.empty()) context.working_memory["task-plan"] = run.plan;

  if (memory_agent && memory) {
    try {
      // One read of the session's kept count, not a load of its rows (done
      // already when the reply's store job could read it).
      std::int64_t count = 0;
      if (run.kept_count) {
        count = *run.kept_count;
      } else {
        auto count_kept = [mem = memory, session = context.session_id] { return mem->count_visible_messages(session); };
        count = co_await platform::offload(count_kept);
      }
      // A turn that took another agent's input starts no summary: what that
      // agent wrote does not become the memories of the agent answering.
      const bool own_words = tools::starters_besides(tools::own_starters(context.overrides.request), run.agent_key).empty();
      if (count >= 5 && own_words && !background_.stopping()) {
        AgentContext sc = context.child();
        sc.user_message = "";
        sc.metadata = memory_action_metadata("summarize");
        // Whose memories the summary goes to: the agent whose turn this was.
        sc.metadata["agent_path"] = run.agent_key;
        background_.spawn("memory-summary", run_summary(memory_agent, std::move(sc)));
      }
    } catch (const std::exception& e) {
      main_agent_loop_log()->debug("memory summary not started: {}", e.what());
    }
  }
}

Task<void> MainAgent::process_turn_steps(AgentContext& context, std::string task_id, TurnArgs args) {
  Run run;
  if (args.text_delta_callback) {
    // Every piece the client is shown is kept, so a call that breaks off
    // can take its own pieces back.
    Run* shown = &run;
    DeltaCallback inner = std::move(args.text_delta_callback);
    args.text_delta_callback = [shown, inner](const std::string& full, const std::string& piece) -> Task<void> {
      shown->streamed_text += piece;
      return inner(full, piece);
    };
  }
  run.task_id = task_id;
  const std::int64_t limit = config ? config->agent.max_iterations : 50;
  const std::string& session = context.session_id;
  const AgentEventCallback& cb = args.stream_callback;

  // Whose turn this is: the caller's agent number, else the agent path's
  // memory number, else this agent's own.
  run.agent_number = agent_id;
  std::string db_id = context.metadata.is_object() ? platform::json::text_of(context.metadata, "agent_db_id") : std::string();
  std::string agent_name;  // a name the store maps to its agent number
  if (!db_id.empty()) {
    try {
      run.agent_number = std::stoll(db_id);
    } catch (...) {
      agent_name = db_id;
    }
  } else if (!args.agent_path.empty()) {
    agent_name = args.agent_path;
  }
  // The agent's path: a turn that names no agent is the main agent's.
  run.agent_key = args.agent_path.empty() ? std::string(data::kMainAgentPath) : args.agent_path;

  // The agent's number and the history come from the store: one job on the
  // worker pool reads both.
  const AgentContext* history_ctx = &context;
  Run* numbered = &run;
  const std::string* name_ptr = &agent_name;
  auto load_history = [this, history_ctx, numbered, name_ptr, task_id] {
    if (!name_ptr->empty() && memory) numbered->agent_number = memory->get_agent_id(*name_ptr);
    return build_conversation_history(*history_ctx, task_id);
  };
  std::vector<llm::Message> history = co_await platform::offload(load_history);
  // What other agents wrote into the session is material the model reads,
  // marked as their words, never the person's; it does not make them
  // starters of this turn (only rows an older store kept without an origin,
  // which another agent left, still bind it).
  read_replayed_words(history, run.agent_key, context.overrides.request);
  // The files the conversation holds: its commands may read what the file
  // rule hands this agent of them.
  for (const auto& m : history) {
    const Json& paths = platform::json::member(m.metadata, kRowAttachedPaths);
    if (!paths.is_array()) continue;
    auto& attached = context.overrides.request.attached_files;
    for (const auto& p : paths)
      if (p.is_string() && std::find(attached.begin(), attached.end(), p.get_ref<const std::string&>()) == attached.end())
        attached.push_back(p.get<std::string>());
  }

  // Intent keywords: the words of a person (or of the agent's own doing),
  // filed among the memories of the agent whose turn it is.
  const bool own_words = tools::starters_besides(tools::own_starters(context.overrides.request), run.agent_key).empty();
  if (memory && !context.user_message.empty() && own_words) {
    static const char* kIntent[] = {"do not", "stop",      "Cancel",    "don't worry about", "never mind",
                                    "switch", "change",    "immediately", "hurry up"};
    auto find_intent = [&message = context.user_message] {
      for (const char* k : kIntent)
        if (message.find(k) != std::string::npos) return true;
      return false;
    };
    // A pasted log is searched on the worker pool, not on the loop.
    constexpr std::size_t kSearchOnLoopBelow = 64 * 1024;
    bool hit = false;
    if (context.user_message.size() < kSearchOnLoopBelow) hit = find_intent();
    else hit = co_await platform::offload(find_intent);
    if (hit) {
      try {
        auto save_intent = [mem = memory, session, agent = run.agent_key,
                            content = text::slice(context.user_message, 0, 200),
                            brief = text::slice(context.user_message, 0, 100)] {
          const std::int64_t owner = mem->memory_owner_number(agent);
          if (owner == 1) {
            mem->save_user_intent(session, content, brief, 0.9);
          } else if (owner > 0) {
            mem->add_agent_entry(owner, session, "user_intent", "User intent: " + content,
                                 "User intent: " + brief, 0.9);
          }
        };
        co_await platform::offload(save_intent);
      } catch (const std::exception& e) {
        main_agent_loop_log()->debug("intent save failed: {}", e.what());
      }
    }
  }

  // Relevant memories: the memory agent's recall of the turn's agent's own
  // memories, where the turn's context shows them (not in a turn another
  // agent started that may not read them).
  if (memory_agent && !context.user_message.empty() &&
      !tools::reach_withheld_by(context.overrides.request.started_by, run.agent_key, tools::OwnData::memories)) {
    AgentContext mc = context.child();
    // The recall reads no further than this of the text.
    mc.user_message = data::MemoryManager::recall_head(context.user_message);
    mc.metadata = memory_action_metadata("get_relevant");
    mc.metadata["agent_path"] = run.agent_key;
    std::optional<Json> prompt;
    co_await run_get_relevant(memory_agent, std::move(mc), prompt, run.recalled);
    if (prompt) context.working_memory["memory_context_prompt"] = *prompt;
  }

  // System message.
  const long long window = request_window(context, context_builder.get());
  // The context reads the stores and the folders: on the worker pool.
  // The same job reads what the agent's tool list depends on.
  TurnToolSettings tool_settings;
  auto compose = [this, &run, &context, &args, &history, window, &tool_settings] {
    tool_settings = read_turn_tool_settings(run.agent_key);
    return compose_system_message(run, context, args, history, window);
  };
  std::string system_message = co_await platform::offload(compose);
  run.messages.push_back(llm::Message::system(std::move(system_message)));

  // History replay and watermark.
  replay_history(run.messages, history, window, task_id);
  {
    long long before = estimate_messages_tokens(run.messages);
    double ratio = window > 0 ? static_cast<double>(before) / static_cast<double>(window) : 0.0;
    if (ratio > 0.7 && run.messages.size() > 10) {
      std::vector<llm::Message> compressed =
          co_await smart_compress_messages(context.overrides, run.messages, 0.3, task_id);
      run.messages = std::move(compressed);
      main_agent_loop_log()->info("context watermark {}%: {} -> {} tokens", static_cast<int>(ratio * 100), before,
                  estimate_messages_tokens(run.messages));
    }
  }
  run.messages.push_back(user_message_of(context));

  // Built once per agent and settings version, shared by its turns.
  std::shared_ptr<const llm::ToolList> tools = turn_tool_list(run.agent_key, tool_settings);
  if (tools && tools->empty()) tools = nullptr;
  if (const auto& request = context.overrides.request; request.allowed_tools && tools) {
    // The request's own limit (a stranger's conversation): only these are offered.
    Json limited = Json::array();
    for (const auto& schema : tools->schemas()) {
      const Json& function = platform::json::member(schema, "function");
      if (request.tool_allowed(platform::json::string_or(function, "name"))) limited.push_back(schema);
    }
    tools = limited.empty() ? nullptr : std::make_shared<const llm::ToolList>(std::move(limited));
  }

  // Texts handed to the turn while it makes its final model call (or closes)
  // get one more round of the same turn: the turn ends only once nothing
  // handed to it is left, or it is stopped, fails or reaches its limit.
  for (;;) {
    bool ended = false;
    bool answered = false;
    while (run.iterations < limit) {
      ++run.iterations;
      if (cb) co_await emit_turn_event("thinking", thinking_event(static_cast<int>(run.iterations)), cb);
      co_await check_and_handle_interrupt(context, task_id, cb, args.agent_path);
      if (cancelled_sessions_.count(session)) {
        context.working_memory["final_response"] = kStopped;
        Json data = Json::object();
        data["reason"] = "user manually stopped";
        co_await emit_turn_event("v2_stopped", std::move(data), cb);
        cancelled_sessions_.erase(session);
        ended = true;
        break;
      }
      if (config_broadcaster) {
        auto [reloaded, kind] = co_await config_broadcaster->check_and_wait(task_id);
        if (reloaded) main_agent_loop_log()->info("[{}] configuration reloaded ({}) during the run", task_id, kind);
      }
      if (!context.pending_injected_messages.empty()) co_await take_injected(run, context);

      // The model call, retried on transient failures; a final failure ends the turn.
      std::optional<llm::LLMResponse> answer = co_await call_model_with_retries(run, context, args, tools);
      if (!answer) {
        ended = true;
        break;
      }
      llm::LLMResponse& response = *answer;

      // Reasoning.
      std::string reasoning = text::strip(response.reasoning);
      if (reasoning.empty()) reasoning = run.reasoning_deltas;
      if (!reasoning.empty()) {
        co_await write_record(run, context, reasoning, "reasoning", 0.2);
        if (run.reasoning_deltas.empty() && !response.reasoning.empty() && cb)
          co_await emit_turn_event("reasoning_delta", content_event(reasoning), cb);
      }

      const bool cut_at_limit = response.cut_at_token_limit();
      if (cut_at_limit) {
        main_agent_loop_log()->warn("[{}] Model {} stopped at its output token limit (finish reason {}); the {} is cut short",
                                    task_id, response.model.empty() ? std::string("?") : response.model,
                                    response.finish_reason, response.tool_calls.empty() ? "answer" : "tool call");
      }

      if (!response.tool_calls.empty()) {
        co_await run_tool_calls(run, context, response, args);
        continue;
      }

      // Final reply.
      std::string reply = text::strip(response.content);
      // An answer with no text is judged before any cut-off line: a model
      // that spent its whole length limit on reasoning left nothing, and a
      // later model of the chain may still answer.
      if (reply.empty()) {
        // After tools ran, a later model of the chain continues this turn
        // rather than running it again.
        if (run.tool_ran && run.replies.empty() && hand_to_next_model(context, task_id, "answered with no text"))
          continue;
        if (context.overrides.backup_follows && run.replies.empty() && !run.tool_ran) {
          // An answer without any text while a later model of the chain may
          // still answer: a failed attempt, and nothing of it is stored.
          context.working_memory["final_response"] = std::string();
          context.working_memory[kFinalFailed] = true;
          ended = true;
          break;
        }
        if (!cut_at_limit) reply = "Processing completed.";
      }
      if (cut_at_limit) {
        // Said in the reply itself, so the screen and the stored row both
        // tell that the answer is not whole.
        const std::string line = reply.empty() ? std::string(kCutAtLimit) : "\n\n" + std::string(kCutAtLimit);
        reply += line;
        if (args.stream_response && args.text_delta_callback) co_await args.text_delta_callback(reply, line);
      }
      run.replies.push_back(reply);
      context.working_memory["final_response"] = text::join(run.replies, "\n\n");
      context.working_memory[kFinalFailed] = false;
      co_await emit_turn_event("group_agent_broadcast",
                              broadcast_event(run.agent_key, core::truncate_str(reply, 500), "final_response"), cb);
      if (!args.stream_response && cb)
        co_await emit_turn_event("v2_reasoning", content_event(core::truncate_str(reply, 3000)), cb);
      // The reply record and the session index, awaited, not detached: a turn
      // that has ended leaves no store job behind (shutdown, the next turn).
      co_await write_reply(run, context, reply);
      ended = true;
      answered = true;
      // Handed in while the final call ran: answered by this turn still.
      co_await check_and_handle_interrupt(context, task_id, cb, args.agent_path);
      if (context.pending_injected_messages.empty() || cancelled_sessions_.count(session)) break;
      co_await continue_after_reply(run, args, reply);
      ended = false;
      answered = false;
    }
    if (!ended) {
      co_await emit_turn_event("v2_iter_limit", iter_limit_event(run.iterations, limit, task_id), cb);
      // A plain statement, not a failure mark: a model chain must not rerun the
      // whole task on its next model because the task was long.
      std::string note = "Task reached the maximum iteration count (" + std::to_string(limit) +
                         "). The work so far is kept; send a new message to continue.";
      context.working_memory["final_response"] = run.replies.empty() ? note : text::join(run.replies, "\n\n") + "\n\n" + note;
      co_await write_record(run, context, note, "reply", 0.5);
    }

    // Closing steps.
    co_await finish_turn(run, context);
    run.sent_files.clear();  // stored now: a later round stores only its own
    // A text handed in while the turn closed is still this turn's: nothing
    // suspends between this look and the turn's end, when it stops taking
    // texts.
    if (!answered || run.iterations >= limit || cancelled_sessions_.count(session)) break;
    co_await check_and_handle_interrupt(context, task_id, cb, args.agent_path);
    if (context.pending_injected_messages.empty()) break;
    co_await continue_after_reply(run, args, run.replies.back());
  }
}

Task<void> MainAgent::take_injected(Run& run, AgentContext& context) {
  std::vector<InjectedText> injected;
  injected.swap(context.pending_injected_messages);
  // Each stored with whose text it is: empty for a person's.
  std::vector<std::pair<std::string, std::string>> rows;
  for (auto& t : injected) {
    // Another agent's text is input of this turn: it brings its origin, and
    // reaches the model marked as that agent's words.
    tools::add_handed_in(context.overrides.request, t.origin);
    if (t.store) rows.emplace_back(t.text, tools::stored_setters(t.origin));
    run.messages.push_back(
        llm::Message::user(marked_as_sent_by(tools::starters_besides(t.origin, run.agent_key), t.text)));
  }
  if (rows.empty() || !memory) co_return;
  // In the order the model reads them, after what the turn stored so far.
  auto store = [mem = memory, session = context.session_id, agent = run.agent_number, &rows,
                generation = context.overrides.conversation_generation] {
    for (const auto& [row, origin] : rows)
      mem->add_session(session, agent, "user", row, "user_input", 0.5, Json(), origin, generation);
  };
  co_await platform::offload(store);
}

Task<void> MainAgent::continue_after_reply(Run& run, const TurnArgs& args, const std::string& reply) {
  run.messages.push_back(llm::Message("assistant", reply));
  // A streamed turn's text so far ends with this reply: the next one starts
  // a paragraph of its own.
  if (args.stream_response && args.text_delta_callback) co_await args.text_delta_callback(reply, "\n\n");
}

// ---- tool calls ------------------------------------------------------------------------------

Task<void> MainAgent::run_tool_calls(Run& run, AgentContext& context, const llm::LLMResponse& response,
                                     const TurnArgs& args) {
  const AgentEventCallback& cb = args.stream_callback;
  const std::string& session = context.session_id;

  // Every call needs an id the tool message can answer; calls without one
  // get the event id.
  std::vector<llm::ToolCallRecord> calls = response.tool_calls;
  std::vector<std::string> event_ids;
  for (auto& tc : calls) {
    std::string eid = tc.id;
    if (eid.empty()) {
      eid = "tc_" + std::to_string(run.iterations) + "_" + tc.name + "_" + std::to_string(++run.call_seq);
      tc.id = eid;
    }
    event_ids.push_back(eid);
  }
  llm::Message assistant("assistant", response.content);
  for (const auto& tc : calls) assistant.tool_calls.push_back(tc.to_json());
  run.messages.push_back(std::move(assistant));
  // From here on the turn acts: no model of its chain runs it again from its start.
  run.tool_ran = true;
  context.working_memory[kToolsRan] = true;
  if (!response.content.empty()) co_await write_record(run, context, response.content, "reply", 0.3);

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const llm::ToolCallRecord& tc = calls[i];
    const std::string& name = tc.name;
    std::string args_text;
    Json args_obj;
    if (tc.arguments.is_object()) {
      args_text = pj::dumps(tc.arguments, -1, false);
      args_obj = tc.arguments;
    } else {
      args_text = tc.arguments.is_string() ? tc.arguments.get<std::string>()
                                           : (tc.arguments.is_null() ? std::string() : pj::dumps(tc.arguments, -1, false));
      if (args_text.empty()) args_text = "{}";
      args_obj = llm::parse_tool_arguments(args_text);
      if (!args_obj.is_object()) {
        args_obj = Json::object();
        args_obj["raw_input"] = args_text;
      }
    }
    // Arguments kept as their text alone (the reader's form for text that is
    // no JSON object) get nothing added: the dispatcher tells the model they
    // could not be read, which another parameter beside them would hide.
    const auto raw = args_obj.find("raw_input");
    const bool as_text = args_obj.size() == 1 && raw != args_obj.end() && raw->is_string();
    if (!as_text &&
        (name == "save_memory" || name == "recall_memory" || name == "update_conversation_title") &&
        !args_obj.contains("session_id"))
      args_obj["session_id"] = session;

    // What is kept and shown of the call holds no credential value.
    const Json shown_args = tools::shown_tool_arguments(name, args_obj);
    const std::string shown_text = tools::shown_tool_arguments_text(name, args_obj, args_text);
    co_await emit_turn_event("v2_tool_start", tool_start_event(event_ids[i], name, shown_args, shown_text), cb);
    add_exec_event(session, "tool_call", exec_call_data(name, shown_text));

    std::int64_t timeout = 120;
    bool timeout_given = false;
    if (args_obj.contains("timeout")) {
      const Json t = args_obj["timeout"];
      args_obj.erase("timeout");
      if (t.is_number()) {
        timeout = t.get<std::int64_t>();
        timeout_given = true;
      } else if (t.is_string()) {
        try {
          std::size_t used = 0;
          std::string s = text::strip(t.get<std::string>());
          long long v = std::stoll(s, &used);
          if (used == s.size()) {
            timeout = v;
            timeout_given = true;
          }
        } catch (...) {
          // Not a number: the default timeout stays.
        }
      }
    }

    auto t0 = std::chrono::steady_clock::now();
    Json result = co_await execute_tool(name, pj::dumps(args_obj, -1, false), timeout, context, run.task_id, cb,
                                            &run.sent_files, args.agent_path, timeout_given);
    double elapsed =
        round2(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!result.is_object() || result.empty()) {
      result = Json::object();
      result["success"] = false;
      result["error"] = "The tool returned an empty result";
    }
    const bool success = result.contains("success") && result["success"].is_boolean() && result["success"].get<bool>();

    if (name == "task-plan" && success && result.contains("data") && result["data"].is_object()) {
      std::string plan = platform::json::text_of(result["data"], "plan");
      if (!plan.empty()) {
        run.plan = plan;
        Json data = Json::object();
        data["plan"] = core::truncate_str(plan, 2000);
        co_await emit_turn_event("v2_task_plan", std::move(data), cb);
      }
    }

    std::string result_text;
    static const char* const kTextFields[] = {"output", "message", "stdout", "error"};
    for (const char* k : kTextFields) {
      result_text = platform::json::text_of(result, k);
      if (!result_text.empty()) break;
    }
    if (result_text.empty() && result.contains("data") && non_empty_json(result["data"])) {
      std::string dumped;
      try {
        dumped = pj::dumps(result["data"], -1, false);
      } catch (...) {
        dumped = result["data"].dump();
      }
      result_text = text::slice(dumped, 0, 30000);
    }
    // A failed run's output alone reads like a success: its exit status,
    // time-out or error goes after it, inside the limit of what the model gets.
    if (const std::string note = success ? std::string() : run_failure_note(result, result_text); !note.empty()) {
      if (result_text.empty()) {
        result_text = note;
      } else {
        const std::size_t room = 30000 - std::min<std::size_t>(text::length(note) + 1, 30000);
        if (text::length(result_text) > room) result_text = core::truncate_to_fit(result_text, room);
        if (!result_text.ends_with('\n')) result_text += '\n';
        result_text += note;
      }
    }

    co_await emit_turn_event("v2_tool_result",
                            tool_result_event(event_ids[i], name, success, elapsed, result_text, result), cb);
    add_exec_event(session, "tool_result", exec_result_data(name, success, result_text));
    std::string call_record = "call tool: " + name + "\nparameter: " + core::truncate_str(shown_text, 1000);
    Json call_meta = tool_call_record_meta(name, shown_text, success, result_text, elapsed);
    co_await write_record(run, context, std::move(call_record), "tool_call", 0.4, std::move(call_meta));

    std::string tool_content = !result_text.empty() ? core::truncate_str(result_text, 30000)
                                                    : text::slice(pj::dumps(result, -1, false), 0, 3000);
    run.messages.push_back(llm::Message::tool(tc.id, name, tool_content));
    co_await emit_turn_event(
        "group_agent_broadcast",
        broadcast_event(run.agent_key, "tool " + name + ": " + core::truncate_str(result_text, 200), "tool_result"), cb);
  }
}

Task<Json> MainAgent::execute_tool(std::string tool_name, std::string parms_str, std::int64_t timeout,
                                       AgentContext& context, std::string task_id, AgentEventCallback stream_callback,
                                       std::vector<Json>* sent_files, std::string agent_path, bool timeout_given) {
  Json result;
  // Events the dispatcher reports while the call runs: delivered as tasks of
  // the call, which waits for them, so they reach the stream before the
  // result and none outlives the call (a late one is dropped).
  auto events = std::make_shared<platform::TaskGroup>("tool events " + tool_name);
  std::exception_ptr cancelled;
  try {
    Json params = Json::object();
    if (!parms_str.empty()) {
      auto parsed = pj::parse(parms_str);
      if (!parsed) parsed = pj::parse(html_unescape(parms_str));
      if (parsed) {
        params = std::move(*parsed);
      } else {
        Json fallback = Json::object();
        fallback["raw_input"] = parms_str;
        params = core::safe_json_parse(parms_str, fallback);
      }
    }
    if (dispatcher) {
      tools::ToolCall call;
      call.tool_name = tool_name;
      call.params = std::move(params);
      call.timeout = timeout;
      call.timeout_given = timeout_given;
      call.task_id = task_id;
      if (stream_callback) {
        AgentEventCallback cbc = stream_callback;
        std::weak_ptr<platform::TaskGroup> group = events;
        call.stream_callback = [cbc, group](const Json& event) {
          if (auto g = group.lock()) g->spawn("tool-event", deliver_event(cbc, event));
        };
      }
      call.sent_files = sent_files;
      call.agent_path = agent_path;
      call.agent_id = agent_path;
      call.request = context.overrides.to_request_context(context.session_id);
      result = co_await dispatcher->dispatch(std::move(call));
    } else {
      result = failed_result("Tool dispatcher not initialized: " + tool_name);
    }
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(e)) {
      cancelled = std::current_exception();
    } else {
      main_agent_loop_log()->warn("tool call exception {}: {}", tool_name, e.what());
      result = failed_result("Tool call raised an exception: " + tool_name + " - " + e.what());
    }
  }
  if (cancelled) {
    // The events are cut off with the call, and still waited for.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await events->stop();
    std::rethrow_exception(cancelled);
  }
  co_await events->join();
  co_return result;
}

Task<void> MainAgent::check_and_handle_interrupt(AgentContext& context, std::string task_id,
                                                  AgentEventCallback stream_callback, std::string agent_path) {
  // Keyed by the agent's path: a turn that names no agent is the main agent's
  // ("1"), never a memory-store number another agent's path could be.
  const std::string key = agent_path.empty() ? std::string(data::kMainAgentPath) : agent_path;
  if (!options_.queues) co_return;
  auto queue = options_.queues->get_queue(key);
  const bool owner = context.overrides.owner_channel;
  if (!queue->has_pending_for(context.session_id, owner) && !queue->has_interrupt()) co_return;
  std::vector<IncomingMessage> messages = co_await queue->take_for_session(context.session_id, owner);
  if (messages.empty()) {
    queue->clear_interrupt();
    co_return;
  }
  std::vector<std::string> contents;
  for (const auto& m : messages) {
    // Another agent's text is input of this turn: it brings its author's origin.
    tools::TurnStarters from;
    tools::add_starter(from, m.sender_id);
    tools::add_starters(from, m.origin);
    tools::add_handed_in(context.overrides.request, from);
    // A note the owner sent without a session has no row yet: it becomes one
    // of the turn that takes it. The others are stored where they came from.
    context.pending_injected_messages.push_back(InjectedText{m.content, m.owner_only, std::move(from)});
    contents.push_back(m.content);
    main_agent_loop_log()->info("[{}] queued message from {} injected", task_id, m.sender_name.empty() ? m.sender_id : m.sender_name);
  }
  co_await emit_turn_event("user_interrupt", content_event(text::join(contents, " / ")), stream_callback);
  queue->clear_interrupt();
}

}  // namespace corvane::agents
