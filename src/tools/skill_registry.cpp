/*
 * Keeps the skills in one ordered list, looked up by name, and runs them. Discovery fills the
 * list, first from the built-in kinds and then from the package folders, and leaves names already
 * present alone, so whatever registers first keeps its name. Switching a skill off only records
 * its name in a separate set, which lookups, schemas and runs consult while the skill stays
 * registered. A run goes from lookup through validation to the skill, and its exceptions become
 * failed results, except for a stop of the awaiting task. The package queries compare normalized
 * folder paths, not names.
 */
#include "tools/skill_registry.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "tools/markdown_skill.hpp"
#include "tools/program_folder.hpp"
#include "tools/tool_tables.hpp"

namespace corvane::tools {

namespace {

std::shared_ptr<spdlog::logger> skill_registry_log() { return platform::get_logger("corvane.skills"); }

// Orders by category first and name second; a missing or non-text field counts as "" and so sorts
// to the front.
void sort_by_category_name(std::vector<Json>& records) {
  auto key = [](const Json& r) {
    std::string cat = r.contains("category") && r["category"].is_string() ? r["category"].get<std::string>() : "";
    std::string name = r.contains("name") && r["name"].is_string() ? r["name"].get<std::string>() : "";
    return std::make_pair(cat, name);
  };
  // Records equal in both fields keep the order in which they were collected.
  std::stable_sort(records.begin(), records.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
}

// Why a package may not be offered to models under `name`: a name that
// model providers refuse for a tool (they take 1 to 64 ASCII letters, digits,
// '_' and '-'), or the name of a tool the dispatcher handles itself.
std::optional<std::string> package_name_refusal(const std::string& name) {
  // The cast matters because isalnum is undefined for negative values, which bytes above 127 can
  // be as plain char. The 0x80 test keeps out letters of a wider locale, so a name with an
  // accented letter is refused.
  const bool valid = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                       const auto u = static_cast<unsigned char>(c);
                       return u < 0x80 && (std::isalnum(u) || c == '_' || c == '-');
                     });
  if (!valid)
    return "the name '" + name + "' is not a valid tool name (1 to 64 letters, digits, '_' or '-')";
  // A package under such a name would be confused with a tool that is dispatched without this
  // registry.
  if (find_builtin_tool(name) || find_agent_tool(name)) return "the name '" + name + "' belongs to a built-in tool";
  return std::nullopt;
}

// The package folder (a normal path) a skill was loaded from; empty for one
// that came from no package.
std::filesystem::path package_of(const Skill& skill) {
  // The cast tells package skills from the others, so a built-in never matches a package folder.
  // Normalizing lets the result be compared with paths built from skills_dir_.
  const auto* md = dynamic_cast<const MarkdownSkill*>(&skill);
  return md ? md->skill_dir().lexically_normal() : std::filesystem::path();
}

}  // namespace

SkillRegistry::SkillRegistry(std::filesystem::path skills_dir)
    : skills_dir_(skills_dir.empty() ? program_folder() / "aiskills" : std::move(skills_dir)) {}

// Replacing in place keeps the position in the listings. Other holders of the old skill's shared
// pointer still have it, so a run in progress is not cut off. A null pointer is ignored.
void SkillRegistry::register_skill(std::shared_ptr<Skill> skill) {
  if (!skill) return;
  skill->registry_ = this;
  for (auto& s : skills_) {
    if (s->name == skill->name) {
      s = std::move(skill);
      // The log reads the name through s, since skill has been moved from and is null here.
      skill_registry_log()->debug("Skill registered: {}", s->name);
      return;
    }
  }
  // Logged before the push, which empties the pointer.
  skill_registry_log()->debug("Skill registered: {}", skill->name);
  skills_.push_back(std::move(skill));
}

// Leaves the disabled set alone: a skill registered later under a name switched off is still off.
bool SkillRegistry::unregister(const std::string& name) {
  auto it = std::find_if(skills_.begin(), skills_.end(), [&](const auto& s) { return s->name == name; });
  if (it == skills_.end()) return false;
  skills_.erase(it);
  return true;
}

std::vector<std::string> SkillRegistry::unregister_package(const std::string& folder) {
  std::vector<std::string> removed;
  // Only a single folder name is accepted. A separator or ".." could make the joined path point
  // outside the package folder or deeper into it.
  if (folder.empty() || folder == "." || folder == ".." || folder.find_first_of("/\\") != std::string::npos)
    return removed;
  const std::filesystem::path package = (skills_dir_ / folder).lexically_normal();
  for (auto it = skills_.begin(); it != skills_.end();) {
    if (package_of(**it) == package) {
      removed.push_back((*it)->name);
      // erase returns the next element, so the loop must not advance again after a removal.
      it = skills_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

// Repeats the tests of discovery in the same order to find the one that failed. It loads the
// package afresh but registers nothing.
std::optional<std::string> SkillRegistry::package_refusal(const std::string& folder) const {
  namespace fs = std::filesystem;
  if (folder.empty() || folder == "." || folder == ".." || folder.find_first_of("/\\") != std::string::npos)
    return "'" + folder + "' is no folder name";
  const fs::path package = (skills_dir_ / folder).lexically_normal();
  for (const auto& s : skills_)
    if (package_of(*s) == package) return std::nullopt;
  // The error code keeps exists from throwing; a folder that cannot be examined is reported like
  // one without the file.
  std::error_code ec;
  if (!fs::exists(package / "SKILL.md", ec)) return "the skill package folder holds no SKILL.md for it";
  try {
    auto skill = load_skill_from_md(package);
    if (!skill) return "its SKILL.md has no front matter naming the skill";
    if (auto refusal = package_name_refusal(skill->name)) return *refusal;
    // Disabled skills count too, because they still hold their name.
    if (get_registered(skill->name)) return "a skill named '" + skill->name + "' is registered already";
  } catch (const std::exception& e) {
    return std::string("its SKILL.md cannot be read: ") + e.what();
  }
  // Reached when the package would pass now but has not been registered, for example when its
  // folder was added after discovery ran.
  return "it was not loaded";
}

// The map holds one name per folder: should two skills come from the same folder, emplace keeps
// the one registered first.
std::map<std::filesystem::path, std::string> SkillRegistry::registered_packages() const {
  std::map<std::filesystem::path, std::string> out;
  for (const auto& s : skills_)
    if (auto package = package_of(*s); !package.empty()) out.emplace(std::move(package), s->name);
  return out;
}

// Finds disabled skills as well, so it suits tests for a taken name; get is the lookup for running
// one.
std::shared_ptr<Skill> SkillRegistry::get_registered(const std::string& name) const {
  for (const auto& s : skills_)
    if (s->name == name) return s;
  return nullptr;
}

std::shared_ptr<Skill> SkillRegistry::get(const std::string& name) const {
  if (is_disabled(name)) return nullptr;
  return get_registered(name);
}

// The name is not checked against the registered skills, so one can be switched off before it is
// registered.
void SkillRegistry::toggle(const std::string& name, bool enabled) {
  if (enabled) {
    disabled_skills.erase(name);
    skill_registry_log()->info("Skill enabled: {}", name);
  } else {
    disabled_skills.insert(name);
    skill_registry_log()->info("Skill disabled: {}", name);
  }
}

std::vector<std::string> SkillRegistry::list_skills() const {
  std::vector<std::string> names;
  for (const auto& s : skills_)
    if (!is_disabled(s->name)) names.push_back(s->name);
  return names;
}

// Adds the switch state, which the skill itself does not know, to its own description.
Json SkillRegistry::listing_record(const Skill& skill) const {
  Json info = skill.to_skill_info();
  info["disabled"] = is_disabled(skill.name);
  return info;
}

std::vector<Json> SkillRegistry::list_skills_info() const {
  std::vector<Json> out;
  for (const auto& s : skills_) out.push_back(listing_record(*s));
  return out;
}

// Disabled skills are left out, so the schemas match what execute accepts.
std::vector<Json> SkillRegistry::get_all_schemas() const {
  std::vector<Json> out;
  for (const auto& s : skills_)
    if (!is_disabled(s->name)) out.push_back(s->get_schema());
  return out;
}

std::vector<std::shared_ptr<Skill>> SkillRegistry::all() const { return skills_; }

std::vector<std::shared_ptr<Skill>> SkillRegistry::enabled() const {
  std::vector<std::shared_ptr<Skill>> out;
  for (const auto& skill : skills_)
    if (skill && !is_disabled(skill->name)) out.push_back(skill);
  return out;
}

// Joins three fixed tool tables with the registered skills. Rows from the tables have "disabled"
// fixed to false, as the registry's switch is not consulted for them; skills carry their real
// state.
Json SkillRegistry::list_skills_by_category() const {
  std::vector<Json> builtin, internal, cli, python, guides;
  for (const auto& t : builtin_tools()) {
    Json r = Json::object();
    r["name"] = t.name;
    r["description"] = t.description;
    r["category"] = t.category;
    r["parameters"] = t.parameters_json();
    r["dangerous"] = false;
    r["disabled"] = false;
    r["skill_type"] = "builtin_platform";
    r["note"] = "by " + t.handler + " Processing";
    builtin.push_back(std::move(r));
  }
  for (const auto& s : internal_services()) {
    Json r = Json::object();
    r["name"] = s.name;
    r["description"] = s.description;
    r["category"] = s.category;
    r["handler"] = s.handler;
    r["note"] = s.note;
    r["disabled"] = false;
    r["skill_type"] = "internal_service";
    internal.push_back(std::move(r));
  }
  for (const auto& c : cli_commands()) {
    Json r = Json::object();
    r["name"] = c.name;
    r["description"] = c.description;
    r["category"] = c.category;
    r["cli"] = c.cli;
    r["aliases"] = c.aliases;
    r["disabled"] = false;
    r["skill_type"] = "cli_command";
    cli.push_back(std::move(r));
  }
  for (const auto& s : skills_) {
    // The kind marker alone decides the group: "markdown" skills are guides, and whatever else is
    // registered goes under "python_skills".
    if (s->skill_type() == "markdown") {
      guides.push_back(listing_record(*s));
    } else {
      python.push_back(listing_record(*s));
    }
  }
  // Sorted through pointers, so the vectors themselves change before they are copied into the
  // result.
  for (auto* list : {&builtin, &internal, &cli, &python, &guides}) sort_by_category_name(*list);
  Json out = Json::object();
  out["builtin_tools"] = builtin;
  out["internal_services"] = internal;
  out["cli_commands"] = cli;
  out["python_skills"] = python;
  out["skill_guides"] = guides;
  return out;
}

// A coroutine keeps reference parameters as references: skill_name is read again after the wait,
// so the caller's string must live until the task ends.
platform::Task<SkillResult> SkillRegistry::execute(const std::string& skill_name, const std::string& agent_path,
                                                   Json params, SkillCall call) {
  // This shared pointer keeps the skill alive during the run even if it is unregistered or
  // replaced meanwhile. A disabled skill gives the same answer as an absent one.
  auto skill = get(skill_name);
  if (!skill) co_return SkillResult::failure("Skill does not exist: " + skill_name);
  // Done before validation so that the key loop below also works on an object.
  if (!params.is_object()) params = Json::object();
  auto [ok, error] = skill->validate_params(params);
  if (!ok) co_return SkillResult::failure(error);

  // Only the names go to the log, not the values. They are collected after validation, so
  // filled-in defaults appear too.
  std::vector<std::string> names;
  for (auto it = params.begin(); it != params.end(); ++it) names.push_back(it.key());
  skill_registry_log()->info("Execute skill: {} (Parameter: {})", skill_name, platform::json::repr(Json(names)));

  call.agent_path = agent_path;
  // A rule the caller brought takes precedence over the installed one.
  if (!call.route_rule) call.route_rule = route_rule_;
  std::exception_ptr failure;
  try {
    // Both arguments are moved away here, so the code after the handler uses only skill_name and
    // the saved exception.
    co_return co_await skill->execute(std::move(params), std::move(call));
  } catch (...) {
    failure = std::current_exception();
  }
  // A stop of the awaiting task is not a skill failure: it goes on to the caller.
  if (platform::is_operation_aborted(failure)) std::rethrow_exception(failure);
  std::string what;
  // Rethrowing is how the text is read from a saved exception; one not derived from std::exception
  // has none.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";
  }
  skill_registry_log()->error("Skill execution failed ({}): {}", skill_name, what);
  co_return SkillResult::failure("Skill execution exception: " + skill_name + " - " + what);
}

// Can be run again to pick up new packages, since registered names are passed over and nothing is
// removed.
void SkillRegistry::auto_discover() {
  namespace fs = std::filesystem;
  // Built-in kinds come first and do not depend on the package folder: a
  // missing "aiskills" folder must not cost the built-in skills.
  for (const auto& kind : builtin_kinds_) {
    // Tested before the factory runs, so a kind already present costs no construction.
    if (get_registered(kind.name)) continue;
    try {
      auto skill = kind.create ? kind.create() : nullptr;
      // Thrown into the handler below, so an empty factory and one that returns null are logged
      // like any other failure, and the next kind still gets its turn.
      if (!skill) throw std::runtime_error("factory returned nothing");
      // Tested a second time because the created skill's own name may differ from the kind's.
      if (!get_registered(skill->name)) register_skill(std::move(skill));
    } catch (const std::exception& e) {
      skill_registry_log()->warn("Built-in skill could not be created ({}): {}", kind.name, e.what());
    }
  }

  std::error_code ec;
  if (!fs::is_directory(skills_dir_, ec)) return;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(skills_dir_, ec)) {
    const std::string n = entry.path().filename().string();
    // A leading "_" or "." keeps a folder out of discovery.
    if (n.empty() || n[0] == '_' || n[0] == '.') continue;
    std::error_code e2;
    if (!fs::is_directory(entry.path(), e2)) continue;  // follows links
    if (!fs::exists(entry.path() / "SKILL.md", e2)) continue;
    folders.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting makes the winner predictable when two packages declare
  // one name: "alpha" registers before "beta", and beta's is skipped.
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    const std::string folder_name = folder.filename().string();
    try {
      auto skill = load_skill_from_md(folder);
      if (!skill) continue;
      if (auto refusal = package_name_refusal(skill->name)) {
        skill_registry_log()->warn("SKILL.md skill not registered ({}): {}", folder_name, *refusal);
        continue;
      }
      if (!get_registered(skill->name)) {
        // Copied because the skill is moved into the registry before the message is written.
        const std::string name = skill->name;
        register_skill(std::move(skill));
        skill_registry_log()->info("Discovered SKILL.md skill: {} ({})", name, folder_name);
      }
    } catch (const std::exception& e) {
      // Caught per folder, so one unreadable package does not stop the rest.
      skill_registry_log()->warn("Loading SKILL.md skill failed ({}): {}", folder_name, e.what());
    }
  }
}

}  // namespace corvane::tools
