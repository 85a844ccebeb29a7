/*
 * Turns the text files under a /proc-style root into process entries, start times and listening
 * sockets, and picks leftover browsers out of such a list. Nothing is remembered between calls, so
 * each result is a snapshot that may be out of date when it is used. Since processes can vanish
 * during a scan, a file that cannot be read counts as empty and is skipped or reported as absent.
 * stale_browser_processes works on the entries list_processes collected and relies on their parent
 * ids being complete enough to climb.
 */
#include "desktop/process_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "platform/fs.hpp"

namespace corvane::desktop {

namespace fs = std::filesystem;

namespace {

// Empty for a process that is gone, also one that ends while it is read (the
// read fails with ESRCH): a scan of the table skips it and goes on.
std::string proc_read_file(const fs::path& p) { return platform::fs::read_file(p).value_or(std::string()); }

// "Uid:\t0\t0\t0\t0" and "PPid:\t1" of /proc/<pid>/status.
void proc_read_status(const fs::path& dir, ProcessEntry& e) {
  std::istringstream in(proc_read_file(dir / "status"));
  std::string line;
  while (std::getline(in, line)) {
    auto number_after = [&](std::string_view key) -> std::optional<long> {
      // rfind with position 0 matches only at the start of the line. The stream then skips the tab
      // and takes the first number, which for "Uid:" is the real user id. A missing line leaves
      // the default in the entry.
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

// Also works for a folder that does not exist yet, because only the existing part has its links
// resolved. On an error the path comes back as given.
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
    // A final NUL puts start at the end of the input and stops the loop, so the terminator adds no
    // empty argument of its own.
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
  // The error-code forms keep the scan from throwing: a root that cannot be opened gives an empty
  // list, and an error on the way ends the loop with the entries found so far.
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Passes over entries that are not processes, such as "self" and "net".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry e;
    try {
      // After the digit test only overflow can throw here, as with "99999999999".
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

std::optional<unsigned long long> process_start_time(int pid, const fs::path& proc_root) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = proc_read_file(proc_root / std::to_string(pid) / "stat");
  // The program name in parentheses may hold blanks and parentheses itself;
  // the fields after the last ")" start with the state (field 3).
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Reads the nineteen words of fields 3 to 21, so that the next read below is field 22. Changing
  // either bound would return a different field as the start time.
  for (int n = 3; n < 22; ++n) {
    if (!(rest >> field)) return std::nullopt;
    if (n == 3 && (field == "Z" || field == "X")) return std::nullopt;  // ended, not yet reaped
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  return ticks;
}

bool is_loopback_address(std::string_view address) {
  // Compares text, so it relies on the short form inet_ntop writes; a loopback address spelled
  // "0:0:0:0:0:0:0:1" is not recognised.
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

namespace {

// "0100007F" (IPv4) or 32 hex digits (IPv6), each 32-bit word in the
// machine's byte order as the kernel prints it.
std::optional<std::string> proc_net_address(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  unsigned char bytes[16] = {};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t v = 0;
    try {
      v = static_cast<std::uint32_t>(std::stoul(std::string(hex.substr(word * 8, 8)), nullptr, 16));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Copying the word in machine order restores the network order inet_ntop needs. On a
    // little-endian machine "0100007F" is the number 0x0100007F, stored as the bytes 7F 00 00 01,
    // which is 127.0.0.1.
    std::memcpy(bytes + word * 4, &v, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

// Works in two steps: the process's open files give the inode numbers of its sockets, then the TCP
// tables tell which of those inodes are listening and where.
std::vector<ListeningSocket> listening_sockets(int pid, const fs::path& proc_root) {
  std::vector<ListeningSocket> out;
  if (pid <= 0) return out;
  const fs::path dir = proc_root / std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(dir / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that a descriptor closed during the scan is passed over and does
    // not end the loop through ec.
    std::error_code lec;
    const std::string target = fs::read_symlink(it->path(), lec).string();
    // For "socket:[12345]", 14 characters long, this skips the 8 of the prefix and keeps 14 - 9 =
    // 5, giving "12345".
    if (!lec && target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
  }
  if (inodes.empty()) return out;
  // The tables of the process's own network namespace.
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::istringstream in(proc_read_file(dir / table));
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The two queue sizes are joined by a colon into one word, and so are the timer's two
      // values, which makes the inode the tenth word although the heading has more names.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      auto address = proc_net_address(std::string_view(local).substr(0, colon));
      if (!address) continue;
      try {
        // The port is hexadecimal, in plain reading order unlike the address: "0100007F:1F90"
        // gives port 8080.
        out.push_back({*address, static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16))});
      } catch (const std::exception&) {
        // Not a port: the line is skipped.
      }
    }
  }
  return out;
}

std::optional<std::string> argument_value(const std::vector<std::string>& args, std::string_view key) {
  // An argument equal to the key gives an empty string, not nothing; has_argument depends on that
  // difference.
  for (const auto& a : args)
    if (a.size() >= key.size() && std::string_view(a).substr(0, key.size()) == key) return a.substr(key.size());
  return std::nullopt;
}

bool has_argument(const std::vector<std::string>& args, std::string_view prefix) {
  return argument_value(args, prefix).has_value();
}

bool is_chromium_family(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  // Only the file name counts, so a folder called "chrome" in the path does not match. The names
  // are searched anywhere in it, so "chromium-browser" matches through "chrom".
  std::string prog = fs::path(args[0]).filename().string();
  std::transform(prog.begin(), prog.end(), prog.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* n : {"chrom", "msedge", "brave"})
    if (prog.find(n) != std::string::npos) return true;
  return false;
}

std::vector<int> stale_browser_processes(const std::vector<ProcessEntry>& processes, const std::string& folder,
                                         long uid, int own_pid) {
  std::vector<int> out;
  // Without this, an empty folder would match a browser started with a bare "--user-data-dir=".
  if (folder.empty()) return out;
  std::set<std::string> wanted = {"--user-data-dir=" + folder, "--user-data-dir=" + proc_real_path(folder)};
  std::map<int, int> parent;
  // Holds the parents of all processes, not just the user's browsers, because a chain may lead
  // through a shell or another program.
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
    // Climbs from the parent upwards until it meets a browser with a port. If 120 has parent 110
    // and 110 has parent 100, which has a port, then 120 is left out of the result. The limit of
    // 64 ends the climb should the parent ids form a circle, and ids up to 1 have nothing useful
    // above them.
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
