/*
 * Turns group records into JSON and back, and keeps a group's member list searchable by agent
 * path. The members sit in a vector in join order, while a private hash index maps each path to
 * its position there. Adding, removing and loading members all leave the two in step, which
 * lookups rely on. Stored JSON is read leniently: a value of the wrong type gives way to a default
 * instead of failing the load.
 */
#include "org/group_records.hpp"

namespace corvane::org {

namespace {

namespace pj = platform::json;

// Integers pass as well as fractions; a number written as a string does not and yields the
// fallback.
double group_number_or(const Json& j, const char* key, double fallback) {
  const Json& v = pj::member(j, key);
  return v.is_number() ? v.get<double>() : fallback;
}

// The text "null" counts as empty too; other valid JSON is handed on in whatever shape it has.
Json group_parsed_list(const std::string& text) {
  if (text.empty()) return Json::array();
  auto parsed = pj::parse(text);
  if (!parsed || parsed->is_null()) return Json::array();
  return *parsed;
}

}  // namespace

Json GroupMember::to_json() const {
  Json j = Json::object();
  j["agent_path"] = agent_path;
  j["role"] = role;
  j["joined_at"] = joined_at;
  j["nickname"] = nickname;
  j["muted"] = muted;
  return j;
}

GroupMember GroupMember::from_json(const Json& j) {
  GroupMember m;
  m.agent_path = pj::string_or(j, "agent_path");
  m.role = pj::string_or(j, "role", "member");
  m.joined_at = group_number_or(j, "joined_at", 0.0);
  m.nickname = pj::string_or(j, "nickname");
  // A real boolean is taken as it stands; any other value is left to the truthiness test.
  m.muted = pj::member(j, "muted").is_boolean() ? pj::member(j, "muted").get<bool>() : pj::truthy(j, "muted");
  return m;
}

void Group::fill_defaults(double now) {
  if (id.empty()) id = data::uuid_hex_prefix(12);
  if (created_at == 0.0) created_at = now;
  // Runs after created_at is settled, since it copies it: with created_at 50 and `now` 100 an
  // unset updated_at becomes 50, not 100.
  if (updated_at == 0.0) updated_at = created_at;
}

const GroupMember* Group::get_member(const std::string& agent_path) const {
  auto it = index_.find(agent_path);
  return it == index_.end() ? nullptr : &members[it->second];
}

// The pointer aims into the vector, so adding or removing a member can invalidate it. Changing
// agent_path through it leaves the index stale until rebuild_index runs.
GroupMember* Group::get_member(const std::string& agent_path) {
  auto it = index_.find(agent_path);
  return it == index_.end() ? nullptr : &members[it->second];
}

bool Group::add_member(GroupMember member, double now) {
  if (index_.count(member.agent_path)) return false;
  if (member.joined_at == 0.0) member.joined_at = now;
  // The size before the append is the new member's position, and the path must be read before the
  // move below empties it.
  index_[member.agent_path] = members.size();
  members.push_back(std::move(member));
  updated_at = now;
  return true;
}

bool Group::remove_member(const std::string& agent_path, double now) {
  auto it = index_.find(agent_path);
  if (it == index_.end()) return false;
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing shifts every later member down: dropping the first of three moves positions 1 and 2 to
  // 0 and 1.
  rebuild_index();
  updated_at = now;
  return true;
}

// If a path occurs twice, the later position wins.
void Group::rebuild_index() {
  index_.clear();
  for (std::size_t i = 0; i < members.size(); ++i) index_[members[i].agent_path] = i;
}

Json Group::to_json(bool include_members) const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["description"] = description;
  j["avatar_emoji"] = avatar_emoji;
  j["avatar_color"] = avatar_color;
  j["owner"] = owner;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["max_members"] = max_members;
  j["member_count"] = member_count();
  if (include_members) {
    Json list = Json::array();
    for (const auto& m : members) list.push_back(m.to_json());
    j["members"] = std::move(list);
  }
  return j;
}

Json Group::to_file_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["description"] = description;
  j["avatar_emoji"] = avatar_emoji;
  j["avatar_color"] = avatar_color;
  j["owner"] = owner;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["max_members"] = max_members;
  Json list = Json::array();
  for (const auto& m : members) list.push_back(m.to_json());
  j["members"] = std::move(list);
  return j;
}

Group Group::from_json(const Json& j) {
  Group g;
  g.id = pj::string_or(j, "id");
  g.name = pj::string_or(j, "name");
  g.description = pj::string_or(j, "description");
  g.avatar_emoji = pj::string_or(j, "avatar_emoji", "👥");
  g.avatar_color = pj::string_or(j, "avatar_color", "#6366f1");
  g.owner = pj::string_or(j, "owner");
  g.created_at = group_number_or(j, "created_at", 0.0);
  g.updated_at = group_number_or(j, "updated_at", 0.0);
  if (g.updated_at == 0.0) g.updated_at = g.created_at;
  const Json& max = pj::member(j, "max_members");
  // A fraction such as 80.0 is no integer here and leaves the default of 50.
  if (max.is_number_integer()) g.max_members = max.get<std::int64_t>();
  const Json& list = pj::member(j, "members");
  if (list.is_array())
    for (const auto& m : list)
      if (m.is_object()) g.members.push_back(GroupMember::from_json(m));
  // The members were appended directly, so without this get_member would find none of them.
  g.rebuild_index();
  return g;
}

Json group_message_to_json(const GroupMessage& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["group_id"] = m.group_id;
  j["sender"] = m.sender;
  j["sender_name"] = m.sender_name;
  j["sender_avatar"] = m.sender_avatar;
  j["content"] = m.content;
  j["msg_type"] = m.msg_type;
  j["timestamp"] = m.timestamp;
  j["agent_path"] = m.agent_path;
  j["images"] = group_parsed_list(m.images);
  Json files = group_parsed_list(m.files);
  // Copied before the move below, so both keys carry the same list from one parse.
  j["_files"] = files;
  j["files"] = std::move(files);
  return j;
}

}  // namespace corvane::org
