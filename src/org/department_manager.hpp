#pragma once
// The department tree: one folder per department under "departments" in the
// data folder, holding "_meta.json", the introduction "dept.md", the
// department's knowledge folder and its sub-departments. Members are mirrored
// into the department's group chat and into the agent registry's department
// links. Nothing is cached: several managers may work over one tree.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "org/department_group_sync.hpp"
#include "platform/json.hpp"

namespace corvane::data {
class AgentStorage;
}

namespace corvane::org {

class DepartmentManager {
 public:
  // An empty data folder means "~/.corvane/data". `groups` and `registry` may be
  // null. Touches nothing on disk.
  explicit DepartmentManager(std::filesystem::path data_dir = {}, std::shared_ptr<DepartmentGroupSync> groups = nullptr,
                             data::AgentStorage* registry = nullptr);

  void initialize();
  const std::filesystem::path& root() const { return root_; }

  Json create_dept(const std::string& name, const std::string& emoji = "", const std::string& description = "",
                   const std::string& parent = "");
  std::optional<Json> get_dept(const std::string& path) const;
  Json update_dept(const std::string& path, const std::string& name = "",
                   const std::optional<std::string>& emoji = std::nullopt,
                   const std::optional<std::string>& description = std::nullopt);
  Json delete_dept(const std::string& path);
  Json list_sub_depts(const std::string& path) const;
  Json get_dept_tree() const;
  Json assign_agent(const std::string& path, const std::vector<std::string>& agents, const std::string& action = "add");
  Json set_head(const std::string& path, const std::string& head = "");
  Json update_dept_meta(const std::string& path, const std::optional<std::string>& description = std::nullopt,
                        const std::optional<std::string>& head = std::nullopt);
  std::optional<std::string> get_dept_info(const std::string& path) const;
  Json update_dept_info(const std::string& path, const std::string& content);

  // Knowledge folder of a department.
  Json list_knowledge(const std::string& path) const;
  Json upload_knowledge(const std::string& path, const std::string& filename, const std::string& content,
                        const std::string& uploaded_by = "");
  Json delete_knowledge(const std::string& path, const std::string& file_path);
  std::optional<std::string> read_knowledge(const std::string& path, const std::string& file_path) const;

  static bool valid_path(const std::string& path);
  // The folder name a display name gives: letters and digits of any script,
  // "_" and "-".
  static std::string folder_name(const std::string& name);
  static std::string dept_md_template(const std::string& display_name);

 private:
  std::filesystem::path folder(const std::string& path) const { return path.empty() ? root_ : root_ / path; }
  std::optional<Json> read_meta(const std::string& path, bool log_damage) const;
  void write_meta(const std::string& path, const Json& meta) const;
  Json record(const std::string& path, const std::string& folder_name, const Json& meta) const;

  std::filesystem::path data_dir_;
  std::shared_ptr<DepartmentGroupSync> groups_;
  data::AgentStorage* registry_;
  std::filesystem::path root_;
};

}  // namespace corvane::org
