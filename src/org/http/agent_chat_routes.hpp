#pragma once
// Private chats between local agents: the pairs, their messages and the
// private chat sessions.

#include <functional>
#include <memory>

namespace corvane::web {
class APIServer;
}

namespace corvane::org {

class AgentChats;
class GroupManager;

// Installs the handlers; `chats` must outlive the server.
void install_agent_chat_routes(web::APIServer& server, AgentChats& chats,
                               std::function<std::shared_ptr<GroupManager>()> groups);

}  // namespace corvane::org
