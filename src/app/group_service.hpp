// The group store behind the application's GroupService port.
#pragma once

#include <filesystem>
#include <memory>

#include "app/services.hpp"

namespace corvane::org {
class GroupManager;
}

namespace corvane::app {

// A group store over the data folder; initialize() opens it. The store is
// recorded in `objects`; its notices name members by the names of
// `objects.agent_storage`, the agent registry, when it is set.
std::shared_ptr<GroupService> make_group_service(const std::filesystem::path& data_dir, AppObjects& objects);

}  // namespace corvane::app
