// Installs the chat runtime's route families on the web server: the plain
// chat and task plans, the streamed chat with its run control and
// notifications, and the sessions endpoints.

#include "agents/base_agent.hpp"
#include "chat/chat_handler.hpp"
#include "chat/input_limits.hpp"
#include "chat/chat_stream.hpp"
#include "chat/sessions.hpp"
#include "platform/async.hpp"
#include "chat/task_plan.hpp"
#include "platform/json_response.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"

namespace corvane::chat {

using platform::ServerRequest;
using platform::ServerResponse;
using web::Request;
using web::Response;

namespace {

platform::ServerResponse missing_sid() { return platform::json_response(Json{{"ok", false}, {"error", "missing sid"}}, 400); }

std::string sid_query(const platform::ServerRequest& r) { return r.query_param("sid").value_or(""); }

std::optional<platform::ServerResponse> session_input_refusal(
    const platform::ServerRequest& r, const std::function<std::optional<Json>(const std::string&)>& read_agent) {
  for (const std::string& sid : {r.param("sid"), sid_query(r)}) {
    if (sid.empty()) continue;
    if (auto problem = session_id_problem(sid))
      return platform::json_response(Json{{"ok", false}, {"error", *problem}}, 400);
  }
  // Paging numbers must be whole numbers.
  for (const char* name : {"limit", "offset"}) {
    auto v = r.query_param(name);
    if (!v) continue;
    std::string t = platform::text::strip(*v);
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    bool digits = i < t.size() && t.size() - i <= 18;
    for (std::size_t k = i; digits && k < t.size(); ++k) digits = t[k] >= '0' && t[k] <= '9';
    if (!digits) return platform::json_response(Json{{"ok", false}, {"error", std::string(name) + " must be a whole number"}}, 400);
  }
  for (const std::string& agent : {r.query_param("agent").value_or(""), r.param("name")}) {
    if (agent.empty()) continue;
    if (!agents::is_valid_agent_path(agent) || !known_agent(agent, read_agent))
      return platform::json_response(Json{{"ok", false}, {"error", "unknown agent: " + agent.substr(0, 200)}}, 404);
  }
  return std::nullopt;
}

}  // namespace

void TaskPlanHandlers::install(web::APIServer& server) {
  using Fn = ServerResponse (TaskPlanHandlers::*)(const ServerRequest&);
  const std::pair<const char*, Fn> routes[] = {
      {"handle_get_task_plan", &TaskPlanHandlers::handle_get_task_plan},
      {"handle_update_task_plan", &TaskPlanHandlers::handle_update_task_plan},
      {"handle_add_task_item", &TaskPlanHandlers::handle_add_task_item},
      {"handle_delete_task_item", &TaskPlanHandlers::handle_delete_task_item},
      {"handle_delete_task_item_query", &TaskPlanHandlers::handle_delete_task_item_query},
      {"handle_get_all_task_plans", &TaskPlanHandlers::handle_get_all_task_plans},
  };
  for (const auto& [name, fn] : routes)
    server.set_handler(name, [this, fn](Request& req) -> platform::Task<Response> { co_return (this->*fn)(req); });
}

void ChatRuntime::install(web::APIServer& server) {
  // What the caller left unset comes from the server itself.
  if (!services.config) services.config = [&server] { return server.core.config(); };
  if (services.data_dir.empty()) services.data_dir = server.data_dir();
  if (!services.save_upload)
    services.save_upload = [&server](const std::string& name, const std::string& mime, std::string_view data) {
      std::string id = server._save_upload_file(name, mime, data);
      return std::pair<std::string, std::filesystem::path>{id, server._find_upload_file(id).first};
    };
  task_plan.install(server);
  server.set_handler("handle_chat", [this](Request& req) { return chat.handle_chat(req); });
}

void SessionHandlers::install(web::APIServer& server) {
  // Every session route checks its ids first: nothing is looked up, stored or
  // created for a malformed session id or an agent the registry lacks. Every
  // store call then runs on the worker pool: a long history must never hold
  // up the loop that serves the other connections.
  auto set = [&server, this](const char* name, web::Handler h) {
    server.set_handler(name, [this, h = std::move(h)](Request& r) -> platform::Task<Response> {
      if (auto refusal = session_input_refusal(r, read_agent_config)) co_return *refusal;
      co_return co_await h(r);
    });
  };
  set("handle_list_sessions", [this](Request& r) -> platform::Task<Response> {
    std::string agent = r.query_param("agent").value_or("");
    Json out = co_await platform::offload([&] { return list_sessions(agent); });
    co_return platform::json_response(out);
  });
  set("handle_agent_sessions", [this](Request& r) -> platform::Task<Response> {
    std::string name = r.param("name");
    Json out = co_await platform::offload([&] { return agent_sessions(name); });
    co_return platform::json_response(out);
  });
  set("handle_get_messages", [this](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    Response out = co_await platform::offload([&] { return messages(sid, r, false); });
    co_return out;
  });
  set("handle_get_messages_query", [this](Request& r) -> platform::Task<Response> {
    auto sid = sid_query(r);
    if (sid.empty()) co_return platform::json_response(Json::array());
    Response out = co_await platform::offload([&] { return messages(sid, r, true); });
    co_return out;
  });
  set("handle_get_raw_messages", [this](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    Json out = co_await platform::offload([&] { return raw_messages(sid, r); });
    co_return platform::json_response(out);
  });
  set("handle_get_raw_messages_query", [this](Request& r) -> platform::Task<Response> {
    auto sid = sid_query(r);
    if (sid.empty()) co_return platform::json_response(Json::array());
    Json out = co_await platform::offload([&] { return raw_messages(sid, r); });
    co_return platform::json_response(out);
  });
  set("handle_delete_session", [this](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    if (cleanup_session_state) cleanup_session_state(sid);
    Json out = co_await platform::offload([&] { return delete_session_records(sid); });
    co_return platform::json_response(out);
  });
  set("handle_delete_session_query", [this](Request& r) -> platform::Task<Response> {
    auto sid = sid_query(r);
    if (sid.empty()) co_return missing_sid();
    if (cleanup_session_state) cleanup_session_state(sid);
    Json out = co_await platform::offload([&] { return delete_session_records(sid); });
    co_return platform::json_response(out);
  });
  set("handle_clear_session_messages", [this](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    Json out = co_await platform::offload([&] { return clear_session(sid); });
    co_return platform::json_response(out);
  });
  set("handle_clear_session_messages_query", [this](Request& r) -> platform::Task<Response> {
    auto sid = sid_query(r);
    if (sid.empty()) co_return missing_sid();
    Json out = co_await platform::offload([&] { return clear_session(sid); });
    co_return platform::json_response(out);
  });
  set("handle_rename_session", [this](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    Response out = co_await platform::offload([&] { return rename_session(sid, r.body); });
    co_return out;
  });
  set("handle_rename_session_query", [this](Request& r) -> platform::Task<Response> {
    auto sid = sid_query(r);
    if (sid.empty()) co_return missing_sid();
    Response out = co_await platform::offload([&] { return rename_session(sid, r.body); });
    co_return out;
  });
}

void ChatStreamRuntime::install(web::APIServer& server) {
  // The plain chat buffers its frames into the run record of its session too.
  if (!chat.services.buffer_frame)
    chat.services.buffer_frame = [this](const std::string& session_id, const std::string& frame) {
      if (auto* record = runs.records.find(session_id)) RunRecordStore::append_frame(*record, frame);
    };
  cleanup_exec_progress_ = &server._exec_progress;
  cleanup.private_chat_depth = &server._private_chat_depth;
  server.set_handler("handle_chat_stream", [this](Request& r) { return handle_chat_stream(r); });
  server.set_handler("handle_chat_stream_reconnect", [this](Request& r) -> platform::Task<Response> {
    co_return handle_chat_stream_reconnect(r);
  });
  server.set_handler("handle_session_status_query", [this](Request& r) -> platform::Task<Response> {
    co_return handle_session_status_query(r);
  });
  server.set_handler("handle_chat_stop", [this](Request& r) { return handle_chat_stop(r); });
  server.set_handler("handle_chat_interrupt", [this](Request& r) { return handle_chat_interrupt(r); });
  server.set_handler("handle_chat_inject", [this](Request& r) -> platform::Task<Response> {
    co_return handle_chat_inject(r);
  });
  server.set_handler("handle_chat_notify", [this](Request& r) -> platform::Task<Response> {
    co_return notify.handle_chat_notify(r);
  });
  sessions.install(server);
  if (!chat.chat.broadcast_message_notify)
    chat.chat.broadcast_message_notify = [this](const std::string& sid, long long count) {
      notify._broadcast_message_notify(sid, count, "new_message");
    };
  if (!chat.chat.last_execution_events) chat.chat.last_execution_events = last_execution_events;
  // Taken back by stop() and the destructor: the server outlives this runtime.
  uninstall_ = [&server] { server.on_periodic_cleanup = nullptr; };
  server.on_periodic_cleanup = [this]() -> platform::Task<void> {
    cleanup.periodic_memory_cleanup();
    co_return;
  };
}

}  // namespace corvane::chat
