#include "desktop/process_table.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace corvane::desktop {

namespace fs = std::filesystem;

namespace {

std::string proc_read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "Uid:\t0\t0\t0\t0" and "PPid:\t1" of /proc/<pid>/status.
void proc_read_status(const fs::path& dir, ProcessEntry& e) {
  std::istringstream in(proc_read_file(dir / "status"));
  std::string line;
  while (std::getline(in, line)) {
    auto number_after = [&](std::string_view key) -> std::optional<long> {
      if (line.rfind(key, 0) != 0) return std::nullopt;
      std::istringstream rest(line.substr(key.size()));
      long v = 0;
      if (rest >> v) return v;
      return std::nullopt;
    };
    if (auto v = number_after("Uid:")) e.uid = *v;
    if (auto v = number_after("PPid:")) e.ppid = static_cast<int>(*v);
  }
}

std::string proc_real_path(const std::string& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(fs::path(p), ec);
  return ec ? p : r.string();
}

}  // namespace

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto nul = raw.find('\0', start);
    if (nul == std::string_view::npos) {
      out.emplace_back(raw.substr(start));
      break;
    }
    out.emplace_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::vector<std::string> read_process_args(int pid, const fs::path& proc_root) {
  return split_cmdline(proc_read_file(proc_root / std::to_string(pid) / "cmdline"));
}

std::vector<ProcessEntry> list_processes(const fs::path& proc_root) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry e;
    try {
      e.pid = std::stoi(name);
    } catch (const std::exception&) {
      continue;  // not a process id after all
    }
    e.args = split_cmdline(proc_read_file(it->path() / "cmdline"));
    if (e.args.empty()) continue;  // gone, or a kernel thread
    proc_read_status(it->path(), e);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> argument_value(const std::vector<std::string>& args, std::string_view key) {
  for (const auto& a : args)
    if (a.size() >= key.size() && std::string_view(a).substr(0, key.size()) == key) return a.substr(key.size());
  return std::nullopt;
}

bool has_argument(const std::vector<std::string>& args, std::string_view prefix) {
  return argument_value(args, prefix).has_value();
}

bool is_chromium_family(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::string prog = fs::path(args[0]).filename().string();
  std::transform(prog.begin(), prog.end(), prog.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* n : {"chrom", "msedge", "brave"})
    if (prog.find(n) != std::string::npos) return true;
  return false;
}

std::vector<int> stale_browser_processes(const std::vector<ProcessEntry>& processes, const std::string& folder,
                                         long uid, int own_pid) {
  std::vector<int> out;
  if (folder.empty()) return out;
  std::set<std::string> wanted = {"--user-data-dir=" + folder, "--user-data-dir=" + proc_real_path(folder)};
  std::map<int, int> parent;
  for (const auto& p : processes) parent[p.pid] = p.ppid;
  std::vector<const ProcessEntry*> ours;
  std::set<int> attachable;
  for (const auto& p : processes) {
    if (p.pid == own_pid || p.uid != uid || !is_chromium_family(p.args)) continue;
    if (std::none_of(p.args.begin(), p.args.end(), [&](const std::string& a) { return wanted.count(a) > 0; }))
      continue;
    if (has_argument(p.args, "--remote-debugging-port"))
      attachable.insert(p.pid);
    else
      ours.push_back(&p);
  }
  for (const ProcessEntry* p : ours) {
    bool under_attachable = false;
    int at = p->ppid;
    for (int depth = 0; depth < 64 && at > 1 && !under_attachable; ++depth) {
      if (attachable.count(at)) under_attachable = true;
      auto it = parent.find(at);
      if (it == parent.end()) break;
      at = it->second;
    }
    if (!under_attachable) out.push_back(p->pid);
  }
  return out;
}

}  // namespace corvane::desktop
