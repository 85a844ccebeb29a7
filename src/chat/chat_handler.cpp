/*
 * Answers a chat request with one JSON reply. After checking the body, handle_chat takes the
 * session lock and, for local or escalated execution, the agent lock after it; both stay held
 * until the coroutine ends. Under them it builds the model chain and system prompt, stores the
 * user's message, gets the reply, and records its task list before notifying listeners.
 * ChatRuntime builds the shared parts the handler works on.
 */
#include "chat/chat_handler.hpp"

#include "platform/random_id.hpp"
#include <spdlog/spdlog.h>

#include "agents/base_agent.hpp"
#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "data/memory_manager.hpp"
#include "platform/text.hpp"
#include "platform/json_response.hpp"
#include "chat/input_limits.hpp"
#include "chat/streamed_agent_turn.hpp"

namespace corvane::chat {

namespace text = platform::text;
using platform::ServerRequest;
using platform::ServerResponse;

namespace {

// Releases what a request holds, in reverse order, however it ends.
struct HeldLocks {
  ChatLocks& locks;
  std::shared_ptr<platform::AsyncMutex> session;
  std::string agent_path;
  // Set only once the agent lock has been acquired, so a request that gives up with 423 does not
  // release a lock another request holds.
  bool agent = false;
  ~HeldLocks() {
    if (agent) locks.release_agent_lock(agent_path);
    if (session) session->unlock();
  }
};

}  // namespace

std::string make_session_id() {
  return "sess_" + platform::random_hex(20);
}

platform::Task<ServerResponse> ChatHandler::handle_chat(ServerRequest& request) {
  Json body = platform::json::parse(request.body).value_or(Json(Json::value_t::discarded));
  if (body.is_discarded() || !body.is_object()) co_return platform::json_error("invalid JSON", 400);
  std::string message = text::strip(platform::json::text_of(body, "message"));
  if (message.empty()) co_return platform::json_error("message is required", 400);
  std::string agent_name = platform::json::text_of(body, "agent_name");
  if (agent_name.empty()) agent_name = "1";
  std::string agent_path = platform::json::text_of(body, "agent_path");
  // The path falls back to the name and the name to "1": a body with only a message goes to agent
  // 1, one with agent_name "2" and no path to path "2".
  if (agent_path.empty()) agent_path = agent_name;
  // Agent paths become folder names below: only registry-shaped paths pass.
  if (!agents::is_valid_agent_path(agent_path)) co_return platform::json_error("invalid agent_path", 400);
  if (!co_await known_agent_off_loop(agent_path, services_.read_agent_config))
    co_return platform::json_error("unknown agent: " + agent_path, 404);
  std::string sid = platform::json::text_of(body, "sid");
  if (sid.empty()) sid = platform::json::text_of(body, "session_id");
  if (auto problem = sid.empty() ? std::nullopt : session_id_problem(sid)) co_return platform::json_error(*problem, 400);
  // A request without a session gets one of its own, not a shared anonymous one.
  if (sid.empty()) sid = new_session_id ? new_session_id() : make_session_id();
  std::string mode = platform::json::text_of(body, "mode");
  bool escalated = platform::json::truthy(body, "escalated");

  auto session_lock = locks_.get_session_lock(sid);
  if (session_lock->locked()) {
    const platform::Duration busy_wait = std::chrono::milliseconds(2000);
    if (!co_await lock_within(session_lock, locks_.clock(), busy_wait))
      co_return platform::json_error("This session is busy. Please retry later.", 429);
    // A successful lock_within leaves the mutex held by this request, so it is given back before
    // the common lock() below, which would otherwise wait for itself.
    session_lock->unlock();
  }
  co_await session_lock->lock();
  // Made right after the lock is taken, with no exit in between, so every later return or
  // exception unlocks the session.
  HeldLocks held{locks_, session_lock, agent_path};

  std::optional<Json> record = co_await read_agent_off_loop(agent_path, services_.read_agent_config);
  std::string exec_mode = record && record->is_object() ? platform::json::text_of(*record, "execution_mode") : std::string();
  // A missing record, one that is not an object and an empty execution_mode all count as sandbox,
  // which takes no agent lock unless the request is escalated.
  if (exec_mode.empty()) exec_mode = "sandbox";
  if (exec_mode == "local" || escalated) {
    const platform::Duration agent_wait = std::chrono::seconds(120);
    // The session lock stays held during this wait of up to 120 seconds, so another request for
    // the same session may get its 429 after 2 seconds meanwhile.
    if (!co_await locks_.acquire_agent_lock(agent_path, agent_wait)) {
      co_return platform::json_response(
          {{"error", "Agent " + agent_path + " is busy, please retry later."}, {"locked_by", agent_path}, {"timeout", true}},
          423);
    }
    held.agent = true;
  }

  auto main = services_.main_agent;
  // Done once the locks are held, so a cancel left from an earlier turn of this session is dropped
  // before this turn's work starts.
  if (main) main->discard_cancel(sid);
  auto cfg = services_.config();
  ModelChain chain = build_model_chain(*cfg, record, agent_path);
  std::string system_prompt =
      services_.build_agent_chat_context ? services_.build_agent_chat_context(agent_path, record, message) : "";
  system_prompt += "\n\n## Taskplan\n" + build_task_plan_context(agent_path, mode, message, sid);

  // The user's side is stored once per turn (not once per model attempt), so
  // later turns and the chat views see both sides of a plain chat too.
  if (main && !message.empty())
    if (auto memory = main->memory())
      co_await platform::offload([&] {
        memory->add_session(sid, memory->get_agent_id(agent_path), "user", message, "user_input", 0.5);
      });

  auto shared = services_.shared_llm ? services_.shared_llm() : nullptr;
  std::string reply;
  // The chain needs both a model and the shared client. Otherwise process_message runs without
  // overrides and receives neither the system prompt nor the mode.
  if (!chain.empty() && shared)
    reply = co_await try_model_chain(services_, chain, message, sid, agent_path, system_prompt, mode);
  else
  {
    agents::RequestOverrides none;
    reply = co_await services_.process_message(message, sid, std::move(none));
  }

  Json exec_events = last_execution_events ? last_execution_events(sid) : Json::array();
  if (shared)
    if (auto tasks = extract_task_list_json(reply)) task_lists_.set(sid, *tasks);

  if (!sid.empty() && broadcast_message_notify) {
    // Counted after the reply and off the event loop; without a main agent or its memory,
    // listeners are told 0.
    long long count = 0;
    if (main)
      if (auto memory = main->memory())
        count = co_await platform::offload([&] { return memory->count_visible_messages(sid); });
    broadcast_message_notify(sid, count);
  }

  Json out = {{"response", reply}, {"sid", sid}, {"agent_name", agent_path}, {"agent_path", agent_path}};
  if (exec_events.is_array() && !exec_events.empty()) out["exec_events"] = exec_events;
  co_return platform::json_response(out);
}

ChatRuntime::ChatRuntime(ChatServices services_in, platform::Clock& clock, ExecutionLockRecord& execution_lock,
                         std::string zone)
    : services(std::move(services_in)),
      locks(clock, execution_lock, std::move(zone)),
      task_plan(task_lists),
      chat(services, locks, task_lists) {
  // A list store supplied by the caller is kept. Otherwise this points at the runtime's own
  // member, so the runtime must stay at its address while the pointer is in use.
  if (!services.task_lists) services.task_lists = &task_lists;
}


}  // namespace corvane::chat
