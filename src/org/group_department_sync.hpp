#pragma once
// Department chats kept in the group store: the department tree's view of
// GroupManager.
#include <memory>

#include "org/department_group_sync.hpp"

namespace corvane::org {

class GroupManager;

class GroupStoreDepartmentSync final : public DepartmentGroupSync {
 public:
  explicit GroupStoreDepartmentSync(std::shared_ptr<GroupManager> groups) : groups_(std::move(groups)) {}
  std::string create_department_group(const std::string& name, const std::string& description,
                                      const std::string& avatar_emoji) override;
  void delete_department_group(const std::string& group_id) override;
  void add_department_group_member(const std::string& group_id, const std::string& agent_path,
                                   bool as_owner) override;
  void remove_department_group_member(const std::string& group_id, const std::string& agent_path) override;

 private:
  std::shared_ptr<GroupManager> groups_;
};

// The store's sync when there is a store, else the null one.
std::shared_ptr<DepartmentGroupSync> department_sync_for(std::shared_ptr<GroupManager> groups);

}  // namespace corvane::org
