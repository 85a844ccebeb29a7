#include "app/group_service.hpp"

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
  auto manager = std::make_shared<org::GroupManager>(data_dir);
  objects.group_manager = manager;
  return std::make_shared<GroupManagerAdapter>(std::move(manager));
}

}  // namespace corvane::app
