#include "app/group_service.hpp"

#include "org/group_manager.hpp"

namespace corvane::app {

namespace {

class GroupManagerAdapter final : public GroupService {
 public:
  explicit GroupManagerAdapter(const std::filesystem::path& data_dir)
      : manager_(std::make_shared<org::GroupManager>(data_dir)) {}
  void initialize() override { manager_->initialize(); }
  std::size_t group_count() const override { return manager_->list_groups().size(); }
  std::shared_ptr<org::GroupManager> group_manager() const override { return manager_; }

 private:
  std::shared_ptr<org::GroupManager> manager_;
};

}  // namespace

std::shared_ptr<GroupService> make_group_service(const std::filesystem::path& data_dir, AppObjects& objects) {
  auto service = std::make_shared<GroupManagerAdapter>(data_dir);
  objects.group_manager = service->group_manager();
  return service;
}

std::shared_ptr<org::GroupManager> group_manager_of(const std::shared_ptr<GroupService>& service) {
  return service ? service->group_manager() : nullptr;
}

}  // namespace corvane::app
