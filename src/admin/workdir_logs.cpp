/*
 * Answers requests about working folders (show, set, list, download, delete) and about log files
 * (tail and live stream). The list, download and delete handlers share one path: `resolve_workdir`
 * turns the agent name into a folder, off the loop thread, then `contain` resolves the requested
 * path and refuses what leads outside that folder. Deletion goes further and works through an open
 * descriptor of the parent folder. The log handlers both rely on `iter_log_files` for the choice
 * and order of files; the tail reads backwards from the newest one, the stream polls for growth
 * and remembers an offset per file.
 */
#include "admin/workdir_logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <system_error>

#include "admin/config_write.hpp"
#include "core/config.hpp"
#include "data/agent_folders.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/json_response.hpp"
#include "platform/logger.hpp"
#include "platform/mime.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/file_service.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace fs = std::filesystem;

namespace {

using web::Request;
using web::Response;

// Entries beyond this number are left out of a listing without any sign in the answer.
constexpr std::size_t kWorkdirListLimit = 500;
// The most lines GET /api/logs returns in one answer.
constexpr long long kMostLogLines = 10000;

std::shared_ptr<spdlog::logger> workdir_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

// Whole path components: "/a/workspace2" is not beneath "/a/workspace".
bool workdir_beneath(const fs::path& root, const fs::path& target, bool allow_equal) {
  // Walks both paths in step; `root` must run out first. For "/a/ws" and "/a/ws/x" the walk ends
  // with `t` at "x", so the answer is true; for equal paths `t` is at its end and `allow_equal`
  // decides. Nothing is resolved on disk, so links and ".." must be gone from `target` beforehand.
  auto r = root.begin(), t = target.begin();
  for (; r != root.end(); ++r, ++t)
    if (t == target.end() || *r != *t) return false;
  return t != target.end() || allow_equal;
}

// Removes the entry `name` of the open folder `dir` (a link itself, not what
// it leads to; a folder with everything in it), reaching each level through
// the descriptor of the one above: no name is looked up from the top again.
void workdir_remove_at(int dir, const std::string& name, int depth = 0) {
  struct stat st {};
  // The entry is examined without following it, so a link to a folder counts as a link and is
  // unlinked at the end, not entered.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::system_error(errno, std::generic_category(), name);
  if (S_ISDIR(st.st_mode)) {
    // Each level keeps a descriptor open and a stack frame in use, so the nesting is bounded. What
    // was removed before the limit was met stays removed.
    if (depth > 256) throw std::system_error(ELOOP, std::generic_category(), name);
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link since `fstatat` looked
    // at it.
    const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) throw std::system_error(errno, std::generic_category(), name);
    DIR* listing = ::fdopendir(inner);
    if (!listing) {
      // A failed `fdopendir` leaves `inner` to be closed here, and `close` may overwrite errno, so
      // the code is saved first. After success the descriptor belongs to `listing`, and `closedir`
      // closes it.
      const int err = errno;
      ::close(inner);
      throw std::system_error(err, std::generic_category(), name);
    }
    // The names are collected before anything is removed, because it is unspecified how `readdir`
    // treats entries that change during the walk.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    try {
      for (const auto& n : names) workdir_remove_at(::dirfd(listing), n, depth + 1);
    } catch (...) {
      ::closedir(listing);
      // Passed on after the listing is closed, so a failure deep in the tree leaks no descriptor
      // at any level above it.
      throw;
    }
    ::closedir(listing);
    // This succeeds only on an empty folder: an entry added after the names were read makes it
    // fail, and the new entry survives.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) throw std::system_error(errno, std::generic_category(), name);
    return;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) throw std::system_error(errno, std::generic_category(), name);
}

// "/a/b/" becomes "a/b". The leading slash matters: joining a folder with an absolute path in
// `std::filesystem` drops the folder, so "/a/b" would be looked up from the top of the file
// system.
std::string workdir_trim_slashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string workdir_time(time_t t) {
  return platform::time::format_local(std::chrono::system_clock::from_time_t(t), "%Y-%m-%d %H:%M:%S");
}

// A symbolic link is described by itself ("link", no size), never by what it
// points to, which may lie outside the folder.
std::optional<Json> workdir_entry(const fs::path& p, const std::string& rel) {
  struct stat st {};
  // An entry that vanished between the listing and this look gives nullopt, and the listing skips
  // it.
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  const bool dir = S_ISDIR(st.st_mode);
  const bool link = S_ISLNK(st.st_mode);
  return Json{{"name", p.filename().string()},
              {"path", rel},
              {"type", link ? "link" : dir ? "dir" : "file"},
              {"size", dir || link ? 0 : static_cast<std::int64_t>(st.st_size)},
              {"created", workdir_time(st.st_ctime)},
              {"modified", workdir_time(st.st_mtime)}};
}

// The file's bytes from `offset` to `end`, as text.
std::optional<std::string> logs_read_range(const fs::path& p, std::uintmax_t offset, std::uintmax_t end) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  // The subtraction is unsigned, so `end` must not be below `offset`; `logs_stream` calls this
  // only when the file has grown.
  std::string data(static_cast<std::size_t>(end - offset), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // If the file shrank meanwhile, fewer bytes arrive, and the unread rest of the buffer is cut
  // off.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return platform::text::sanitize_utf8(data);
}

bool logs_line_matches(const std::string& line, const std::string& level) {
  if (level.empty()) return true;
  // The level is the first word after the first "] ": for ERROR, "[x] ERROR disk full" matches and
  // "[x] INFO no ERROR" does not. A line without "] " matches if the level occurs anywhere in it.
  // The comparison respects case, so `level` must come in capitals, as the log handler passes it.
  const auto at = line.find("] ");
  if (at == std::string::npos) return line.find(level) != std::string::npos;
  auto words = platform::text::split_whitespace(std::string_view(line).substr(at + 2), 1);
  return !words.empty() && words[0] == level;
}

// Continues a log stream connection: one frame per log file that grew.
platform::Task<void> logs_stream(fs::path logs_dir, platform::Clock* clock, platform::StreamSink& sink) {
  // Offsets belong to this one connection. A file not seen before starts at 0, so its present
  // content is sent before what is added later.
  std::map<std::string, std::uintmax_t> offsets;
  while (!sink.gone()) {
    try {
      std::error_code ec;
      if (fs::is_directory(logs_dir, ec)) {
        std::set<std::string> seen;
        for (const auto& file : iter_log_files(logs_dir)) {
          const std::string key = fs::weakly_canonical(file, ec).string();
          if (ec) continue;
          // Noted before the size is read, so a file whose size cannot be had in this round keeps
          // its offset.
          seen.insert(key);
          const auto size = fs::file_size(file, ec);
          if (ec) continue;
          auto& offset = offsets[key];
          // A smaller file was cut or replaced: with an offset of 900 and a new size of 100,
          // reading resumes at 0 and sends those 100 bytes.
          if (size < offset) offset = 0;
          if (size > offset) {
            auto text = logs_read_range(file, offset, size);
            if (!text) continue;
            offset = size;
            std::string trimmed = platform::text::strip(*text);
            if (!trimmed.empty()) {
              // As a JSON string the text has its line breaks escaped, so many log lines fit in
              // one "data:" line; the empty line after it ends the event.
              const std::string frame = "data: " + platform::json::dumps(Json(trimmed), -1, false) + "\n\n";
              if (!co_await sink.write(frame)) co_return;
            }
          }
        }
        // Forgets files that are gone, so the map does not grow with every rotated name, and a
        // file that returns under an old name is read from its start.
        for (auto it = offsets.begin(); it != offsets.end();) it = seen.count(it->first) ? std::next(it) : offsets.erase(it);
      }
    } catch (const std::exception&) {
      // One bad poll must not end the stream.
    }
    // The pause lies outside the try block, so a failed round waits as well and cannot turn into a
    // busy loop.
    co_await clock->sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

const std::vector<std::string>& workdir_blocked_roots() {
  static const std::vector<std::string> roots = {"/etc", "/usr", "/bin", "/sbin", "/boot", "/proc", "/sys", "/dev", "/root"};
  return roots;
}

std::vector<fs::path> iter_log_files(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  // With error codes in place of exceptions, a folder that cannot be opened gives an empty list,
  // and an error during the walk ends it with the files found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "app.log" and "app.log.1" pass; "app.logs" does not.
    if (!(name.ends_with(".log") || name.find(".log.") != std::string::npos)) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    auto when = it->last_write_time(e2);
    if (e2) continue;
    found.emplace_back(when, it->path());
  }
  // Only the times are compared; files with equal times keep the order in which the folder listed
  // them.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::vector<std::string> log_tail(const fs::path& folder, std::size_t wanted, const std::string& level,
                                  std::size_t chunk) {
  std::vector<std::string> newest_first;
  if (wanted == 0) return newest_first;
  // A chunk of 0 would never move `pos` back, and the read loop would not end.
  chunk = std::max<std::size_t>(chunk, 1);
  // A kept line: not blank, of the level asked for.
  auto take = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Cleaned only as a whole line: a character split between two chunks has been joined again by
    // now.
    std::string line = platform::text::sanitize_utf8(raw);
    if (platform::text::strip(line).empty() || !logs_line_matches(line, level)) return;
    newest_first.push_back(std::move(line));
  };
  const auto files = iter_log_files(folder);
  for (auto file = files.rbegin(); file != files.rend() && newest_first.size() < wanted; ++file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) continue;
    in.seekg(0, std::ios::end);
    std::streamoff pos = in.tellg();
    if (pos <= 0) continue;
    // The part of a line whose beginning lies further back.
    std::string carry;
    // Example with "ab\ncd\n" and a chunk of 4: the first round reads "\ncd\n", drops the empty
    // piece after the last break, takes "cd" and leaves an empty carry. The second reads "ab",
    // finds no break and carries it; as `pos` is then 0, "ab" is taken after the loop.
    while (pos > 0 && newest_first.size() < wanted) {
      const auto n = static_cast<std::streamoff>(std::min<std::uintmax_t>(chunk, static_cast<std::uintmax_t>(pos)));
      pos -= n;
      std::string buf(static_cast<std::size_t>(n), '\0');
      in.seekg(pos);
      if (!in.read(buf.data(), n)) break;
      // The carry comes from further on in the file, so it belongs behind the bytes just read.
      buf += carry;
      std::size_t end = buf.size();
      while (end > 0 && newest_first.size() < wanted) {
        // Searches backwards from the last byte not yet handled; `end` is above 0 here, so `end -
        // 1` cannot wrap.
        const auto nl = buf.rfind('\n', end - 1);
        if (nl == std::string::npos) break;
        take(std::string_view(buf).substr(nl + 1, end - nl - 1));
        end = nl;
      }
      carry.assign(buf, 0, end);
    }
    // The first line of a file has no break before it, so the loop above cannot take it. With
    // `pos` above 0 the carry may lack its beginning and is not used.
    if (pos == 0 && newest_first.size() < wanted && !carry.empty()) take(carry);
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

std::optional<fs::path> contained_path(const fs::path& folder, const std::string& relative, bool allow_root) {
  // `canonical` throws when the folder does not exist, so callers create it first. For the target
  // `weakly_canonical` is used, which accepts a path that does not exist yet. Both resolve links
  // and "..", so with the folder "/a/ws" the relative path "x/../../b" becomes "/a/b" if `x` is no
  // link, and gives nullopt.
  const fs::path root = fs::canonical(folder);
  const fs::path target = fs::weakly_canonical(root / relative);
  if (!workdir_beneath(root, target, allow_root)) return std::nullopt;
  return target;
}

// The handlers hold references or pointers to `server`, its core and clock, and `deps`; all of
// them must outlive the last request and the last open log stream.
void install_workdir_logs_routes(web::APIServer& server, WorkdirLogsDeps& deps) {
  web::AppCore& app = server.core;
  WorkdirLogsDeps* d = &deps;
  platform::Clock* clock = &server.clock();

  // Without an agent named: agent 1's workspace, where the chat platforms'
  // and the console's commands work (no folder is shared between agents).
  auto main_dir = [&app]() {
    fs::path dir = app.config_mgr().data_dir() / "agents" / data::kMainAgentPath / "workspace";
    fs::create_directories(dir);
    return dir;
  };
  // The agent's "workspace" folder, or agent 1's for an empty agent.
  auto resolve_workdir = [&server, d, main_dir](const std::string& agent) -> fs::path {
    if (agent.empty()) return main_dir();
    data::AgentFolders folders(server.data_dir(), d->registry ? d->registry() : nullptr, d->memory ? d->memory() : nullptr);
    auto path = folders.agent_path(agent);
    std::error_code ec;
    // Either sign is enough: a folder on disk, or an agent that `agent_exists` knows. A known
    // agent without a folder therefore gets its workspace created below instead of a 404.
    if (!path || (!fs::is_directory(folders.agent_dir(*path), ec) && !folders.agent_exists(*path)))
      throw web::ClientError(404, "Agent '" + agent + "' does not exist");
    fs::path dir = folders.agent_dir(*path) / "workspace";
    fs::create_directories(dir);
    return dir;
  };
  auto contain = [](const fs::path& folder, const std::string& rel, bool allow_root) {
    std::optional<fs::path> target;
    try {
      target = contained_path(folder, rel, allow_root);
    } catch (const std::exception&) {
      // A path that cannot be resolved at all is a 400; one that resolves but leads outside the
      // folder is a 403.
      throw web::ClientError(400, "Path error");
    }
    if (!target) throw web::ClientError(403, "Illegal path");
    return *target;
  };

  server.set_handler("handle_get_workdir", [main_dir](Request&) -> platform::Task<Response> {
    co_return web::json(Json{{"path", main_dir().string()}});
  });

  server.set_handler("handle_set_workdir", [&app](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::string given = web::text_field(body, "path", "");
    if (given.empty()) throw web::ClientError(400, "path is required");
    fs::path real;
    try {
      // Resolved before it is judged, so "/tmp/../etc" is compared as "/etc".
      real = fs::weakly_canonical(fs::absolute(given));
    } catch (const std::exception& e) {
      throw web::ClientError(400, std::string("Invalid path: ") + e.what());
    }
    for (const auto& root : workdir_blocked_roots())
      if (workdir_beneath(fs::path(root), real, true))
        throw web::ClientError(403, "A system directory cannot be the working directory");
    // Created before the setting is written: a folder that cannot be made throws here and leaves
    // the stored value as it was.
    fs::create_directories(given);
    write_config_key(app.config_mgr().config_file(), "workspace", Json(given));
    co_return web::ok();
  });

  server.set_handler("handle_list_workdir", [resolve_workdir, contain](Request& r) -> platform::Task<Response> {
    const std::string agent = platform::text::strip(r.query_param("agent").value_or(""));
    // The agent lookup reads the registry: keep it off the loop thread.
    auto lookup = [&resolve_workdir, &agent] { return resolve_workdir(agent); };
    // `lookup` refers to locals of this coroutine, which is sound only because the call is awaited
    // before they go away.
    const fs::path folder = co_await platform::offload(lookup);
    const std::string rel = workdir_trim_slashes(r.query_param("path").value_or(""));
    const std::string rec = r.query_param("recursive").value_or("");
    const bool recursive = rec == "1" || rec == "True" || rec == "true";
    const fs::path target = contain(folder, rel, true);
    Json out = Json::array();
    std::error_code ec;
    // A path that does not exist gives an empty list, not an error.
    if (!fs::exists(target, ec)) co_return web::json(out);
    // Names are given relative to the working folder, not to the listed one: "b.txt" found in "a"
    // is reported as "a/b.txt", the form the download and delete handlers take.
    auto joined = [&rel](const std::string& tail) { return rel.empty() ? tail : rel + "/" + tail; };
    std::vector<std::pair<std::string, fs::path>> items;
    if (recursive) {
      // Links are listed, not entered (the walk never follows them), and
      // named by where they are, not by where they lead.
      for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        // A recursive listing leaves out real folders and shows what they hold; a link to a folder
        // stays in as an entry.
        if (!it->is_symlink(e2) && it->is_directory(e2)) continue;
        items.emplace_back(it->path().lexically_relative(target).generic_string(), it->path());
      }
    } else {
      if (!fs::is_directory(target, ec)) throw web::ClientError(400, "Not a directory");
      for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
        items.emplace_back(it->path().filename().string(), it->path());
    }
    // Sorting precedes the cut, so a long listing keeps its first 500 names in order and not
    // whichever ones the file system gave first.
    std::sort(items.begin(), items.end());
    for (const auto& [name, path] : items) {
      if (out.size() >= kWorkdirListLimit) break;
      if (auto entry = workdir_entry(path, joined(name))) out.push_back(std::move(*entry));
    }
    co_return web::json(out);
  });

  server.set_handler("handle_workdir_download", [resolve_workdir, contain](Request& r) -> platform::Task<Response> {
    const std::string rel = workdir_trim_slashes(r.param("path"));
    if (rel.empty()) throw web::ClientError(400, "No file specified");
    const std::string agent = platform::text::strip(r.query_param("agent").value_or(""));
    // The agent lookup reads the registry: keep it off the loop thread.
    auto lookup = [&resolve_workdir, &agent] { return resolve_workdir(agent); };
    const fs::path folder = co_await platform::offload(lookup);
    const fs::path target = contain(folder, rel, true);
    std::error_code ec;
    if (!fs::is_regular_file(target, ec)) throw web::ClientError(404, "File does not exist");
    std::string name = target.filename().string();
    // A quote or backslash would upset the quoted file name in the header, and a control character
    // the header line itself: `a"b.txt` is offered as "a_b.txt". Without the cast, bytes above
    // 0x7F would be negative where char is signed, and non-ASCII names would turn into
    // underscores.
    for (char& c : name)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    Response res;
    res.file = target;
    res.set_header("Content-Type", platform::mime::type_for(target.string()));
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    co_return res;
  });

  server.set_handler("handle_workdir_delete", [resolve_workdir, contain](Request& r) -> platform::Task<Response> {
    const std::string rel = workdir_trim_slashes(r.param("path"));
    if (rel.empty()) throw web::ClientError(400, "No path specified");
    const std::string agent = platform::text::strip(r.query_param("agent").value_or(""));
    // The agent lookup reads the registry: keep it off the loop thread.
    auto lookup = [&resolve_workdir, &agent] { return resolve_workdir(agent); };
    const fs::path folder = co_await platform::offload(lookup);
    // Called for its refusals only: the folder itself and whatever resolves to a place outside it.
    // The result is not used, since for a link it would be the file pointed to and not the link.
    contain(folder, rel, false);
    // Remove the entry itself (a link, not what it points to), reached
    // through its parent folder opened once and judged as opened: a folder
    // on the way swapped for a link after the look leads the deletion
    // nowhere else.
    const fs::path lexical = fs::path(rel).lexically_normal();
    // For an entry at the top level the parent path is empty and resolves to the working folder
    // itself, so the root is allowed here.
    const fs::path parent = contain(folder, lexical.parent_path().string(), true);
    const std::string name = lexical.filename().string();
    // "a/b/.." normalises to "a/", which has no last name, and ends here.
    if (name.empty() || name == "." || name == "..") throw web::ClientError(404, "Path does not exist");
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw web::ClientError(404, "Path does not exist");
    struct Closer {
      int fd;
      // Closes the parent on every way out, the throws below included.
      ~Closer() { ::close(fd); }
    } closer{dir};
    std::error_code ec;
    // On Linux this link names the folder the descriptor really refers to, whatever has happened
    // to the path since it was resolved.
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
    if (ec || !workdir_beneath(fs::canonical(folder, ec), opened, true)) throw web::ClientError(403, "Illegal path");
    struct stat st {};
    // Looked up first so that a missing entry answers 404; once the removal has begun, a failure
    // answers 500, and part of a folder may already be gone.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw web::ClientError(404, "Path does not exist");
    try {
      workdir_remove_at(dir, name);
    } catch (const std::system_error& e) {
      workdir_log()->error("Failed to delete working directory file ({}): {}", rel, e.what());
      throw web::ClientError(500, "Deletion failed: " + e.code().message());
    }
    co_return web::ok(Json{{"deleted", name}});
  });

  server.set_handler("handle_get_logs", [&app](Request& r) -> platform::Task<Response> {
    // A bound keeps one request from holding the whole log set in memory.
    const long long wanted = web::query_int(r, "lines", 200, 0, kMostLogLines);
    // Lets callers write the level in any case, as the filter compares it with the word in the
    // line exactly.
    const std::string level = platform::text::upper(r.query_param("level").value_or(""));
    const fs::path folder = app.config_mgr().logs_dir();
    // Log files and their backups can be large: read only their ends, and
    // write the answer too off the event loop.
    auto read = [&] {
      Json out = Json::array();
      for (auto& l : log_tail(folder, static_cast<std::size_t>(wanted), level)) out.push_back(std::move(l));
      return platform::json::dumps(out);
    };
    std::string text = co_await platform::offload(read);
    co_return platform::json_text_response(std::move(text));
  });

  server.set_handler("handle_log_stream", [&app, clock](Request&) -> platform::Task<Response> {
    Response res;
    res.set_header("Content-Type", "text/event-stream");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Connection", "keep-alive");
    // Tells an nginx proxy in front not to buffer the answer, which would hold the events back.
    res.set_header("X-Accel-Buffering", "no");
    fs::path logs_dir = app.config_mgr().logs_dir();
    // The stream runs after this handler has returned, so the folder is captured by value; `clock`
    // is a pointer to the server's own clock.
    res.stream = [logs_dir, clock](platform::StreamSink& sink) { return logs_stream(logs_dir, clock, sink); };
    co_return res;
  });
}

}  // namespace corvane::admin
