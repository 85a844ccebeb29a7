// Member display fields of group records and department names of an agent,
// shared by the group, agent-chat and private-chat handlers.
#include <map>

#include "web/api_server.hpp"

namespace corvane::web {

// Changes `group` in place and returns the same reference. Display fields already present are
// kept, even when null or empty, because only their presence is tested.
Json& APIServer::enrich_group_dict(Json& group) {
  if (!group.is_object()) return group;
  auto members = group.find("members");
  if (members == group.end() || !members->is_array() || members->empty()) return group;

  struct Display {
    std::string name, emoji, color;
  };
  // Lives for one call, so an agent listed several times has its configuration read once.
  // References into a std::map survive later insertions, which lets `lookup` return one.
  std::map<std::string, Display> seen;
  auto lookup = [&](const std::string& path) -> const Display& {
    auto it = seen.find(path);
    if (it != seen.end()) return it->second;
    // Stands when there is no hook, no configuration or one that is not an object. Otherwise each
    // field falls back on its own.
    Display d{path, "🤖", ""};
    std::optional<Json> cfg;
    if (options_.hooks.read_agent_config) cfg = options_.hooks.read_agent_config(path);
    if (cfg && cfg->is_object()) {
      auto text = [&](const char* key, const std::string& fallback) {
        auto v = cfg->find(key);
        return (v != cfg->end() && v->is_string()) ? v->get<std::string>() : fallback;
      };
      d = Display{text("name", path), text("avatar_emoji", "🤖"), text("avatar_color", "")};
    }
    return seen.emplace(path, std::move(d)).first->second;
  };

  for (auto& m : *members) {
    if (!m.is_object()) continue;
    std::string path = m.contains("agent_path") && m["agent_path"].is_string() ? m["agent_path"].get<std::string>() : "";
    // A member without a usable path gets empty texts, not the default emoji.
    Display d = path.empty() ? Display{"", "", ""} : lookup(path);
    if (!m.contains("agent_name")) m["agent_name"] = d.name;
    if (!m.contains("avatar_emoji")) m["avatar_emoji"] = d.emoji;
    if (!m.contains("avatar_color")) m["avatar_color"] = d.color;
  }
  return group;
}

std::vector<std::string> APIServer::get_agent_dept_names(const std::string& agent_path) {
  std::vector<std::string> names;
  const ApiServerHooks& hooks = options_.hooks;
  if (!hooks.agent_departments) return names;
  try {
    for (const auto& dept : hooks.agent_departments(agent_path)) {
      std::optional<Json> rec;
      if (hooks.get_dept) rec = hooks.get_dept(dept);
      // A department without a named record is listed under its own key, so it is not lost from
      // the list.
      if (rec && rec->is_object() && rec->contains("name") && (*rec)["name"].is_string())
        names.push_back((*rec)["name"].get<std::string>());
      else
        names.push_back(dept);
    }
  } catch (const std::exception&) {
    // The list ends where the failure happened.
  }
  return names;
}

std::optional<Json> APIServer::department_record(const std::string& path) const {
  // Unlike get_agent_dept_names, this lets an exception from the hook reach the caller.
  if (!options_.hooks.get_dept || path.empty()) return std::nullopt;
  return options_.hooks.get_dept(path);
}

}  // namespace corvane::web
