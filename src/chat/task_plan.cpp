/*
 * Turns model output into checklists of text and status, and merges a new checklist with the
 * stored one. A plan arrives either as a JSON array in a fenced tasklist block or as Markdown list
 * lines; both parsers yield items with non-empty text and one of four known statuses, or nothing.
 * The merge pairs items by their stripped text, so a reworded step counts as a new one. The
 * store's getters return copies, so a changed list has to be set again to be kept.
 */
#include "chat/task_plan.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::chat {

namespace text = platform::text;

namespace {

// A text that is not a string is written out as JSON, so 5 becomes "5"; a missing or null one
// reads as empty.
std::string item_text(const Json& item) {
  if (!item.is_object()) return {};
  auto it = item.find("text");
  if (it == item.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A status that is not a string reads as empty and therefore never counts as "done".
std::string item_status(const Json& item) {
  if (!item.is_object()) return {};
  auto it = item.find("status");
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json make_item(std::string t, std::string status) { return Json{{"text", std::move(t)}, {"status", std::move(status)}}; }

bool is_known_status(const std::string& s) {
  return s == "done" || s == "blocked" || s == "pending" || s == "running";
}

// Keyword hints a model leaves in an open item's text.
std::string refine_pending(const std::string& t) {
  static const char* kRunning[] = {"in progress", "executing", "ongoing", "processing"};
  static const char* kBlocked[] = {"受阻", "block", "Wait", "Pause"};
  std::string low = text::lower(t);
  // Running hints are tested first and win when both kinds occur. Both sides are lower-cased
  // because some keywords carry capitals.
  for (auto* k : kRunning)
    if (text::contains(low, text::lower(k))) return "running";
  for (auto* k : kBlocked)
    if (text::contains(low, text::lower(k))) return "blocked";
  return "pending";
}

}  // namespace

std::string build_task_plan_context(const std::string&, const std::string&, const std::string&,
                                     const std::string&) {
  // The doubled backslashes put a literal \n into the prompt, so the create example stays a single
  // line.
  return "You are in execution mode: carry the user's task through to the end with your tools.\n"
         "\n"
         "## Core rules\n"
         "\n"
         "1. **Track task progress** with the `task-plan` tool:\n"
         "   - Create: `task-plan(action=\"create\", plan=\"- [ ] Step1\\n- [ ] Step2\")`\n"
         "   - Update: `task-plan(action=\"update\", task_index=0, completed=True)`\n"
         "   - Query: `task-plan(action=\"get\")`\n"
         "   A complex task (more than 3 steps) creates a plan first and updates the state after every step; "
         "a simple task (3 steps or fewer) may skip the plan.\n"
         "2. **Keep going**: while the task is unfinished, call the tools for the next step instead of stopping "
         "to report.\n"
         "3. **Finish with a summary**: when every step is done, give the completion summary in your reply.\n";
}

std::optional<Json> extract_task_list_json(const std::string& response_text) {
  // The lazy group ends at the first closing fence that follows a line break, so a later code
  // block is not swallowed.
  static const platform::Regex kBlock(R"(```tasklist[ \t]*\n(.*?)\n```)", platform::Regex::DotAll);
  auto m = kBlock.search(response_text);
  if (!m) return std::nullopt;
  // A parse failure becomes a discarded value, which the next check refuses together with
  // non-arrays and empty arrays.
  Json parsed = platform::json::parse(text::strip(m->str(1))).value_or(Json(Json::value_t::discarded));
  if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) return std::nullopt;
  Json items = Json::array();
  for (const auto& el : parsed) {
    if (!el.is_object()) continue;
    std::string t = text::strip(item_text(el));
    if (t.empty()) continue;
    std::string status = "pending";
    if (auto it = el.find("status"); it != el.end() && !it->is_null())
      status = text::lower(text::strip(it->is_string() ? it->get<std::string>() : it->dump()));
    // " Done " has become "done" by now; a word outside the four, such as "finished", falls back
    // to "pending".
    if (!is_known_status(status)) status = "pending";
    items.push_back(make_item(std::move(t), std::move(status)));
  }
  if (items.empty()) return std::nullopt;
  return items;
}

std::optional<Json> parse_task_plan(const std::string& plan_text) {
  static const platform::Regex kCheckbox(R"(^[-*\d.]+\s*\[([xX ])\]\s*(.*)$)");
  static const platform::Regex kTag(R"(^[-*\d.]+\s*\[(pending|running|done|blocked)\]\s*(.*)$)",
                                    platform::Regex::IgnoreCase);
  // Unlike the other two patterns it needs a blank after the marker, and it also takes "1) Build".
  static const platform::Regex kPlain(R"(^[-*\d.)]+\s+(.*)$)");
  std::string trimmed = text::strip(plan_text);
  if (trimmed.empty()) return std::nullopt;
  Json items = Json::array();
  for (const auto& raw : text::split(trimmed, "\n")) {
    std::string line = text::strip(raw);
    if (line.empty()) continue;
    std::string t, status;
    // The plain pattern would match "- [x] Ship" too and keep "[x] Ship" as an open item, so it is
    // tried last.
    if (auto m = kCheckbox.fullmatch(line)) {
      t = m->str(2);
      status = (m->group(1) == " ") ? "pending" : "done";
    } else if (auto m = kTag.fullmatch(line)) {
      t = m->str(2);
      status = text::lower(m->group(1));
    } else if (auto m = kPlain.fullmatch(line)) {
      t = m->str(1);
      if (text::starts_with(t, "#")) continue;
      status = "pending";
    } else {
      continue;
    }
    t = text::strip(t);
    if (t.empty()) continue;
    // Only open items are refined: "- [ ] Wait for the build" becomes "blocked", while a ticked
    // line stays "done" whatever its words.
    if (status == "pending") status = refine_pending(t);
    items.push_back(make_item(std::move(t), std::move(status)));
  }
  if (items.empty()) return std::nullopt;
  return items;
}

Json merge_task_lists(const Json& stored, const Json& model) {
  std::vector<Json> stored_items;
  if (stored.is_array())
    for (const auto& s : stored) stored_items.push_back(s);
  // Each stored item is matched at most once, so two steps with the same text pair off one by one.
  std::vector<bool> matched(stored_items.size(), false);
  std::vector<Json> result;
  if (model.is_array()) {
    for (const auto& m : model) {
      std::string t = text::strip(item_text(m));
      std::string status = item_status(m);
      for (std::size_t i = 0; i < stored_items.size(); ++i) {
        if (matched[i] || text::strip(item_text(stored_items[i])) != t) continue;
        matched[i] = true;
        // A finished step stays finished even if the model lists it as open again; otherwise the
        // model's status wins.
        if (item_status(stored_items[i]) == "done") status = "done";
        break;
      }
      result.push_back(make_item(t, status));
    }
  }
  // Finished items that the model left out are kept; unfinished ones it left out are dropped.
  for (std::size_t i = 0; i < stored_items.size(); ++i)
    if (!matched[i] && item_status(stored_items[i]) == "done") result.push_back(stored_items[i]);

  if (result.size() > MAX_TASK_ITEMS) {
    std::vector<Json> unfinished, finished;
    for (auto& r : result) (item_status(r) == "done" ? finished : unfinished).push_back(std::move(r));
    // Unfinished items are never cut. With 7 unfinished and 5 finished, room is 3 and from is 2,
    // so the last three finished ones stay; with 12 unfinished, room is 0 and all 12 remain.
    std::size_t room = unfinished.size() >= MAX_TASK_ITEMS ? 0 : MAX_TASK_ITEMS - unfinished.size();
    result = std::move(unfinished);
    std::size_t from = finished.size() > room ? finished.size() - room : 0;
    for (std::size_t i = from; i < finished.size(); ++i) result.push_back(std::move(finished[i]));
  }
  Json out = Json::array();
  for (auto& r : result) out.push_back(std::move(r));
  return out;
}

Json TaskListStore::get(const std::string& session_id) const {
  auto it = lists_.find(session_id);
  return it == lists_.end() ? Json::array() : *it;
}

Json TaskListStore::get_agent(const std::string& agent) const {
  auto it = agent_lists_.find(agent);
  return it == agent_lists_.end() ? Json::array() : *it;
}

}  // namespace corvane::chat
