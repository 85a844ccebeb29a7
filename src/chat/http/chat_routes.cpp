// The chat runtime's route families: the plain chat, the streamed chat with
// its run control and notifications, and the sessions. Each handler reads
// its request and calls the runtime with typed arguments.

#include "chat/http/chat_routes.hpp"

#include "agents/base_agent.hpp"
#include "chat/chat_stream.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/input_limits.hpp"
#include "chat/model_chain.hpp"
#include "chat/sessions.hpp"
#include "chat/task_plan.hpp"
#include "core/model_hint.hpp"
#include "platform/async.hpp"
#include "platform/json_response.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "data/permissions.hpp"
#include "data/store_error.hpp"
#include "tools/turn_origin.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::chat {

using platform::ServerRequest;
using platform::ServerResponse;
using web::ClientError;
using web::Request;
using web::Response;
namespace text = platform::text;

namespace {

ServerResponse missing_sid() { return platform::json_response(Json{{"ok", false}, {"error", "missing sid"}}, 400); }

std::string sid_query(const ServerRequest& r) { return r.query_param("sid").value_or(""); }

// The agent a session request names (its query's `agent` or the path's
// name), as every reader takes it: agent 1's other spellings are agent 1.
std::string named_agent(const std::string& given) {
  return given.empty() ? std::string() : data::agent_reference(given);
}

// "sid", else "session_id".
std::string body_sid(const Json& body) {
  std::string sid = platform::json::text_of(body, "sid");
  return sid.empty() ? platform::json::text_of(body, "session_id") : sid;
}

ServerResponse json_reply(const JsonReply& reply) { return platform::json_response(reply.body, reply.status); }

// The agents whose text a request an agent makes (through admin-api) hands
// to a turn: that agent first, then those that started its own turn; none
// for a person's request.
std::vector<std::string> request_origin(const ServerRequest& request) {
  std::vector<std::string> out;
  if (const auto& p = request.principal) {
    tools::TurnStarters starters;
    tools::add_starter(starters, p->id);
    tools::add_starters(starters, p->started_by);
    out.assign(starters.begin(), starters.end());
  }
  return out;
}

// Malformed ids and paging numbers; the agents a request names are checked
// against the registry afterwards, on the worker pool.
std::optional<ServerResponse> session_input_refusal(const ServerRequest& r) {
  for (const std::string& sid : {r.param("sid"), sid_query(r)}) {
    if (sid.empty()) continue;
    if (auto problem = session_id_problem(sid))
      return platform::json_response(Json{{"ok", false}, {"error", *problem}}, 400);
  }
  // Paging numbers must be whole numbers, none below zero.
  try {
    for (const char* name : {"limit", "offset"}) web::query_int(r, name, 0, 0);
  } catch (const ClientError& e) {
    return platform::json_response(Json{{"ok", false}, {"error", e.what()}}, e.status());
  }
  // Skipping rows costs what reading them costs: deeper pages go by key.
  if (web::query_int(r, "offset", 0) > kMaxMessageOffset) {
    return platform::json_response(
        Json{{"ok", false},
             {"error", "offset must be at most " + std::to_string(kMaxMessageOffset) + "; page further with after or before"}},
        400);
  }
  return std::nullopt;
}

// The agents a session request names: each must be a valid path the registry knows.
platform::Task<std::optional<ServerResponse>> session_agent_refusal(
    const ServerRequest& r, std::function<std::optional<Json>(const std::string&)> read_agent) {
  std::vector<std::string> named;
  for (std::string agent : {r.query_param("agent").value_or(""), r.param("name")})
    if (!agent.empty()) named.push_back(named_agent(agent));
  for (const std::string& agent : named) {
    bool known = agents::is_valid_agent_path(agent);
    if (known) known = co_await known_agent_off_loop(agent, read_agent);
    if (!known)
      co_return platform::json_response(Json{{"ok", false}, {"error", "unknown agent: " + agent.substr(0, 200)}}, 404);
  }
  co_return std::nullopt;
}

MessageQuery message_query(const ServerRequest& r) {
  MessageQuery q;
  q.limit = web::query_int(r, "limit", q.limit, 0);
  q.offset = web::query_int(r, "offset", q.offset);
  q.agent = r.query_param("agent").value_or("");
  q.after = r.query_param("after").value_or("");
  q.before = r.query_param("before").value_or("");
  return q;
}

// The name of a rename body; empty for anything but a text "name".
std::string rename_name(const std::string& body) {
  Json parsed = platform::json::parse(body).value_or(Json());
  if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string())
    return parsed["name"].get<std::string>();
  return std::string();
}

// ---- the streamed chat and its run control --------------------------------------

// A text member moved out of a parsed body (the body is not read again).
std::string take_text(Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return platform::json::text_of(body, key);
  return std::move(it->get_ref<std::string&>());
}

// An array member moved out of a parsed body; null when it is not an array.
Json take_array(Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return Json();
  return std::move(*it);
}

namespace {

// A turn the conversation store failed before it was answered (a store
// error that escaped the runtime): the route's own error, not a server fault
// the client cannot read. What failed goes to the log only.
constexpr const char* kStoreFailed =
    "The conversation could not be stored, so this message was not answered. Please send it again.";

std::string store_failure_logged(const char* route, const data::StoreError& e) {
  platform::get_logger("corvane.api")->error("{}: the conversation store failed: {}", route, e.what());
  return kStoreFailed;
}

}  // namespace

platform::Task<ServerResponse> handle_chat_stream(ChatStreamRuntime& rt, ServerRequest& request) {
  // A message with files is parsed on the worker pool; its attachments are
  // moved, never copied, on the loop.
  auto body = co_await web::take_body_off_loop(request);
  if (!body || !body->is_object()) co_return stream_response(StreamReply::refused("invalid JSON", 400));
  StreamChatRequest in;
  in.message = take_text(*body, "message");
  if (Json images = take_array(*body, "images"); images.is_array()) in.images = std::move(images);
  if (Json files = take_array(*body, "files"); files.is_array()) in.files = std::move(files);
  // Another kind of value than text names no agent: refused, never read as agent 1.
  std::optional<std::string> unread;
  try {
    in.agent_path = body->contains("agent_path") ? web::given_text(*body, "agent_path").value_or("")
                                                  : web::given_text(*body, "agent_name").value_or("");
  } catch (const ClientError& e) {
    unread = e.what();
  }
  if (unread) co_return stream_response(StreamReply::refused(*unread, 400));
  in.sid = body_sid(*body);
  in.mode = platform::json::text_of(*body, "mode");
  in.escalated = platform::json::truthy(*body, "escalated");
  in.voice_text = platform::json::text_of(*body, "voice_text");
  in.started_by = request_origin(request);
  StreamReply reply;
  try {
    reply = co_await rt.start(std::move(in));
  } catch (const data::StoreError& e) {
    reply = StreamReply::refused(store_failure_logged("POST /api/chat/stream", e), 503);
  }
  co_return stream_response(std::move(reply));
}

platform::Task<ServerResponse> handle_chat_stop(ChatStreamRuntime& rt, ServerRequest& request) {
  Json body = web::required_json_body(request);
  std::string sid = body_sid(body);
  if (sid.empty()) co_return platform::json_response(Json{{"ok", false}, {"error", "missing sid"}});
  if (auto problem = session_id_problem(sid)) throw ClientError(400, *problem);
  platform::get_logger("corvane.api")->info("Stop requested for session {}", sid);
  bool cancelled = rt.stop_session(sid);
  co_return web::ok(Json{{"cancelled", cancelled}});
}

platform::Task<ServerResponse> handle_chat_interrupt(ChatStreamRuntime& rt, ServerRequest& request) {
  Json body = co_await web::take_required_json_body_off_loop(request);
  std::string agent_path = text::strip(web::given_text(body, "agent_path").value_or(""));
  if (agent_path.empty()) throw ClientError(400, "Missing agent_path");
  if (data::is_main_agent_alias(agent_path)) agent_path = data::kMainAgentPath;
  if (!agents::is_valid_agent_path(agent_path)) throw ClientError(400, "invalid agent_path");
  if (!co_await known_agent_off_loop(agent_path, rt.chat.services.agent_reader()))
    throw ClientError(404, "unknown agent: " + agent_path);
  std::string message = text::strip(platform::json::text_of(body, "message"));
  if (message.empty()) throw ClientError(400, "Missing message");
  std::string sid = text::strip(platform::json::text_of(body, "session_id"));
  if (auto problem = sid.empty() ? std::nullopt : session_id_problem(sid)) throw ClientError(400, *problem);
  std::string priority = text::strip(platform::json::text_of(body, "priority"));
  JsonReply out = co_await rt.interrupt(std::move(agent_path), std::move(message), std::move(sid), std::move(priority),
                                        request_origin(request));
  co_return json_reply(out);
}

platform::Task<ServerResponse> handle_chat_inject(ChatStreamRuntime& rt, ServerRequest& request) {
  Json body = co_await web::take_required_json_body_off_loop(request);
  std::string message = text::strip(platform::json::text_of(body, "message"));
  if (message.empty()) throw ClientError(400, "message is required");
  std::string sid = body_sid(body);
  if (auto problem = sid.empty() ? std::nullopt : session_id_problem(sid)) throw ClientError(400, *problem);
  std::string choice = platform::json::text_of(body, "choice");
  if (choice.empty()) choice = "queue";
  // Who queues it: what an agent's follow-up brings is stored as that agent's.
  body.erase("sent_by");
  if (const auto& p = request.principal) body["sent_by"] = p->id;
  co_return json_reply(rt.inject(sid, message, choice, std::move(body), request_origin(request)));
}

ServerResponse handle_session_status_query(ChatStreamRuntime& rt, const ServerRequest& request) {
  try {
    return platform::json_response(rt.session_status(request.query_param("sid").value_or("")));
  } catch (const std::exception& e) {
    return platform::json_error(e.what(), 500);
  }
}

}  // namespace

// ---- the plain chat ---------------------------------------------------------------

platform::Task<ServerResponse> handle_chat(ConversationRuntime& runtime, ServerRequest& request) {
  Json body = co_await web::take_required_json_body_off_loop(request);
  std::string message = text::strip_moved(take_text(body, "message"));
  if (message.empty()) throw ClientError(400, "message is required");
  // Another kind of value than text names no agent: refused, never read as agent 1.
  std::string agent_path = web::given_text(body, "agent_path").value_or("");
  if (agent_path.empty()) agent_path = web::given_text(body, "agent_name").value_or("");
  // Agent 1's other spellings name agent 1, as everywhere.
  if (agent_path.empty() || data::is_main_agent_alias(agent_path)) agent_path = data::kMainAgentPath;
  // Agent paths become folder names below: only registry-shaped paths pass.
  if (!agents::is_valid_agent_path(agent_path)) throw ClientError(400, "invalid agent_path");
  if (!co_await known_agent_off_loop(agent_path, runtime.services.agent_reader()))
    throw ClientError(404, "unknown agent: " + agent_path);
  std::string sid = body_sid(body);
  if (auto problem = sid.empty() ? std::nullopt : session_id_problem(sid)) throw ClientError(400, *problem);
  // A request without a session gets one of its own, not a shared anonymous one.
  if (sid.empty()) sid = make_session_id();

  TurnRequest turn;
  turn.origin = TurnOrigin::web;
  turn.agent_path = agent_path;
  turn.session_id = sid;
  turn.message = std::move(message);
  turn.chat_mode = platform::json::text_of(body, "mode");
  turn.escalated = platform::json::truthy(body, "escalated");
  turn.when_busy = WhenBusy::wait_briefly;
  turn.busy_wait = std::chrono::milliseconds(2000);
  turn.agent_wait = std::chrono::seconds(120);
  // A turn an agent asks for (through admin-api) is that agent's doing, and
  // of whoever started the turn it asks from.
  if (const auto& p = request.principal) {
    tools::add_starter(turn.started_by, p->id);
    tools::add_starters(turn.started_by, p->started_by);
  }
  TurnResult result;
  std::optional<std::string> no_model;
  std::optional<std::string> store_failed;
  try {
    result = co_await runtime.run(std::move(turn));
  } catch (const ModelChainConfigError& e) {
    no_model = e.advice().empty() ? core::no_model_message() : e.advice();
  } catch (const data::StoreError& e) {
    store_failed = store_failure_logged("POST /api/chat", e);
  }
  if (store_failed) throw ClientError(503, *store_failed);
  // Not the server's fault and not the request's: the service is unusable until a model is set.
  if (no_model) {
    throw ClientError(503, Json{{"error", *no_model}, {"how_to_set_a_model", core::model_setup_ways()}});
  }
  switch (result.status) {
    case TurnStatus::session_busy:
      throw ClientError(429, "This session is busy. Please retry later.");
    case TurnStatus::agent_busy:
      throw ClientError(423, Json{{"error", "Agent " + agent_path + " is busy, please retry later."},
                                 {"locked_by", agent_path},
                                 {"timeout", true}});
    case TurnStatus::session_taken:
      throw ClientError(409, Json{{"error", result.reply}, {"owner", result.owner}});
    case TurnStatus::cleared:
      throw ClientError(409, Json{{"error", result.reply}, {"cleared", true}});
    case TurnStatus::agent_disabled:
      throw ClientError(409, result.reply);
    case TurnStatus::injected:
    case TurnStatus::answered:
      break;
  }
  Json out = {{"response", result.reply}, {"sid", sid}, {"agent_name", agent_path}, {"agent_path", agent_path}};
  // No model answered: the reply is the failure, and the answer says so.
  if (result.failed || text::strip(result.reply).empty()) out["error"] = true;
  if (result.exec_events.is_array() && !result.exec_events.empty()) out["exec_events"] = result.exec_events;
  co_return web::json(out);
}

ServerResponse handle_chat_notify(NotifyHub& hub, const ServerRequest& request) {
  auto param = request.query_param("sid");
  if (!param) throw ClientError(400, "sid parameter required");
  auto sids = split_sid_list(*param);
  if (sids.empty()) throw ClientError(400, "no valid sid");
  auto response = event_stream_response();
  response.stream = hub.watch(std::move(sids));
  return response;
}

// ---- answers of the streamed chat ----------------------------------------------------

ServerResponse event_stream_response() {
  ServerResponse r;
  r.status = 200;
  r.set_header("Content-Type", "text/event-stream");
  r.set_header("Cache-Control", "no-cache");
  r.set_header("Connection", "keep-alive");
  r.set_header("X-Accel-Buffering", "no");
  return r;
}

ServerResponse event_stream_refusal(const Json& body) {
  return ServerResponse::text(encode_frame_ascii(body), 200, "text/event-stream");
}

ServerResponse stream_response(StreamReply reply) {
  if (reply.json) return platform::json_response(*reply.json, reply.status);
  if (reply.refusal) return ServerResponse::text(std::move(reply.frames), reply.status, "text/event-stream");
  ServerResponse r = event_stream_response();
  r.status = reply.status;
  r.body = std::move(reply.frames);
  r.stream = std::move(reply.stream);
  return r;
}

// ---- installing ------------------------------------------------------------------------

void install_chat_routes(web::APIServer& server, ConversationRuntime& runtime) {
  // What the caller left unset comes from the server itself.
  auto& services = runtime.services;
  if (!services.models) services.models = model_access([&server] { return server.core.config(); }, nullptr);
  if (services.data_dir.empty()) services.data_dir = server.data_dir();
  if (!services.uploads)
    services.uploads = upload_store([&server](const std::string& name, const std::string& mime, std::string_view data,
                                              const data::UploadRecord& owner) {
      std::string id = server.save_upload(name, mime, data, &owner);
      return std::pair<std::string, std::filesystem::path>{id, server.find_upload(id).first};
    });
  install_task_plan_routes(server, runtime.task_lists);
  server.set_handler("handle_chat", [&runtime](Request& req) { return handle_chat(runtime, req); });
}

void install_session_routes(web::APIServer& server, SessionHandlers& sessions) {
  // Every session route checks its ids first: nothing is looked up, stored or
  // created for a malformed session id or an agent the registry lacks. Every
  // store call then runs on the worker pool: a long history must never hold
  // up the loop that serves the other connections.
  SessionHandlers* s = &sessions;
  auto set = [&server, s](const char* name, web::Handler h) {
    server.set_handler(name, [s, h = std::move(h)](Request& r) -> platform::Task<Response> {
      if (auto refusal = session_input_refusal(r)) co_return *refusal;
      auto read_agent = [s](const std::string& path) { return s->read_agent_config(path); };
      if (auto refusal = co_await session_agent_refusal(r, read_agent)) co_return *refusal;
      co_return co_await h(r);
    });
  };
  // The answers are written out on the worker pool too: a list of sessions or
  // records written on the loop holds up every other connection as long.
  set("handle_list_sessions", [s](Request& r) -> platform::Task<Response> {
    std::string agent = named_agent(r.query_param("agent").value_or(""));
    co_return co_await platform::offload([&] { return platform::json_text_response(s->list_sessions(agent)); });
  });
  set("handle_agent_sessions", [s](Request& r) -> platform::Task<Response> {
    std::string name = named_agent(r.param("name"));
    co_return co_await platform::offload([&] { return platform::json_response(s->agent_sessions(name)); });
  });
  set("handle_get_messages", [s](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    MessageQuery q = message_query(r);
    co_return co_await platform::offload([&] { return json_reply(s->messages(sid, q, false)); });
  });
  set("handle_get_messages_query", [s](Request& r) -> platform::Task<Response> {
    auto sid = sid_query(r);
    if (sid.empty()) co_return platform::json_response(Json::array());
    MessageQuery q = message_query(r);
    co_return co_await platform::offload([&] { return json_reply(s->messages(sid, q, true)); });
  });
  set("handle_get_raw_messages", [s](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    const std::int64_t limit = web::query_int(r, "limit", 0);
    const std::int64_t offset = web::query_int(r, "offset", 0);
    co_return co_await platform::offload([&] { return platform::json_text_response(s->raw_messages(sid, limit, offset)); });
  });
  set("handle_get_raw_messages_query", [s](Request& r) -> platform::Task<Response> {
    auto sid = sid_query(r);
    if (sid.empty()) co_return platform::json_response(Json::array());
    const std::int64_t limit = web::query_int(r, "limit", 0);
    const std::int64_t offset = web::query_int(r, "offset", 0);
    co_return co_await platform::offload([&] { return platform::json_text_response(s->raw_messages(sid, limit, offset)); });
  });
  set("handle_delete_session", [s](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    s->cleanup_session_state(sid);
    Json out = co_await platform::offload([&] { return s->delete_session_records(sid); });
    co_return platform::json_response(out);
  });
  set("handle_delete_session_query", [s](Request& r) -> platform::Task<Response> {
    auto sid = sid_query(r);
    if (sid.empty()) co_return missing_sid();
    s->cleanup_session_state(sid);
    Json out = co_await platform::offload([&] { return s->delete_session_records(sid); });
    co_return platform::json_response(out);
  });
  // The one clear of every way in: a turn of the session still running keeps nothing after it.
  set("handle_clear_session_messages", [s](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    Json out = co_await s->clear_session(std::move(sid));
    co_return platform::json_response(out);
  });
  set("handle_clear_session_messages_query", [s](Request& r) -> platform::Task<Response> {
    // The session is named in the query, or in the body ("sid" or "session_id").
    auto sid = sid_query(r);
    if (sid.empty() && !r.body.empty()) {
      if (auto body = platform::json::parse(r.body); body && body->is_object()) sid = body_sid(*body);
      if (auto problem = sid.empty() ? std::nullopt : session_id_problem(sid))
        co_return platform::json_response(Json{{"ok", false}, {"error", *problem}}, 400);
    }
    if (sid.empty()) co_return missing_sid();
    Json out = co_await s->clear_session(std::move(sid));
    co_return platform::json_response(out);
  });
  set("handle_rename_session", [s](Request& r) -> platform::Task<Response> {
    std::string sid = r.param("sid");
    std::string name = rename_name(r.body);
    JsonReply out = co_await platform::offload([&] { return s->rename_session(sid, name); });
    co_return json_reply(out);
  });
  set("handle_rename_session_query", [s](Request& r) -> platform::Task<Response> {
    auto sid = sid_query(r);
    if (sid.empty()) co_return missing_sid();
    std::string name = rename_name(r.body);
    JsonReply out = co_await platform::offload([&] { return s->rename_session(sid, name); });
    co_return json_reply(out);
  });
}

void install_chat_stream_routes(web::APIServer& server, ChatStreamRuntime& stream) {
  ChatStreamRuntime* rt = &stream;
  auto& runtime = stream.chat;
  // The plain chat buffers its frames into the run record of its session too.
  if (!runtime.services.run_records) runtime.services.run_records = &stream.runs.records;
  server.set_handler("handle_chat_stream", [rt](Request& r) { return handle_chat_stream(*rt, r); });
  server.set_handler("handle_chat_stream_reconnect", [rt](Request& r) -> platform::Task<Response> {
    co_return stream_response(rt->reconnect(r.query_param("sid").value_or("")));
  });
  server.set_handler("handle_session_status_query", [rt](Request& r) -> platform::Task<Response> {
    co_return handle_session_status_query(*rt, r);
  });
  server.set_handler("handle_chat_stop", [rt](Request& r) { return handle_chat_stop(*rt, r); });
  server.set_handler("handle_chat_interrupt", [rt](Request& r) { return handle_chat_interrupt(*rt, r); });
  server.set_handler("handle_chat_inject", [rt](Request& r) -> platform::Task<Response> {
    co_return co_await handle_chat_inject(*rt, r);
  });
  server.set_handler("handle_chat_notify", [rt](Request& r) -> platform::Task<Response> {
    co_return handle_chat_notify(rt->notify, r);
  });
  install_session_routes(server, stream.sessions);
  if (!runtime.notices) runtime.notices = &stream.notify;
}

}  // namespace corvane::chat
