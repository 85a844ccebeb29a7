#pragma once
// POST /api/chat: one chat message answered with one JSON reply, without
// streaming, under the session lock (and the agent lock for agents that act
// on the host). ChatRuntime bundles the chat runtime's shared state (session
// and agent locks, task lists) with its handlers and plugs them into the
// server.

#include <functional>
#include <memory>
#include <string>

#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "chat/chat_locks.hpp"
#include "chat/model_chain.hpp"
#include "chat/task_plan.hpp"

namespace corvane::web {
class APIServer;
}

namespace corvane::chat {


class ChatHandler {
 public:
  ChatHandler(ChatServices& services, ChatLocks& locks, TaskListStore& task_lists)
      : services_(services), locks_(locks), task_lists_(task_lists) {}

  platform::Task<platform::ServerResponse> handle_chat(platform::ServerRequest& request);

  // Sends the "new_message" notice of a session (the notification stream's
  // job); unset: no notice.
  std::function<void(const std::string& session_id, long long message_count)> broadcast_message_notify;
  // Execution events of the plain turn the session just ran; unset: none.
  std::function<Json(const std::string& session_id)> last_execution_events;
  // Id for a request that names no session.
  std::function<std::string()> new_session_id;

 private:
  ChatServices& services_;
  ChatLocks& locks_;
  TaskListStore& task_lists_;
};

// "sess_" + 20 random hex digits.
std::string make_session_id();

class ChatRuntime {
 public:
  ChatRuntime(ChatServices services, platform::Clock& clock, ExecutionLockRecord& execution_lock,
              std::string zone = "Asia/Shanghai");

  // Plugs handle_chat and the six task-plan handlers into the server, and
  // fills unset services from it (configuration, data folder, uploads store,
  // run-record frames).
  void install(web::APIServer& server);  // defined in chat/http/

  ChatServices services;
  TaskListStore task_lists;
  ChatLocks locks;
  TaskPlanHandlers task_plan;
  ChatHandler chat;
};

}  // namespace corvane::chat
