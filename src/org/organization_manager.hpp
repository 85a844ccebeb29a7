#pragma once
// The organisation profile "organization/organization.md" with its four
// structured fields, and the organisation knowledge folder, which is also the
// agents' global knowledge folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace corvane::org {

// The profile as first written.
extern const char* const kOrgInfoTemplate;

class OrganizationManager {
 public:
  // An empty data folder means "~/.corvane/data". Touches nothing on disk.
  explicit OrganizationManager(std::filesystem::path data_dir = {});

  void initialize();
  bool initialized() const { return !org_dir_.empty(); }

  std::filesystem::path get_knowledge_dir() const { return knowledge_dir_; }
  std::string get_org_info() const;
  // {name, description, contact, website}, "" for a missing value.
  std::map<std::string, std::string> get_org_info_structured() const;
  bool update_org_info_from_fields(const std::string& name = "", const std::string& description = "",
                                   const std::string& contact = "", const std::string& website = "");
  bool update_org_info(const std::string& content);
  // Sets the given fields (keys name, description, contact, website) in the
  // current profile, keeping every other section and line the user wrote.
  bool update_org_info_fields(const std::map<std::string, std::string>& given);

  Json list_knowledge_files() const;
  Json upload_file(const std::string& filename, const std::string& content, const std::string& uploaded_by = "");
  Json delete_file(const std::string& file_path);
  std::optional<std::string> read_knowledge_file(const std::string& file_path) const;

  // The four fields read out of a profile text.
  static std::map<std::string, std::string> parse_structured(const std::string& profile);
  // The profile text written from the four fields.
  // `profile` with the sections of the given fields replaced (or added).
  static std::string edit_profile_fields(const std::string& profile, const std::map<std::string, std::string>& given);
  static std::string profile_from_fields(const std::string& name, const std::string& description,
                                         const std::string& contact, const std::string& website);

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path org_dir_, knowledge_dir_, info_file_, index_file_;
};

}  // namespace corvane::org
