#pragma once
// The texts a member agent gets behind its own prompt when it answers in a
// group chat: the recent-history text, the group block (with the member's
// private inbox) and, in a department's chat, the department block. Built
// afresh for every member turn; nothing is cached.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "org/group_records.hpp"
#include "platform/json.hpp"

namespace corvane::org {

class DepartmentManager;
class GroupManager;

// Speakers of the group block.
inline constexpr const char* kGroupSpeakerUser = "User (a real person in the group chat)";
// Who a message posted by `sent_by` (an agent path; empty: the person) comes from.
std::string group_speaker_of(const std::string& sent_by);
// Who a cascaded turn comes from: the members (path, name) whose replies
// mentioned the agent, each shown as "name [path]".
std::string group_speaker_of_mentions(const std::vector<std::pair<std::string, std::string>>& authors);
inline constexpr const char* kGroupSpeakerRetry = "User (task retry)";
inline constexpr const char* kGroupSpeakerRecovery = "System (task recovery)";

// Where the blocks read from; every source may be unset.
struct GroupPromptSources {
  std::function<std::optional<Json>(const std::string& agent_path)> read_agent_config;
  std::function<std::vector<std::string>(const std::string& agent_path)> agent_dept_names;
  // The group store's private messages (the section is left out when null or closed).
  std::function<GroupManager*()> chats;
  std::function<DepartmentManager*()> departments;
  // The organisation profile when the organisation feature is on; nothing otherwise.
  std::function<std::optional<std::map<std::string, std::string>>()> organization;
};

// What begins each further line of a message in the history.
inline constexpr const char* kGroupContinuedLine = "    | ";
// How many of the group's newest messages a member's prompt shows.
inline constexpr std::int64_t kGroupHistoryMessages = 10;

// "[HH:MM] author: text" lines of the messages (oldest first in), newest
// first out. An agent's author is "name [path]", a person's its name ("User");
// every further line of a message begins with kGroupContinuedLine.
std::string group_history_text(const std::vector<GroupMessage>& messages);
// The author a history line names for the message.
std::string group_history_author(const GroupMessage& message);

// The configured name of an agent record as one line, the agent path when it has none.
std::string group_agent_name(const std::optional<Json>& cfg, const std::string& agent_path);

std::string build_group_context(const GroupPromptSources& sources, const Group& group, const std::string& agent_path,
                                const std::optional<Json>& agent_cfg, const GroupMember& member,
                                bool mentioned_all = false, const std::set<std::string>& mentioned_agents = {},
                                const std::string& chat_history = "",
                                const std::string& speaker = kGroupSpeakerUser);

// The first department (depth first, parents before children) whose chat is the group.
std::optional<Json> find_dept_by_group_id(const Json& tree, const std::string& group_id);

// Empty when the group is no department's chat or anything fails.
std::string build_dept_context(const GroupPromptSources& sources, const std::string& group_id,
                               const std::string& agent_path);

}  // namespace corvane::org
