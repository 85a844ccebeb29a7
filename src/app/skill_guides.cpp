// Copies the "SKILL.md" guides of the skill packages the skill registry
// registered into the organisation knowledge folder, where the knowledge
// index finds them.
#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "app/corvane_app.hpp"
#include "core/utils.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "tools/skill_registry.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace text = platform::text;

// The file name earlier versions gave a package's guide, whether the package
// was registered or not: the front matter's `name`, else the folder name. A
// name that would leave the guides folder is cleaned into a plain file name.
std::string guide_name(const std::string& front_matter, const std::string& folder) {
  // Front matter that does not parse names nothing: the guide goes under the
  // folder name, the name the skill registry gives the package.
  YAML::Node fm;
  try {
    fm = YAML::Load(front_matter);
  } catch (const YAML::Exception&) {
    return folder;
  }
  if (fm.IsNull()) return folder;
  if (!fm.IsMap()) throw std::runtime_error("front matter is not a mapping");
  YAML::Node name = fm["name"];
  if (!name || name.IsNull() || !name.IsScalar()) return folder;
  std::string n = name.as<std::string>();
  if (n.empty()) return folder;
  if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos || n.starts_with('.'))
    return core::sanitize_filename(n);
  return n;
}

}  // namespace

void CorvaneApp::sync_skill_guides_to_knowledge() {
  const fs::path target_dir = knowledge_dir() / "_skill_guides";
  fs::create_directories(target_dir);
  const fs::path source_dir = program_folder_ / "aiskills";
  std::error_code ec;
  if (!fs::is_directory(source_dir, ec)) {
    logger->debug("No skill packages folder at {}: no skill guides to sync", source_dir.string());
    return;
  }

  // Only the guides of packages the skill registry took: a package it refused
  // (a name that belongs to a built-in tool, a name no model provider takes)
  // teaches a tool that does not exist.
  std::map<fs::path, std::string> registered;  // package folder -> the name it is registered under
  if (auto registry = objects.skill_registry) registered = registry->registered_packages();
  std::set<std::string> registered_names;
  for (const auto& [folder, name] : registered) registered_names.insert(name);

  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(source_dir, ec)) entries.push_back(e);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

  int synced = 0;
  int removed = 0;
  for (const auto& entry : entries) {
    const std::string folder = entry.path().filename().string();
    try {
      std::error_code ec2;
      if (!entry.is_directory(ec2) || folder.starts_with("_") || folder.starts_with(".")) continue;
      const fs::path skill_md = entry.path() / "SKILL.md";
      if (!fs::is_regular_file(skill_md, ec2)) continue;
      auto content = platform::fs::read_file(skill_md);
      if (!content) throw std::runtime_error("cannot read " + skill_md.string());
      if (!text::valid_utf8(*content)) throw std::runtime_error("SKILL.md is not valid UTF-8");
      auto same_text = [&content](const fs::path& file) {
        auto existing = platform::fs::read_file(file);
        return existing && text::strip(*existing) == text::strip(*content);
      };
      const auto taken = registered.find(entry.path().lexically_normal());
      if (taken == registered.end()) {
        // A guide an earlier sync copied for this package, which no registered
        // package holds, goes.
        if (!content->starts_with("---")) continue;
        auto pieces = text::split(*content, "---", 2);
        if (pieces.size() < 3) continue;
        const std::string name = guide_name(pieces[1], folder);
        const fs::path stale = target_dir / (name + ".md");
        if (!registered_names.count(name) && fs::is_regular_file(stale, ec2) && same_text(stale)) {
          fs::remove(stale, ec2);
          if (!ec2) ++removed;
        }
        continue;
      }
      const fs::path target = target_dir / (taken->second + ".md");
      if (fs::exists(target, ec2) && same_text(target)) continue;
      platform::fs::atomic_write(target, *content);
      ++synced;
    } catch (const std::exception& e) {
      logger->warn("Failed to sync SKILL.md ({}): {}", folder, e.what());
    }
  }
  if (removed > 0) logger->info("Removed {} guides of skill packages that are not registered", removed);
  if (synced > 0) {
    logger->info("Synced {} SKILL.md files to knowledge base ({})", synced, target_dir.string());
  } else {
    logger->info("SKILL.md knowledge base is up to date");
  }
}

}  // namespace corvane::app
