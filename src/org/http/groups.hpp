#pragma once
// Group chats over HTTP: the groups and their members, messages, the plain
// and streamed group turns, interrupt and stop, and the group task records.

#include <functional>
#include <memory>

namespace corvane::web {
class APIServer;
}

namespace corvane::org {

class GroupConversations;
class GroupManager;

// Installs the handlers; `turns` must outlive the server.
void install_group_routes(web::APIServer& server, GroupConversations& turns,
                          std::function<std::shared_ptr<GroupManager>()> groups);

}  // namespace corvane::org
