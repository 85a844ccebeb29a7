#pragma once
// The group store: each group in a JSON file of its own under
// "<data>/groups", everything message-like in "groups/messages.db" beside
// them (group messages and session ids here; private messages, reminders,
// conversation records and resume points through the AgentChatStore base).
//
// GroupManagers given the same GroupFolders read and change one shared copy
// of the groups of a folder, so two stores never overwrite each other's
// changes with stale copies (a manager given none keeps a copy of its own). Group files are replaced atomically; a
// change whose file cannot be written is not applied and is reported (empty
// result, last_error()). With no database open, group records and membership
// work as usual while message operations give their empty values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/agent_chat_store.hpp"
#include "org/group_records.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::org {

struct GroupFolderState;

// The shared copies of the groups, one per groups folder, for as long as a
// manager uses it. Whoever builds managers that must see each other's
// changes keeps one and hands it to each.
class GroupFolders {
 public:
  std::shared_ptr<GroupFolderState> folder(const std::filesystem::path& groups_dir);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<GroupFolderState>> folders_;
};

class GroupManager : public data::AgentChatStore {
 public:
  // The name of an agent, by path, for the notices that name members (empty
  // when it has none). Blocking.
  using AgentNameFn = std::function<std::string(const std::string& agent_path)>;

  // Empty `data_dir`: "~/.corvane/data". Null `clock`: the system clock.
  // Touches nothing on disk.
  // Null `folders`: a copy of the groups of its own.
  // Empty `agent_name`: notices name members by nickname and path only.
  explicit GroupManager(std::filesystem::path data_dir = {}, platform::Clock* clock = nullptr,
                        std::shared_ptr<GroupFolders> folders = nullptr, AgentNameFn agent_name = nullptr);
  ~GroupManager() override;
  GroupManager(const GroupManager&) = delete;
  GroupManager& operator=(const GroupManager&) = delete;

  // Creates the groups folder, reads the group files (once per process and
  // folder) and opens the database. Throws on failure.
  void initialize();
  // Closes the database; group records stay usable.
  void close();
  bool is_db_open() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path groups_dir() const { return data_dir_ / "groups"; }
  // Why the last change failed (a group file that could not be written).
  const std::string& last_error() const { return last_error_; }

  // ---- groups ----
  // The new group; nothing when its file could not be written.
  std::optional<Group> create_group(const std::string& name, const std::string& owner = "default",
                                    const std::string& description = "", const std::string& avatar_emoji = "👥",
                                    const std::string& avatar_color = "",
                                    const std::vector<std::string>& member_paths = {});
  std::optional<Group> get_group(const std::string& group_id) const;
  // Most recently updated first.
  std::vector<Group> list_groups() const;
  // Empty name, emoji or colour and an absent description leave the field as it is.
  std::optional<Group> update_group(const std::string& group_id, const std::string& name = "",
                                    const std::optional<std::string>& description = std::nullopt,
                                    const std::string& avatar_emoji = "", const std::string& avatar_color = "");
  bool delete_group(const std::string& group_id, const std::string& operator_agent = "");

  // ---- membership (the operator is the agent acting; empty: administrator) ----
  std::optional<Group> add_member(const std::string& group_id, const std::string& agent_path,
                                  const std::string& role = "member", const std::string& nickname = "",
                                  const std::string& operator_agent = "");
  std::optional<Group> remove_member(const std::string& group_id, const std::string& agent_path,
                                     const std::string& operator_agent = "");
  std::optional<Group> set_member_role(const std::string& group_id, const std::string& agent_path,
                                       const std::string& role, const std::string& operator_agent = "");
  std::optional<Group> set_member_muted(const std::string& group_id, const std::string& agent_path, bool muted,
                                        const std::string& operator_agent = "");

  // ---- session ids, messages, statistics ----
  std::string get_or_create_group_session(const std::string& group_id);
  std::optional<std::string> get_group_id_by_session(const std::string& session_id);
  std::optional<std::string> get_session_by_group(const std::string& group_id);
  void add_message(GroupMessage& message);
  std::vector<GroupMessage> get_messages(const std::string& group_id, std::int64_t limit = 100, double before = 0.0);
  bool clear_messages(const std::string& group_id);
  void delete_message(const std::string& group_id, const std::string& message_id);
  // A notice row (msg_type "system") in the group's history; skipped without database.
  void add_system_message(const std::string& group_id, const std::string& content,
                          const std::string& sender = "system");
  // {id, name, member_count, message_count, created_at, updated_at}; nothing for an unknown group.
  std::optional<Json> get_group_stats(const std::string& group_id);

 private:
  double now() const;
  // How the join and leave notices name a member: its nickname, else its
  // agent's name, with its path ("Nick [4]"); its path alone when it has
  // neither. A nickname alone could read as another agent's name.
  std::string member_label(const std::string& agent_path, const std::string& nickname) const;
  // Writes the group's file atomically; false (with last_error) on failure.
  bool write_group_file(const Group& group);
  void attach_folder();

  std::filesystem::path data_dir_;
  platform::Clock* clock_;
  std::shared_ptr<GroupFolders> folders_;
  AgentNameFn agent_name_;
  std::shared_ptr<GroupFolderState> folder_;
  std::string last_error_;
};

}  // namespace corvane::org
