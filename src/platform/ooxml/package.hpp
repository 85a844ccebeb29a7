#pragma once
// An Office Open XML package: the parts of a zip archive held in memory in
// their archive order, with the helpers every writer and editor needs (XML
// text escaping, content types, relationships). Reading refuses oversized
// parts; saving replaces the target atomically, so a failed save leaves the
// old file as it was.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform::ooxml {

// A package that cannot be read, built or saved.
class OoxmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Package {
 public:
  Package() = default;

  // Throws OoxmlError when the file is missing, not a zip archive or damaged.
  static Package open(const std::filesystem::path& path);

  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Part content, or null when the package has no such part.
  const std::string* find(std::string_view name) const;
  // Part content; throws OoxmlError when missing.
  const std::string& get(std::string_view name) const;
  // Replaces a part in place, or appends a new one.
  void put(std::string_view name, std::string data);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& parts() const { return parts_; }

  // The archive bytes (deflated parts, in order).
  std::string to_bytes() const;
  // Writes the archive to a temporary file beside `path` and renames it over
  // `path`; throws OoxmlError (the old file stays untouched).
  void save(const std::filesystem::path& path) const;

 private:
  std::vector<std::pair<std::string, std::string>> parts_;
};

// Text made safe for XML content and attribute values: markup characters are
// escaped, control characters XML forbids are dropped, broken UTF-8 becomes
// U+FFFD. Office programs refuse a whole file for one stray control byte.
std::string xml_text(std::string_view text);
// The same cleaning without escaping, for text handed to an XML library.
std::string xml_clean(std::string_view text);

// "[Content_Types].xml" with the given defaults (extension, type) and
// overrides (part name without leading "/", type).
std::string content_types_xml(const std::vector<std::pair<std::string, std::string>>& defaults,
                               const std::vector<std::pair<std::string, std::string>>& overrides);

struct Relationship {
  std::string id;
  std::string type;    // full type URI
  std::string target;  // relative to the source part's folder
};
std::string relationships_xml(const std::vector<Relationship>& rels);

// Relationship type URIs (officeDocument namespace unless noted).
inline constexpr const char* kRelOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
inline constexpr const char* kRelCoreProperties =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
inline constexpr const char* kRelExtendedProperties =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties";
inline constexpr const char* kRelStyles =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
inline constexpr const char* kRelTheme = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme";
inline constexpr const char* kRelImage = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// docProps/core.xml with an optional title and creator; `now` stamps the
// created and modified dates (ISO 8601, UTC).
std::string core_properties_xml(std::string_view title, std::string_view creator, std::string_view now);
// docProps/app.xml naming the writing application.
std::string app_properties_xml();
// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp();

}  // namespace corvane::platform::ooxml
