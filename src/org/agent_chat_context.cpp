/*
 * Builds an agent's prompt by appending text in a fixed order: the soul.md persona, the record's
 * own system prompt, the organization and department blocks, then knowledge snippets that match
 * the user message. The two block helpers return an empty string when they have nothing to tell,
 * and the caller then adds neither heading nor separator. They let exceptions through; the entry
 * function catches these around each step and logs them at debug level, so whatever the prompt
 * held before a failed step stays in it.
 */
#include "org/agent_chat_context.hpp"

#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "data/knowledge_rag.hpp"
#include "org/department_manager.hpp"
#include "org/organization_manager.hpp"
#include "org/organization_services.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::org {

namespace text = platform::text;

namespace {

auto chat_context_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

std::string chat_context_join(const std::vector<std::string>& parts, const std::string& sep) {
  return text::join(parts, sep);
}

// Name or overview must be present for the block to appear: an organization with only a contact or
// website yields an empty string.
std::string chat_context_org_block(OrgServices& services) {
  auto info = services.get_org_manager().get_org_info_structured();
  if (info["name"].empty() && info["description"].empty()) return "";
  std::string block = "## Belonging organization";
  if (!info["name"].empty()) block += "\n- Organization name: " + info["name"];
  if (!info["description"].empty()) block += "\n- Organization overview: " + info["description"];
  if (!info["contact"].empty()) block += "\n- Contact: " + info["contact"];
  if (!info["website"].empty()) block += "\n- Website: " + info["website"];
  return text::rstrip(block);
}

// The opening line lists the department names from the services; the detailed sections need the
// registry as well. Without a registry the block ends after that first line.
std::string chat_context_dept_block(OrgServices& services, const std::string& agent_path) {
  const auto names = services.get_agent_dept_names(agent_path);
  if (names.empty()) return "";
  std::string block = "## Belonging department\n- You belong to the following departments: " +
                      chat_context_join(names, ", ");
  auto* registry = services.deps().registry ? services.deps().registry() : nullptr;
  if (registry) {
    const auto folders = services.agent_folders();
    // Falls back to the path when the agent has no record or its name is empty, so a head or
    // member is still identifiable.
    auto name_of = [&](const std::string& path) {
      auto rec = folders.read_agent_config(path);
      return rec && !rec->name.empty() ? rec->name : path;
    };
    auto& depts = services.get_dept_manager();
    for (const auto& dept_path : registry->get_agent_departments(agent_path)) {
      auto dept = depts.get_dept(dept_path);
      // A department path with no record gets no section of its own, but the others still do.
      if (!dept) continue;
      const std::string name = platform::json::text_of(*dept, "name");
      const std::string head = platform::json::text_of(*dept, "head");
      const std::string description = platform::json::text_of(*dept, "description");
      // The empty check keeps a department without a head from matching an empty agent path.
      const bool is_head = !head.empty() && head == agent_path;
      block += "\n\n### " + (name.empty() ? dept_path : name) +
               " (your role: " + (is_head ? "head (responsible person)" : "member") + ")";
      if (!description.empty()) block += "\n- Department description: " + description;
      if (!head.empty()) block += "\n- Department head: " + name_of(head);
      std::vector<std::string> members;
      if (auto it = dept->find("agents"); it != dept->end() && it->is_array())
        for (const auto& m : *it)
          if (m.is_string()) members.push_back(m.get<std::string>() == agent_path ? "you" : name_of(m.get<std::string>()));
      if (!members.empty()) block += "\n- Department members: " + chat_context_join(members, ", ");
      if (auto intro = depts.get_dept_info(dept_path); intro && !text::strip(*intro).empty())
        block += "\n- Department introduction:\n" + text::strip(*intro);
      if (is_head)
        block +=
            "\n- As department head, you should: plan tasks, assign work, review results, coordinate members, but "
            "not personally execute specific operations";
    }
  }
  return text::rstrip(block);
}

}  // namespace

std::pair<std::string, std::string> build_agent_chat_context(OrgServices& services, const std::string& agent_path,
                                                             const std::optional<Json>& agent_cfg,
                                                             const std::string& user_message) {
  // Without a record nothing else is read, not even soul.md.
  if (!agent_cfg) return {user_message, ""};
  // A record that is not an object counts as having no system prompt; the later steps still add
  // their parts.
  std::string prompt = agent_cfg->is_object() ? platform::json::text_of(*agent_cfg, "system_prompt") : std::string();

  try {
    const auto soul_file = services.agent_folders().agent_dir(agent_path) / "soul.md";
    if (auto raw = platform::fs::read_file(soul_file)) {
      const std::string soul = text::strip(text::sanitize_utf8(*raw));
      // The persona goes first: soul "A" and system prompt "B" give "A", a blank line, then "B".
      if (!soul.empty()) prompt = prompt.empty() ? soul : soul + "\n\n" + prompt;
    }
  } catch (const std::exception& e) {
    chat_context_log()->debug("Agent {} soul.md injection failed: {}", agent_path, e.what());
  }

  try {
    if (services.config().organization.enabled) {
      std::vector<std::string> blocks;
      // Each block has its own handler, so a failing organization lookup does not cost the agent
      // its department block.
      try {
        if (auto b = chat_context_org_block(services); !b.empty()) blocks.push_back(std::move(b));
      } catch (const std::exception& e) {
        chat_context_log()->debug("Agent {} organization info injection failed: {}", agent_path, e.what());
      }
      try {
        if (auto b = chat_context_dept_block(services, agent_path); !b.empty()) blocks.push_back(std::move(b));
      } catch (const std::exception& e) {
        chat_context_log()->debug("Agent {} department info injection failed: {}", agent_path, e.what());
      }
      if (!blocks.empty()) prompt += "\n\n" + chat_context_join(blocks, "\n\n");
    }
  } catch (const std::exception& e) {
    chat_context_log()->debug("Agent {} organization context injection exception: {}", agent_path, e.what());
  }

  try {
    // A blank message gives the search nothing to match, so it is skipped.
    if (!text::strip(user_message).empty()) {
      const auto hits = services.search_agent_knowledge(agent_path, user_message, 3);
      if (hits.total_chunks > 0) {
        std::vector<std::string> snippets;
        int rank = 0;
        for (const auto& chunk : hits.chunks) {
          // Counted before the score filter, so a snippet keeps its place among the hits: scores
          // 0.6, 0.05 and 0.3 yield snippets 1 and 3. The bound is strict, so a score of exactly
          // 0.1 is dropped.
          ++rank;
          if (chunk.score > 0.1) snippets.push_back("[Knowledge base snippet " + std::to_string(rank) + "] " + chunk.content);
        }
        const std::string joined = chat_context_join(snippets, "\n\n");
        // Hits may all fall to the filter or hold only whitespace; the heading is then left out
        // too.
        if (!text::strip(joined).empty()) prompt += "\n\n## Agent Knowledge Base Reference\n" + joined;
      }
    }
  } catch (const std::exception& e) {
    chat_context_log()->debug("Agent KB search failed for {}: {}", agent_path, e.what());
  }
  return {user_message, prompt};
}

}  // namespace corvane::org
