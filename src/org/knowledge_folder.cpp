/*
 * Lists, stores, deletes and reads the files of one knowledge folder and keeps a JSON index there
 * of who uploaded what and when. The folder is an argument of each operation and nothing about it
 * is held in memory, so the disk is the shared state. Upload and deletion vet the path text,
 * derive a normalised target and a relative key from it, check the target against the folder,
 * change the disk and lastly rewrite the index under that key. The listing goes by the disk and
 * takes just the date and the uploader from the index.
 */
#include "org/knowledge_folder.hpp"

#include <algorithm>
#include <system_error>

#include "core/one_line.hpp"
#include "core/utils.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::org {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

auto knowledge_folder_log() {
  static auto log = platform::get_logger("corvane.organization");
  return log;
}

// Makes the key used in the index and the listing: normalised, with forward slashes and no slash
// at the end, so "a/./b/" becomes "a/b". The folder itself comes out as "." and is turned into "",
// which upload and deletion refuse.
std::string knowledge_rel_text(const fs::path& rel) {
  std::string s = rel.lexically_normal().generic_string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s == ".") s.clear();
  return s;
}

// Equality by real path (both must exist).
bool knowledge_same_file(const fs::path& a, const fs::path& b) {
  // An error, for instance because neither path exists yet, counts as "not the same", so a target
  // still to be created passes the callers' tests.
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

// Looks at the part after the last slash, so a dot in a folder name is not mistaken for an
// extension: "v1.2/README" gives "" and "a/B.MD" gives ".md".
std::string knowledge_extension_of(std::string_view name) {
  std::string last(name.substr(name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1));
  fs::path p(last);
  return text::lower(p.extension().string());
}

}  // namespace

const std::vector<std::string>& knowledge_extensions() {
  static const std::vector<std::string> k = {
      ".md",  ".txt", ".json", ".csv", ".py",  ".js", ".html", ".htm", ".xml", ".yaml", ".yml",
      ".toml", ".ini", ".cfg", ".conf", ".sh", ".bat", ".ps1",  ".log", ".sql", ".r",    ".java",
      ".cpp", ".c",   ".h",    ".go",  ".rs",  ".ts", ".tsx",  ".jsx", ".vue", ".svelte"};
  return k;
}

// The comparison is exact, so the caller must lower the case first. "" is not in the list, which
// is why the upload tests for a missing extension separately.
bool is_knowledge_extension(std::string_view ext_lower) {
  const auto& k = knowledge_extensions();
  return std::find(k.begin(), k.end(), ext_lower) != k.end();
}

// A test of the text alone, so "a..b.md" is refused as well although it climbs nowhere. An empty
// path passes here; the callers turn it away later, once it has been joined to the folder.
bool knowledge_path_allowed(std::string_view path) {
  return path.find("..") == std::string_view::npos && !path.starts_with("/");
}

Json load_knowledge_index(const fs::path& dir) {
  const fs::path file = dir / kKnowledgeIndexFile;
  std::error_code ec;
  // A folder without an index is normal and stays silent. The warning below is for a file that
  // exists but cannot be read or parsed, or that holds something other than an object.
  if (!fs::exists(file, ec)) return Json::object();
  auto raw = platform::fs::read_file(file);
  std::optional<Json> parsed;
  if (raw) parsed = platform::json::parse(*raw);
  if (!parsed || !parsed->is_object()) {
    knowledge_folder_log()->warn("Knowledge index unreadable, starting empty: {}", file.string());
    return Json::object();
  }
  return *parsed;
}

void save_knowledge_index(const fs::path& dir, const Json& index) {
  // Upload and deletion call this after the file itself has changed, and their answer goes by that
  // change, so a failure must not leave this function as an exception.
  try {
    platform::fs::atomic_write(dir / kKnowledgeIndexFile, platform::json::dumps(index, 2, false));
  } catch (const std::exception& e) {
    knowledge_folder_log()->error("Failed to write knowledge index {}: {}", (dir / kKnowledgeIndexFile).string(),
                                  e.what());
  }
}

std::size_t count_files_below(const fs::path& dir) {
  std::size_t n = 0;
  // This form of the iterator throws when the folder cannot be opened or walked; the deletion
  // calls it inside its try block and turns the exception into a refusal.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) ++n;
  return n;
}

Json list_knowledge_folder(const fs::path& dir) {
  Json out = Json::array();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  const Json index = load_knowledge_index(dir);
  auto file_entry = [&](const fs::path& file, const std::string& rel) -> std::optional<Json> {
    std::error_code fec;
    auto size = fs::file_size(file, fec);
    if (fec) return std::nullopt;  // vanished or unreadable
    Json e = Json::object();
    e["name"] = file.filename().string();
    e["path"] = rel;
    e["type"] = "file";
    e["size"] = size;
    // A file without a usable index record, such as one copied in by hand, gets the time of the
    // listing as its date and an empty uploader.
    auto it = index.find(rel);
    const bool indexed = it != index.end() && it->is_object();
    e["updated_at"] = indexed ? platform::json::text_of(*it, "updated_at", core::timestamp()) : core::timestamp();
    e["uploaded_by"] = indexed ? platform::json::text_of(*it, "uploaded_by") : std::string();
    return e;
  };
  // A symbolic link is listed as one, never followed: what it points to may
  // lie outside the folder.
  auto link_entry = [](const fs::path& link, const std::string& rel) {
    return Json{{"name", link.filename().string()}, {"path", rel}, {"type", "link"}, {"size", 0}};
  };

  std::vector<fs::directory_entry> top;
  for (const auto& entry : fs::directory_iterator(dir, ec)) top.push_back(entry);
  // The directory iterator gives no particular order; sorting by name keeps the top level of the
  // listing stable.
  std::sort(top.begin(), top.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : top) {
    const std::string name = entry.path().filename().string();
    if (name == kKnowledgeIndexFile) continue;
    std::error_code tec;
    // The link test must come before the folder test: is_directory looks through a link, so a
    // linked folder would otherwise be walked like a real one.
    if (entry.is_symlink(tec)) {
      out.push_back(link_entry(entry.path(), name));
    } else if (entry.is_directory(tec)) {
      std::vector<Json> nested;
      std::error_code wec;
      // An error while opening or advancing ends the walk quietly and keeps what was gathered so
      // far. By default the iterator does not descend into linked folders.
      for (auto it = fs::recursive_directory_iterator(entry.path(), wec); !wec && it != fs::recursive_directory_iterator();
           it.increment(wec)) {
        std::error_code dec;
        const bool link = it->is_symlink(dec);
        if (!link && it->is_directory(dec)) continue;
        // Below the top level, entries without an accepted extension are left out, links included.
        // Files directly inside the folder are listed whatever their extension.
        if (!is_knowledge_extension(text::lower(it->path().extension().string()))) continue;
        std::string rel = knowledge_rel_text(it->path().lexically_relative(dir));
        if (link) {
          nested.push_back(link_entry(it->path(), rel));
        } else if (auto fe = file_entry(it->path(), rel)) {
          nested.push_back(std::move(*fe));
        }
      }
      Json d = Json::object();
      d["name"] = name;
      d["path"] = name;
      d["type"] = "dir";
      d["size"] = 0;
      // Counts the entries listed right after this one, not everything on disk: a folder holding
      // "a.md" and "b.png" has a count of 1.
      d["file_count"] = nested.size();
      out.push_back(std::move(d));
      for (auto& n : nested) out.push_back(std::move(n));
    } else if (auto fe = file_entry(entry.path(), name)) {
      out.push_back(std::move(*fe));
    }
  }
  return out;
}

Json upload_knowledge_file(const fs::path& dir, std::string_view filename, std::string_view content,
                           std::string_view uploaded_by) {
  auto refuse = [](std::string message) { return Json{{"ok", false}, {"message", std::move(message)}}; };
  if (!knowledge_path_allowed(filename)) return refuse("Invalid filename");
  if (auto refusal = core::file_name_refusal(filename)) return refuse(*refusal);
  const std::string ext = knowledge_extension_of(filename);
  // A name without an extension, such as "README", is accepted.
  if (!ext.empty() && !is_knowledge_extension(ext)) return refuse("Unsupported file type: " + ext);

  const fs::path target = (dir / fs::path(std::string(filename))).lexically_normal();
  // The key comes from the normalised target, so "a/./b.md" and "a/b.md" share one file and one
  // index record.
  const std::string rel = knowledge_rel_text(target.lexically_relative(dir.lexically_normal()));
  // Inside the folder by real path, below it, and not its index.
  auto inside = [&] {
    return platform::fs::is_within(dir, target) && !rel.empty() && rel != kKnowledgeIndexFile &&
           !target.filename().empty() && !knowledge_same_file(target, dir);
  };
  // Tested before any folder is made, so that a refused path leaves no folders behind. The test is
  // repeated after create_directories, because the parent folders exist by then and their real
  // path can be resolved.
  if (!inside()) return refuse("Invalid filename");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return refuse("Failed to write file: " + ec.message());
  if (!inside() || fs::is_directory(target, ec)) return refuse("Invalid filename");
  try {
    platform::fs::atomic_write(target, content);
  } catch (const std::exception& e) {
    return refuse(std::string("Failed to write file: ") + e.what());
  }
  // The index is read afresh, one record is set and the whole is written back; uploading to the
  // same path again replaces its record. The size stored here is not the one the listing shows,
  // which comes from the disk.
  Json index = load_knowledge_index(dir);
  index[rel] = Json{{"filename", target.filename().string()},
                    {"size", text::length(content)},
                    {"updated_at", core::timestamp()},
                    {"uploaded_by", std::string(uploaded_by)}};
  save_knowledge_index(dir, index);
  knowledge_folder_log()->info("Knowledge file uploaded: {} (by {})", rel, uploaded_by.empty() ? "-" : uploaded_by);
  return Json{{"ok", true}, {"path", rel}, {"message", "Upload successful"}};
}

Json delete_knowledge_path(const fs::path& dir, std::string_view path) {
  auto refuse = [](std::string message) { return Json{{"ok", false}, {"message", std::move(message)}}; };
  if (!knowledge_path_allowed(path)) return refuse("Invalid path");
  const fs::path target = (dir / fs::path(std::string(path))).lexically_normal();
  const std::string rel = knowledge_rel_text(target.lexically_relative(dir.lexically_normal()));
  std::error_code ec;
  if (rel.empty() || knowledge_same_file(target, dir)) return refuse("Invalid path");
  // symlink_status looks at the link and not at what it points to, so a link whose destination is
  // gone still counts as existing.
  if (!fs::exists(fs::symlink_status(target, ec))) return refuse("File does not exist: " + std::string(path));
  // The second test catches the index under another spelling, for instance "Knowledge_Index.json"
  // on a file system that ignores case.
  if (rel == kKnowledgeIndexFile || knowledge_same_file(target, dir / kKnowledgeIndexFile))
    return refuse("Not allowed to delete index file");
  if (!platform::fs::is_within(dir, target)) return refuse("Invalid path");

  std::size_t count = 0;
  try {
    if (fs::is_directory(fs::symlink_status(target))) {
      // Counted before the removal, since afterwards there is nothing left to count.
      count = count_files_below(target);
      fs::remove_all(target);
    } else {
      count = 1;
      fs::remove(target);
    }
    Json index = load_knowledge_index(dir);
    Json kept = Json::object();
    // The slash keeps neighbours apart: deleting "a" drops the records "a" and "a/x.md" but keeps
    // "ab.md".
    const std::string prefix = rel + "/";
    for (auto it = index.begin(); it != index.end(); ++it)
      if (it.key() != rel && !it.key().starts_with(prefix)) kept[it.key()] = it.value();
    save_knowledge_index(dir, kept);
  } catch (const std::exception& e) {
    return refuse(std::string("Deletion failed: ") + e.what());
  }
  knowledge_folder_log()->info("Knowledge deleted: {} ({} files)", rel, count);
  return Json{{"ok", true}, {"message", "Deleted " + std::to_string(count) + " files"}, {"deleted_count", count}};
}

std::optional<std::string> read_knowledge_text(const fs::path& dir, std::string_view path) {
  if (!knowledge_path_allowed(path)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  const fs::path target = (dir / fs::path(std::string(path))).lexically_normal();
  // is_regular_file follows links, so the target is also checked against the folder before it is
  // read. A folder or a missing file gives nothing.
  if (!fs::is_regular_file(target, ec) || !platform::fs::is_within(dir, target)) return std::nullopt;
  auto raw = platform::fs::read_file(target);
  if (!raw) return std::nullopt;
  return text::sanitize_utf8(*raw);
}

}  // namespace corvane::org
