// Sections of the context block that read the memory store: the memory index
// with the proactive recall, the abandoned-task warning and the recent summary.

#include <algorithm>
#include <map>

#include "agents/context_builder.hpp"
#include "agents/row_origin.hpp"
#include "data/permissions.hpp"
#include "tools/turn_origin.hpp"
#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "platform/text.hpp"

namespace corvane::agents {

namespace text = platform::text;

namespace {

// Shares the logger name of the context builder, so warnings from these sections appear among that
// builder's own messages.
auto context_memory_log() { return platform::get_logger("corvane.context_builder"); }

// Pairs the category part of a memory key with the label printed in the index line.
struct Category {
  const char* key;
  const char* label;
};
// The array order is the order of the groups in the index. The empty key at the end matches only
// keys whose category is empty, such as one ending in a dot; an unlisted category is not folded
// into "Other memories" but keeps its own name as its label.
constexpr Category kCategories[] = {
    {"user_intent", "User intent (highest priority)"},
    {"user_pref", "UserPreference"},
    {"error_pattern", "Error patterns (avoid repeating)"},
    {"skill_experience", "Skill experience"},
    {"task_summary", "Task summary"},
    {"conversation_insight", "Conversation insights"},
    {"conversation_summary", "ConversationSummary"},
    {"session_index", "HistorySession"},
    {"", "Other memories"},
};

// The memory index takes a bounded share of the context however many memories
// are stored: the most important ones and the most recently updated ones.
// Older or minor entries stay reachable through the recall_memory tool.
constexpr std::int64_t kIndexTopEntries = 60;
constexpr std::int64_t kIndexRecentEntries = 20;
// Applies to the text before escaping and without the "..." that marks a cut, so a printed line
// can be longer than this.
constexpr std::size_t kIndexLineChars = 200;

// Takes what follows the last dot: "a.b.user_pref" gives "user_pref", a key without a dot is its
// own category, and "a." gives an empty string.
std::string category_of(const std::string& key) {
  auto dot = key.rfind('.');
  return dot == std::string::npos ? key : key.substr(dot + 1);
}

// Both bounds are inclusive: 0.8 gets three stars and 0.6 gets two. The 0.5 that get_memory_index
// puts in place of a zero gets one.
std::string marks_of(double importance) {
  if (importance >= 0.8) return "★★★";
  if (importance >= 0.6) return "★★";
  return "★";
}

// The search is for case-sensitive substrings, so the phrase lists of the callers must be spelled
// as the text is expected to hold them. An empty list gives false.
bool contains_any(const std::string& s, std::initializer_list<const char*> phrases) {
  for (const char* p : phrases) {
    if (s.find(p) != std::string::npos) return true;
  }
  return false;
}

std::string role_label(const std::string& role) {
  if (role == "user") return "User";
  if (role == "assistant") return "Assistant";
  return role;
}

}  // namespace

// An empty result stands for a missing store, a failed read and a store with no entries alike;
// build_memory prints the same "(No memories yet)" line for the last two. Setting own_agent
// switches to the query for that one agent's memories.
std::vector<ContextBuilder::MemoryIndexEntry> ContextBuilder::get_memory_index(
    std::optional<std::int64_t> own_agent) const {
  std::vector<MemoryIndexEntry> out;
  if (!memory_manager) return out;
  try {
    const std::string now = now_timestamp();
    auto listed =
        own_agent ? memory_manager->list_agent_memory_index(*own_agent, now, kIndexTopEntries, kIndexRecentEntries)
                  : memory_manager->list_memory_index(now, kIndexTopEntries, kIndexRecentEntries);
    out.reserve(listed.size());
    for (auto& m : listed) {
      MemoryIndexEntry& e = out.emplace_back();
      e.id = std::move(m.id);
      e.key = std::move(m.key);
      e.summary = std::move(m.summary);
      e.importance = m.importance;
      // A stored importance of exactly zero is read as "not set" and becomes a middle value.
      if (e.importance == 0.0) e.importance = 0.5;
      // The store gives the content's first 61 characters: enough to tell a cut brief.
      e.content_brief = text::strip(text::replace_all(text::truncate(m.content, 60), "\n", " "));
      // The length is taken from the unstripped content: 61 characters show the first 60 and
      // "...", while exactly 60 show no dots.
      if (text::length(m.content) > 60) e.content_brief += "...";
      e.created_at = std::move(m.created_at);
      e.updated_at = std::move(m.updated_at);
    }
  } catch (const std::exception& e) {
    context_memory_log()->warn("Failed to get memory index: {}", e.what());
    // A throw in the middle of the loop can leave a half-filled entry behind, so the result is all
    // or nothing.
    out.clear();
  }
  return out;
}

// Produces two blocks, the index and the recall, and emits both with their opening and closing
// tags in every case. A non-null `recalled` supplies the recall block, even when the list is
// empty, and the store is then not searched; otherwise a non-blank `recall` text is used as the
// query.
std::string ContextBuilder::build_memory(const std::string& recall, const std::string& memory_context_prompt,
                                         std::optional<std::int64_t> own_agent,
                                         const std::vector<std::string>* recalled) const {
  if (!memory_manager) {
    return "<automemory_index>\n(Memory system not enabled)\n</automemory_index>\n"
           "<recall_memory>\n(Memory system not enabled)\n</recall_memory>";
  }
  std::vector<std::string> lines = {
      "<automemory_index>",
      "Below is your memory index (fuzzy memory), with all memory categories and summaries you have saved.",
      "If you need the full content of a specific memory, search for it with the recall_memory tool.",
      "",
  };
  std::vector<MemoryIndexEntry> index = get_memory_index(own_agent);
  if (index.empty()) {
    lines.push_back("(No memories yet)");
  } else {
    // A failure in here keeps the lines already added and appends a failure line. The closing tag
    // is pushed after this branch, so the block is closed either way.
    try {
      // The extra prompt appears only when the index has entries. Its lines are escaped one by
      // one, so text in it cannot open or close a tag of the block.
      if (!text::strip(memory_context_prompt).empty()) {
        for (const auto& raw : text::split(memory_context_prompt, "\n")) {
          std::string line = text::strip(raw);
          if (!line.empty()) lines.push_back(xml_escape(line));
        }
      }
      // Group by category: the fixed categories in their order, then the
      // others in order of first appearance.
      std::vector<std::string> order;
      // Holds pointers into `index`, which therefore must not grow, shrink or be reassigned while
      // the groups are in use.
      std::map<std::string, std::vector<const MemoryIndexEntry*>> groups;
      for (const auto& e : index) {
        std::string cat = category_of(e.key);
        // Must come before the next line, because groups[cat] creates the entry and the category
        // would then never be recorded in `order`.
        if (!groups.count(cat)) order.push_back(cat);
        groups[cat].push_back(&e);
      }
      std::vector<std::pair<std::string, std::string>> ordered;  // category, label
      for (const auto& c : kCategories) {
        if (groups.count(c.key)) ordered.emplace_back(c.key, c.label);
      }
      for (const auto& cat : order) {
        // Fixed categories were placed by the loop above; without this test they would be listed
        // twice.
        bool fixed = std::any_of(std::begin(kCategories), std::end(kCategories),
                                 [&](const Category& c) { return cat == c.key; });
        if (!fixed) ordered.emplace_back(cat, cat);
      }
      int n = 0;
      for (const auto& [cat, label] : ordered) {
        for (const MemoryIndexEntry* e : groups[cat]) {
          // Counted before the blank check, so an entry without text still uses up a number: if
          // the second of three is blank, the lines read 1 and 3. The count thus ends at the index
          // size given in the total line.
          ++n;
          std::string shown = text::strip(e->summary);
          if (shown.empty()) shown = text::strip(e->content_brief);
          if (shown.empty()) continue;
          // Cut before escaping, so that the cut cannot split an escape sequence in two.
          if (text::length(shown) > kIndexLineChars) shown = text::truncate(shown, kIndexLineChars) + "...";
          lines.push_back(std::to_string(n) + ". [" + label + "|" + marks_of(e->importance) + "] " +
                          xml_escape(shown));
        }
      }
      std::string latest;
      // Compares the timestamps as text, which finds the newest one only while their text order is
      // also their time order. Entries without a timestamp lose against any other.
      for (const auto& e : index) latest = std::max(latest, e.updated_at);
      lines.push_back("");
      lines.push_back("(total " + std::to_string(index.size()) +
                      " memory index entries, most recently updated: " + text::truncate(latest, 10) + ")");
      // A list this long is taken as possibly cut off, so the hint about searching appears from 60
      // entries on and is absent at 59.
      if (static_cast<std::int64_t>(index.size()) >= kIndexTopEntries)
        lines.push_back("(Only the most important and the newest memories are listed; search the others with "
                        "the recall_memory tool.)");
    } catch (const std::exception& e) {
      context_memory_log()->warn("automemory_index build failed: {}", e.what());
      lines.push_back(std::string("(Memory index build failed: ") + e.what() + ")");
    }
  }
  lines.push_back("</automemory_index>");

  std::vector<std::string> recall_lines;
  // Leaves recall_lines untouched for an empty list, which is how the code below recognises that
  // nothing was found. At most five items are printed, however many the caller hands over.
  auto list_recalled = [&recall_lines](const std::vector<std::string>& contents) {
    if (contents.empty()) return;
    recall_lines.push_back("<recall_memory>");
    for (std::size_t i = 0; i < contents.size() && i < 5; ++i) {
      std::string content = text::strip(contents[i]);
      if (!content.empty()) recall_lines.push_back(std::to_string(i + 1) + ". " + xml_escape(content));
    }
    recall_lines.push_back("</recall_memory>");
  };
  std::string query = text::strip(recall);
  // Whether a recall ran and found nothing: the line says so only then.
  bool found_none = false;
  if (recalled) {
    // The turn's recall ran already (its lines are in the index part above):
    // the same memories, in full.
    list_recalled(*recalled);
    found_none = recall_lines.empty();
  } else if (!query.empty()) {
    try {
      auto found = own_agent ? memory_manager->search_agent_memories(query, *own_agent, 5)
                             : memory_manager->search(query, "", "", 5, "hybrid");
      std::vector<std::string> contents;
      for (const auto& m : found) contents.push_back(m.content);
      list_recalled(contents);
      found_none = recall_lines.empty();
    } catch (const std::exception& e) {
      context_memory_log()->warn("recall_memory search failed: {}", e.what());
      // Drops a partly built block. found_none is still false here, so a failed search is reported
      // as "no recall for this turn" and not as a search without results.
      recall_lines.clear();
    }
  }
  if (recall_lines.empty()) {
    recall_lines = {"<recall_memory>",
                    found_none ? "(no proactively recalled memories)" : "(no recall for this turn)",
                    "</recall_memory>"};
  }
  return text::join(lines, "\n") + "\n" + text::join(recall_lines, "\n");
}

// Builds a warning from the session's user intents that contain a phrase of giving up. The result
// is empty when there is no store, no session, no match or an error, so the section then vanishes
// as a whole.
std::string ContextBuilder::build_task_abandonment(const std::string& session_id) const {
  if (!memory_manager || session_id.empty()) return {};
  try {
    const std::string now = now_timestamp();
    std::vector<std::string> tasks;
    for (const auto& m : memory_manager->list_user_intents(session_id, now, 5)) {
      const std::string& content = m.content;
      const std::string& summary = m.summary;
      const std::string& created = m.created_at;
      const std::string& updated = m.updated_at;
      // Content and summary are tested together, so a phrase in either one is enough.
      if (!contains_any(content + " " + summary, {"no need", "Stop", "Cancel", "ignore", "forget it", "no longer",
                                                  "abandon", "Terminate", "don't do", "don't continue"})) {
        continue;
      }
      std::string task = summary.empty() ? text::truncate(content, 200) : summary;
      std::string when = updated.empty() ? created : updated;
      // Numbered by the tasks kept so far, so skipped intents leave no gaps.
      tasks.push_back(std::to_string(tasks.size() + 1) + ". [" + text::truncate(when, 19) + "] " +
                      xml_escape(task));
    }
    if (tasks.empty()) return {};
    std::vector<std::string> lines = {
        "<task_abandonment>",
        "The user has explicitly abandoned or stopped the following tasks. You must not continue executing "
        "these tasks!",
        "Even if the user asked for them before, and even if the whole conversation history is about them, you "
        "must not continue.",
        "Respond to the user's current, new request; do not go back to old tasks.",
        "",
    };
    lines.insert(lines.end(), tasks.begin(), tasks.end());
    lines.push_back("");
    lines.push_back(
        "If the user's current message relates to an abandoned task, tell the user clearly that the "
        "task has been stopped, and ask what they want now.");
    lines.push_back("</task_abandonment>");
    return text::join(lines, "\n");
  } catch (const std::exception& e) {
    context_memory_log()->debug("task_abandonment build failed: {}", e.what());
    return {};
  }
}

// Condenses one page of the session's user and assistant records into short lines, with the user's
// urgent or stopping words placed first. Like the abandonment section it returns an empty string
// when there is nothing to show or something fails.
std::string ContextBuilder::build_recent_summary(const std::string& session_id,
                                                 const std::optional<std::string>& agent_path,
                                                 const std::vector<std::string>& started_by) const {
  if (!memory_manager || session_id.empty()) return {};
  try {
    auto page = memory_manager->get_conversation(session_id, 30, 0, {"user", "assistant"});
    if (page.empty()) return {};
    // A missing path and an empty one both mean the main agent. The path decides from whose point
    // of view row_words reads each record.
    const std::string agent = agent_path && !agent_path->empty() ? *agent_path : std::string(data::kMainAgentPath);
    // Fetched once for the whole page, so the loop below needs no store call per record.
    const auto older = memory_manager->records_without_origin(session_id, page.items);
    std::vector<std::string> intents;
    std::vector<std::string> normal;
    std::size_t total = 0;
    for (auto it = page.items.rbegin(); it != page.items.rend(); ++it) {
      // Other agents' words are read as theirs, as the replayed history
      // reads them; a record that binds the turn (row_words) stays out
      // unless its writers are among the turn's starters.
      const auto unrecorded = older.find(it->id);
      // The last-but-one argument tells whether the record is in `older`, the one before the agent
      // carries the value found there; the && keeps end() from being dereferenced.
      const RowWords words = row_words(it->origin.value_or(std::string()), it->role, unrecorded != older.end(),
                                       unrecorded != older.end() && unrecorded->second, agent);
      // One writer outside started_by is enough to leave a binding record out: writers A and B
      // with only A as starter means skipped. With no writers the test is false and the record
      // stays.
      if (words.binds && std::any_of(words.writers.begin(), words.writers.end(), [&started_by](const std::string& a) {
            return std::find(started_by.begin(), started_by.end(), a) == started_by.end();
          }))
        continue;
      std::string content = text::strip(it->content);
      if (content.empty()) continue;
      // Marked before the cut, so the mark counts towards the 500 characters.
      if (it->role == "user") content = marked_as_sent_by(words.writers, content);
      std::string cut = core::truncate_str(content, 500);
      std::string line = role_label(it->role) + ": " + xml_escape(cut);
      // Tests the uncut text, so a phrase beyond the cut still lifts the line into the first
      // group. Assistant records are never lifted.
      if (it->role == "user" && contains_any(content, {"no need", "Stop", "Cancel", "ignore", "forget it", "switch",
                                                        "change", "immediately", "right away", "hurry up"})) {
        intents.push_back("[Important] " + line);
        total += text::length(cut) + 20;
      } else {
        normal.push_back(line);
        total += text::length(cut) + 10;
      }
      // Checked after the line is added, so the line that crosses the limit is kept. Normal lines
      // of 500 characters count 510 each: fifteen make 7650, the sixteenth makes 8160 and ends the
      // loop.
      if (total > 8000) break;
    }
    if (intents.empty() && normal.empty()) return {};
    std::vector<std::string> lines = {"<recent_summary>"};
    lines.insert(lines.end(), intents.begin(), intents.end());
    lines.insert(lines.end(), normal.begin(), normal.end());
    lines.push_back("</recent_summary>");
    return text::join(lines, "\n");
  } catch (const std::exception& e) {
    context_memory_log()->debug("recent_summary build failed: {}", e.what());
    return {};
  }
}

}  // namespace corvane::agents
