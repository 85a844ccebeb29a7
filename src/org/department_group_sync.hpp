#pragma once
// What the department tree needs of the group store: each department owns one
// group chat whose members follow the department's members. The application
// plugs the group store in behind this; NullDepartmentGroupSync stands in
// while there is none (departments then have no chat).

#include <string>

namespace corvane::org {

class DepartmentGroupSync {
 public:
  virtual ~DepartmentGroupSync() = default;
  // Creates a group chat without owner; answers its id ("" when the store
  // made none). Failures throw.
  virtual std::string create_department_group(const std::string& name, const std::string& description,
                                              const std::string& avatar_emoji) = 0;
  // Disbands the chat without an operator. Failures throw.
  virtual void delete_department_group(const std::string& group_id) = 0;
  // Adds a member, with the role "owner" when `as_owner`, else the default
  // member role, without an operator. Failures throw.
  virtual void add_department_group_member(const std::string& group_id, const std::string& agent_path,
                                           bool as_owner) = 0;
  // Removes a member without an operator. Failures throw.
  virtual void remove_department_group_member(const std::string& group_id, const std::string& agent_path) = 0;
};

class NullDepartmentGroupSync final : public DepartmentGroupSync {
 public:
  std::string create_department_group(const std::string&, const std::string&, const std::string&) override {
    return "";
  }
  void delete_department_group(const std::string&) override {}
  void add_department_group_member(const std::string&, const std::string&, bool) override {}
  void remove_department_group_member(const std::string&, const std::string&) override {}
};

}  // namespace corvane::org
