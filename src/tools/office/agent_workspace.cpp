#include "tools/office/agent_workspace.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/config.hpp"
#include "platform/text.hpp"

namespace corvane::tools::office {

namespace fs = std::filesystem;
namespace text = platform::text;

fs::path workspace_data_dir() { return core::get_config()->data_dir(); }

std::optional<long long> agent_number(const std::string& agent_path) {
  if (agent_path.empty()) return std::nullopt;
  auto slash = agent_path.rfind('/');
  std::string key = text::strip(slash == std::string::npos ? agent_path : agent_path.substr(slash + 1));
  if (key.empty()) return std::nullopt;
  std::size_t start = key[0] == '+' || key[0] == '-' ? 1 : 0;
  if (start == key.size()) return std::nullopt;
  for (std::size_t i = start; i < key.size(); ++i)
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
  long long n = 0;
  auto [p, ec] = std::from_chars(key.data() + start, key.data() + key.size(), n);
  if (ec != std::errc()) return std::nullopt;
  // A negative number would name a folder "-3": not an agent.
  if (key[0] == '-' && n != 0) return std::nullopt;
  return n;
}

fs::path get_agent_userfiles_dir(const std::string& agent_path, const fs::path& data_dir) {
  fs::path base = data_dir.empty() ? workspace_data_dir() : data_dir;
  fs::path dir;
  if (auto n = agent_number(agent_path))
    dir = base / "agents" / std::to_string(*n) / "workspace" / "userfiles";
  else
    dir = base / "workspace" / "userfiles";
  fs::create_directories(dir);
  return dir;
}

namespace {

// Letters, digits, "_" and "-" in segments joined by "/": a path that stays
// below the agents' folder.
bool plain_agent_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t segment = 0;
  for (char c : path) {
    if (c == '/') {
      if (segment == 0) return false;
      segment = 0;
      continue;
    }
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
    ++segment;
  }
  return segment > 0;
}

}  // namespace

std::optional<fs::path> agent_workspace(const fs::path& data_dir, const std::string& agent_path) {
  std::string path = text::strip(agent_path);
  if (path == "main_agent" || path == "default") path = "1";
  if (data_dir.empty() || !plain_agent_path(path)) return std::nullopt;
  fs::path ws = data_dir / "agents" / path / "workspace";
  fs::create_directories(ws / "userfiles");
  return ws;
}

namespace {

constexpr const char* kMovedMark = ".moved_to_agent_1";

// Renames `from` to `to` unless something is at `to`; false when it is taken.
bool rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS)
    throw std::system_error(errno, std::generic_category(), "cannot move " + from.string());
  // A file system without the flag: nothing else writes here at start.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return false;
  fs::rename(from, to);
  return true;
}

// Whether a symbolic link lies anywhere below `dir` (links are not followed).
bool holds_links(const fs::path& dir) {
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
    if (it->is_symlink()) return true;
  return false;
}

void merge_into(const fs::path& from, const fs::path& to, bool top, SharedWorkspaceMove& out) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(from)) entries.push_back(e.path());
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    if (top && (name == "shared" || name == kMovedMark)) continue;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(entry, ec);
    // A link stays where it is: in agent 1's workspace it would hand agent
    // 1's tools whatever it points at (a planted "-> /etc").
    if (fs::is_symlink(status)) {
      out.links.push_back(entry);
      continue;
    }
    // An empty folder holds nothing to keep (the configuration makes
    // "userfiles" there at every start).
    if (fs::is_directory(status) && fs::is_empty(entry, ec)) continue;
    const fs::path target = to / name;
    // A folder holding links is moved entry by entry, its links left behind.
    const bool whole = !fs::is_directory(status) || !holds_links(entry);
    if (whole && rename_without_replacing(entry, target)) {
      ++out.moved;
      continue;
    }
    if (fs::is_directory(status)) {
      const fs::file_status there = fs::symlink_status(target, ec);
      if (!fs::exists(there)) fs::create_directory(target);
      if (fs::is_directory(fs::symlink_status(target, ec))) {
        merge_into(entry, target, false, out);
        fs::remove(entry, ec);  // only when nothing was left in it
        continue;
      }
    }
    out.left.push_back(entry);
  }
}

// The marker's lines for what stayed behind (a taken name, a link), so the
// marker never says that everything moved when it did not.
std::string left_lines(const fs::path& base, const std::vector<fs::path>& left, const std::vector<fs::path>& links) {
  if (left.empty() && links.empty()) return {};
  std::string out = "These were left here:\n";
  for (const auto& p : left) out += "  " + p.lexically_relative(base).string() + " (the name was taken there)\n";
  for (const auto& p : links) out += "  " + p.lexically_relative(base).string() + " (a link; links are not moved)\n";
  return out;
}

}  // namespace

SharedWorkspaceMove move_shared_workspace(const fs::path& data_dir) {
  SharedWorkspaceMove out;
  const fs::path shared = data_dir / "workspace";
  std::error_code ec;
  if (fs::exists(shared / kMovedMark, ec)) return out;
  out.ran = true;
  if (fs::is_directory(fs::symlink_status(shared, ec))) {
    // Below agent 1's workspace, not in it: what another agent's command may
    // have left in the shared folder never lands where agent 1's commands run.
    const fs::path to = data_dir / "agents" / "1" / "workspace" / kEarlierSharedFiles;
    fs::create_directories(to);
    merge_into(shared, to, true, out);
    // Nothing moved: no folder of its own is left behind.
    if (out.moved == 0) fs::remove(to, ec);
  } else {
    fs::create_directories(shared);
  }
  std::ofstream mark(shared / kMovedMark);
  const std::string left = left_lines(shared, out.left, out.links);
  mark << (left.empty() ? "The files of this folder were moved to agents/1/workspace/"
                        : "The other files of this folder were moved to agents/1/workspace/")
       << kEarlierSharedFiles << " once; commands no longer work here.\n"
       << left;
  if (!mark) throw std::runtime_error("cannot write " + (shared / kMovedMark).string());
  return out;
}

namespace {

constexpr const char* kUserfilesMovedMark = ".userfiles_moved_to_agent_1";

// Moves the files below `from` into `to`, one by one: folders are made on
// the other side and walked, links and entries whose name is taken stay.
void move_files_into(const fs::path& from, const fs::path& to, SharedUserfilesMove& out) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(from)) entries.push_back(e.path());
  for (const auto& entry : entries) {
    std::error_code ec;
    const auto status = fs::symlink_status(entry, ec);
    const fs::path target = to / entry.filename();
    if (fs::is_symlink(status)) {
      out.links.push_back(entry);
      continue;
    }
    if (fs::is_directory(status)) {
      const auto there = fs::symlink_status(target, ec);
      if (fs::exists(there) && !fs::is_directory(there)) {
        out.left.push_back(entry);
        continue;
      }
      fs::create_directories(target);
      move_files_into(entry, target, out);
      fs::remove(entry, ec);  // only when nothing was left in it
      continue;
    }
    if (rename_without_replacing(entry, target))
      ++out.moved;
    else
      out.left.push_back(entry);
  }
}

}  // namespace

SharedUserfilesMove move_shared_userfiles(const fs::path& data_dir) {
  SharedUserfilesMove out;
  const fs::path shared = data_dir / "workspace";
  const fs::path from = shared / "userfiles";
  std::error_code ec;
  if (fs::exists(shared / kUserfilesMovedMark, ec)) return out;
  out.ran = true;
  if (fs::is_directory(fs::symlink_status(from, ec))) {
    const fs::path to = data_dir / "agents" / "1" / "workspace" / kEarlierSharedFiles / "userfiles";
    fs::create_directories(to);
    move_files_into(from, to, out);
    if (out.moved == 0) {
      // Nothing moved: no folder of its own is left behind.
      fs::remove(to, ec);
      fs::remove(to.parent_path(), ec);
    }
  }
  fs::create_directories(shared);
  std::ofstream mark(shared / kUserfilesMovedMark);
  const std::string left = left_lines(shared, out.left, out.links);
  mark << (left.empty() ? "The files of userfiles were moved to agents/1/workspace/"
                        : "The other files of userfiles were moved to agents/1/workspace/")
       << kEarlierSharedFiles << "/userfiles once; agent 1's documents go to its own folder.\n"
       << left;
  if (!mark) throw std::runtime_error("cannot write " + (shared / kUserfilesMovedMark).string());
  return out;
}

std::vector<fs::path> agent_own_folders(const fs::path& data_dir, const std::string& agent_path) {
  std::vector<fs::path> roots;
  if (auto n = agent_number(agent_path))
    roots.push_back(data_dir / "agents" / std::to_string(*n) / "workspace");
  else
    roots.push_back(data_dir / "workspace" / "userfiles");
  roots.push_back(data_dir / "workspace" / "shared");
  return roots;
}

std::string safe_task_name(const std::string& task_name) {
  std::u32string out;
  for (char32_t c : text::to_u32(task_name)) {
    bool keep = text::is_alnum(c) || c == U'-' || c == U'_';
    out += keep ? c : U'_';  // the space too
  }
  if (out.size() > 50) out.resize(50);
  return text::from_u32(out);
}

namespace {

// The id becomes a folder name unchanged; one that could leave the shared
// root is refused.
bool workspace_plain_id(const std::string& task_id) {
  return !task_id.empty() && task_id != "." && task_id != ".." &&
         task_id.find_first_of("/\\") == std::string::npos && task_id.find('\0') == std::string::npos;
}

}  // namespace

fs::path create_task_shared_dir(const std::string& task_id, const std::string& task_name) {
  if (!workspace_plain_id(task_id)) throw std::invalid_argument("invalid task id: " + task_id);
  fs::path root = workspace_data_dir() / "workspace" / "shared";
  fs::create_directories(root);
  std::string name = task_id;
  if (!task_name.empty()) name += "_" + safe_task_name(task_name);
  fs::path dir = root / name;
  fs::create_directories(dir);
  return dir;
}

std::optional<fs::path> get_task_shared_dir(const std::string& task_id) {
  if (!workspace_plain_id(task_id)) return std::nullopt;
  fs::path root = workspace_data_dir() / "workspace" / "shared";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  std::string prefix = task_id + "_";
  bool bare = false;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && it->is_directory(ec)) return it->path();
    if (name == task_id) bare = true;
  }
  if (bare) return root / task_id;
  return std::nullopt;
}

}  // namespace corvane::tools::office
