/*
 * Builds the group store and puts it behind the GroupService port. The adapter forwards to the
 * manager, which `objects` also records, so both routes reach the same instance.
 */
#include "app/group_service.hpp"

#include "data/agent_storage.hpp"
#include "org/group_manager.hpp"

namespace corvane::app {

namespace {

class GroupManagerAdapter final : public GroupService {
 public:
  explicit GroupManagerAdapter(std::shared_ptr<org::GroupManager> manager) : manager_(std::move(manager)) {}
  void initialize() override { manager_->initialize(); }
  std::size_t group_count() const override { return manager_->list_groups().size(); }

 private:
  std::shared_ptr<org::GroupManager> manager_;
};

}  // namespace

std::shared_ptr<GroupService> make_group_service(const std::filesystem::path& data_dir, AppObjects& objects) {
  // The notices that name members read their agents' names from the registry.
  auto agent_name = [registry = std::weak_ptr<data::AgentStorage>(objects.agent_storage)](const std::string& path) {
    // The registry is held weakly, so this callback does not keep it alive. A registry that is
    // gone or was never set, or a path without a record, gives an empty name.
    const std::shared_ptr<data::AgentStorage> held = registry.lock();
    const auto record = held ? held->get(path) : std::nullopt;
    return record ? record->name : std::string();
  };
  auto manager = std::make_shared<org::GroupManager>(data_dir, nullptr, nullptr, std::move(agent_name));
  objects.group_manager = manager;
  return std::make_shared<GroupManagerAdapter>(std::move(manager));
}

}  // namespace corvane::app
