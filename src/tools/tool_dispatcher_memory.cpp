// Handlers of the memory tools: long-term memories, the search over past chat
// records, and conversation titles. The main agent reads the whole store:
// every agent's conversations and memories. Every other agent reads its own:
// the records of its own turns and the memories filed under its number (what
// it saved and what the summaries of its own conversations kept); what it
// saves is stored under its number and never replaces another agent's
// memory. A turn that took another agent's input (a private message, an
// alarm or a mention of it) saves no memory: what that agent wrote never
// becomes the memories of the agent answering. Such a turn reads of the
// agent's own only what each agent that started it may read as well (the
// main agent reads every agent's, so it narrows nothing): no memories, and
// no chat records beyond the conversation the turn runs in, which it renames
// alone. The store runs on the worker pool; saves take one lock around the
// duplicate check and the write, so two saves of the same insight are
// handled one after the other and the second finds the first. An agent
// renames only its own conversations.
// Whatever another agent wrote or saved is shown as that agent's: a found
// chat record names the agents its stored origin names besides the caller,
// and a recalled memory the agent it is filed under.

#include <algorithm>
#include <map>
#include <mutex>

#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "tools/route_rule.hpp"
#include "tools/starter_reach.hpp"
#include "tools/tool_dispatcher.hpp"
#include "tools/tool_params.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::tools {

namespace {

namespace tp = tool_params;
namespace text = platform::text;

std::shared_ptr<spdlog::logger> memtool_log() { return platform::get_logger("corvane.tool_dispatcher"); }

constexpr const char* kNoMemoryStore = "Memory manager not initialized";

std::mutex& memtool_save_mutex() {
  // No owner: serialises the saves of every dispatcher in the process; holds no data.
  static std::mutex mu;
  return mu;
}

// What a save did: the updated record's id, or empty for a new record.
struct MemtoolSaveOutcome {
  std::string updated_id;
};

// The memory number whose rows the calling agent reads: unset for the main
// agent in its own and people's turns (the whole store); in a turn other
// agents started, the main agent's own number.
std::optional<std::int64_t> memtool_view(data::MemoryManager& mem, const std::string& caller,
                                         const TurnStarters& others) {
  auto view = mem.own_view_number(caller);
  if (!view && !others.empty()) view = mem.memory_owner_number(caller);
  return view;
}

// Why a turn other agents started reads none of `what` of its agent.
std::string starter_refusal(const RequestContext& request, const std::string& starter, const std::string& agent,
                            const std::string& what) {
  return "[Permission] " + narrowing_named(request, {starter}) + " may not read " + what + " of agent " + agent +
         ", so neither may this turn";
}

// The label of a found chat record: whose words it is, by its stored origin.
// A record of another agent's text is never shown as the person's or as the
// caller's own: it names that agent.
std::string memtool_record_label(const data::SessionMessageEntry& m, const std::string& caller) {
  const TurnStarters others = starters_besides(setters_from_stored(m.origin.value_or(std::string())), caller);
  const std::string who = (others.size() == 1 ? "agent " : "agents ") + starters_text(others);
  if (m.role == "user") return others.empty() ? "User" : "Sent by " + who + ", not by the user";
  if (m.role == "assistant") return others.empty() ? "Assistant" : "Reply of " + who;
  return others.empty() ? m.role : m.role + " of " + who;
}

}  // namespace

// The refusal of a save in a turn that took other agents' input; nothing in
// a turn of the agent's own or a person's.
std::optional<std::string> ToolDispatcher::started_turn_refusal(const ToolCall& call, std::string_view what) const {
  const TurnStarters others = starters_besides(call.request.started_by, calling_agent(call));
  if (others.empty()) return std::nullopt;
  return "[Permission] This turn took the words of agent " + starters_text(others) + ": what another agent wrote "
         "is not kept as " + std::string(what) + " of agent " + calling_agent(call) +
         ". Answer the message instead; a person or the agent itself may save it later.";
}

platform::Task<Json> ToolDispatcher::exec_save_memory(const ToolCall& call) {
  const std::string content = text::strip(tp::text(call.params, "content"));
  if (content.empty()) co_return tool_failure("Missing content parameter");
  std::string key = tp::text(call.params, "key");
  if (key.empty()) key = "conversation_insight";
  if (!memory_manager) co_return tool_failure(kNoMemoryStore);
  if (auto refusal = started_turn_refusal(call, "a memory")) co_return tool_failure(*refusal);
  try {
    auto save = [mem = memory_manager, content, key, caller = calling_agent(call)] {
      std::lock_guard lock(memtool_save_mutex());
      MemtoolSaveOutcome out;
      // The main agent's memories are those under number 1. A save replaces
      // only a memory of the caller's own whose every word it repeats; a
      // text that changes a word is kept beside the older one.
      const std::int64_t owner = mem->own_view_number(caller).value_or(1);
      auto saved = mem->save_agent_memory(owner, key, content);
      if (saved.updated) out.updated_id = saved.id;
      return out;
    };
    MemtoolSaveOutcome saved = co_await platform::offload(save);
    if (!saved.updated_id.empty()) {
      memtool_log()->info("[{}] Global memory updated: {}", call.task_id, saved.updated_id);
      Json r = tool_success("Memory updated (ID: " + saved.updated_id + ")");
      r["key"] = key;
      co_return r;
    }
    memtool_log()->info("[{}] Global memory saved (key={})", call.task_id, key);
    Json r = tool_success("Memory saved (category: " + key + ")");
    r["key"] = key;
    co_return r;
  } catch (const std::exception& e) {
    memtool_log()->warn("[{}] Failed to save memory: {}", call.task_id, e.what());
    co_return tool_failure(std::string("Failed to save memory: ") + e.what());
  }
}

platform::Task<Json> ToolDispatcher::exec_recall_memory(const ToolCall& call) {
  const std::string query = text::strip(tp::text(call.params, "query"));
  if (query.empty()) co_return tool_failure("Missing query parameter");
  if (!memory_manager) co_return tool_failure(kNoMemoryStore);
  if (const auto withheld = reach_withheld_by(call.request.started_by, calling_agent(call), OwnData::memories))
    co_return tool_failure(starter_refusal(call.request, *withheld, calling_agent(call), "the memories"));
  try {
    const std::int64_t limit = tp::whole_number(call.params, "limit", 5);
    // The main agent recalls every agent's memories, its own and the
    // person's first where another agent's hold no more of the words; another
    // agent its own. A memory another agent saved is shown as that agent's,
    // never as the caller's own knowledge of the person.
    struct Recalled {
      std::vector<data::MemoryEntry> found;
      std::map<std::int64_t, std::string> agents;  // memory number -> agent path
    };
    auto find = [mem = memory_manager, query, limit, caller = calling_agent(call),
                 others = starters_besides(call.request.started_by, calling_agent(call))] {
      Recalled out;
      const auto view = memtool_view(*mem, caller, others);
      out.found = view ? mem->recall_memories(query, view, limit)
                       : mem->recall_memories_own_first(query, mem->memory_owner_number(caller), limit);
      if (!out.found.empty())
        for (const auto& [number, name] : mem->list_agent_numbers()) out.agents[number] = data::agent_reference(name);
      return out;
    };
    const Recalled recalled = co_await platform::offload(find);
    const auto& found = recalled.found;
    if (found.empty()) {
      Json r = tool_success("No related memories found");
      r["results"] = Json::array();
      co_return r;
    }
    const std::string caller = data::agent_reference(calling_agent(call));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < found.size() && static_cast<std::int64_t>(i) < limit; ++i) {
      auto it = recalled.agents.find(found[i].agent_id);
      const std::string saver = it != recalled.agents.end() ? it->second : std::to_string(found[i].agent_id);
      std::string line = std::to_string(i + 1) + ". ";
      if (saver != caller) line += "[Saved by agent " + saver + ", not by you nor the user] ";
      lines.push_back(line + found[i].content);
    }
    memtool_log()->info("[{}] Memory search returned {} results", call.task_id, found.size());
    Json r = tool_success(text::join(lines, "\n"));
    r["count"] = found.size();
    co_return r;
  } catch (const std::exception& e) {
    memtool_log()->warn("[{}] Failed to search memory: {}", call.task_id, e.what());
    co_return tool_failure(std::string("Failed to search memory: ") + e.what());
  }
}

platform::Task<Json> ToolDispatcher::exec_search_chat_history(const ToolCall& call) {
  const std::string query = text::strip(tp::text(call.params, "query"));
  if (query.empty()) co_return tool_failure("Missing query parameter");
  std::string session_id = tp::text(call.params, "session_id");
  if (!memory_manager) co_return tool_failure(kNoMemoryStore);
  // A turn other agents started searches the conversation it runs in, and no other.
  if (const auto withheld = reach_withheld_by(call.request.started_by, calling_agent(call), OwnData::history)) {
    const std::string& own = call.request.session_id;
    if (own.empty() || (!session_id.empty() && session_id != own))
      co_return tool_failure(starter_refusal(call.request, *withheld, calling_agent(call), "the other conversations"));
    session_id = own;
  }
  try {
    const std::int64_t limit = tp::whole_number(call.params, "limit", 10);
    auto find = [mem = memory_manager, query, session_id, limit, caller = calling_agent(call),
                 others = starters_besides(call.request.started_by, calling_agent(call))] {
      return mem->search_chat_history(query, session_id, limit, "hybrid", memtool_view(*mem, caller, others));
    };
    auto found = co_await platform::offload(find);
    const std::string caller = data::agent_reference(calling_agent(call));
    if (found.empty()) {
      Json r = tool_success("No chat records found related to '" + query + "'");
      r["results"] = Json::array();
      co_return r;
    }
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < found.size() && static_cast<std::int64_t>(i) < limit; ++i) {
      const auto& m = found[i];
      std::string block = std::to_string(i + 1) + ". [" + memtool_record_label(m, caller) + "] [" +
                          text::truncate(m.created_at, 16) + "]";
      if (session_id.empty()) block += " (Session:" + text::truncate(m.session_id, 8) + "...)";
      block += "\n" + text::truncate(m.content, 500);
      blocks.push_back(std::move(block));
    }
    memtool_log()->info("[{}] Chat history search returned {} records", call.task_id, blocks.size());
    Json r = tool_success(text::join(blocks, "\n\n"));
    r["count"] = blocks.size();
    co_return r;
  } catch (const std::exception& e) {
    memtool_log()->warn("[{}] Failed to search chat records: {}", call.task_id, e.what());
    co_return tool_failure(std::string("Failed to search chat records: ") + e.what());
  }
}

platform::Task<Json> ToolDispatcher::exec_update_title(const ToolCall& call) {
  const std::string title = text::strip(tp::text(call.params, "title"));
  if (title.empty()) co_return tool_failure("Missing title parameter");
  const std::string session_id = tp::text(call.params, "session_id");
  if (!memory_manager || session_id.empty())
    co_return tool_failure("Memory manager not initialized or missing session_id");
  if (const auto withheld = reach_withheld_by(call.request.started_by, calling_agent(call), OwnData::history);
      withheld && session_id != call.request.session_id)
    co_return tool_failure("[Permission] " + narrowing_named(call.request, {*withheld}) + " may not rename the "
                           "conversations of agent " + calling_agent(call) + ": this turn renames only its own");
  // Another conversation than the turn's own is renamed as the rename route
  // decides, by the session's recorded owner (records in it name no owner).
  if (session_id != call.request.session_id) {
    const SkillCall sc = skill_call(call);
    if (auto refusal = co_await route_refusal(sc, "PUT", "/api/sessions/" + route_segment(session_id) + "/rename")) {
      memtool_log()->warn("[{}] Refused renaming session {} for agent {}: not its conversation", call.task_id,
                          session_id, calling_agent(call));
      co_return tool_failure(*refusal);
    }
  }
  try {
    const std::string name = text::truncate(title, 20);
    auto rename = [mem = memory_manager, session_id, name] {
      mem->rename_session(session_id, name);
      return true;
    };
    co_await platform::offload(rename);
    memtool_log()->info("[{}] Session title updated: {} -> {}", call.task_id, session_id, name);
    co_return tool_success("Session title updated to: " + name);
  } catch (const std::exception& e) {
    memtool_log()->warn("[{}] Failed to update session title: {}", call.task_id, e.what());
    co_return tool_failure(std::string("Failed to update session title: ") + e.what());
  }
}

}  // namespace corvane::tools
