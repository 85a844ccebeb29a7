#pragma once
// The rules every shared knowledge folder follows (the organisation's and each
// department's): the accepted extensions, the upload index
// "knowledge_index.json", the listing, upload, deletion and reading. Every
// target is checked against the folder by real path, so neither ".." nor a
// symbolic link can reach outside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace corvane::org {

inline constexpr const char* kKnowledgeIndexFile = "knowledge_index.json";

// The 32 accepted extensions, lower case with the dot.
const std::vector<std::string>& knowledge_extensions();
bool is_knowledge_extension(std::string_view ext_lower);

// False for a path holding ".." anywhere or starting with "/".
bool knowledge_path_allowed(std::string_view path);

// The index object; an empty object when missing or unreadable (the latter is
// logged).
Json load_knowledge_index(const std::filesystem::path& dir);
// Writes the index (failures are logged, not reported).
void save_knowledge_index(const std::filesystem::path& dir, const Json& index);

// Entries of the folder: files directly inside, and each folder followed by
// the knowledge files below it. Symbolic links are entries of type "link"
// (size 0), never followed.
Json list_knowledge_folder(const std::filesystem::path& dir);
// {ok, path, message} or {ok: false, message}.
Json upload_knowledge_file(const std::filesystem::path& dir, std::string_view filename, std::string_view content,
                           std::string_view uploaded_by);
// {ok, message, deleted_count} or {ok: false, message}.
Json delete_knowledge_path(const std::filesystem::path& dir, std::string_view path);
// The file's text (invalid UTF-8 replaced), or nothing.
std::optional<std::string> read_knowledge_text(const std::filesystem::path& dir, std::string_view path);

// Number of files (any kind) at any depth below a folder.
std::size_t count_files_below(const std::filesystem::path& dir);

}  // namespace corvane::org
