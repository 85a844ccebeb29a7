#pragma once
// The web server's side of the uploads store and the small shared services of
// the handler families: naming of user uploads, the served type table, the
// knowledge-upload reader, ISO time, a tolerant JSON reader and agent colours.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvane::platform {
struct ServerRequest;
}

namespace corvane::web {

// Extension for a declared MIME type (exact match) among those the store
// serves with their own type, empty for others.
std::string ext_from_mime(std::string_view mime_type);
// Served type of a stored file by its last extension (14 of the types of
// platform/mime.hpp), else "application/octet-stream".
std::string served_upload_type(const std::filesystem::path& name);

// The stored name of bytes a user sent: the name's stem kept to letters,
// digits, ".", "_", "-" and blanks (trimmed of those punctuation marks and
// blanks, "file" when empty) plus its last extension in lower case, else the
// extension of the MIME type.
std::string clean_upload_name(std::string_view filename, std::string_view mime_type);

// Month folder name of now on the host's local clock ("2025-03").
std::string current_month_folder();

// Stores `data` under <root>/<month>/<id>_<clean name> with a new id of the
// uploads store; returns the id.
// Write failures throw.
std::string save_upload_file(const std::filesystem::path& root, std::string_view filename,
                             std::string_view mime_type, std::string_view data);
// The stored file with that id and its served type, or empty values. Month
// folders are searched newest first; the id must be followed by "_".
std::pair<std::filesystem::path, std::string> find_upload_file(const std::filesystem::path& root,
                                                               std::string_view file_id);

// The 32 extensions a knowledge upload accepts.
const std::vector<std::string>& kb_allowed_extensions();
// A file of an upload that was not taken, and why.
struct RefusedUpload {
  std::string name;
  std::string message;
  bool by_kind = false;  // a file of a kind the knowledge base does not take
};
// Text files of a knowledge upload request (multipart "files" parts, or a
// JSON body): [{"name", "content"}]. Never throws. Files of other kinds, and
// files whose name holds a control character (no stored file's name may),
// are left out; `refused`, when given, receives them.
Json read_multipart_files(const platform::ServerRequest& request, std::vector<RefusedUpload>* refused = nullptr);
// Why files of another kind were not taken: their names and the kinds that are.
std::string kb_refused_kinds_text(const std::vector<std::string>& names);
// Why the refused files of an upload were not taken, in one text.
std::string refused_uploads_text(const std::vector<RefusedUpload>& refused);
// The per-file result of a refused file: {"ok": false, "path", "message"}.
Json refused_upload_result(const RefusedUpload& refused);
// The answer of an upload none of whose files was taken: {"ok": false,
// "error"} ("No upload file" when it held none), with the per-file
// `results` when it held several.
Json nothing_taken_answer(const std::vector<RefusedUpload>& refused, const Json& results);
// The answer of an upload whose files were read but none stored: {"ok":
// false, "error": the first file's reason, "results"}.
Json nothing_stored_answer(const Json& results);

// Now in the configured time zone, ISO 8601 with offset.
std::string now_iso();
// The parsed JSON of a UTF-8 file, else `fallback` (an empty object when null).
Json safe_load_json(const std::filesystem::path& path, const Json& fallback = nullptr);

}  // namespace corvane::web
