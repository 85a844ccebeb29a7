// The archive and memory subcommands of the companion command.

#include "companion/companion.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "core/config.hpp"
#include "data/memory_manager.hpp"
#include "platform/ooxml/package.hpp"
#include "platform/text.hpp"
#include "tools/secret_files.hpp"

namespace corvane::companion {

namespace fs = std::filesystem;

namespace {

std::string companion_read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether `p` is a regular file that starts like a zip archive (a local file
// header, or the end record of an empty archive).
bool companion_is_zip(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  char head[4] = {};
  if (!in.read(head, 4)) return false;
  const std::string magic(head, 4);
  return magic == std::string("PK\x03\x04", 4) || magic == std::string("PK\x05\x06", 4);
}

// An archive entry name that stays inside the folder it is extracted to:
// relative, no "..", no empty name.
bool companion_safe_entry(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

int zip_command(const std::vector<std::string>& paths, std::ostream& out, std::ostream& err) {
  static const char* const kZipUsage = "Usage: corvane-ai zip <archive.zip> <file or folder> [...] (the archive comes first)\n";
  if (paths.size() < 2) {
    err << kZipUsage;
    return 2;
  }
  try {
    const fs::path archive = fs::absolute(paths[0]);
    // Only an archive is replaced: arguments given the other way round
    // ("zip report.txt chart.png") would otherwise turn the text into a zip.
    std::error_code ec;
    if (fs::exists(archive, ec) && !companion_is_zip(archive)) {
      err << "zip refused: " << paths[0] << " exists and is not a zip archive; name a new archive or an existing one first\n"
          << kZipUsage;
      return 2;
    }
    platform::ooxml::Package pkg;
    std::size_t files = 0;
    const tools::SecretFiles secrets;
    for (std::size_t i = 1; i < paths.size(); ++i) {
      const fs::path src = fs::absolute(paths[i]).lexically_normal();
      std::error_code ec;
      if (secrets.contains(src)) {
        err << tools::secret_file_refusal_text(paths[i]) << "\n";
        return 4;
      }
      if (fs::is_regular_file(src, ec)) {
        pkg.put(src.filename().string(), companion_read_all(src));
        ++files;
      } else if (fs::is_directory(src, ec)) {
        // Entries keep the folder's own name as their first part.
        const fs::path base = src.has_filename() ? src.parent_path() : src.parent_path().parent_path();
        std::vector<fs::path> found;
        for (const auto& e : fs::recursive_directory_iterator(src, fs::directory_options::skip_permission_denied))
          if (e.is_regular_file() && e.path() != archive && !secrets.contains(e.path())) found.push_back(e.path());
        std::sort(found.begin(), found.end());
        for (const auto& f : found) {
          pkg.put(f.lexically_relative(base).generic_string(), companion_read_all(f));
          ++files;
        }
      } else {
        err << "File does not exist: " << paths[i] << "\n";
        return 1;
      }
    }
    pkg.save(archive);
    out << "Created " << archive.string() << " (" << files << " files)\n";
    return 0;
  } catch (const std::exception& e) {
    err << "zip failed: " << e.what() << "\n";
    return 1;
  }
}

int unzip_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "Usage: corvane-ai unzip <archive.zip> [target folder]\n";
    return 2;
  }
  try {
    const fs::path archive = fs::absolute(args[0]);
    const fs::path target = args.size() > 1 ? fs::absolute(args[1]) : archive.parent_path() / archive.stem();
    auto pkg = platform::ooxml::Package::open(archive);
    // Every name is checked before anything is written.
    for (const auto& [name, data] : pkg.parts()) {
      if (!companion_safe_entry(name)) {
        err << "unzip refused: the entry '" << name << "' would land outside the target folder\n";
        return 1;
      }
    }
    std::size_t files = 0;
    for (const auto& [name, data] : pkg.parts()) {
      if (name.back() == '/') {
        fs::create_directories(target / name);
        continue;
      }
      const fs::path dest = target / name;
      fs::create_directories(dest.parent_path());
      std::ofstream o(dest, std::ios::binary | std::ios::trunc);
      o.write(data.data(), static_cast<std::streamsize>(data.size()));
      if (!o) throw std::runtime_error("cannot write " + dest.string());
      ++files;
    }
    out << "Extracted " << files << " files to " << target.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << "unzip failed: " << e.what() << "\n";
    return 1;
  }
}

int memory_command(const std::string& keyword, long long limit, std::ostream& out, std::ostream& err,
                   bool in_sandbox) {
  try {
    core::ConfigManager mgr;
    auto& cfg = mgr.load();
    if (cfg.memory.db_path.empty() || !fs::exists(cfg.memory.db_path)) {
      if (in_sandbox) {
        // The sandbox shows the agent's workspace only: the service's memory
        // store is outside, which is not the same as having none.
        err << "The memories are not available inside the sandbox: the service's memory store stays outside it, and "
               "a command in the sandbox cannot reach the service. Use the recall_memory tool, or run the command "
               "outside the sandbox (an agent in local execution mode).\n";
        return 1;
      }
      out << "No memories stored yet.\n";
      return 0;
    }
    data::MemoryManager memory(cfg.memory.db_path);
    memory.initialize();
    if (limit <= 0) limit = 10;
    auto found = keyword.empty() ? memory.search_by_time_range("", "", "", "", limit)
                                 : memory.search_across_sessions(keyword, "", limit, "keyword");
    if (found.empty()) {
      out << (keyword.empty() ? "No memories stored yet.\n" : "No memories match '" + keyword + "'.\n");
      return 0;
    }
    for (const auto& m : found) {
      out << "- [" << m.created_at << "] " << (m.key.empty() ? "memory" : m.key) << ": " << m.content << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    err << "memory search failed: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace corvane::companion
