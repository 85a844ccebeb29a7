#include "data/agent_folders.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"

namespace corvane::data {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& agent_folders_log() {
  static auto log = platform::get_logger("corvane.agents");
  return log;
}

// False for empty text, and only ASCII digits count, so a name that passes can be handed to
// std::stoll without a parse failure.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing file is ordinary and gives nullopt silently; a file that is there but is no JSON
// object is logged first. The path argument serves only the log line.
std::optional<Json> read_mirror_file(const fs::path& file, const std::string& path) {
  auto text = platform::fs::read_file(file);
  if (!text) return std::nullopt;
  auto data = platform::json::parse(*text);
  if (!data || !data->is_object()) {
    agent_folders_log()->warn("Agent config JSON parse failed: {}", path);
    return std::nullopt;
  }
  return data;
}

}  // namespace

// Explicit ASCII ranges keep the answer independent of the locale. Neither "." nor "/" is allowed,
// so ".." can never pass as a folder name.
bool is_agent_segment(std::string_view reference) {
  if (reference.empty() || reference.size() > 128) return false;
  return std::all_of(reference.begin(), reference.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

bool is_agent_record_path(std::string_view path) {
  if (path.empty() || path.size() > 512) return false;
  std::size_t start = 0;
  // The test is <= so that a trailing slash is caught: for "team/" start becomes 5, equal to the
  // size, and the empty last segment is refused. For "team/bob" start goes 0, 5, 9 and the loop
  // ends with true.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (!is_agent_segment(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// Anything but an array gives an empty list. Items that are not strings or hold only whitespace
// are dropped; the kept ones are not trimmed.
std::vector<std::string> backup_model_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (!item.is_string()) continue;
    const auto& s = item.get_ref<const std::string&>();
    if (s.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(s);
  }
  return out;
}

// The record stores its backup models as JSON text, and here they become a real array. The key is
// set in every case, so two mirrors can be compared directly.
Json agent_mirror(const AgentConfig& record) {
  Json d = record.to_dict();
  Json list = Json::array();
  if (!record.backup_model_ids.empty()) {
    if (auto parsed = platform::json::parse(record.backup_model_ids); parsed && parsed->is_array()) list = *parsed;
  }
  d["backup_model_ids"] = list;
  return d;
}

AgentConfig agent_from_mirror(std::string_view path, const Json& data, SecretCipher* cipher) {
  AgentConfig rec = AgentConfig::from_json(path, data, cipher);
  if (!data.is_object()) return rec;
  // Only integer values override; a missing key, null or text leaves what from_json read. The
  // names here and the branches below must be kept in step, because the final else takes whatever
  // is not matched above it as remote_comm.
  for (const char* cap : {"execution", "file_read", "file_write", "network", "local_comm", "remote_comm"}) {
    const std::string key = std::string("perm_") + cap;
    auto it = data.find(key);
    if (it == data.end() || !it->is_number_integer()) continue;
    int v = it->get<int>();
    if (key == "perm_execution") rec.perm_execution = v;
    else if (key == "perm_file_read") rec.perm_file_read = v;
    else if (key == "perm_file_write") rec.perm_file_write = v;
    else if (key == "perm_network") rec.perm_network = v;
    else if (key == "perm_local_comm") rec.perm_local_comm = v;
    else rec.perm_remote_comm = v;
  }
  // The record holds the whitelist as text: a string is taken as it stands, an array is
  // serialised, and any other type leaves the field alone.
  if (auto it = data.find("enabled_tools"); it != data.end()) {
    if (it->is_string()) rec.enabled_tools = it->get<std::string>();
    else if (it->is_array()) rec.enabled_tools = platform::json::dumps(*it);
  }
  if (auto it = data.find("department"); it != data.end() && it->is_string()) rec.department = it->get<std::string>();
  return rec;
}

AgentFolders::AgentFolders(fs::path data_dir, AgentStorage* registry, MemoryManager* memory)
    : data_dir_(std::move(data_dir)), registry_(registry), memory_(memory) {}

// Not a pure getter: it creates the directory, and a failure to do so throws. Code that only wants
// to look builds the path from data_dir_ instead, as scan_agents_flat_fallback does.
fs::path AgentFolders::agents_dir() const {
  fs::path dir = data_dir_ / "agents";
  fs::create_directories(dir);
  return dir;
}

std::optional<std::string> AgentFolders::agent_path(std::string_view reference) const {
  // The same reading the access rule of agent requests makes: every spelling
  // of the main agent ("main_agent", "default") is agent 1, so no folder of
  // those names is ever taken for an agent. The memory store's numbers count
  // the names it has seen, not agent folders, so they never name a folder.
  std::string ref = agent_reference(reference);
  if (!is_agent_segment(ref)) return std::nullopt;
  return ref;
}

// Stricter than is_agent_record_path: "team/bob" is a valid record path but throws here, so
// callers that accept such paths must test is_agent_segment first.
fs::path AgentFolders::agent_dir(const std::string& path) const {
  // Callers pass agent_path() results; refuse anything else rather than build it.
  if (!is_agent_segment(path)) throw std::invalid_argument("invalid agent path");
  return data_dir_ / "agents" / path;
}

// A registry that lacks the agent or throws leaves the decision to the folder. Unless the registry
// knows it, the path must be a single segment, since agent_dir throws otherwise.
bool AgentFolders::agent_exists(const std::string& path) const {
  if (registry_) {
    try {
      if (registry_->exists(path)) return true;
    } catch (const std::exception& e) {
      agent_folders_log()->debug("Registry lookup of agent '{}' failed, its folder decides: {}", path, e.what());
    }
  }
  std::error_code ec;
  return fs::is_regular_file(agent_dir(path) / "config.json", ec);
}

void AgentFolders::write_mirror(const std::string& path, const AgentConfig& record) const {
  Json d = record.to_db_row(cipher());  // credentials enciphered on disk
  // The database row form is replaced for this one key by the list form, which is how mirrors
  // carry it.
  d["backup_model_ids"] = agent_mirror(record)["backup_model_ids"];
  const fs::path dir = agent_dir(path);
  fs::create_directories(dir);
  std::string text = platform::json::dumps(d, 2, false);
  platform::fs::write_private_file(dir / "config.json", text);
  // Noted only after the file was written, so a failed write is never remembered as a current
  // mirror. The text is moved, so this must stay its last use.
  if (registry_) registry_->note_mirror(path, record, std::move(text));
}

std::optional<AgentConfig> AgentFolders::read_agent_config(const std::string& path) const {
  if (!is_agent_record_path(path)) return std::nullopt;
  // The main agent's other spellings are no agent of their own: neither a
  // record nor a folder of that name speaks for one.
  if (is_main_agent_alias(path)) return std::nullopt;
  // The registry can hold multi-segment paths such as "team/bob", which have no folder. The flag
  // keeps agent_dir from throwing for them and ends the search after the registry.
  const bool has_folder = is_agent_segment(path);
  if (registry_) {
    try {
      if (auto row = registry_->get(path)) {
        std::error_code ec;
        if (has_folder && fs::is_directory(agent_dir(path), ec)) {
          // This inner try keeps a mirror failure away from the outer handler, which would
          // otherwise drop the row already read and fall back to the folder.
          try {
            refresh_mirror(path, *row);
          } catch (const std::exception& e) {
            // The registry row is what counts; only the folder's copy stays old.
            agent_folders_log()->warn("Refreshing the config.json mirror of agent '{}' failed: {}", path, e.what());
          }
        }
        return row;
      }
    } catch (const std::exception& e) {
      agent_folders_log()->debug("Failed to read Agent '{}' config from database: {}", path, e.what());
    }
  }
  if (!has_folder) return std::nullopt;
  auto data = read_mirror_file(agent_dir(path) / "config.json", path);
  if (!data) return std::nullopt;
  // The folder names the agent: a mirror never speaks for another path.
  AgentConfig rec = agent_from_mirror(path, *data, cipher());
  rec.path = path;
  if (rec.id.empty()) rec.id = path;
  if (registry_) {
    try {
      // The code also gets here when the registry read threw, so the row may exist after all; only
      // an absent one is created. If this sync fails, the caller still receives the record read
      // from the folder.
      if (!registry_->exists(path)) {
        registry_->create(rec);
        agent_folders_log()->info("Agent '{}' config.json synced to database", path);
      }
    } catch (const std::exception& e) {
      agent_folders_log()->warn("Agent '{}' config.json sync to database failed: {}", path, e.what());
    }
  }
  return rec;
}

void AgentFolders::refresh_mirror(const std::string& path, const AgentConfig& record) const {
  // Reads far outnumber changes: the mirror is written (and synced) only
  // when what it says differs (its credentials are compared deciphered).
  if (auto text = platform::fs::read_file(agent_dir(path) / "config.json")) {
    // Most reads find the text this record was last checked against.
    if (registry_ && registry_->mirror_known(path, record, *text)) return;
    // Both sides go through agent_mirror, so differences in layout or key order do not count as
    // changes. A file that cannot be parsed or is no object falls through and is rewritten.
    if (auto current = platform::json::parse(*text); current && current->is_object())
      if (agent_mirror(agent_from_mirror(path, *current, cipher())) == agent_mirror(record)) {
        // Remembers this text for the record, so the next read can stop at the cheaper check above
        // without parsing or deciphering.
        if (registry_) registry_->note_mirror(path, record, std::move(*text));
        return;
      }
  }
  write_mirror(path, record);
}

// Updates an existing row or creates one, filling in the path and, if empty, the id. A registry
// failure is only logged and the mirror is written regardless; a failure of the mirror write
// itself is thrown.
void AgentFolders::write_agent_config(const std::string& path, const AgentConfig& record) const {
  if (registry_) {
    try {
      if (registry_->exists(path)) {
        Json fields = agent_mirror(record);
        registry_->update(path, fields);
      } else {
        AgentConfig row = record;
        row.path = path;
        if (row.id.empty()) row.id = path;
        registry_->create(row);
      }
    } catch (const std::exception& e) {
      agent_folders_log()->error("Failed to write Agent '{}' config to database: {}", path, e.what());
    }
  }
  write_mirror(path, record);
}

// Without a registry the list is empty, and an empty registry also gives an empty list: the
// folders are scanned only when reading the registry throws.
std::vector<Json> AgentFolders::scan_agents_flat() const {
  std::vector<Json> out;
  if (!registry_) return out;
  try {
    auto rows = registry_->list_all();
    // Paths compare as text, so "10" sorts before "2".
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const auto& row : rows) {
      Json d = agent_mirror(row);
      // The colour is filled in on the answer only; the stored record keeps its empty value.
      if (row.avatar_color.empty()) d["avatar_color"] = core::agent_color(row.name);
      out.push_back(std::move(d));
    }
    return out;
  } catch (const std::exception& e) {
    agent_folders_log()->error("Failed to read agent list from database: {}", e.what());
  }
  return scan_agents_flat_fallback();
}

std::vector<Json> AgentFolders::scan_agents_flat_fallback() const {
  std::vector<Json> out;
  std::error_code ec;
  const fs::path root = data_dir_ / "agents";
  if (!fs::is_directory(root, ec)) return out;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::error_code e2;
    // The symlink test is needed as well because is_directory follows links; a link to a directory
    // elsewhere would otherwise be listed as an agent.
    if (entry.is_symlink(e2) || !entry.is_directory(e2)) continue;
    const std::string name = entry.path().filename().string();
    if (!is_agent_segment(name) || is_main_agent_alias(name)) continue;
    folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& dir : folders) {
    const std::string name = dir.filename().string();
    auto data = read_mirror_file(dir / "config.json", name);
    if (!data) continue;
    Json d = agent_mirror(agent_from_mirror(name, *data, cipher()));
    // The defaults are decided on the raw file data rather than on d, because the mirror form
    // carries fields even when the file left them out. A folder "7" without an id gets the number
    // 7, a folder "bob" the text "bob".
    if (!data->contains("path")) d["path"] = name;
    if (!data->contains("id")) d["id"] = all_digits(name) ? Json(std::stoll(name)) : Json(name);
    if (!data->contains("name")) d["name"] = name;
    if (platform::json::text_of(*data, "avatar_color").empty())
      d["avatar_color"] = core::agent_color(d["name"].get<std::string>());
    // The image address is offered only when the file names none and an avatar.png really lies in
    // the folder.
    if (platform::json::text_of(*data, "avatar_image").empty() && fs::exists(dir / "avatar.png", ec))
      d["avatar_image"] = "/api/agents/" + name + "/avatar.png";
    out.push_back(std::move(d));
  }
  return out;
}

// Turns the flat list into nested objects by matching each record's parent with another record's
// path. Records A, B with parent A, and C with parent B give one root A, holding B, which holds C.
Json AgentFolders::build_agent_tree(const std::vector<Json>& records) {
  // Nodes are built first, then linked; children keep input order.
  std::vector<Json> nodes;
  nodes.reserve(records.size());
  for (const auto& r : records) {
    Json n = r;
    n["children"] = Json::array();
    nodes.push_back(std::move(n));
  }
  auto path_of = [](const Json& n) { return platform::json::text_of(n, "path"); };
  // -1 marks a node without a parent among the records, which includes one naming an unknown path;
  // such nodes become roots. With duplicate paths the first match wins, and a node is never
  // matched to itself.
  std::vector<int> parent_of(nodes.size(), -1);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string parent = platform::json::text_of(nodes[i], "parent");
    if (parent.empty()) continue;
    for (std::size_t j = 0; j < nodes.size(); ++j)
      if (j != i && path_of(nodes[j]) == parent) {
        parent_of[i] = static_cast<int>(j);
        break;
      }
  }
  // Attach deepest first so a child carries its own children when copied in;
  // a parent cycle leaves its members as roots.
  std::function<Json(std::size_t, std::vector<bool>&)> build = [&](std::size_t i, std::vector<bool>& seen) {
    // Works on a copy, so the flat nodes keep their empty children arrays and the indexes in
    // parent_of stay valid throughout.
    Json n = nodes[i];
    seen[i] = true;
    for (std::size_t k = 0; k < nodes.size(); ++k)
      if (parent_of[k] == static_cast<int>(i) && !seen[k]) n["children"].push_back(build(k, seen));
    return n;
  };
  Json roots = Json::array();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    bool root = parent_of[i] < 0;
    if (!root) {
      // Walk up: a cycle without a root makes this node a root.
      std::vector<bool> visited(nodes.size(), false);
      int p = parent_of[i];
      while (p >= 0 && !visited[p]) {
        visited[p] = true;
        p = parent_of[p];
      }
      if (p >= 0 && p == static_cast<int>(i)) root = true;
    }
    if (root) {
      std::vector<bool> seen(nodes.size(), false);
      roots.push_back(build(i, seen));
    }
  }
  return roots;
}

// A missing file and an empty one look the same to the caller.
std::string AgentFolders::read_persona(const std::string& path, std::string_view file) const {
  return platform::fs::read_file(agent_dir(path) / std::string(file)).value_or("");
}

void AgentFolders::write_persona(const std::string& path, std::string_view file, std::string_view text) const {
  const fs::path dir = agent_dir(path);
  fs::create_directories(dir);
  platform::fs::atomic_write(dir / std::string(file), text);
}

// An existing file is kept even when it is empty, so defaults never replace what is there.
void AgentFolders::write_persona_if_missing(const std::string& path, std::string_view file,
                                            std::string_view text) const {
  std::error_code ec;
  if (fs::exists(agent_dir(path) / std::string(file), ec)) return;
  write_persona(path, file, text);
}

// The counter is only ever raised. With folders "7", "12" and "bob" and a stored 9 it becomes 12
// and the answer is (9, 12); with a stored 20 it stays and the answer is (20, 20).
std::pair<std::int64_t, std::int64_t> AgentFolders::sync_agent_id_seq() const {
  std::int64_t largest = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(agents_dir(), ec)) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    const std::string name = entry.path().filename().string();
    // At most 17 digits pass, which always fit in 64 bits, so stoll cannot overflow here; longer
    // numeric names are left out of the maximum.
    if (all_digits(name) && name.size() < 18) largest = std::max<std::int64_t>(largest, std::stoll(name));
  }
  // Held until the function returns, so that reading, comparing and writing the counter form one
  // step for everyone who takes this lock.
  platform::fs::FileLock lock(data_dir_ / ".agent_id_seq.lock");
  const fs::path counter = data_dir_ / ".agent_id_seq";
  std::int64_t current = 0;
  if (auto text = platform::fs::read_file(counter)) {
    try {
      current = std::stoll(*text);
    } catch (const std::exception&) {
      // Text that is no number counts as 0, so the counter is rebuilt from the largest numeric
      // folder.
      current = 0;
    }
  }
  if (largest > current) {
    platform::fs::atomic_write(counter, std::to_string(largest));
    agent_folders_log()->info("Agent ID sequence synced: {} -> {} (max directory ID={})", current, largest, largest);
    return {current, largest};
  }
  return {current, current};
}

}  // namespace corvane::data
