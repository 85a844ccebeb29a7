/*
 * Names, stores and finds uploaded files, reads knowledge-base uploads out of a request, and
 * builds the JSON answers for uploads that were refused. Storing and finding meet in the file
 * name: save_upload_file writes an id, an underscore and a cleaned name, and find_upload_file
 * looks the id up again and takes the served type from the extension the cleaning left. The
 * knowledge path writes nothing to disk: read_multipart_files returns name and content entries and
 * reports refusals through the caller's list, which the answer builders turn into text. No request
 * leaves state behind for the next.
 */
#include "web/file_service.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/logger.hpp"
#include "core/one_line.hpp"
#include "core/utils.hpp"
#include "platform/fs.hpp"
#include "platform/http_server.hpp"
#include "platform/http_server_util.hpp"
#include "platform/mime.hpp"
#include "platform/multipart.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::web {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

struct NameParts {
  std::string stem;
  std::string suffix;
};

// The last path component split as a path library does it: the suffix starts
// at the last "." unless that is the first or the last character.
NameParts split_name(std::string_view filename) {
  while (filename.size() > 1 && filename.back() == '/') filename.remove_suffix(1);
  auto slash = filename.rfind('/');
  std::string name(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
  auto dot = name.rfind('.');
  // The suffix keeps its dot: "a.tar.gz" gives "a.tar" and ".gz". ".profile" (dot at 0) and
  // "notes." (dot at the end) fail the tests and stay whole in the stem, with an empty suffix.
  if (dot != std::string::npos && dot > 0 && dot < name.size() - 1) return {name.substr(0, dot), name.substr(dot)};
  return {name, ""};
}

std::string lower_ext(const fs::path& name) {
  auto parts = split_name(name.filename().string());
  return text::lower(parts.suffix);
}

}  // namespace

namespace {

// The extensions a stored upload is served with its own type: every other
// file (audio, video and archives that agents send) is served as
// "application/octet-stream", and no other declared type names a stored
// file's extension.
bool served_extension(std::string_view ext) {
  static constexpr std::string_view kServed[] = {".pdf", ".png",  ".jpg",  ".jpeg", ".gif", ".webp", ".docx",
                                                 ".xlsx", ".pptx", ".txt", ".csv",  ".md",  ".json", ".html"};
  // An exact, case-sensitive match with the dot included, so callers pass a lower-case extension.
  // An empty one matches nothing and counts as not served.
  return std::find(std::begin(kServed), std::end(kServed), ext) != std::end(kServed);
}

}  // namespace

std::string ext_from_mime(std::string_view mime) {
  std::string ext = platform::mime::extension_for(mime);
  // An extension outside the served list becomes empty, and clean_upload_name then stores the file
  // without one.
  return served_extension(ext) ? ext : std::string();
}

std::string served_upload_type(const fs::path& name) {
  // Only the stored name decides the type; the MIME type declared at upload plays no part once the
  // file is saved.
  const std::string ext = lower_ext(name);
  return served_extension(ext) ? platform::mime::type_for(name.string()) : std::string(platform::mime::kUnknownType);
}

std::string clean_upload_name(std::string_view filename, std::string_view mime_type) {
  NameParts parts = split_name(filename);
  std::string stem;
  std::size_t pos = 0;
  // Reads whole code points, so a letter of several bytes is kept or dropped as one. Characters
  // outside the list are dropped, not replaced: "Report (1).PDF" has the stem "Report (1)", which
  // becomes "Report 1", and the result is "Report 1.pdf".
  while (pos < parts.stem.size()) {
    char32_t c = text::decode_next(parts.stem, pos);
    if (text::is_alnum(c) || c == U'.' || c == U'_' || c == U'-' || c == U' ') text::append_utf8(stem, c);
  }
  // Must come before the empty test: a stem such as "---" passes the loop and only becomes empty
  // here, which then makes it "file".
  stem = text::strip(stem, "._- ");
  if (stem.empty()) stem = "file";
  // The extension is cleaned as the stem is: it is shown and stored as part
  // of the name, so a line break or an override in it is one in the name.
  std::string ext;
  // Starts at 1 to skip the dot, which is put back below only if something remains. A suffix with
  // nothing left, such as ".!!", falls back to the MIME type like a missing one.
  for (std::size_t at = 1; at < parts.suffix.size();) {
    char32_t c = text::decode_next(parts.suffix, at);
    if (text::is_alnum(c) || c == U'_' || c == U'-') text::append_utf8(ext, c);
  }
  ext = ext.empty() ? ext_from_mime(mime_type) : "." + text::lower(ext);
  return stem + ext;
}

std::string current_month_folder() { return platform::time::format_local(platform::time::now(), "%Y-%m"); }

std::string save_upload_file(const fs::path& root, std::string_view filename, std::string_view mime_type,
                             std::string_view data) {
  std::string id = tools::new_file_id();
  fs::path dir = root / current_month_folder();
  fs::create_directories(dir);
  fs::path target = dir / (id + "_" + clean_upload_name(filename, mime_type));
  // "x": never replace a file (ids are fresh, so this only guards a collision).
  std::FILE* f = std::fopen(target.c_str(), "wbx");
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot create " + target.string());
  // An empty upload is a valid empty file; the write is skipped because data() of an empty view
  // may be null.
  bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that it runs even after a short write. Its result counts too, since
  // buffered bytes may reach the disk only now and a full disk can show up here.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    // Taken before the removal, which can overwrite errno.
    int err = errno;
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, so a failed removal
    // cannot take the place of the write error reported below.
    fs::remove(target, ec);
    throw std::system_error(err, std::generic_category(), "cannot write " + target.string());
  }
  return id;
}

std::pair<fs::path, std::string> find_upload_file(const fs::path& root, std::string_view file_id) {
  const fs::path found = tools::find_stored_file(root, file_id);
  // The pair's empty path is the sign for "not found"; callers test it before using the type.
  if (found.empty()) return {};
  return {found, served_upload_type(found)};
}

const std::vector<std::string>& kb_allowed_extensions() {
  // Built once, on the first call, so the returned reference stays valid. Entries are lower case
  // with their dot, as read_multipart_files compares them with a lowered suffix.
  static const std::vector<std::string> k = {
      ".md",  ".txt", ".json", ".csv", ".py",  ".js", ".html", ".htm", ".xml", ".yaml", ".yml",
      ".toml", ".ini", ".cfg", ".conf", ".sh", ".bat", ".ps1",  ".log", ".sql", ".r",    ".java",
      ".cpp", ".c",   ".h",    ".go",  ".rs",  ".ts", ".tsx",  ".jsx", ".vue", ".svelte"};
  return k;
}

std::string kb_refused_kinds_text(const std::vector<std::string>& names) {
  return "Not taken: " + text::join(names, ", ") + ". The knowledge base takes text files only (" +
         text::join(kb_allowed_extensions(), ", ") +
         "); save a document such as .docx or .pdf as text (.md or .txt) and upload that";
}

namespace {

// The file `name` as the upload takes it; its refusal when it is not taken.
std::optional<RefusedUpload> upload_name_refusal(const std::string& name) {
  // by_kind is false, so refused_uploads_text shows this message itself instead of folding the
  // name into the list of refused kinds.
  if (auto refusal = core::file_name_refusal(name)) return RefusedUpload{name, *refusal, false};
  return std::nullopt;
}

}  // namespace

Json read_multipart_files(const platform::ServerRequest& request, std::vector<RefusedUpload>* refused) {
  auto log = platform::get_logger("corvane.api");
  Json files = Json::array();
  auto refuse = [refused](RefusedUpload why) {
    if (refused) refused->push_back(std::move(why));
  };
  std::vector<platform::FormPart> parts;
  try {
    parts = platform::parse_multipart(request);
  } catch (const std::exception& e) {
    log->debug("Multipart read failed, trying JSON: {}", e.what());
    // A body that is neither multipart nor a JSON object gives an empty list, not an error.
    auto data = platform::json::parse(request.body);
    if (!data || !data->is_object()) return files;
    auto it = data->find("files");
    // A "files" list with items wins, even if all of them are refused; an empty list falls through
    // to the form with a single file.
    if (it != data->end() && it->is_array() && !it->empty()) {
      for (auto& f : *it) {
        const std::string name = f.is_object() ? platform::json::text_of(f, "name") : std::string();
        if (auto why = upload_name_refusal(name)) {
          refuse(std::move(*why));
          continue;
        }
        files.push_back(std::move(f));
      }
      return files;
    }
    // Null, "", false, 0 and empty containers count as not given, so {"filename": "", "name":
    // "a.md"} takes its name from "name".
    auto truthy = [](const Json* v) {
      if (!v || v->is_null()) return false;
      if (v->is_string()) return !v->get_ref<const std::string&>().empty();
      if (v->is_boolean()) return v->get<bool>();
      if (v->is_number()) return v->get<double>() != 0;
      return !v->empty();
    };
    const Json* fname = data->contains("filename") ? &(*data)["filename"] : nullptr;
    if (!truthy(fname)) fname = data->contains("name") ? &(*data)["name"] : nullptr;
    const Json* content = data->contains("content") ? &(*data)["content"] : nullptr;
    // The content only has to be present and not null: an empty text is accepted as an empty file,
    // while an empty name is not.
    if (truthy(fname) && content && !content->is_null()) {
      if (auto why = upload_name_refusal(fname->is_string() ? fname->get<std::string>() : std::string())) {
        refuse(std::move(*why));
        return files;
      }
      Json entry = Json::object();
      entry["name"] = *fname;
      entry["content"] = *content;
      files.push_back(std::move(entry));
    }
    return files;
  }
  const auto& allowed = kb_allowed_extensions();
  for (auto& part : parts) {
    if (part.name != "files") continue;
    std::string name = part.filename ? *part.filename : "unknown";
    // The header's relative path replaces the part's own filename. It is decoded before the check
    // below, so "%2e%2e/a.md" is judged as "../a.md".
    if (auto rel = part.header("X-File-Path")) name = platform::http::percent_decode(*rel);
    // Refused before any normalisation: a name that needs ".." or starts at
    // the root is never a file of the uploaded folder.
    if (name.find("..") != std::string::npos || name.starts_with("/")) {
      // Such a part is only logged: it does not go through `refuse`, so the caller's list does not
      // mention it.
      log->warn("File upload path traversal attack blocked: {}", name);
      continue;
    }
    if (auto why = upload_name_refusal(name)) {
      refuse(std::move(*why));
      continue;
    }
    std::string ext = text::lower(split_name(name).suffix);
    // A name without a suffix passes: "Makefile" and ".gitignore" both give an empty extension in
    // split_name.
    if (!ext.empty() && std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) {
      refuse(RefusedUpload{name, kb_refused_kinds_text({name}), true});
      continue;
    }
    Json entry = Json::object();
    entry["name"] = name;
    // Valid text (the usual case) moves on without a copy.
    entry["content"] = text::valid_utf8(part.data) ? std::move(part.data) : text::sanitize_utf8(part.data);
    files.push_back(std::move(entry));
  }
  return files;
}

std::string refused_uploads_text(const std::vector<RefusedUpload>& refused) {
  std::vector<std::string> kinds, texts;
  for (const auto& r : refused) {
    // Messages of this kind each repeat the whole list of accepted extensions, so only the names
    // are gathered here, for one shared sentence. Other messages are kept once each, in order of
    // first appearance.
    if (r.by_kind) {
      kinds.push_back(r.name);
    } else if (std::find(texts.begin(), texts.end(), r.message) == texts.end()) {
      texts.push_back(r.message);
    }
  }
  if (!kinds.empty()) texts.insert(texts.begin(), kb_refused_kinds_text(kinds));
  return text::join(texts, "; ");
}

Json refused_upload_result(const RefusedUpload& refused) {
  return Json{{"ok", false}, {"path", refused.name}, {"message", refused.message}};
}

Json nothing_stored_answer(const Json& results) {
  std::string first = "No file was stored";
  for (const auto& r : results)
    if (auto m = platform::json::text_of(r, "message"); !m.empty()) {
      first = m;
      break;
    }
  return Json{{"ok", false}, {"error", first}, {"results", results}};
}

Json nothing_taken_answer(const std::vector<RefusedUpload>& refused, const Json& results) {
  Json answer{{"ok", false}, {"error", refused.empty() ? std::string("No upload file") : refused_uploads_text(refused)}};
  // A single result would only repeat the error text, so `results` is added from two entries up.
  if (results.is_array() && results.size() > 1) answer["results"] = results;
  return answer;
}

std::string now_iso() { return platform::time::iso_in_zone(platform::time::now(), core::get_config_tz()); }

Json safe_load_json(const fs::path& path, const Json& fallback) {
  auto text = platform::fs::read_file(path);
  std::optional<Json> parsed;
  if (text && text::valid_utf8(*text)) parsed = platform::json::parse(*text);
  // Valid JSON of any type is returned as it is, so a caller that expects an object still has to
  // check. An unreadable file, bad UTF-8 and malformed JSON all end in the same warning and the
  // fallback.
  if (parsed) return *parsed;
  platform::get_logger("corvane.api")->warn("JSON file read/parse failed: {}", path.string());
  return fallback.is_null() ? Json::object() : fallback;
}


}  // namespace corvane::web
