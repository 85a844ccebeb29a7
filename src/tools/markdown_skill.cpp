/*
 * Turns a folder holding a SKILL.md into a skill object and answers calls to it.
 * load_skill_from_md splits the file into YAML front matter and Markdown body, fills a Definition
 * and hands it to the constructor, which copies what the inherited fields show. A call to the
 * skill runs nothing from the package: its result only points the model to the instructions, while
 * the body stays in spec_ for get_body.
 */
#include "tools/markdown_skill.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <stdexcept>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace corvane::tools {

namespace text = platform::text;

// `def` is moved from first, so the body reads spec_ only.
MarkdownSkill::MarkdownSkill(Definition def) : spec_(std::move(def)) {
  name = spec_.name;
  description = spec_.description.empty() ? "Markdown Skill (" + spec_.name + ")" : spec_.description;
  category = spec_.category;
  parameters.clear();
  dangerous = false;
}

platform::Task<SkillResult> MarkdownSkill::execute(Json, SkillCall) {
  SkillResult r;
  r.output = "[" + name + "] Skill instructions activated. Follow the full instructions of " + name +
             " in <skill_prompts> to carry out the task.";
  r.message = "Skill " + name + " activated";
  co_return r;
}

Json MarkdownSkill::to_skill_info() const {
  Json info = Skill::to_skill_info();
  info["category"] = spec_.category;
  info["skill_type"] = "markdown";
  if (!spec_.version.empty()) info["version"] = spec_.version;
  if (!spec_.references.empty()) info["references"] = spec_.references;
  info["has_templates"] = spec_.has_templates;
  info["has_scripts"] = spec_.has_scripts;
  return info;
}

namespace {

// Only plain scalars, lists and maps are read; nothing is ever constructed
// from tags.
std::string scalar_text(const YAML::Node& n) {
  // The test for a missing key comes first, since yaml-cpp throws when such a node is asked for
  // its type.
  if (!n || n.IsNull() || !n.IsScalar()) return {};
  return n.Scalar();
}

}  // namespace

std::shared_ptr<MarkdownSkill> load_skill_from_md(const std::filesystem::path& skill_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path md = skill_dir / "SKILL.md";
  if (!fs::is_regular_file(md, ec)) return nullptr;
  auto raw = platform::fs::read_file(md);
  if (!raw) return nullptr;
  std::string content = text::sanitize_utf8(*raw);
  if (content.rfind("---", 0) != 0) return nullptr;
  // Cut at the first two "---" wherever they are, like a two-split.
  const std::size_t first = 0;
  // For "---\nname: a\n---\nbody" this finds 12: the front matter is the 9 characters from 3, the
  // body starts at 15.
  const std::size_t second = content.find("---", first + 3);
  if (second == std::string::npos) return nullptr;
  const std::string front = content.substr(first + 3, second - (first + 3));
  const std::string body = content.substr(second + 3);

  YAML::Node fm_load;
  try {
    fm_load = YAML::Load(front);
  } catch (const std::exception&) {
    // Broken YAML is not an error: it ends as an empty map, so the skill loads under its folder's
    // name. Valid YAML that is no map throws below.
    fm_load = YAML::Node();
  }
  if (!fm_load || fm_load.IsNull()) fm_load = YAML::Node(YAML::NodeType::Map);
  // Const, so that looking up a missing key does not add it to the map.
  const YAML::Node fm = fm_load;
  if (!fm.IsMap()) throw std::runtime_error("front matter is not a mapping");

  const std::string folder_name = skill_dir.filename().string();
  MarkdownSkill::Definition def;
  def.skill_dir = skill_dir;
  def.name = scalar_text(fm["name"]);
  if (def.name.empty()) def.name = folder_name;

  const YAML::Node desc = fm["description"];
  if (!desc || desc.IsNull()) {
    def.description.clear();
  } else if (desc.IsScalar()) {
    def.description = desc.Scalar();
  } else if (desc.IsSequence()) {
    std::vector<std::string> lines;
    for (const auto& item : desc) {
      if (!item.IsScalar()) throw std::runtime_error("description list holds a non-text item");
      lines.push_back(item.Scalar());
    }
    def.description = text::join(lines, "\n");
  } else {
    throw std::runtime_error("description is neither a text nor a list of texts");
  }
  // A description of blanks alone becomes empty here, and the constructor then puts its default
  // text in place.
  def.description = text::strip(def.description);

  const YAML::Node meta = fm["metadata"];
  if (meta && meta.IsMap()) {
    def.category = scalar_text(meta["category"]);
    def.version = scalar_text(meta["version"]);
  }

  const fs::path refs = skill_dir / "references";
  if (fs::is_directory(refs, ec)) {
    for (const auto& e : fs::directory_iterator(refs, ec)) {
      const std::string n = e.path().filename().string();
      // The size test keeps the unsigned subtraction from wrapping on names shorter than three
      // characters.
      if (n.size() >= 3 && n.compare(n.size() - 3, 3, ".md") == 0) def.references.push_back(n);
    }
    // Directory iteration has no fixed order; sorting keeps the list the same between loads.
    std::sort(def.references.begin(), def.references.end());
  }
  def.has_templates = fs::exists(skill_dir / "templates", ec);
  def.has_scripts = fs::exists(skill_dir / "scripts", ec);
  def.body = text::strip(body);
  return std::make_shared<MarkdownSkill>(std::move(def));
}

}  // namespace corvane::tools
