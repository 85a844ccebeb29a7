/*
 * Carries changes of the department tree into the group store, turning each write the store
 * reports as failed into a std::runtime_error that ends with the store's last_error(). Creating a
 * chat returns the id that the other calls take. Deleting a chat and removing a member do nothing
 * when the target is already absent, so both can be repeated, while adding to an unknown chat
 * throws.
 */
#include "org/group_department_sync.hpp"

#include <stdexcept>

#include "org/group_manager.hpp"

namespace corvane::org {

std::string GroupStoreDepartmentSync::create_department_group(const std::string& name, const std::string& description,
                                                              const std::string& avatar_emoji) {
  // A department chat has no owner until the department has a head.
  auto g = groups_->create_group(name, "", description, avatar_emoji.empty() ? "👥" : avatar_emoji);
  if (!g) throw std::runtime_error("creating the department chat failed: " + groups_->last_error());
  return g->id;
}

void GroupStoreDepartmentSync::delete_department_group(const std::string& group_id) {
  // An empty id or a chat already gone counts as deleted, so a second call returns quietly instead
  // of throwing.
  if (group_id.empty() || !groups_->get_group(group_id)) return;
  if (!groups_->delete_group(group_id))
    throw std::runtime_error("disbanding the department chat failed: " + groups_->last_error());
}

void GroupStoreDepartmentSync::add_department_group_member(const std::string& group_id, const std::string& agent_path,
                                                           bool as_owner) {
  auto g = groups_->get_group(group_id);
  if (!g) throw std::runtime_error("department chat not found: " + group_id);
  const std::string role = as_owner ? "owner" : "member";
  // An existing member is not added twice but gets the role of this call: with as_owner false, a
  // current "owner" becomes "member".
  if (g->get_member(agent_path)) {
    if (!groups_->set_member_role(group_id, agent_path, role))
      throw std::runtime_error("changing a department chat role failed: " + groups_->last_error());
    return;
  }
  if (!groups_->add_member(group_id, agent_path, role))
    throw std::runtime_error("adding to the department chat failed: " + groups_->last_error());
}

void GroupStoreDepartmentSync::remove_department_group_member(const std::string& group_id,
                                                              const std::string& agent_path) {
  auto g = groups_->get_group(group_id);
  if (!g || !g->get_member(agent_path)) return;
  if (!groups_->remove_member(group_id, agent_path))
    throw std::runtime_error("removing from the department chat failed: " + groups_->last_error());
}

std::shared_ptr<DepartmentGroupSync> department_sync_for(std::shared_ptr<GroupManager> groups) {
  // Without a store the caller still gets a usable object, never a null pointer.
  if (!groups) return std::make_shared<NullDepartmentGroupSync>();
  return std::make_shared<GroupStoreDepartmentSync>(std::move(groups));
}

}  // namespace corvane::org
