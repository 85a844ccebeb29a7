#include "core/version.hpp"


#include <charconv>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/thread_group.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
namespace text = platform::text;

std::optional<long long> parse_part(std::string_view s) {
  std::string t = text::strip(s);
  std::string_view v = t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  long long out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// "version" of one package.json, or nothing when missing, unreadable or empty.
std::optional<std::string> package_version(const fs::path& file) {
  auto content = platform::fs::read_file(file);
  if (!content) return std::nullopt;
  auto j = platform::json::parse(*content);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("version");
  if (it == j->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The git folder that holds the refs of the checkout `dir` lies in: the
// nearest ".git" at or above it, as git finds it, a linked worktree's file
// followed to the folder its "commondir" names. Nothing when none is found or
// a worktree's file does not lead to a folder.
std::optional<fs::path> refs_folder(const fs::path& dir) {
  std::error_code ec;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    const fs::path git = at / ".git";
    const auto kind = fs::symlink_status(git, ec).type();
    if (kind == fs::file_type::directory) return git;
    if (kind == fs::file_type::regular) {
      std::ifstream file(git);
      std::string line;
      std::getline(file, line);
      static constexpr std::string_view kGitdir = "gitdir: ";
      if (!line.starts_with(kGitdir)) return std::nullopt;
      fs::path gitdir = text::strip(std::string_view(line).substr(kGitdir.size()));
      if (gitdir.is_relative()) gitdir = at / gitdir;
      if (!fs::is_directory(gitdir, ec)) return std::nullopt;
      std::ifstream common_file(gitdir / "commondir");
      std::string common;
      if (!std::getline(common_file, common)) return gitdir;
      fs::path folder = text::strip(common);
      if (folder.is_relative()) folder = gitdir / folder;
      if (!fs::is_directory(folder, ec)) return std::nullopt;
      return folder;
    }
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

// Whether a ".git" (folder or worktree file) lies at or above `dir`: outside
// any checkout git has nothing to describe.
bool inside_checkout(const fs::path& dir) {
  std::error_code ec;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    if (fs::symlink_status(at / ".git", ec).type() != fs::file_type::not_found) return true;
    if (at == at.parent_path()) break;
  }
  return false;
}

// A checkout (the program's folder or one above it, a build folder inside a
// source tree included; refs kept as files) that holds no tag at all.
// describe --tags names a commit after a tag and answers a bare hash without
// one, which is no version: then no git needs to run. Anything else (no
// checkout found, a worktree file leading nowhere, a table of refs) is asked.
bool checkout_without_tags(const fs::path& dir) {
  std::error_code ec;
  if (!inside_checkout(dir)) return true;
  const std::optional<fs::path> git = refs_folder(dir);
  if (!git || !fs::is_directory(*git / "refs", ec) || fs::exists(*git / "reftable", ec)) return false;
  if (fs::directory_iterator it(*git / "refs" / "tags", ec); !ec && it != fs::directory_iterator()) return false;
  std::ifstream packed(*git / "packed-refs");
  for (std::string line; std::getline(packed, line);)
    if (line.find(" refs/tags/") != std::string::npos) return false;
  return true;
}

std::optional<std::string> git_version(const VersionSources& sources) {
  if (sources.program_dir.empty()) return std::nullopt;
  if (checkout_without_tags(sources.program_dir)) return std::nullopt;
  platform::ProcessOptions opts;
  // No --dirty: its suffix is dropped below, and finding it refreshes the
  // whole index of the checkout.
  opts.argv = {"git", "describe", "--tags", "--always"};
  opts.cwd = sources.program_dir;
  opts.timeout = std::chrono::seconds(3);
  opts.output_cap = 64 * 1024;
  // git needs PATH to be found and HOME for its own settings; nothing else.
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(name)) opts.env[name] = v;
  }
  if (!opts.env.count("PATH")) opts.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  platform::ProcessResult r;
  try {
    platform::CommandRunner& runner = sources.runner ? *sources.runner : platform::system_command_runner();
    r = runner.run_sync(std::move(opts));
  } catch (...) {
    return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  std::string v = text::strip(r.out);
  std::size_t skip = 0;
  while (skip < v.size() && v[skip] == 'v') ++skip;
  v.erase(0, skip);
  // A bare commit hash (no tag) is no version.
  if (v.empty() || v[0] < '0' || v[0] > '9' || v.find('.') == std::string::npos) return std::nullopt;
  if (auto p = v.find("-dirty"); p != std::string::npos) v.resize(p);
  if (auto p = v.find('+'); p != std::string::npos) v.resize(p);
  return v;
}

struct VersionCache {
  std::mutex mutex;
  std::condition_variable done;
  bool probing = false;
  std::optional<std::string> value;
};

VersionCache& version_cache() {
  // No owner: the running build's version, which never changes while the process lives.
  static VersionCache* cache = new VersionCache();
  return *cache;
}

}  // namespace

std::vector<long long> version_key(std::string_view version) {
  std::vector<long long> key;
  const auto parts = text::split(version, ".");
  for (std::size_t i = 0; i < parts.size() && i < 3; ++i) {
    auto n = parse_part(parts[i]);
    if (!n) return {0, 0, 0};
    key.push_back(*n);
  }
  return key;
}

fs::path program_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path();
  return fs::current_path(ec);
}

std::string program_command_for(const fs::path& dir, const std::string& path_env) {
  std::error_code ec;
  const fs::path program = fs::weakly_canonical(dir / "corvane", ec);
  if (ec || !fs::is_regular_file(program, ec)) return "corvane";
  for (const auto& entry : platform::text::split(path_env, ":")) {
    if (entry.empty()) continue;
    std::error_code e2;
    if (fs::equivalent(fs::path(entry) / "corvane", program, e2)) return "corvane";
  }
  // Its whole path otherwise: a path relative to where the service was started
  // ("opt/corvane/build/corvane" from /) reads as nothing a user can type.
  return program.string();
}

std::string program_command() {
  const char* path = std::getenv("PATH");
  return program_command_for(program_dir(), path ? path : "");
}

fs::path program_folder_for(const fs::path& exe_dir) {
  std::error_code ec;
  auto has_resources = [&](const fs::path& p) {
    return fs::exists(p / "aiskills", ec) || fs::exists(p / "web", ec);
  };
  if (has_resources(exe_dir)) return exe_dir;
  if (exe_dir.has_parent_path() && has_resources(exe_dir.parent_path())) return exe_dir.parent_path();
  std::ifstream cache(exe_dir / "CMakeCache.txt");
  static constexpr std::string_view kHome = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (!line.starts_with(kHome)) continue;
    fs::path source(line.substr(kHome.size()));
    if (fs::exists(source / "CMakeLists.txt", ec)) return source;
    break;
  }
  return exe_dir;
}

VersionSources system_version_sources() {
  VersionSources s;
  s.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
  s.program_dir = program_dir();
  return s;
}

std::string compute_version(const VersionSources& sources) {
  try {
    if (sources.getenv) {
      if (auto v = sources.getenv("CORVANE_VERSION")) {
        std::string t = text::strip(*v);
        if (!t.empty()) return t;
      }
    }
    // Installed-package metadata has no counterpart for this build; the
    // package.json files beside the program stand in for it.
    if (!sources.program_dir.empty()) {
      std::optional<std::string> best;
      std::vector<long long> best_key;
      for (const fs::path& dir : {sources.program_dir, sources.program_dir.parent_path()}) {
        auto v = package_version(dir / "package.json");
        if (!v) continue;
        auto key = version_key(*v);
        if (!best || key > best_key) {  // on a tie the earlier file wins
          best = std::move(v);
          best_key = std::move(key);
        }
      }
      if (best) return *best;
    }
    if (auto v = git_version(sources)) return *v;
  } catch (...) {
    // Every source failed: the unknown version below.
  }
  return std::string(kUnknownVersion);
}

void start_version_probe(platform::ThreadGroup& owner) {
  VersionCache& c = version_cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.value || c.probing) return;
    c.probing = true;
  }
  // The probe only runs git (bounded by its own time-out) and writes into the
  // never-destroyed cache; the owner joins it.
  owner.start([&c] {
    std::string v = compute_version(system_version_sources());
    {
      std::lock_guard lock(c.mutex);
      c.value = std::move(v);
      c.probing = false;
    }
    c.done.notify_all();
  });
}

std::optional<std::string> known_version() {
  VersionCache& c = version_cache();
  std::lock_guard lock(c.mutex);
  return c.value;
}

std::string get_version() {
  VersionCache& c = version_cache();
  std::unique_lock lock(c.mutex);
  c.done.wait(lock, [&] { return !c.probing; });
  if (!c.value) c.value = compute_version(system_version_sources());
  return *c.value;
}

void reset_version_cache() {
  VersionCache& c = version_cache();
  std::unique_lock lock(c.mutex);
  c.done.wait(lock, [&] { return !c.probing; });
  c.value.reset();
}

}  // namespace corvane::core
