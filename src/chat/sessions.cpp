#include "chat/sessions.hpp"

#include <spdlog/spdlog.h>


#include <algorithm>
#include <limits>
#include <unordered_map>

#include "platform/logger.hpp"
#include "core/config.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/text.hpp"

namespace corvane::chat {

namespace {

// Internal fields of stored messages that API answers never show.
const std::vector<std::string>& hidden_message_keys() {
  static const std::vector<std::string> k = {"llm_input", "llm_output", "llm_callback", "tool_result_raw"};
  return k;
}


bool hidden_message_key(const std::string& key) {
  const auto& hidden = hidden_message_keys();
  return std::find(hidden.begin(), hidden.end(), key) != hidden.end();
}

Json message_json(const data::SessionMessageEntry& e, bool with_agent_id) {
  Json m = Json::object();
  m["role"] = e.role;
  m["content"] = e.content;
  m["time"] = e.created_at;
  m["key"] = e.key;
  m["id"] = e.id;  // the key a client pages by ("after" / "before")
  const Json& meta = e.metadata;
  if (meta.is_object()) {
    if (meta.contains("images") && meta["images"].is_array() && !meta["images"].empty()) m["images"] = meta["images"];
    if (meta.contains("files") && meta["files"].is_array()) {
      Json files = Json::array(), media = Json::array();
      for (const auto& f : meta["files"]) {
        bool is_media = f.is_object() && f.contains("_type") && f["_type"] == "media";
        (is_media ? media : files).push_back(f);
      }
      if (!files.empty()) m["_files"] = std::move(files);
      if (!media.empty()) m["_media"] = std::move(media);
    }
    if (e.key == "tool_call" && meta.contains("tool_result")) m["metadata"] = Json{{"tool_result", meta["tool_result"]}};
  }
  if (with_agent_id) m["agent_id"] = e.agent_id;
  // Whose words the record is: agent paths joined by ","; empty for a person's.
  m["origin"] = e.origin.value_or(std::string());
  return m;
}


// The memory numbers an agent's records are filed under: agent 1's turns
// that name no agent (chat platforms, the console) are filed under
// "main_agent", its web turns under "1"; both are agent 1's. Never adds a
// number to the store.
std::vector<std::int64_t> agent_numbers(data::MemoryManager& mem, const std::string& agent) {
  if (data::agent_reference(agent) != data::kMainAgentPath) return {mem.get_agent_id(agent)};
  std::vector<std::int64_t> out{mem.get_agent_id(std::string(data::kMainAgentPath))};
  for (const auto& [number, name] : mem.list_agent_numbers())
    if ((name == "main_agent" || name == "default") && std::find(out.begin(), out.end(), number) == out.end())
      out.push_back(number);
  return out;
}

}  // namespace

std::string SessionHandlers::list_sessions(const std::string& agent) {
  auto mem = sources_.memory();
  if (!mem) return "[]";

  // Display names of agent numbers.
  std::unordered_map<std::int64_t, std::string> number_names;
  std::unordered_map<std::int64_t, std::string> number_paths;
  try {
    std::unordered_map<std::string, std::string> path_names;
    for (auto& [path, name] : sources_.agent_names())
      if (!path.empty()) path_names[path] = name.empty() ? path : std::move(name);
    if (!path_names.contains(data::kMainAgentPath)) path_names[data::kMainAgentPath] = "Full-access agent";
    for (const auto& [id, filed_as] : mem->list_agent_numbers()) {
      // Agent 1's records filed under one of its other names ("main_agent",
      // "default": its chat platforms' and console's) are listed as "1", as its web turns are.
      const std::string path = data::agent_reference(filed_as);
      number_paths[id] = path;
      auto it = path_names.find(path);
      number_names[id] = it != path_names.end() ? it->second : path;
    }
  } catch (const std::exception&) {
    number_names.clear();
  }

  auto summaries = agent.empty() ? mem->list_session_summaries(std::nullopt)
                                 : mem->list_session_summaries(agent_numbers(*mem, agent));
  std::erase_if(summaries, [](const auto& s) { return s.session_id.rfind("group_", 0) == 0; });
  if (summaries.empty()) return "[]";
  std::vector<std::string> ids;
  ids.reserve(summaries.size());
  for (const auto& summary : summaries) ids.push_back(summary.session_id);
  if (!agent.empty()) {
    // An agent's sessions are those it owns: its records in another's session make it no session of its own.
    const auto owners = mem->owners_of(ids);
    const std::string path = data::agent_reference(agent);
    std::erase_if(summaries, [&owners, &path](const auto& s) {
      auto it = owners.find(s.session_id);
      return it == owners.end() || it->second != path;
    });
    if (summaries.empty()) return "[]";
    ids.clear();
    for (const auto& summary : summaries) ids.push_back(summary.session_id);
  }
  auto names = mem->list_session_names(ids);

  // Written as the JSON text directly: a list of a hundred small objects
  // costs less as text than as a tree built, written and freed again.
  const std::string none;
  auto text_of = [&none](const auto& map, const auto& key) -> const std::string& {
    auto it = map.find(key);
    return it != map.end() ? it->second : none;
  };
  std::string out;
  out.reserve(summaries.size() * 256);
  out += '[';
  for (const auto& summary : summaries) {
    if (out.size() > 1) out += ", ";
    const std::string& sid = summary.session_id;
    out += "{\"id\": ";
    platform::json::dump_string_to(out, sid);
    out += ", \"messages\": ";
    out += std::to_string(summary.messages);
    out += ", \"last\": ";
    platform::json::dump_string_to(out, summary.last);
    out += ", \"agent_id\": ";
    platform::json::dump_string_to(out, text_of(number_paths, summary.agent_id));
    out += ", \"agent_name\": ";
    platform::json::dump_string_to(out, text_of(number_names, summary.agent_id));
    out += ", \"agent_db_id\": ";
    out += std::to_string(summary.agent_id);
    out += ", \"display_name\": ";
    platform::json::dump_string_to(out, text_of(names, sid));
    out += ", \"preview\": ";
    platform::json::dump_string_to(out, platform::text::truncate(summary.preview, 100));
    out += '}';
  }
  out += ']';
  return out;
}

Json SessionHandlers::agent_sessions(const std::string& name) {
  Json out = Json::object();
  out["name"] = name;
  out["avatar_color"] = core::agent_color(name);
  if (auto rec = sources_.read_agent_config(name); rec && rec->is_object())
    for (auto& [k, v] : rec->items()) out[k] = v;
  // The agent's own chat-platform credentials leave masked, as the agent routes show them.
  for (const char* key : {"platform_token", "platform_app_secret"})
    if (auto it = out.find(key); it != out.end() && it->is_string()) *it = core::mask_api_key(it->get<std::string>());
  Json sessions = Json::array();
  auto mem = sources_.memory();
  if (mem) {
    auto summaries = mem->list_agent_session_summaries(agent_numbers(*mem, name));
    // Only the sessions the agent owns: its records in another's session make it no session of its own.
    std::vector<std::string> listed;
    for (const auto& summary : summaries) listed.push_back(summary.session_id);
    const auto owners = mem->owners_of(listed);
    const std::string path = data::agent_reference(name);
    std::erase_if(summaries, [&owners, &path](const auto& s) {
      auto it = owners.find(s.session_id);
      return it == owners.end() || it->second != path;
    });
    std::vector<std::string> ids;
    for (const auto& summary : summaries) {
      Json item = Json::object();
      item["id"] = summary.session_id;
      item["messages"] = summary.messages;
      item["last"] = summary.last;
      item["display_name"] = "";
      ids.push_back(summary.session_id);
      sessions.push_back(std::move(item));
    }
    if (!ids.empty()) {
      auto names = mem->list_session_names(ids);
      for (auto& item : sessions)
        if (auto it = names.find(item["id"].get<std::string>()); it != names.end()) item["display_name"] = it->second;
    }
  }
  out["sessions"] = std::move(sessions);
  return out;
}

JsonReply SessionHandlers::messages(const std::string& sid, const MessageQuery& query, bool with_agent_id) {
  try {
    const std::int64_t limit = std::min<std::int64_t>(query.limit, 500);
    const std::int64_t offset = std::clamp<std::int64_t>(query.offset, 0, kMaxMessageOffset);
    auto mem = sources_.memory();
    if (!mem) return {Json::array()};
    std::optional<std::int64_t> agent_id;
    if (!query.agent.empty()) agent_id = mem->get_agent_id(query.agent);
    Json out = Json::array();
    if (limit > 0) {
      // Pages by key: "after" (or "before") names the id of a record the
      // client already has, so a deep page costs what a first page costs.
      // A plain offset still works for older clients.
      data::MemoryManager::PageCursor cursor;
      cursor.after = query.after;
      cursor.before = query.before;
      auto page = offset > 0 && cursor.after.empty() && cursor.before.empty()
                      ? mem->get_conversation(sid, limit, offset, {}, agent_id)
                      : mem->get_conversation_page(sid, limit, cursor, agent_id);
      for (const auto& e : page.items) {
        if (hidden_message_key(e.key)) continue;
        out.push_back(message_json(e, with_agent_id));
      }
    }
    // An id no session has had is not found; a cleared or empty session (its
    // owner is kept) is an empty page.
    if (out.empty() && !mem->owner_of(sid)) return {Json{{"error", "No session " + sid}}, 404};
    return {out};
  } catch (const std::exception& e) {
    return {Json{{"error", "Failed to load messages: " + platform::text::truncate(e.what(), 200)}}, 500};
  }
}

std::string SessionHandlers::raw_messages(const std::string& sid, std::int64_t limit, std::int64_t offset) {
  offset = std::max<std::int64_t>(offset, 0);
  auto mem = sources_.memory();
  if (!mem) return "[]";
  offset = std::min(offset, kMaxMessageOffset);
  limit = limit <= 0 ? kRawDefaultLimit : std::min(limit, kRawMostLimit);
  // Up to kRawMostLimit records: written straight from the rows as JSON text.
  std::string out = "[";
  mem->for_each_record(sid, limit, offset, [&out](const data::MemoryManager::RecordView& r) {
    if (out.size() > 1) out += ", ";
    out += "{\"role\": ";
    platform::json::dump_string_to(out, r.role);
    out += ", \"content\": ";
    platform::json::dump_string_to(out, r.content);
    out += ", \"time\": ";
    platform::json::dump_string_to(out, r.created_at);
    out += ", \"key\": ";
    platform::json::dump_string_to(out, r.key);
    out += ", \"id\": ";
    platform::json::dump_string_to(out, r.id);
    out += '}';
  });
  out += ']';
  return out;
}

Json SessionHandlers::delete_session(const std::string& sid) {
  sources_.cleanup_session_state(sid);
  return delete_session_records(sid);
}

Json SessionHandlers::delete_session_records(const std::string& sid) {
  if (auto mem = sources_.memory()) {
    auto n = mem->delete_session(sid);
    platform::get_logger("corvane.api")->info("Deleted session {} ({} records)", sid, n);
  }
  return Json{{"ok", true}, {"deleted", true}};
}

platform::Task<Json> SessionHandlers::clear_session(std::string sid) {
  co_await sources_.clear_conversation(std::move(sid));
  Json out = Json::object();
  out["ok"] = true;
  out["cleared"] = true;
  co_return out;
}

JsonReply SessionHandlers::rename_session(const std::string& sid, std::string name) {
  name = platform::text::strip(name);
  if (name.empty()) return {Json{{"ok", false}, {"error", "Name cannot be empty"}}, 400};
  if (platform::text::length(name) > 100) return {Json{{"ok", false}, {"error", "Name cannot exceed 100 characters"}}, 400};
  if (auto mem = sources_.memory()) mem->rename_session(sid, name);
  return {Json{{"ok", true}, {"name", name}}};
}

}  // namespace corvane::chat
