/*
 * Stores departments as nested folders, where a folder counts as a department once its _meta.json
 * reads as a Json object. An edit checks the path, reads the metadata fresh, changes it in memory
 * and writes it back whole, then the registry is told. The files lead: a failing chat or registry
 * call is logged and the operation still answers ok. Operations that change the tree report
 * refusals as an object with ok false, while lookups answer nothing or an empty array. initialize
 * has to run first, because root_ is empty until then and department paths would resolve against
 * the working directory.
 */
#include "org/department_manager.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "core/utils.hpp"
#include "data/agent_storage.hpp"
#include "org/knowledge_folder.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::org {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

auto department_log() {
  static auto log = platform::get_logger("corvane.departments");
  return log;
}

// The success answers built in this class carry ok and message as well, so a caller can test the
// one and show the other whichever operation ran.
Json dept_refusal(std::string message) { return Json{{"ok", false}, {"message", std::move(message)}}; }

// Reads the member list leniently: a missing or non-array value gives an empty list and entries
// that are not strings are skipped, so ["a", 3, "b"] gives a and b. assign_agent writes this
// filtered list back.
std::vector<std::string> dept_agent_list(const Json& meta) {
  std::vector<std::string> out;
  auto it = meta.find("agents");
  if (it == meta.end() || !it->is_array()) return out;
  for (const auto& a : *it)
    if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

bool dept_contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Directory iteration has no defined order, so the folders are sorted by name to keep listings
// stable. A folder that cannot be opened gives an empty list, since the error-code constructor
// then yields the end iterator.
std::vector<fs::path> dept_sorted_dirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code dec;
    if (e.is_directory(dec)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

}  // namespace

// The registry pointer is borrowed and never deleted here, so it must outlive the manager; the
// group store is shared. root_ stays empty, the state list_sub_depts and list_knowledge test for.
DepartmentManager::DepartmentManager(fs::path data_dir, std::shared_ptr<DepartmentGroupSync> groups,
                                     data::AgentStorage* registry)
    : data_dir_(data_dir.empty() ? core::default_data_dir() : std::move(data_dir)),
      groups_(std::move(groups)),
      registry_(registry) {}

// May be called again, as existing folders are left alone. A root that cannot be created throws to
// the caller.
void DepartmentManager::initialize() {
  root_ = data_dir_ / "departments";
  fs::create_directories(root_);
  department_log()->info("Department manager initialized (dir={})", root_.string());
}

// Keeps department paths below the root. "sales/east" passes; "/sales", "a//b" and "a/./b" are
// refused, and so is any text with two dots in a row, even "v1..2". The empty path passes because
// it names the root, so callers that need a real department test for it separately.
bool DepartmentManager::valid_path(const std::string& path) {
  if (path.empty()) return true;
  if (path.find("..") != std::string::npos || path.starts_with("/") || path.find("//") != std::string::npos)
    return false;
  for (const auto& seg : text::split(path, "/"))
    if (seg.empty() || seg == ".") return false;
  return true;
}

// Works by whole characters and copies their original bytes, so letters outside ASCII survive.
// "R&D Team-1" becomes "RDTeam-1", and slashes and dots drop out, which leaves a single path
// segment. Different names can meet: "R&D" and "RD" both give "RD", and create_dept refuses the
// second under the same parent.
std::string DepartmentManager::folder_name(const std::string& name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t start = pos;
    char32_t c = text::decode_next(name, pos);
    if (text::is_alnum(c) || c == U'_' || c == U'-') out.append(name, start, pos - start);
  }
  return out;
}

std::string DepartmentManager::dept_md_template(const std::string& display_name) {
  return "# " + display_name +
         "\n\n"
         "## Department Overview\n<!-- Fill in department overview here -->\n\n"
         "## Core Responsibilities\n<!-- Fill in core responsibilities here -->\n\n"
         "## Team Members\n<!-- Fill in team member info here -->\n\n"
         "## Notes\n<!-- Fill in other notes here -->\n";
}

// A missing file is silent, because plain folders are normal in the tree. A file that is there but
// unreadable, or holds something other than an object, is logged when log_damage is set: lookups
// of one named department set it, tree walks do not.
std::optional<Json> DepartmentManager::read_meta(const std::string& path, bool log_damage) const {
  const fs::path file = folder(path) / "_meta.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto raw = platform::fs::read_file(file);
  std::optional<Json> parsed;
  if (raw) parsed = platform::json::parse(*raw);
  if (!parsed || !parsed->is_object()) {
    if (log_damage) department_log()->warn("Department metadata unreadable: {}", file.string());
    return std::nullopt;
  }
  return parsed;
}

// A failed write is logged and not passed on, so callers go on and answer with the metadata they
// hold in memory.
void DepartmentManager::write_meta(const std::string& path, const Json& meta) const {
  const fs::path file = folder(path) / "_meta.json";
  try {
    platform::fs::atomic_write(file, platform::json::dumps(meta, 2, false));
  } catch (const std::exception& e) {
    department_log()->error("Failed to write department metadata {}: {}", file.string(), e.what());
  }
}

// Builds the shorter view used in listings. The folder name stands in for a missing display name,
// and agent_count is counted from the filtered list, not taken from the file.
Json DepartmentManager::record(const std::string& path, const std::string& fname, const Json& meta) const {
  auto agents = dept_agent_list(meta);
  Json r = Json::object();
  r["path"] = path;
  r["name"] = platform::json::text_of(meta, "name", fname);
  r["emoji"] = platform::json::text_of(meta, "emoji");
  r["description"] = platform::json::text_of(meta, "description");
  r["head"] = platform::json::text_of(meta, "head");
  r["agents"] = agents;
  r["agent_count"] = agents.size();
  r["chat_group_id"] = platform::json::text_of(meta, "chat_group_id");
  r["created_at"] = platform::json::text_of(meta, "created_at");
  r["updated_at"] = platform::json::text_of(meta, "updated_at");
  return r;
}

// All refusals for bad input come before the disk is touched. The metadata is written last, so the
// folder does not count as a department while its files and chat are still being made. Name "R&D"
// under parent "sales" gives the path "sales/RD", while the metadata keeps "R&D".
Json DepartmentManager::create_dept(const std::string& name, const std::string& emoji, const std::string& description,
                                    const std::string& parent) {
  if (name.empty()) return dept_refusal("Department name cannot be empty");
  const std::string fname = folder_name(name);
  if (fname.empty()) return dept_refusal("Department name contains invalid characters");
  if (!valid_path(parent)) return dept_refusal("Invalid parent department path");
  const std::string path = parent.empty() ? fname : parent + "/" + fname;
  const fs::path dir = folder(path);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a plain file or a link with no target also counts
  // as taken.
  if (fs::exists(fs::symlink_status(dir, ec))) return dept_refusal("Department already exists: " + path);
  if (!parent.empty() && !read_meta(parent, true)) return dept_refusal("Parent department does not exist: " + parent);

  try {
    fs::create_directories(dir / "knowledge");
    platform::fs::atomic_write(dir / "dept.md", dept_md_template(name));
    platform::fs::atomic_write(dir / "knowledge" / kKnowledgeIndexFile, platform::json::dumps(Json::object(), 2, false));
  } catch (const std::exception& e) {
    std::error_code rec;
    // Nothing existed at dir when it was checked above, so this clears the half-made department.
    // The error-code form keeps a failing cleanup from throwing out of the handler and hiding the
    // first error.
    fs::remove_all(dir, rec);
    return dept_refusal(std::string("Creation failed: ") + e.what());
  }

  // Stays empty without a group store or when the chat could not be made; assign_agent and
  // delete_dept read an empty id as a department without chat.
  std::string chat_id;
  if (groups_) {
    try {
      chat_id = groups_->create_department_group("Department: " + name,
                                                 description.empty() ? name + " Department group chat" : description,
                                                 emoji.empty() ? "🏢" : emoji);
    } catch (const std::exception& e) {
      department_log()->warn("Failed to create the group chat of department {}: {}", path, e.what());
      chat_id.clear();
    }
  }
  const std::string now = core::timestamp();
  Json meta = Json::object();
  meta["name"] = name;
  meta["emoji"] = emoji;
  meta["description"] = description;
  meta["head"] = "";
  meta["agents"] = Json::array();
  meta["chat_group_id"] = chat_id;
  meta["created_at"] = now;
  meta["updated_at"] = now;
  write_meta(path, meta);
  department_log()->info("Department created: {} ({})", path, name);
  return Json{{"ok", true}, {"path", path}, {"message", "Creation successful"}, {"meta", meta}};
}

// Adds path and children to the stored object in the answer only, not in the file. The children go
// one level down; get_dept_tree gives the full depth.
std::optional<Json> DepartmentManager::get_dept(const std::string& path) const {
  if (!valid_path(path) || path.empty()) return std::nullopt;
  auto meta = read_meta(path, true);
  if (!meta) return std::nullopt;
  Json out = *meta;
  out["path"] = path;
  if (!out.contains("agent_count")) out["agent_count"] = dept_agent_list(*meta).size();
  out["children"] = list_sub_depts(path);
  return out;
}

// An empty name leaves the name as it is. For emoji and description no value means unchanged,
// while an empty string clears the field. A rename leaves folder and path alone, so existing
// references to the path keep working. When nothing differs, nothing is written and updated_at
// stays.
Json DepartmentManager::update_dept(const std::string& path, const std::string& name,
                                    const std::optional<std::string>& emoji,
                                    const std::optional<std::string>& description) {
  if (!valid_path(path)) return dept_refusal("Invalid path");
  auto meta = path.empty() ? std::nullopt : read_meta(path, true);
  if (!meta) return dept_refusal("Department does not exist: " + path);
  bool changed = false;
  if (!name.empty() && name != platform::json::text_of(*meta, "name")) {
    if (name.find_first_of("/\\") != std::string::npos)
      return dept_refusal("Department name cannot contain / or \\");
    (*meta)["name"] = name;
    changed = true;
  }
  if (emoji && *emoji != platform::json::text_of(*meta, "emoji")) {
    (*meta)["emoji"] = *emoji;
    changed = true;
  }
  if (description && *description != platform::json::text_of(*meta, "description")) {
    (*meta)["description"] = *description;
    changed = true;
  }
  if (changed) {
    (*meta)["updated_at"] = core::timestamp();
    write_meta(path, *meta);
  }
  return Json{{"ok", true}, {"meta", *meta}, {"message", "Updated successfully"}};
}

// The chat ids and paths are gathered first, because they are read from metadata that goes with
// the folder. Chats and registry follow only after the folder is gone, so a failed deletion leaves
// both untouched.
Json DepartmentManager::delete_dept(const std::string& path) {
  if (!valid_path(path)) return dept_refusal("Invalid path");
  const fs::path dir = folder(path);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return dept_refusal("Department does not exist: " + path);
  // The empty path passes both checks above, as it names the existing root; giving it no metadata
  // is what stops the whole tree from being deleted.
  auto meta = path.empty() ? std::nullopt : read_meta(path, true);
  if (!meta) return dept_refusal("Department metadata does not exist: " + path);

  // The chats and paths of the department and every department below it.
  std::vector<std::string> chats, paths;
  // A std::function, because the lambda has to call itself by name. For "a" with the child "a/b"
  // it records the paths a and a/b; a department without chat adds its path but no chat id.
  std::function<void(const std::string&, const Json&)> collect = [&](const std::string& p, const Json& m) {
    paths.push_back(p);
    if (auto id = platform::json::text_of(m, "chat_group_id"); !id.empty()) chats.push_back(id);
    for (const auto& child : list_sub_depts(p)) {
      const std::string cp = child["path"].get<std::string>();
      if (auto cm = read_meta(cp, false)) collect(cp, *cm);
    }
  };
  collect(path, *meta);

  std::size_t count = 0;
  try {
    // Counted beforehand, since the value remove_all returns would include the folders as well.
    count = count_files_below(dir);
    fs::remove_all(dir);
  } catch (const std::exception& e) {
    return dept_refusal(std::string("Deletion failed: ") + e.what());
  }
  if (groups_) {
    for (const auto& id : chats) {
      try {
        groups_->delete_department_group(id);
      } catch (const std::exception& e) {
        department_log()->warn("Failed to delete department group chat {}: {}", id, e.what());
      }
    }
  }
  // A deleted department keeps no members in the registry.
  if (registry_) {
    for (const auto& p : paths) {
      try {
        registry_->set_department_agents(p, {});
      } catch (const std::exception& e) {
        department_log()->warn("Failed to sync department association to database: {}", e.what());
      }
    }
  }
  department_log()->info("Department deleted: {} ({} files)", path, count);
  return Json{{"ok", true}, {"message", "Deleted " + std::to_string(count) + " files"}, {"deleted_count", count}};
}

Json DepartmentManager::list_sub_depts(const std::string& path) const {
  Json out = Json::array();
  if (!valid_path(path)) return out;
  std::error_code ec;
  const fs::path dir = folder(path);
  if (root_.empty() || !fs::is_directory(dir, ec)) return out;
  for (const auto& sub : dept_sorted_dirs(dir)) {
    const std::string fname = sub.filename().string();
    const std::string sub_path = path.empty() ? fname : path + "/" + fname;
    auto meta = read_meta(sub_path, false);
    // Drops folders that are no departments, such as the knowledge folder create_dept makes beside
    // the sub-departments.
    if (!meta) continue;
    out.push_back(record(sub_path, fname, *meta));
  }
  return out;
}

// Each level comes from list_sub_depts and is filled in depth first; the recursion ends where a
// level is empty, so a leaf has an empty children array.
Json DepartmentManager::get_dept_tree() const {
  std::function<Json(const std::string&)> walk = [&](const std::string& path) {
    Json level = list_sub_depts(path);
    for (auto& rec : level) rec["children"] = walk(rec["path"].get<std::string>());
    return level;
  };
  return walk("");
}

// "set" replaces the list, the other two actions change it. With members a and b, setting b and c
// adds c to the chat, removes a from it and stores b and c. Chat failures are only logged, so the
// stored list follows the request even where the chat did not.
Json DepartmentManager::assign_agent(const std::string& path, const std::vector<std::string>& agents,
                                     const std::string& action) {
  if (!valid_path(path)) return dept_refusal("Invalid path");
  if (action != "add" && action != "remove" && action != "set") return dept_refusal("Unsupported operation: " + action);
  auto meta = path.empty() ? std::nullopt : read_meta(path, true);
  if (!meta) return dept_refusal("Department does not exist: " + path);

  std::vector<std::string> members = dept_agent_list(*meta);
  const std::string chat = platform::json::text_of(*meta, "chat_group_id");
  // The two lambdas below use groups_ without a test of their own, so they may be called only when
  // this is true.
  const bool has_chat = groups_ && !chat.empty();
  std::string head = platform::json::text_of(*meta, "head");
  // Taken before the list changes. set_head accepts someone outside the department, and such a
  // head must not be cleared below merely for being absent from the list.
  const bool head_was_member = !head.empty() && dept_contains(members, head);
  std::string message;

  auto chat_add = [&](const std::string& agent, bool as_owner) {
    try {
      groups_->add_department_group_member(chat, agent, as_owner);
      return true;
    } catch (const std::exception& e) {
      department_log()->warn("Failed to add {} to department group chat {}: {}", agent, chat, e.what());
      return false;
    }
  };
  auto chat_remove = [&](const std::string& agent) {
    try {
      groups_->remove_department_group_member(chat, agent);
    } catch (const std::exception& e) {
      department_log()->warn("Failed to remove {} from department group chat {}: {}", agent, chat, e.what());
    }
  };

  if (action == "add") {
    std::size_t added = 0;  // those already in the department are not counted
    for (const auto& agent : agents) {
      if (dept_contains(members, agent)) continue;
      members.push_back(agent);
      ++added;
      if (has_chat) {
        // Without a head, the first newcomer the chat accepts joins as owner and becomes head.
        // Adding x and y makes x the owner; should the chat fail on x, head stays empty and y is
        // tried as owner next.
        const bool as_owner = head.empty();
        if (chat_add(agent, as_owner) && as_owner) head = agent;
      }
    }
    message = "Added " + std::to_string(added) + " members";
  } else if (action == "remove") {
    std::vector<std::string> kept;
    std::size_t removed = 0;
    for (const auto& m : members) {
      if (dept_contains(agents, m)) {
        ++removed;
        if (has_chat) chat_remove(m);
      } else {
        kept.push_back(m);
      }
    }
    members = std::move(kept);
    message = "Removed " + std::to_string(removed) + " members";
  } else {
    // Both loops compare with the old list, so they must run before members is replaced. Newcomers
    // join here with the default role.
    if (has_chat) {
      for (const auto& a : agents)
        if (!dept_contains(members, a)) chat_add(a, false);
      for (const auto& m : members)
        if (!dept_contains(agents, m)) chat_remove(m);
    }
    members = agents;
    message = "Set " + std::to_string(agents.size()) + " members";
  }
  // A head who left the department is no longer its head.
  if (head_was_member && !dept_contains(members, head)) head.clear();

  (*meta)["agents"] = members;
  (*meta)["head"] = head;
  (*meta)["updated_at"] = core::timestamp();
  write_meta(path, *meta);

  // Add and remove pass on the agents as requested, including those for whom the stored list did
  // not change; set hands over the complete list.
  if (registry_) {
    try {
      if (action == "set") {
        registry_->set_department_agents(path, members);
      } else if (action == "add") {
        for (const auto& a : agents) registry_->add_agent_to_department(a, path);
      } else {
        for (const auto& a : agents) registry_->remove_agent_from_department(a, path);
      }
    } catch (const std::exception& e) {
      department_log()->warn("Failed to sync department association to database: {}", e.what());
    }
  }
  return Json{{"ok", true}, {"meta", *meta}, {"message", message}};
}

// The head is stored as given, without a look at the member list, and neither chat nor registry is
// told. An empty string clears it.
Json DepartmentManager::set_head(const std::string& path, const std::string& head) {
  if (!valid_path(path)) return dept_refusal("Invalid path");
  auto meta = path.empty() ? std::nullopt : read_meta(path, true);
  if (!meta) return dept_refusal("Department does not exist: " + path);
  (*meta)["head"] = head;
  (*meta)["updated_at"] = core::timestamp();
  write_meta(path, *meta);
  return Json{{"ok", true}, {"meta", *meta}, {"message", std::string("Head ") + (head.empty() ? "remove" : "set")}};
}

// Unlike update_dept, this writes and moves updated_at even when no value was given.
Json DepartmentManager::update_dept_meta(const std::string& path, const std::optional<std::string>& description,
                                         const std::optional<std::string>& head) {
  if (!valid_path(path)) return dept_refusal("Invalid path");
  auto meta = path.empty() ? std::nullopt : read_meta(path, true);
  if (!meta) return dept_refusal("Department does not exist: " + path);
  if (description) (*meta)["description"] = *description;
  if (head) (*meta)["head"] = *head;
  (*meta)["updated_at"] = core::timestamp();
  write_meta(path, *meta);
  return Json{{"ok", true}, {"meta", *meta}, {"message", "Updated"}};
}

// Needs only dept.md, so the introduction can still be read when the metadata is damaged.
std::optional<std::string> DepartmentManager::get_dept_info(const std::string& path) const {
  if (!valid_path(path) || path.empty()) return std::nullopt;
  const fs::path file = folder(path) / "dept.md";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto raw = platform::fs::read_file(file);
  if (!raw) {
    department_log()->error("Failed to read department introduction: {}", file.string());
    return std::nullopt;
  }
  return text::sanitize_utf8(*raw);
}

Json DepartmentManager::update_dept_info(const std::string& path, const std::string& content) {
  if (!valid_path(path)) return dept_refusal("Invalid path");
  auto meta = path.empty() ? std::nullopt : read_meta(path, true);
  if (!meta) return dept_refusal("Department does not exist: " + path);
  try {
    platform::fs::atomic_write(folder(path) / "dept.md", content);
  } catch (const std::exception& e) {
    return dept_refusal(std::string("Update failed: ") + e.what());
  }
  (*meta)["updated_at"] = core::timestamp();
  write_meta(path, *meta);
  return Json{{"ok", true}, {"message", "Updated successfully"}};
}

Json DepartmentManager::list_knowledge(const std::string& path) const {
  if (!valid_path(path) || path.empty() || root_.empty()) return Json::array();
  return list_knowledge_folder(folder(path) / "knowledge");
}

// The knowledge folder is made again if it is gone. updated_at moves only when the upload was
// accepted.
Json DepartmentManager::upload_knowledge(const std::string& path, const std::string& filename,
                                         const std::string& content, const std::string& uploaded_by) {
  if (!valid_path(path) || path.empty()) return dept_refusal("Invalid department path");
  auto meta = read_meta(path, true);
  if (!meta) return dept_refusal("Department does not exist: " + path);
  const fs::path kdir = folder(path) / "knowledge";
  std::error_code ec;
  fs::create_directories(kdir, ec);
  Json answer = upload_knowledge_file(kdir, filename, content, uploaded_by);
  if (platform::json::truthy(answer, "ok")) {
    (*meta)["updated_at"] = core::timestamp();
    write_meta(path, *meta);
  }
  return answer;
}

// Looks only for the knowledge folder, not the metadata, and leaves updated_at as it is.
Json DepartmentManager::delete_knowledge(const std::string& path, const std::string& file_path) {
  if (!valid_path(path) || path.empty()) return dept_refusal("Invalid department path");
  const fs::path kdir = folder(path) / "knowledge";
  std::error_code ec;
  if (!fs::is_directory(kdir, ec)) return dept_refusal("Knowledge base does not exist");
  return delete_knowledge_path(kdir, file_path);
}

std::optional<std::string> DepartmentManager::read_knowledge(const std::string& path,
                                                             const std::string& file_path) const {
  if (!valid_path(path) || path.empty()) return std::nullopt;
  return read_knowledge_text(folder(path) / "knowledge", file_path);
}

}  // namespace corvane::org
