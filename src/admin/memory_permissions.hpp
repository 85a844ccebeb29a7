#pragma once
// Long-term memories and the agents' capability permissions, as the
// administration interface shows and edits them.

#include <functional>
#include <memory>

namespace corvane::data {
class MemoryManager;
class PermissionManager;
}  // namespace corvane::data
namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

struct MemoryPermissionsDeps {
  // Either may answer null: the routes then answer as the interface expects.
  std::function<std::shared_ptr<data::MemoryManager>()> memory;
  std::function<std::shared_ptr<data::PermissionManager>()> permissions;
};

void install_memory_permissions_routes(web::APIServer& server, MemoryPermissionsDeps& deps);

}  // namespace corvane::admin
