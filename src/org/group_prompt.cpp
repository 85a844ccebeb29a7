#include "org/group_prompt.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "core/one_line.hpp"
#include "data/agent_names.hpp"
#include "org/group_manager.hpp"
#include "org/department_manager.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::org {

namespace text = platform::text;

namespace {

std::shared_ptr<spdlog::logger> group_prompt_log() { return platform::get_logger("corvane.groups"); }

std::string group_prompt_time(double ts, const char* fmt) {
  if (ts == 0.0) return "";
  auto tp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(ts)));
  return platform::time::format_local(tp, fmt);
}

std::string group_prompt_role(const std::string& role) {
  if (role == "owner") return "owner";
  if (role == "admin") return "admin";
  return "member";
}

std::string group_prompt_cfg_text(const std::optional<Json>& cfg, const char* key) {
  if (!cfg || !cfg->is_object()) return "";
  auto it = cfg->find(key);
  return (it != cfg->end() && it->is_string()) ? it->get<std::string>() : "";
}

std::optional<Json> group_prompt_read(const GroupPromptSources& s, const std::string& path) {
  if (!s.read_agent_config) return std::nullopt;
  try {
    return s.read_agent_config(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// How many private messages other agents sent the member: their words stay
// out of the group prompt (a person's message started this turn, or a
// member's mention); the member reads them with check_private_messages.
void group_prompt_private_inbox(const GroupPromptSources& s, const std::string& agent_path, std::string& out) {
  GroupManager* chats = s.chats ? s.chats() : nullptr;
  if (!chats || !chats->is_db_open()) return;
  try {
    std::size_t received = 0;
    for (const auto& r : chats->get_agent_chats("", agent_path, 50))
      if (r.to_agent == agent_path && r.from_agent != agent_path) ++received;
    if (received == 0) return;
    out += "\n\n### 📬 Private messages\nYou have " + std::to_string(received) +
           (received == 1 ? " private message" : " private messages") +
           " from other agents. They are not part of this group conversation: read them with the "
           "check_private_messages tool when they matter, and reply with send_private_message.";
  } catch (const std::exception& e) {
    group_prompt_log()->debug("Failed to count the private inbox: {}", e.what());
  }
}

// A message's stored list of attachments (JSON text); empty when unreadable.
Json group_attachment_list(const std::string& stored) {
  if (stored.empty()) return Json::array();
  auto parsed = platform::json::parse(stored);
  if (!parsed || !parsed->is_array()) return Json::array();
  // Names stored before they were cleaned are shown as they are now.
  for (auto& item : *parsed)
    if (item.is_object())
      if (auto name = item.find("name"); name != item.end() && name->is_string())
        *name = core::shown_file_name(name->get_ref<const std::string&>());
  return *parsed;
}

}  // namespace

std::string group_agent_name(const std::optional<Json>& cfg, const std::string& agent_path) {
  // One line, whatever an older record holds: the name heads lines of prompts.
  if (cfg && cfg->is_object()) {
    auto it = cfg->find("name");
    if (it != cfg->end() && !it->is_null()) {
      std::string name = core::one_line(it->is_string() ? it->get<std::string>() : it->dump());
      if (!name.empty()) return name;
    }
  }
  return agent_path;
}

std::string group_speaker_of(const std::string& sent_by) {
  if (sent_by.empty()) return kGroupSpeakerUser;
  return "agent " + sent_by + " (an agent posting in the group, not the user)";
}

std::string group_speaker_of_mentions(const std::vector<std::pair<std::string, std::string>>& authors) {
  std::vector<std::string> shown;
  for (const auto& [path, name] : authors) {
    const std::string line = core::one_line(name);
    const std::string one = (line.empty() ? path : line) + " [" + path + "]";
    if (std::find(shown.begin(), shown.end(), one) == shown.end()) shown.push_back(one);
  }
  if (shown.empty()) return kGroupSpeakerUser;
  return text::join(shown, ", ") +
         (shown.size() == 1 ? " (a member agent who mentioned you in the group, not the user)"
                            : " (member agents who mentioned you in the group, not the user)");
}

std::string group_history_author(const GroupMessage& m) {
  if (m.sender == "agent" && !m.agent_path.empty()) {
    // An agent's lines carry its path: no name an agent takes makes them
    // read as the person's or as another agent's.
    std::string name = core::one_line(m.sender_name);
    return (name.empty() ? m.agent_path : name) + " [" + m.agent_path + "]";
  }
  std::string name = core::one_line(m.sender_name);
  if (!name.empty()) return name;
  if (m.sender == "user") return data::kPersonLabel;
  return core::one_line(m.sender).empty() ? std::string("System") : core::one_line(m.sender);
}

std::string group_history_text(const std::vector<GroupMessage>& messages) {
  std::vector<std::string> lines;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string content = text::truncate(it->content, 200);
    // The files a message brought stay named, with where they are stored,
    // after its (cut) text: a member reads them with its tools.
    Json attached = Json::object();
    attached["images"] = group_attachment_list(it->images);
    attached["files"] = group_attachment_list(it->files);
    if (std::string notes = tools::attached_notes(attached); !notes.empty())
      content += (content.empty() ? "" : "\n") + notes;
    // A message's further lines are set off: none of them begins a line of
    // another author.
    lines.push_back("[" + group_prompt_time(it->timestamp, "%H:%M") + "] " + group_history_author(*it) + ": " +
                    core::continued_lines(content, kGroupContinuedLine));
  }
  return text::join(lines, "\n");
}

std::string build_group_context(const GroupPromptSources& sources, const Group& group, const std::string& agent_path,
                                const std::optional<Json>& agent_cfg, const GroupMember& member, bool mentioned_all,
                                const std::set<std::string>& mentioned_agents, const std::string& chat_history,
                                const std::string& speaker) {
  const std::string my_name = group_agent_name(agent_cfg, agent_path);
  std::string s;
  s += "## Group Chat Context\n\nYou are participating in a group chat. Here are the group details:\n\n";
  s += "### Group Info\n";
  s += "- Group name: " + core::one_line(group.name) + "\n";
  const std::string group_description = core::one_line(group.description);
  s += "- Group description: " + (group_description.empty() ? std::string("None") : group_description) + "\n";
  s += "- Current speaker: " + speaker + "\n\n";
  s += "### Your Identity\n";
  s += "- Name: " + my_name + "\n";
  s += "- Path: " + agent_path + "\n";
  s += "- Role: " + group_prompt_role(member.role) + (member.muted ? " (muted, but can still receive messages)" : "") +
       "\n\n";
  s += "### Group Members (" + std::to_string(group.members.size()) + " total)\n";
  for (const auto& m : group.members) {
    auto cfg = m.agent_path == agent_path ? agent_cfg : group_prompt_read(sources, m.agent_path);
    std::string line = "  - " + group_agent_name(cfg, m.agent_path) + " [" + m.agent_path + "] (" +
                       group_prompt_role(m.role) + ")";
    std::string desc = core::one_line(group_prompt_cfg_text(cfg, "description"));
    if (!desc.empty()) line += " — " + desc;
    if (!m.nickname.empty()) line += "(nickname: " + core::one_line(m.nickname) + ")";
    if (m.muted) line += " (muted)";
    s += line + "\n";
  }
  s += "\n### 📡 Communication Methods (Dual Channel)\n"
       "You have two communication methods, choose based on the scenario:\n\n"
       "1. **Group chat @mention** — Use @AgentName in your reply to trigger other group members\n"
       "   - Format: Write `@AgentName message content` in your reply, the @mentioned agent will be automatically "
       "triggered\n"
       "   - Best for: Task assignment, public discussion, content that needs group visibility\n"
       "   - Note: @mention will not block you, the mentioned agent will process asynchronously in the background\n"
       "   - Example: `@Alice please handle the frontend login page development, PM me if you have questions.`\n\n"
       "2. **Private message send_private_message** — Use the built-in tool to send private messages to other "
       "agents, supports file attachments\n"
       "   - Call the `send_private_message` tool, parameter `target_agent` is the target agent's ID or name\n"
       "   - Find the target agent ID or name from the member list above\n"
       "   - `file_paths` parameter can include files (absolute path list), files will be copied to upload "
       "directory for easy access\n"
       "   - Set `wait_timeout=30~60` to wait for reply (suitable for quick Q&A)\n"
       "   - Set `wait_timeout=0` for async send without waiting (suitable for long task assignment)\n"
       "   - Best for: Discussing details privately, exchanging data, coordinating solutions, 1-on-1 "
       "communication, transferring files\n"
       "   - Example: `send_private_message(target_agent=\"3\", message=\"Hello\", wait_timeout=45)`\n"
       "   - File example: `send_private_message(target_agent=\"3\", message=\"Please review the report\", "
       "file_paths=[\"/home/user/report.pdf\"])`\n\n"
       "⚠️ Important Rules:\n"
       "- If you are @mentioned in group chat, prioritize replying within the group (so all members can see)\n"
       "- If private coordination is needed, use private messages\n"
       "- When assigning tasks in group chat, first @mention the member in the group, then use private messages "
       "for details\n"
       "- Private communication details don't need to be shown in the group, only report key progress and final "
       "conclusions\n\n"
       "### 🔑 When to Use Group Chat vs Private Message (Must Follow)\n"
       "- **Group chat @mention** best for: Information sharing, discussion, brainstorming, announcements, task "
       "assignment, content needing group visibility, progress updates\n"
       "- **Private message send_private_message** best for: Sensitive/private info, 1-on-1 inquiry, personal "
       "transactions, exchanging detailed data, coordinating solution details, content not needing group "
       "visibility\n"
       "- Core principle: **Involves information sharing → Group chat; No need to share → Private message**\n\n"
       "### Collaborative Task Division (Complex Tasks)\n"
       "- Head/admin should proactively analyze tasks and propose division of work in the group (who is "
       "responsible for what)\n"
       "- Other members should actively respond and claim tasks they excel at\n"
       "- After division is confirmed, coordinate details via private messages\n"
       "- Head/admin is responsible for summarizing progress in the group and reporting milestones and final "
       "results to the user\n";
  if (mentioned_all)
    s += "- This message uses @all, you must reply.\n";
  else if (!mentioned_agents.empty() && mentioned_agents.count(agent_path))
    s += "- This message mentions @" + my_name + ", you must reply.\n";
  else if (!mentioned_agents.empty())
    s += "- This message mentions other members, not you, no need to reply.\n";
  else
    s += "- This message has no @mentions (broadcast), you may reply based on content relevance.\n";
  s += "\n### Recent Group Chat History (Latest 10)\n";
  if (!chat_history.empty())
    s += std::string("(Each message is \"[time] author: text\". An agent's author is its name with its path in "
                     "brackets, the person's is \"") +
         data::kPersonLabel + "\"; further lines of one message begin with \"" + kGroupContinuedLine + "\".)\n";
  s += (chat_history.empty() ? std::string("(No history messages yet)") : chat_history) + "\n\n";
  s += "### Important Reminders\n"
       "- You only represent yourself when speaking, use first person\n"
       "- Do not pretend to be another agent or answer on behalf of others\n"
       "- If an issue is beyond your capability, suggest the user @mention a relevant expert agent\n"
       "- If you need information from another agent, use the private message tool\n"
       "- If you write @OtherAgentName in your reply, the mentioned agent will be automatically triggered in the "
       "background, you don't need to wait\n\n"
       "### Capability Reminder (Critical)\n"
       "- You have full tool invocation capability (Search, File Operations, Code Execution, Image Generation, "
       "etc.)\n"
       "- In group chat, you should proactively use tools to complete user requests just as in 1-on-1 "
       "conversations\n"
       "- Don't limit yourself to simple text replies just because you're in a group chat - use tools when needed";
  group_prompt_private_inbox(sources, agent_path, s);
  return s;
}

std::optional<Json> find_dept_by_group_id(const Json& tree, const std::string& group_id) {
  if (!tree.is_array()) return std::nullopt;
  for (const auto& d : tree) {
    if (!d.is_object()) continue;
    if (platform::json::text_of(d, "chat_group_id") == group_id) return d;
    auto it = d.find("children");
    if (it != d.end())
      if (auto found = find_dept_by_group_id(*it, group_id)) return found;
  }
  return std::nullopt;
}

std::string build_dept_context(const GroupPromptSources& sources, const std::string& group_id,
                               const std::string& agent_path) {
  try {
    DepartmentManager* depts = sources.departments ? sources.departments() : nullptr;
    if (!depts) return "";
    auto dept = find_dept_by_group_id(depts->get_dept_tree(), group_id);
    if (!dept) return "";
    const std::string name = platform::json::text_of(*dept, "name");
    const std::string description = platform::json::text_of(*dept, "description");
    const std::string head = platform::json::text_of(*dept, "head");
    const std::string path = platform::json::text_of(*dept, "path");
    std::vector<std::string> agents, others;
    if (auto it = dept->find("agents"); it != dept->end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) {
          agents.push_back(a.get<std::string>());
          if (a.get<std::string>() != agent_path) others.push_back(a.get<std::string>());
        }
    std::string intro;
    try {
      intro = depts->get_dept_info(path).value_or("");
    } catch (const std::exception& e) {
      group_prompt_log()->debug("Introduction of department {} left out: {}", path, e.what());
    }
    std::string org_prefix;
    try {
      if (sources.organization)
        if (auto info = sources.organization()) {
          std::string org_name = (*info)["name"];
          if (!org_name.empty()) {
            org_prefix = "## Organization\n- Organization name: " + org_name + "\n";
            std::string org_desc = (*info)["description"];
            if (!org_desc.empty()) org_prefix += "- Organization description: " + org_desc + "\n";
            org_prefix += "\n";
          }
        }
    } catch (const std::exception&) {
      org_prefix.clear();
    }
    std::string s;
    if (!head.empty() && head == agent_path) {
      s += "[System prompt: You are the head (responsible person) of the \"" + name + "\" department]\n";
      s += org_prefix;
      s += "\n## Your Responsibilities\n"
           "As department head, your core responsibility is **planning and organizing**, not personally executing "
           "specific tasks.\n\n"
           "## Work Method\n"
           "1. **Analyze tasks**: Carefully understand task requests, evaluate complexity and workload\n"
           "2. **Make a plan**: Break down tasks into clear steps, assign to suitable team members\n"
           "3. **Coordinate**: Guide team members (" +
           (others.empty() ? std::string("no other members currently") : text::join(others, ", ")) +
           ") to execute according to plan\n"
           "4. **Review**: Check team members' output quality, provide improvement suggestions\n"
           "5. **Summarize**: Consolidate team results, present final conclusions\n\n"
           "## Important Rules\n"
           "- Don't write code, execute commands, or directly complete tasks yourself\n"
           "- You should: analyze requests → develop solutions → assign to team members → track progress\n"
           "- You can provide technical direction and solution suggestions, but leave specific implementation to "
           "team members\n"
           "- If the task is simple and there's only one member, you can give clear instructions for the member to "
           "execute\n\n"
           "## Department Info\n";
      s += description + "\n" + intro + "\n\nPlease start working in your capacity as department head.";
    } else {
      s += "[System prompt: You are a member of the \"" + name + "\" department]\n";
      s += org_prefix;
      s += "\n## Department Info\n";
      s += "- Department name: " + name + "\n";
      s += "- Department description: " + description + "\n";
      s += "- Department head: " + head + "\n";
      s += "- Team members: " + text::join(agents, ", ") + "\n\n";
      s += "## Work Method\n"
           "- Diligently execute tasks assigned by the department head\n"
           "- Proactively report work progress and issues encountered\n"
           "- Collaborate with team members\n\n";
      s += intro;
    }
    return s;
  } catch (const std::exception& e) {
    group_prompt_log()->debug("Failed to build department context (group={}, agent={}): {}", group_id, agent_path,
                              e.what());
    return "";
  }
}

}  // namespace corvane::org
