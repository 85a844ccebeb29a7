#include "org/group_manager.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "core/one_line.hpp"
#include "core/utils.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/time.hpp"

namespace corvane::org {

namespace {

std::shared_ptr<spdlog::logger> group_manager_log() { return platform::get_logger("corvane.groups"); }

const char* const kGroupPalette[] = {"#6366f1", "#ec4899", "#f59e0b", "#10b981", "#3b82f6",
                                     "#8b5cf6", "#ef4444", "#14b8a6", "#f97316", "#06b6d4"};

std::filesystem::path group_file_path(const std::filesystem::path& groups_dir, const std::string& id) {
  return groups_dir / ("group_" + id + ".json");
}

}  // namespace

// The groups of one folder, shared by every manager over it in this process.
struct GroupFolderState {
  std::mutex mu;
  bool loaded = false;
  std::vector<Group> groups;  // file-name order for groups read at start, then creation order

  Group* find(const std::string& id) {
    for (auto& g : groups)
      if (g.id == id) return &g;
    return nullptr;
  }
};

std::shared_ptr<GroupFolderState> GroupFolders::folder(const std::filesystem::path& groups_dir) {
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(groups_dir, ec);
  if (ec) key = std::filesystem::absolute(groups_dir, ec);
  std::lock_guard lock(mu_);
  auto& slot = folders_[key.string()];
  if (auto state = slot.lock()) return state;
  auto state = std::make_shared<GroupFolderState>();
  slot = state;
  return state;
}

namespace {

void load_group_files(GroupFolderState& state, const std::filesystem::path& groups_dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(groups_dir)) {
    const auto& p = entry.path();
    if (p.extension() == ".json" && p.stem().string().starts_with("group_")) files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    try {
      auto text = platform::fs::read_file(p);
      if (!text) throw std::runtime_error("cannot read file");
      auto parsed = platform::json::parse(*text);
      if (!parsed || !parsed->is_object()) throw std::runtime_error("not a JSON object");
      Group g = Group::from_json(*parsed);
      if (Group* existing = state.find(g.id))
        *existing = std::move(g);
      else
        state.groups.push_back(std::move(g));
    } catch (const std::exception& e) {
      group_manager_log()->warn("Failed to load group file: {}: {}", p.filename().string(), e.what());
    }
  }
}

}  // namespace

GroupManager::GroupManager(std::filesystem::path data_dir, platform::Clock* clock,
                           std::shared_ptr<GroupFolders> folders, AgentNameFn agent_name)
    : data::AgentChatStore(nullptr),
      data_dir_(data_dir.empty() ? core::default_data_dir() : std::move(data_dir)),
      clock_(clock ? clock : &platform::system_clock()),
      folders_(folders ? std::move(folders) : std::make_shared<GroupFolders>()),
      agent_name_(std::move(agent_name)) {
  db_ = std::make_shared<data::MessagesDb>(data::messages_db_path(data_dir_), clock_);
}

GroupManager::~GroupManager() = default;

std::string GroupManager::member_label(const std::string& agent_path, const std::string& nickname) const {
  std::string name = core::one_line(nickname);
  if (name.empty() && agent_name_) {
    try {
      name = core::one_line(agent_name_(agent_path));
    } catch (const std::exception& e) {
      group_manager_log()->debug("Name of agent {} not read for a notice: {}", agent_path, e.what());
    }
  }
  return name.empty() || name == agent_path ? agent_path : name + " [" + agent_path + "]";
}

double GroupManager::now() const { return platform::time::epoch_seconds(clock_->now()); }

void GroupManager::attach_folder() {
  std::filesystem::create_directories(groups_dir());
  auto folder = folders_->folder(groups_dir());
  {
    std::lock_guard lock(folder->mu);
    if (!folder->loaded) {
      load_group_files(*folder, groups_dir());
      folder->loaded = true;
    }
  }
  folder_ = std::move(folder);
}

void GroupManager::initialize() {
  attach_folder();
  db_->open();
  std::size_t count = 0;
  {
    std::lock_guard lock(folder_->mu);
    count = folder_->groups.size();
  }
  group_manager_log()->info("GroupManager initialized: {} groups", count);
}

void GroupManager::close() { db_->close(); }

bool GroupManager::is_db_open() const { return db_->is_open(); }

bool GroupManager::write_group_file(const Group& group) {
  try {
    platform::fs::atomic_write(group_file_path(groups_dir(), group.id),
                               platform::json::dumps(group.to_file_json(), 2, false));
    return true;
  } catch (const std::exception& e) {
    last_error_ = "Failed to write group file of " + group.id + ": " + e.what();
    group_manager_log()->error("{}", last_error_);
    return false;
  }
}

// ---- groups ------------------------------------------------------------------------

std::optional<Group> GroupManager::create_group(const std::string& name, const std::string& owner,
                                                const std::string& description, const std::string& avatar_emoji,
                                                const std::string& avatar_color,
                                                const std::vector<std::string>& member_paths) {
  if (!folder_) attach_folder();
  Group g;
  g.name = name;
  g.description = description;
  g.avatar_emoji = avatar_emoji;
  g.avatar_color = avatar_color.empty() ? kGroupPalette[std::hash<std::string>{}(name) % 10] : avatar_color;
  g.owner = owner;
  const double t = now();
  g.fill_defaults(t);
  if (!owner.empty()) {
    GroupMember m;
    m.agent_path = owner;
    m.role = "owner";
    g.add_member(m, t);
  }
  for (const auto& path : member_paths) {
    if (path.empty() || path == owner) continue;
    GroupMember m;
    m.agent_path = path;
    g.add_member(m, t);  // a repeated path is refused by the group
  }
  g.updated_at = g.created_at;
  {
    std::lock_guard lock(folder_->mu);
    if (!write_group_file(g)) return std::nullopt;
    folder_->groups.push_back(g);
  }
  add_system_message(g.id, "Group " + name + " Creation successful");
  return g;
}

std::optional<Group> GroupManager::get_group(const std::string& group_id) const {
  if (!folder_) return std::nullopt;
  std::lock_guard lock(folder_->mu);
  if (Group* g = folder_->find(group_id)) return *g;
  return std::nullopt;
}

std::vector<Group> GroupManager::list_groups() const {
  std::vector<Group> out;
  if (!folder_) return out;
  {
    std::lock_guard lock(folder_->mu);
    out = folder_->groups;
  }
  std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::optional<Group> GroupManager::update_group(const std::string& group_id, const std::string& name,
                                                const std::optional<std::string>& description,
                                                const std::string& avatar_emoji, const std::string& avatar_color) {
  if (!folder_) return std::nullopt;
  std::optional<std::string> notice;
  Group result;
  {
    std::lock_guard lock(folder_->mu);
    Group* current = folder_->find(group_id);
    if (!current) return std::nullopt;
    Group g = *current;
    bool changed = false;
    if (!name.empty() && name != g.name) {
      notice = "Group name changed from \"" + g.name + "\" to \"" + name + "\"";
      g.name = name;
      changed = true;
    }
    if (description && *description != g.description) {
      g.description = *description;
      changed = true;
    }
    if (!avatar_emoji.empty() && avatar_emoji != g.avatar_emoji) {
      g.avatar_emoji = avatar_emoji;
      changed = true;
    }
    if (!avatar_color.empty() && avatar_color != g.avatar_color) {
      g.avatar_color = avatar_color;
      changed = true;
    }
    if (changed) {
      g.updated_at = now();
      if (!write_group_file(g)) return std::nullopt;
      *current = g;
    } else {
      notice.reset();
    }
    result = std::move(g);
  }
  if (notice) add_system_message(group_id, *notice);
  return result;
}

bool GroupManager::delete_group(const std::string& group_id, const std::string& operator_agent) {
  if (!folder_) return false;
  std::lock_guard lock(folder_->mu);
  Group* g = folder_->find(group_id);
  if (!g) return false;
  if (!operator_agent.empty() && operator_agent != g->owner) {
    group_manager_log()->warn("Non-owner {} attempted to disband group {}", operator_agent, group_id);
    return false;
  }
  db_->delete_group_rows(group_id);
  std::error_code ec;
  std::filesystem::remove(group_file_path(groups_dir(), group_id), ec);
  if (ec) {
    // The file would bring the group back at the next start.
    last_error_ = "Failed to delete group file of " + group_id + ": " + ec.message();
    group_manager_log()->error("{}", last_error_);
    return false;
  }
  folder_->groups.erase(std::remove_if(folder_->groups.begin(), folder_->groups.end(),
                                       [&](const Group& x) { return x.id == group_id; }),
                        folder_->groups.end());
  return true;
}

// ---- membership ---------------------------------------------------------------------

std::optional<Group> GroupManager::add_member(const std::string& group_id, const std::string& agent_path,
                                              const std::string& role, const std::string& nickname,
                                              const std::string& operator_agent) {
  if (!folder_) return std::nullopt;
  Group result;
  {
    std::lock_guard lock(folder_->mu);
    Group* current = folder_->find(group_id);
    if (!current) return std::nullopt;
    if (!operator_agent.empty()) {
      const GroupMember* op = current->get_member(operator_agent);
      if (!op || op->role == "member") {
        group_manager_log()->warn("Regular member {} attempted to add member to group {}", operator_agent, group_id);
        return std::nullopt;
      }
    }
    if (static_cast<std::int64_t>(current->member_count()) >= current->max_members) {
      group_manager_log()->warn("Group {} is full ({})", group_id, current->max_members);
      return std::nullopt;
    }
    Group g = *current;
    GroupMember m;
    m.agent_path = agent_path;
    m.role = role;
    m.nickname = nickname;
    if (!g.add_member(m, now())) return std::nullopt;
    if (!write_group_file(g)) return std::nullopt;
    *current = g;
    result = std::move(g);
  }
  add_system_message(group_id, member_label(agent_path, nickname) + " joined the group chat",
                     operator_agent.empty() ? "system" : operator_agent);
  return result;
}

std::optional<Group> GroupManager::remove_member(const std::string& group_id, const std::string& agent_path,
                                                 const std::string& operator_agent) {
  if (!folder_) return std::nullopt;
  Group result;
  std::string target_nickname;
  {
    std::lock_guard lock(folder_->mu);
    Group* current = folder_->find(group_id);
    if (!current) return std::nullopt;
    if (agent_path == current->owner) {
      group_manager_log()->warn("Attempted to remove group owner {}", agent_path);
      return *current;
    }
    if (!operator_agent.empty() && operator_agent != agent_path) {
      const GroupMember* op = current->get_member(operator_agent);
      if (!op || (op->role != "owner" && op->role != "admin")) {
        group_manager_log()->warn("Regular member {} attempted to remove {}", operator_agent, agent_path);
        return *current;
      }
    }
    const GroupMember* target = current->get_member(agent_path);
    if (!target) return *current;
    target_nickname = target->nickname;
    Group g = *current;
    g.remove_member(agent_path, now());
    if (!write_group_file(g)) return std::nullopt;
    *current = g;
    result = std::move(g);
  }
  add_system_message(group_id, member_label(agent_path, target_nickname) + " left the group chat",
                     operator_agent.empty() ? "system" : operator_agent);
  return result;
}

std::optional<Group> GroupManager::set_member_role(const std::string& group_id, const std::string& agent_path,
                                                   const std::string& role, const std::string& operator_agent) {
  if (!folder_) return std::nullopt;
  Group result;
  std::string old_role;
  {
    std::lock_guard lock(folder_->mu);
    Group* current = folder_->find(group_id);
    if (!current) return std::nullopt;
    if (operator_agent != current->owner) return std::nullopt;
    const GroupMember* target = current->get_member(agent_path);
    if (!target) return std::nullopt;
    if (agent_path == current->owner || target->role == role) return *current;
    old_role = target->role;
    Group g = *current;
    g.get_member(agent_path)->role = role;
    if (!write_group_file(g)) return std::nullopt;
    *current = g;
    result = std::move(g);
  }
  add_system_message(group_id, agent_path + " 's role changed from " + old_role + " to " + role, operator_agent);
  return result;
}

std::optional<Group> GroupManager::set_member_muted(const std::string& group_id, const std::string& agent_path,
                                                    bool muted, const std::string& operator_agent) {
  if (!folder_) return std::nullopt;
  Group result;
  {
    std::lock_guard lock(folder_->mu);
    Group* current = folder_->find(group_id);
    if (!current) return std::nullopt;
    if (!operator_agent.empty()) {
      const GroupMember* op = current->get_member(operator_agent);
      if (!op || op->role == "member") return *current;
    }
    if (!current->get_member(agent_path) || agent_path == current->owner) return *current;
    Group g = *current;
    g.get_member(agent_path)->muted = muted;
    if (!write_group_file(g)) return std::nullopt;
    *current = g;
    result = std::move(g);
  }
  add_system_message(group_id, agent_path + " " + (muted ? "muted" : "unmuted"), operator_agent);
  return result;
}

// ---- session ids, messages, statistics ----------------------------------------------

std::string GroupManager::get_or_create_group_session(const std::string& group_id) {
  return db_->get_or_create_group_session(group_id);
}

std::optional<std::string> GroupManager::get_group_id_by_session(const std::string& session_id) {
  return db_->get_group_id_by_session(session_id);
}

std::optional<std::string> GroupManager::get_session_by_group(const std::string& group_id) {
  return db_->get_session_by_group(group_id);
}

void GroupManager::add_message(GroupMessage& message) { db_->add_group_message(message); }

std::vector<GroupMessage> GroupManager::get_messages(const std::string& group_id, std::int64_t limit, double before) {
  return db_->get_group_messages(group_id, limit, before);
}

bool GroupManager::clear_messages(const std::string& group_id) { return db_->clear_group_messages(group_id); }

void GroupManager::delete_message(const std::string& group_id, const std::string& message_id) {
  db_->delete_group_message(group_id, message_id);
}

void GroupManager::add_system_message(const std::string& group_id, const std::string& content,
                                      const std::string& sender) {
  GroupMessage m;
  m.group_id = group_id;
  m.sender = sender;
  m.sender_name = "system";
  m.sender_avatar = "⚙️";
  m.content = content;
  m.msg_type = "system";
  db_->add_group_message(m);
}

std::optional<Json> GroupManager::get_group_stats(const std::string& group_id) {
  auto g = get_group(group_id);
  if (!g) return std::nullopt;
  Json j = Json::object();
  j["id"] = g->id;
  j["name"] = g->name;
  j["member_count"] = g->member_count();
  j["message_count"] = db_->count_group_messages(group_id);
  j["created_at"] = g->created_at;
  j["updated_at"] = g->updated_at;
  return j;
}

}  // namespace corvane::org
