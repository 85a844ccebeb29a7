/*
 * Keeps the organisation profile as a Markdown file and gives access to the knowledge folder
 * beside it. initialize() has to run first, as it sets the paths the other operations rely on;
 * before that, reads give the template or nothing and changes are refused. The profile text is the
 * single source: the structured fields are parsed from its "## " sections on demand, and a field
 * edit rewrites the text and saves it through update_org_info. Knowledge calls check for
 * initialisation and then pass on to the shared folder functions.
 */
#include "org/organization_manager.hpp"

#include <optional>
#include <system_error>

#include "core/utils.hpp"
#include "org/knowledge_folder.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::org {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

auto organization_log() {
  static auto log = platform::get_logger("corvane.organization");
  return log;
}

// Every "<!-- ... -->" that opens and closes on one line.
std::string organization_strip_comments(const std::string& body) {
  std::vector<std::string> lines;
  for (const auto& line : text::split(body, "\n")) {
    std::string kept;
    std::size_t pos = 0;
    while (true) {
      auto open = line.find("<!--", pos);
      if (open == std::string::npos) break;
      // The search starts behind the four characters of the opening mark, so "<!-->" does not
      // close itself. A comment left open on its line stays in the text, while "a <!-- x --> b"
      // becomes "a  b" with both blanks kept.
      auto close = line.find("-->", open + 4);
      if (close == std::string::npos) break;
      kept += line.substr(pos, open - pos);
      pos = close + 3;
    }
    kept += line.substr(pos);
    lines.push_back(std::move(kept));
  }
  return text::join(lines, "\n");
}

// The field a section heading fills, or "" (same order as the reader).
std::string organization_field_of(const std::string& heading) {
  // The first match wins, so "Website Name" fills the name and not the website. parse_structured
  // repeats these tests in the same order; if the two differ, an edit changes another section than
  // the one read back.
  const std::string h = text::lower(text::strip(heading));
  if (h.find("name") != std::string::npos) return "name";
  if (h.find("overview") != std::string::npos || h.find("description") != std::string::npos) return "description";
  if (h.find("contact") != std::string::npos) return "contact";
  if (h.find("website") != std::string::npos || h.find("url") != std::string::npos) return "website";
  return "";
}

// Ties a field key to the heading and placeholder used when an edit has to write them. The heading
// must map back to its own key in organization_field_of, or an added section would not be found
// again and the next edit would add another.
struct OrganizationFieldLayout {
  const char* key;
  const char* heading;
  const char* placeholder;
};

const OrganizationFieldLayout kOrganizationFields[] = {
    {"name", "Organization Name", "<!-- Fill in organization name here -->"},
    {"description", "Organization Overview", "<!-- Fill in organization overview here -->"},
    {"contact", "Contact Info", "<!-- Fill in contact info here -->"},
    {"website", "Website", "<!-- Fill in website here -->"},
};

}  // namespace

// Has no contact or website section, so both read as "" at first and the first edit that gives
// them adds their sections before "## Notes". The placeholders are comments on one line, which the
// parser strips, so an untouched template yields four empty fields.
const char* const kOrgInfoTemplate =
    "# Organization info\n"
    "\n"
    "## Organization Name\n"
    "<!-- Fill in organization name here -->\n"
    "\n"
    "## Organization Overview\n"
    "<!-- Fill in organization overview here -->\n"
    "\n"
    "## Business Domain\n"
    "<!-- Fill in business domain here -->\n"
    "\n"
    "## Core Values\n"
    "<!-- Fill in core values here -->\n"
    "\n"
    "## Team Members\n"
    "<!-- Fill in team member info here -->\n"
    "\n"
    "## Notes\n"
    "<!-- Fill in other notes here -->\n";

OrganizationManager::OrganizationManager(fs::path data_dir)
    : data_dir_(data_dir.empty() ? core::default_data_dir() : std::move(data_dir)) {}

void OrganizationManager::initialize() {
  // initialized() tests this path, so setting it is what opens the other operations.
  org_dir_ = data_dir_ / "organization";
  knowledge_dir_ = org_dir_ / "knowledge";
  info_file_ = org_dir_ / "organization.md";
  index_file_ = knowledge_dir_ / kKnowledgeIndexFile;
  fs::create_directories(knowledge_dir_);
  std::error_code ec;
  // Existing files are left alone, so starting again on the same data folder keeps the user's
  // profile and index. A failed template write throws out of here, whereas a failed index write is
  // just logged.
  if (!fs::exists(info_file_, ec)) {
    platform::fs::atomic_write(info_file_, kOrgInfoTemplate);
    organization_log()->info("Organization info template created");
  }
  if (!fs::exists(index_file_, ec)) {
    save_knowledge_index(knowledge_dir_, Json::object());
    organization_log()->info("Knowledge base index created");
  }
  organization_log()->info("Organization manager initialized (dir={})", org_dir_.string());
}

std::string OrganizationManager::get_org_info() const {
  std::error_code ec;
  // Callers get a usable text even before the profile exists: the template stands in for it. A
  // file that exists but cannot be read gives "" and an error in the log.
  if (!initialized() || !fs::exists(info_file_, ec)) return kOrgInfoTemplate;
  auto raw = platform::fs::read_file(info_file_);
  if (!raw) {
    organization_log()->error("Failed to read organization info: {}", info_file_.string());
    return "";
  }
  return text::sanitize_utf8(*raw);
}

// Cuts the text into sections, takes the first line of a section as its heading and the rest as
// its value. The four keys are present in the result whether or not a section was found.
std::map<std::string, std::string> OrganizationManager::parse_structured(const std::string& profile) {
  std::map<std::string, std::string> out{{"name", ""}, {"description", ""}, {"contact", ""}, {"website", ""}};
  // Sections start at every line beginning with "## "; the text before the
  // first such line is a section too.
  std::vector<std::string> sections(1);
  for (const auto& line : text::split(profile, "\n")) {
    if (line.starts_with("## "))
      sections.push_back(line.substr(3));
    else
      sections.back() += (sections.back().empty() ? "" : "\n") + line;
  }
  for (const auto& section : sections) {
    if (text::strip(section).empty()) continue;
    auto nl = section.find('\n');
    std::string heading = text::lower(text::strip(section.substr(0, nl)));
    std::string body = nl == std::string::npos ? "" : text::strip(section.substr(nl + 1));
    // Stripped again because removing a comment can leave blank lines behind; a body that holds
    // just a placeholder ends up as "".
    body = text::strip(organization_strip_comments(body));
    const char* key = nullptr;
    if (heading.find("name") != std::string::npos)
      key = "name";
    else if (heading.find("overview") != std::string::npos || heading.find("description") != std::string::npos)
      key = "description";
    else if (heading.find("contact") != std::string::npos)
      key = "contact";
    else if (heading.find("website") != std::string::npos || heading.find("url") != std::string::npos)
      key = "website";
    // A later section for the same field overwrites an earlier one, even with an empty value.
    // edit_profile_fields relies on this when it edits the last match.
    if (key) out[key] = body;
  }
  return out;
}

std::map<std::string, std::string> OrganizationManager::get_org_info_structured() const {
  return parse_structured(get_org_info());
}

// Builds a complete profile from nothing but the four values. An empty value is written as a
// placeholder comment, which parse_structured reads back as "", so the fields survive the round
// trip.
std::string OrganizationManager::profile_from_fields(const std::string& name, const std::string& description,
                                                     const std::string& contact, const std::string& website) {
  auto or_placeholder = [](const std::string& v, const char* what) {
    return v.empty() ? std::string("<!-- Fill in ") + what + " here -->" : v;
  };
  const std::pair<const char*, std::string> sections[] = {
      {"Organization Name", or_placeholder(name, "organization name")},
      {"Organization Overview", or_placeholder(description, "organization overview")},
      {"Business Domain", "<!-- Fill in business domain here -->"},
      {"Core Values", "<!-- Fill in core values here -->"},
      {"Contact Info", or_placeholder(contact, "contact info")},
      {"Website", or_placeholder(website, "website")},
      {"Notes", "<!-- Fill in other notes here -->"},
  };
  std::string out = "# Organization info\n\n";
  bool first = true;
  for (const auto& [heading, body] : sections) {
    if (!first) out += "\n";
    first = false;
    out += std::string("## ") + heading + "\n\n" + body + "\n";
  }
  return out;
}

// Replaces the whole file, so sections the user added, or text under "## Notes", are lost.
// update_org_info_fields is the one that keeps them.
bool OrganizationManager::update_org_info_from_fields(const std::string& name, const std::string& description,
                                                      const std::string& contact, const std::string& website) {
  return update_org_info(profile_from_fields(name, description, contact, website));
}

std::string OrganizationManager::edit_profile_fields(const std::string& profile,
                                                     const std::map<std::string, std::string>& given) {
  std::vector<std::string> lines;
  if (!text::strip(profile).empty()) lines = text::split(profile, "\n");
  // A trailing newline gives a last empty element; it is put back at the end.
  const bool trailing_newline = lines.empty() || profile.ends_with("\n");
  if (!lines.empty() && profile.ends_with("\n")) lines.pop_back();

  // Goes by the table and not by the map, whose order is alphabetical, so that several added
  // sections appear as name, overview, contact, website. Keys that are not in the table are
  // ignored.
  for (const auto& layout : kOrganizationFields) {
    auto value = given.find(layout.key);
    if (value == given.end()) continue;
    const std::string body = value->second.empty() ? layout.placeholder : value->second;
    // The reader takes the last matching section, so that one is edited.
    std::optional<std::size_t> head;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with("## ") && organization_field_of(lines[i].substr(3)) == layout.key) head = i;
    if (head) {
      // The old body runs up to the next "## " line or the end of the text; deeper headings such
      // as "### " belong to it and are replaced with it.
      std::size_t end = *head + 1;
      while (end < lines.size() && !lines[end].starts_with("## ")) ++end;
      std::vector<std::string> section = {"", body};
      // The blank line keeps the body apart from the following heading; at the end of the text
      // there is nothing to separate.
      if (end < lines.size()) section.push_back("");
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*head + 1), lines.begin() + static_cast<std::ptrdiff_t>(end));
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*head + 1), section.begin(), section.end());
      continue;
    }
    // A new section goes before the notes, else at the end.
    std::size_t at = lines.size();
    // The first heading containing "note" marks the place, so new sections land above it.
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with("## ") && text::lower(lines[i]).find("note") != std::string::npos) {
        at = i;
        break;
      }
    std::vector<std::string> section = {std::string("## ") + layout.heading, "", body, ""};
    // At the end of the text a blank line goes in front when the last line has content, and the
    // closing blank line is dropped. Adding a website "w" after the line "x" gives "x", "", "##
    // Website", "", "w".
    if (at == lines.size() && !lines.empty() && !text::strip(lines.back()).empty()) section.insert(section.begin(), "");
    if (at == lines.size()) section.pop_back();
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), section.begin(), section.end());
  }
  std::string out = text::join(lines, "\n");
  if (trailing_newline) out += "\n";
  return out;
}

// Reads, edits and writes the file in three separate steps, so a change saved by someone else in
// between is overwritten.
bool OrganizationManager::update_org_info_fields(const std::map<std::string, std::string>& given) {
  return update_org_info(edit_profile_fields(get_org_info(), given));
}

// The other profile updates end here. The result is false both before initialize() and when the
// write fails; only the latter is logged.
bool OrganizationManager::update_org_info(const std::string& content) {
  if (!initialized()) return false;
  try {
    platform::fs::atomic_write(info_file_, content);
  } catch (const std::exception& e) {
    organization_log()->error("Failed to update organization info: {}", e.what());
    return false;
  }
  organization_log()->info("Organization info updated");
  return true;
}

Json OrganizationManager::list_knowledge_files() const {
  if (!initialized()) return Json::array();
  return list_knowledge_folder(knowledge_dir_);
}

Json OrganizationManager::upload_file(const std::string& filename, const std::string& content,
                                      const std::string& uploaded_by) {
  if (!initialized()) return Json{{"ok", false}, {"message", "Knowledge base not initialized"}};
  return upload_knowledge_file(knowledge_dir_, filename, content, uploaded_by);
}

Json OrganizationManager::delete_file(const std::string& file_path) {
  if (!initialized()) return Json{{"ok", false}, {"message", "Knowledge base not initialized"}};
  return delete_knowledge_path(knowledge_dir_, file_path);
}

std::optional<std::string> OrganizationManager::read_knowledge_file(const std::string& file_path) const {
  if (!initialized()) return std::nullopt;
  return read_knowledge_text(knowledge_dir_, file_path);
}

}  // namespace corvane::org
