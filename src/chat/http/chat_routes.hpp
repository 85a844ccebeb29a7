#pragma once
// The chat runtime's route families on the web server: the plain chat, the
// streamed chat with its run control, reconnect and notifications, the
// sessions and the task plans. Each handler reads its request, calls the
// conversation runtime (or the streamed chat, the sessions, the task lists)
// with typed arguments and turns the answer into the HTTP answer.

#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::web {
class APIServer;
}

namespace corvane::chat {

class ChatStreamRuntime;
class ConversationRuntime;
class NotifyHub;
class SessionHandlers;
class TaskListStore;
struct StreamReply;

// POST /api/chat: one message answered with one JSON reply.
platform::Task<platform::ServerResponse> handle_chat(ConversationRuntime& runtime, platform::ServerRequest& request);

// GET /api/chat/notify?sid=a,b: the notification stream of those sessions.
platform::ServerResponse handle_chat_notify(NotifyHub& hub, const platform::ServerRequest& request);

// The task-plan handlers over one store.
platform::ServerResponse handle_get_task_plan(TaskListStore& store, const platform::ServerRequest& request);
platform::ServerResponse handle_update_task_plan(TaskListStore& store, const platform::ServerRequest& request);
platform::ServerResponse handle_add_task_item(TaskListStore& store, const platform::ServerRequest& request);
platform::ServerResponse handle_delete_task_item(TaskListStore& store, const platform::ServerRequest& request);
platform::ServerResponse handle_delete_task_item_query(TaskListStore& store, const platform::ServerRequest& request);
platform::ServerResponse handle_get_all_task_plans(TaskListStore& store);

// The HTTP answer of a streamed-chat reply: an event stream with the stream
// headers (no caching, no proxy buffering), a one-line refusal, or JSON.
platform::ServerResponse stream_response(StreamReply reply);
// A 200 "text/event-stream" answer with the stream headers; the caller sets `stream`.
platform::ServerResponse event_stream_response();
// A refusal as one complete event-stream body: one "data: " line with
// {"error": message} (ASCII escapes), status 200.
platform::ServerResponse event_stream_refusal(const Json& body);

// Plugs the plain chat and the task plans into the server, and fills what
// the runtime's services left unset from it (configuration, data folder,
// uploads store).
void install_chat_routes(web::APIServer& server, ConversationRuntime& runtime);
void install_task_plan_routes(web::APIServer& server, TaskListStore& store);
// The sessions routes (each checks its ids first; store calls run on the
// worker pool).
void install_session_routes(web::APIServer& server, SessionHandlers& sessions);
// The streamed chat, run control, reconnect, status, notifications and
// sessions; points the plain chat's notices at the streamed chat. The
// server's periodic clean-up reaches it through the hooks the server was built with.
void install_chat_stream_routes(web::APIServer& server, ChatStreamRuntime& stream);

}  // namespace corvane::chat
