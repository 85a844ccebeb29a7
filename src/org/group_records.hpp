#pragma once
// The records of a group chat: its members, the group itself (one JSON file
// per group) and its messages (rows of the message database), with the JSON
// forms the HTTP layer returns.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/group_messages_db.hpp"
#include "platform/json.hpp"

namespace corvane::org {

struct GroupMember {
  std::string agent_path;
  std::string role = "member";  // "owner", "admin" or "member"; not validated
  double joined_at = 0.0;       // 0: unset, filled when the member is added
  std::string nickname;
  bool muted = false;  // left out when the group fans a message out

  Json to_json() const;
  // Missing keys take the defaults above.
  static GroupMember from_json(const Json& j);
};

class Group {
 public:
  std::string id;  // 12 hex digits; generated when empty
  std::string name;
  std::string description;
  std::string avatar_emoji = "👥";
  std::string avatar_color = "#6366f1";
  std::string owner;  // empty for groups without owner (department chats)
  double created_at = 0.0;
  double updated_at = 0.0;
  std::int64_t max_members = 50;
  std::vector<GroupMember> members;  // join order

  // Fills an empty id, a zero created_at (with `now`) and a zero updated_at.
  void fill_defaults(double now);

  const GroupMember* get_member(const std::string& agent_path) const;
  GroupMember* get_member(const std::string& agent_path);
  // False when already a member; else fills an unset joined_at, appends and
  // sets updated_at to `now`.
  bool add_member(GroupMember member, double now);
  // False when no member; else drops it and sets updated_at to `now`.
  bool remove_member(const std::string& agent_path, double now);
  std::size_t member_count() const { return members.size(); }
  // Call after changing `members` directly.
  void rebuild_index();

  // The HTTP form (member_count, and members unless left out).
  Json to_json(bool include_members = true) const;
  // The group file's form (no derived keys).
  Json to_file_json() const;
  // Missing keys take the defaults; a zero updated_at becomes created_at.
  static Group from_json(const Json& j);

 private:
  std::unordered_map<std::string, std::size_t> index_;
};

using GroupMessage = data::GroupMessage;

// The HTTP form of a message: `images`, `_files` and `files` parsed from
// their stored text (empty lists for empty or invalid text).
Json group_message_to_json(const GroupMessage& message);

}  // namespace corvane::org
