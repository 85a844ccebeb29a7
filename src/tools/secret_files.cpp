#include "tools/secret_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "core/config.hpp"
#include "core/utils.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {

namespace fs = std::filesystem;
namespace text = platform::text;

// Where the service keeps what is its own.
struct SecretFiles::Places {
  fs::path home;
  fs::path config_dir;   // ~/.corvane
  fs::path data_dir;     // ~/.corvane/data
  fs::path config_file;  // the active configuration file
  fs::path uploads;
  std::vector<fs::path> profile_homes;  // folders holding "browser_profiles"
};

namespace {

using SecretPlaces = SecretFiles::Places;

SecretPlaces secret_places() {
  SecretPlaces s;
  try {
    s.home = platform::fs::home_dir();
  } catch (const std::exception&) {
    s.home = "/";
  }
  s.config_dir = platform::fs::resolved_path(s.home / core::ConfigManager::kDirName);
  s.data_dir = platform::fs::resolved_path(s.config_dir / "data");
  s.config_file = platform::fs::resolved_path(core::config_path());
  s.uploads = platform::fs::resolved_path(uploads_dir());
  s.profile_homes.push_back(s.config_dir);
  // The configuration's `data_dir` moves the browser profiles elsewhere.
  if (auto content = platform::fs::read_file(s.config_file)) {
    auto parsed = platform::json::parse(*content);
    if (parsed && parsed->is_object()) {
      std::string dir = platform::json::text_of(*parsed, "data_dir", "");
      if (dir == "~" || dir.starts_with("~/")) dir = (s.home / dir.substr(dir.size() > 1 ? 2 : 1)).string();
      if (!dir.empty()) {
        fs::path p(dir);
        s.profile_homes.push_back(platform::fs::resolved_path(p.is_absolute() ? p : s.home / p));
      }
    }
  }
  return s;
}

bool secret_database_name(const std::string& name) {
  std::string n = text::ascii_lower(name);
  for (const char* tail : {"-wal", "-shm", "-journal"})
    if (n.ends_with(tail)) n.resize(n.size() - std::char_traits<char>::length(tail));
  for (const char* ext : {".db", ".db3", ".sqlite", ".sqlite3"})
    if (n.ends_with(ext)) return true;
  return false;
}

// Settings and key files by name, wherever they lie in the service's folders.
bool secret_settings_name(const std::string& name) {
  for (const char* n : {"api_token", "config.json", ".secret_key", "email_config.json", "permissions.json",
                        "peers.json"})
    if (name == n) return true;
  const std::string lower = text::ascii_lower(name);
  return lower.starts_with("tunnel") || lower.find("password") != std::string::npos || lower.ends_with(".key");
}

// The agents' workspaces, the shared workspace and the uploads: user files.
bool secret_work_area(const fs::path& real, const SecretPlaces& s) {
  if (auto rest = platform::fs::components_below(s.uploads, real)) return true;
  if (auto rest = platform::fs::components_below(s.data_dir, real)) {
    if (!rest->empty() && (*rest)[0] == "workspace") return true;
    if (rest->size() >= 3 && (*rest)[0] == "agents" && (*rest)[2] == "workspace") return true;
  }
  return false;
}

bool secret_by_place(const fs::path& real, const SecretPlaces& s) {
  std::vector<std::string> parts;
  for (const auto& c : real.relative_path())
    if (!c.empty()) parts.push_back(c.string());
  // This process's own entries, and every process's environment.
  if (parts.size() >= 2 && parts[0] == "proc") {
    const std::string& who = parts[1];
    if (who == "self" || who == "thread-self" || who == std::to_string(::getpid())) return true;
    if (parts.back() == "environ") return true;
  }
  if (real == s.config_file) return true;
  for (const char* folder : {".vnc", ".ovix-sdk"})
    if (auto rest = platform::fs::components_below(s.home / folder, real); rest && !rest->empty()) return true;
  for (const auto& root : s.profile_homes)
    if (platform::fs::components_below(root / "browser_profiles", real)) return true;
  if (auto rest = platform::fs::components_below(s.config_dir, real); rest && !rest->empty()) {
    // Configuration backups; the remote desktop's passwords and display cookies.
    if ((*rest)[0] == "backups" || (*rest)[0] == "desktop") return true;
  }
  // The Ovix identities with their private keys.
  if (auto rest = platform::fs::components_below(s.data_dir, real); rest && !rest->empty() && (*rest)[0] == "ovix") return true;
  for (const auto& root : {s.config_dir, s.data_dir}) {
    auto rest = platform::fs::components_below(root, real);
    if (!rest || rest->empty() || secret_work_area(real, s)) continue;
    const std::string name = real.filename().string();
    if (secret_settings_name(name) || secret_database_name(name)) return true;
  }
  return false;
}

// A file reached through a second hard link is still the secret file: its
// identity is compared with every file the rule above matches in the
// service's own folders (the work areas hold user files and are not walked).
bool secret_by_identity(const struct stat& st, const SecretPlaces& s) {
  if (st.st_nlink <= 1 || !S_ISREG(st.st_mode)) return false;
  auto same = [&st](const fs::path& p) {
    struct stat other {};
    return ::lstat(p.c_str(), &other) == 0 && S_ISREG(other.st_mode) && other.st_dev == st.st_dev &&
           other.st_ino == st.st_ino;
  };
  if (same(s.config_file)) return true;
  std::vector<fs::path> roots = {s.config_dir, s.data_dir, s.home / ".vnc", s.home / ".ovix-sdk"};
  for (const auto& home : s.profile_homes) roots.push_back(home / "browser_profiles");
  // A folder that holds more than this is not judged file by file: the
  // file counts as secret.
  constexpr std::size_t kMostEntries = 200000;
  std::size_t seen = 0;
  std::vector<fs::path> walked;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    bool inside_walked = false;
    for (const auto& w : walked)
      if (platform::fs::components_below(w, root)) inside_walked = true;
    if (inside_walked) continue;
    walked.push_back(root);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (++seen > kMostEntries) return true;
      const fs::path& p = it->path();
      std::error_code sec;
      const auto type = it->symlink_status(sec).type();
      if (type == fs::file_type::directory) {
        if (secret_work_area(p, s)) it.disable_recursion_pending();
        continue;
      }
      if (type == fs::file_type::regular && secret_by_place(p, s) && same(p)) return true;
    }
  }
  return false;
}

}  // namespace

SecretFiles::SecretFiles() {
  try {
    places_ = std::make_unique<const Places>(secret_places());
  } catch (const std::exception&) {
    places_.reset();  // nothing can be judged: every path counts as secret
  }
}

SecretFiles::~SecretFiles() = default;

bool SecretFiles::contains(const fs::path& path) const {
  if (path.empty()) return false;
  if (!places_) return true;
  try {
    const fs::path real = platform::fs::resolved_path(path);
    std::error_code ec;
    const fs::path given = fs::absolute(path, ec).lexically_normal();
    if (secret_by_place(real, *places_) || (!ec && secret_by_place(given, *places_))) return true;
    struct stat st {};
    return ::stat(real.c_str(), &st) == 0 && secret_by_identity(st, *places_);
  } catch (const std::exception&) {
    return true;  // a path that cannot be judged is not handed out
  }
}

bool SecretFiles::contains_fd(int fd) const {
  if (!places_) return true;
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0 && buf[0] == '/' &&
        secret_by_place(fs::path(std::string(buf, static_cast<std::size_t>(n))), *places_))
      return true;
    return secret_by_identity(st, *places_);
  } catch (const std::exception&) {
    return true;
  }
}

bool is_service_secret(const fs::path& path) { return SecretFiles().contains(path); }

bool is_service_secret_fd(int fd) { return SecretFiles().contains_fd(fd); }

std::string secret_file_refusal_text(const std::string& shown) {
  return "[Permission] The service's own secret files are never handed to a tool: " + shown;
}

std::optional<std::string> secret_file_refusal(const fs::path& path, const std::string& shown) {
  if (!is_service_secret(path)) return std::nullopt;
  return secret_file_refusal_text(shown.empty() ? path.string() : shown);
}

}  // namespace corvane::tools
