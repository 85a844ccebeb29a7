/*
 * Builds four reports about the host for a model: machine facts, running processes, environment
 * variables and the facts of one path. Each execute first settles what the caller may see, then
 * gathers the report, directly or through a synchronous run, and turns a std::exception into a
 * failed result. The free helpers parse /proc text and read a missing file as empty, so absent
 * metrics show up as missing fields or zeros. Data carries the structured fields. Where output is
 * filled, it repeats them as text for the model, so what must stay hidden has to be left out of
 * both.
 */
#include "tools/system/system_skills.hpp"

#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/async.hpp"
#include "tools/executor/child_env.hpp"
#include "tools/file_rule.hpp"
#include "tools/tool_params.hpp"

namespace corvane::tools {

namespace {

namespace fs = std::filesystem;
namespace text = platform::text;
namespace tp = tool_params;

// The fields named _gb are divided by this, so they count units of 2^30 bytes, not of 10^9.
constexpr double kGiB = 1073741824.0;

// Scales, rounds half away from zero and scales back: 3.14159 with 2 places becomes 314.159, then
// 314, then 3.14.
double sys_round(double v, int places) {
  const double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

// A file that cannot be read looks like an empty one. The parsers below rely on this: they find no
// fields and report nothing instead of throwing.
std::string sys_read(const fs::path& p) { return platform::fs::read_file(p).value_or(std::string()); }

// Whether the calling agent's commands run in a sandbox: it sees of this
// machine what its sandbox shows (its own processes and environment, no
// folder of the host's but the system's), so these tools show it no more.
bool sys_sandboxed(const SkillCall& call) {
  // Both parts are needed: a call that carries no permission check is not treated as sandboxed,
  // whatever mode its request names.
  return call.check_permission && call.request.execution_mode == "sandbox";
}

// The argument is spliced in between "which shows" and "of this machine", so callers pass a phrase
// such as "no process".
SkillResult sys_sandbox_refusal(const std::string& what) {
  return SkillResult::failure("[Permission] The commands of this agent run in a sandbox, which shows " + what +
                              " of this machine: refused");
}

// Values of /proc/meminfo in bytes, by field name.
std::map<std::string, std::uint64_t> sys_meminfo(const fs::path& proc) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(sys_read(proc / "meminfo"));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    std::uint64_t kb = 0;
    // The kernel gives these values in kB: "MemTotal: 2048 kB" is stored as 2097152 under
    // "MemTotal". A line with no number after the colon is left out, so callers must look a field
    // up before using at().
    if (rest >> kb) out[line.substr(0, colon)] = kb * 1024;
  }
  return out;
}

// Counters that grow from boot, in clock ticks. One sample says nothing about the present load;
// only the difference between two does.
struct CpuTimes {
  std::uint64_t idle = 0, total = 0;
  bool ok = false;
};

CpuTimes sys_cpu_times(const fs::path& proc) {
  CpuTimes t;
  std::istringstream in(sys_read(proc / "stat"));
  std::string label;
  // The first line of the file sums up all processors and is labelled exactly "cpu"; the
  // per-processor lines carry a digit, as in "cpu0".
  if (!(in >> label) || label != "cpu") return t;
  std::uint64_t v = 0;
  // Reading stops at the first word that is not a number, which is the label of the next line, so
  // only the summary line is added up.
  for (int i = 0; in >> v; ++i) {
    // guest times are already inside user and nice
    if (i < 8) t.total += v;
    if (i == 3 || i == 4) t.idle += v;  // idle, iowait
  }
  // A total of zero means that no usable counters were read, and the caller then takes the short
  // report.
  t.ok = t.total > 0;
  return t;
}

// An injected function replaces the real environment entirely; the two are not merged.
std::map<std::string, std::string> sys_environment(const SystemSource& s) {
  if (s.environment) return s.environment();
  return process_environment();
}

// Python's sys.version of the host interpreter, asked once per process.
platform::Task<std::string> sys_python_version() {
  // No owner: a fact of the host; asked on the event loop only.
  static std::optional<std::string> cached;
  if (cached) co_return *cached;
  platform::ProcessOptions po;
  po.argv = {"python3", "-c", "import sys; print(sys.version)"};
  // The same allow-listed environment as the engine's children: no keys or tokens.
  po.env = build_child_env(process_environment(), {});
  // Bounds how long the first report can be held up by an interpreter that does not answer.
  po.timeout = std::chrono::seconds(5);
  platform::ProcessResult pr = co_await platform::run_process(std::move(po));
  // A failed run is stored as an empty string, which still counts as cached: a host without
  // python3 is asked once, not on every report.
  cached = pr.ok() ? text::strip(pr.out) : std::string();
  co_return *cached;
}

// Takes the first line that starts with either label, since /proc/cpuinfo differs by architecture.
// The result is empty when neither label is there.
std::string sys_processor(const fs::path& proc) {
  std::istringstream in(sys_read(proc / "cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0 || line.rfind("Hardware", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return text::strip(line.substr(colon + 1));
    }
  }
  return {};
}

// A service often has no login terminal, and getlogin_r then fails; it also fails when the name
// does not fit the buffer. Both cases fall through to the variables, and an empty variable counts
// as unset.
std::string sys_current_user(const std::map<std::string, std::string>& env) {
  char buf[256];
  if (::getlogin_r(buf, sizeof buf) == 0 && buf[0] != '\0') return buf;
  for (const char* k : {"USER", "USERNAME"}) {
    auto it = env.find(k);
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return "unknown";
}

// Maps the one-letter state of /proc/<pid>/stat. Case matters: 'T' is a stopped process, 't' one
// held by a tracer.
std::string sys_state_word(char c) {
  switch (c) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-sleep";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'Z': return "zombie";
    case 'X':
    case 'x': return "dead";
    case 'I': return "idle";
    case 'P': return "parked";
    case 'W': return "waking";
    case 'K': return "wake-kill";
    default: return "unknown";
  }
}

// Goes through the JSON writer because std::to_string would print six decimals, 7.500000 for 7.5.
std::string sys_number_text(double v) { return platform::json::dumps(Json(v)); }

// What the model reads of a report kept in `data`: the summary line, then the
// fields themselves.
std::string sys_findings_text(const std::string& summary, const Json& data) {
  return summary + "\n" + platform::json::dumps(data, 2, false);
}

}  // namespace

// ---- system-info ---------------------------------------------------------------

SystemInfoSkill::SystemInfoSkill(SystemSource source) : source_(std::move(source)) {
  name = "system-info";
  description = "Fetch detailed info of current system(OS, CPU, memory, disk, etc.)";
  category = "system";
}

platform::Task<SkillResult> SystemInfoSkill::execute(Json params, SkillCall call) {
  const bool sandboxed = sys_sandboxed(call);
  try {
    struct utsname u {};
    ::uname(&u);
    const std::string system = u.sysname, release = u.release;
    const std::string platform_text =
        system + "-" + release + "-" + u.machine + "-with-glibc" + ::gnu_get_libc_version();
    // With an error code, a working directory that was deleted gives an empty path instead of an
    // exception that would cost the whole report.
    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();
    const std::string python = co_await sys_python_version();

    const auto mem = sys_meminfo(source_.proc);
    const CpuTimes first = sys_cpu_times(source_.proc);
    // Without a memory total or processor counters there is nothing to compute, so the short
    // report returns here, before the one-second wait.
    if (mem.find("MemTotal") == mem.end() || !first.ok) {
      SkillResult r;
      r.data = Json::object();
      r.data["platform"] = platform_text;
      r.data["system"] = system;
      r.data["python_version"] = python;
      // This branch returns before the fields hidden from a sandbox are erased further down, so it
      // has to leave them out itself.
      if (!sandboxed) {
        r.data["cwd"] = cwd;
        r.data["pid"] = static_cast<std::int64_t>(::getpid());
      }
      r.message = "Only basic information returned: the system metrics facility (" + source_.proc.string() +
                  ") is not available";
      r.output = sys_findings_text(r.message, r.data);
      co_return r;
    }
    platform::Clock& clock = source_.clock ? *source_.clock : platform::system_clock();
    // The load is measured across this pause: the counters read before it are subtracted from
    // those read after it.
    co_await clock.sleep_for(std::chrono::seconds(1));
    const CpuTimes second = sys_cpu_times(source_.proc);
    double cpu_percent = 0.0;
    // The counters are unsigned, so a total that did not grow would wrap or divide by zero; the
    // load then stays 0.0. Example: total goes from 1000 to 1400 and idle from 800 to 1100, so
    // busy is 400 - 300 = 100 and the load is 25.0.
    if (second.ok && second.total > first.total) {
      const double busy = static_cast<double>((second.total - first.total) - (second.idle - first.idle));
      cpu_percent = sys_round(100.0 * busy / static_cast<double>(second.total - first.total), 1);
    }

    const double total = static_cast<double>(mem.at("MemTotal"));
    // MemAvailable also counts memory the kernel can reclaim, so it is preferred. Kernels that do
    // not report it fall back to MemFree, and to 0 if that is missing too.
    const double available = static_cast<double>(
        mem.count("MemAvailable") ? mem.at("MemAvailable") : mem.count("MemFree") ? mem.at("MemFree") : 0);
    Json memory = Json::object();
    memory["total_gb"] = sys_round(total / kGiB, 2);
    memory["available_gb"] = sys_round(available / kGiB, 2);
    memory["percent"] = total > 0 ? sys_round(100.0 * (total - available) / total, 1) : 0.0;

    struct statvfs vfs {};
    // The exception is caught at the end of this method, so an unreadable disk root fails the
    // whole report, not just the disk part.
    if (::statvfs(source_.disk_root.c_str(), &vfs) != 0)
      throw std::runtime_error("cannot read file system of " + source_.disk_root.string());
    // The block counts of statvfs are in units of f_frsize, not of f_bsize.
    const double frsize = static_cast<double>(vfs.f_frsize);
    const double disk_total = static_cast<double>(vfs.f_blocks) * frsize;
    // f_bavail leaves out the blocks reserved for the superuser, while f_bfree includes them. Free
    // space is therefore what an ordinary user can still write.
    const double disk_free = static_cast<double>(vfs.f_bavail) * frsize;
    const double disk_used = static_cast<double>(vfs.f_blocks - vfs.f_bfree) * frsize;
    Json disk = Json::object();
    disk["total_gb"] = sys_round(disk_total / kGiB, 2);
    disk["free_gb"] = sys_round(disk_free / kGiB, 2);
    // Measured against used plus available space, not the full size, because reserved blocks are
    // neither. With 100 GiB in total, 15 free and 10 of them available, 85 are used and the result
    // is 85 / 95 = 89.5 percent.
    disk["percent"] = disk_used + disk_free > 0 ? sys_round(100.0 * disk_used / (disk_used + disk_free), 1) : 0.0;

    const auto env = sys_environment(source_);
    Json shown = Json::object();
    // An allow list: no other variable enters this report, and a name added here becomes visible
    // to the model. Unset and empty variables are omitted.
    for (const char* k : {"PATH", "HOME", "USER", "SHELL", "LANG", "TERM", "EDITOR", "PYTHONPATH", "VIRTUAL_ENV",
                          "CONDA_DEFAULT_ENV"}) {
      auto it = env.find(k);
      if (it != env.end() && !it->second.empty()) shown[k] = it->second;
    }
    std::string home;
    try {
      home = platform::fs::home_dir().string();
    } catch (const std::exception&) {
      // No home folder: the report shows it empty.
    }
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it does not know. hardware_concurrency may give 0 for the same reason,
    // so the count is raised to at least 1.
    if (cpus < 1) cpus = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));

    SkillResult r;
    r.data = Json::object();
    r.data["platform"] = platform_text;
    r.data["system"] = system;
    r.data["release"] = release;
    r.data["version"] = u.version;
    r.data["machine"] = u.machine;
    r.data["processor"] = sys_processor(source_.proc);
    r.data["hostname"] = u.nodename;
    r.data["python_version"] = python;
    r.data["cpu_count"] = static_cast<std::int64_t>(cpus);
    r.data["cpu_percent"] = cpu_percent;
    r.data["memory"] = memory;
    r.data["disk"] = disk;
    r.data["current_user"] = sys_current_user(env);
    r.data["cwd"] = cwd;
    r.data["home"] = home;
    r.data["pid"] = static_cast<std::int64_t>(::getpid());
    r.data["env"] = shown;
    // A sandbox shows the machine's kind, processors and memory, but none of
    // the service's own facts: its user, folders, process, environment,
    // host name or disks.
    if (sandboxed)
      for (const char* hidden : {"current_user", "cwd", "home", "pid", "env", "hostname", "disk"}) r.data.erase(hidden);
    // The erase above does not touch this text, so it may only use facts that a sandboxed agent is
    // shown as well.
    r.message = "System: " + system + " " + release + " | CPU: " + std::to_string(cpus) + "cores | Memory: " +
                sys_number_text(memory["available_gb"].get<double>()) + "GB available";
    // Has to come after the erase: it writes out all of data, and built earlier it would carry the
    // hidden fields into the text.
    r.output = sys_findings_text(r.message, r.data);
    co_return r;
  } catch (const std::exception& e) {
    co_return SkillResult::failure(e.what());
  }
}

// ---- process-list ----------------------------------------------------------------

ProcessListSkill::ProcessListSkill(SystemSource source) : source_(std::move(source)) {
  name = "process-list";
  description = "List currently running processes";
  category = "system";
  parameters = {
      SkillParameter("filter", "string", "Process name filter", false, Json("")),
      SkillParameter("limit", "integer", "Return count limit", false, Json(20)),
  };
}

platform::Task<SkillResult> ProcessListSkill::execute(Json params, SkillCall call) {
  // Refused before the parameters are read, so a sandboxed caller gets the same answer whatever it
  // passes.
  if (sys_sandboxed(call)) co_return sys_sandbox_refusal("no process");
  try {
    co_return run(tp::text(params, "filter"), tp::whole_number(params, "limit", 20));
  } catch (const std::exception& e) {
    co_return SkillResult::failure(e.what());
  }
}

// Lists the processes under source_.proc whose name contains the filter, ignoring case; an empty
// filter keeps them all. It makes no sandbox check, which is done by execute.
SkillResult ProcessListSkill::run(const std::string& filter, long long limit) const {
  std::error_code ec;
  if (!fs::is_directory(source_.proc, ec))
    return SkillResult::failure("Process listing is not available: " + source_.proc.string() + " cannot be read");
  const auto mem = sys_meminfo(source_.proc);
  // Zero stands for an unknown total; each process then reports 0.0 percent of memory instead of
  // dividing by zero.
  const double mem_total = mem.count("MemTotal") ? static_cast<double>(mem.at("MemTotal")) : 0.0;
  // Process times are counted in these ticks. The lower bound of 1 keeps an error value of -1 out
  // of the divisions below.
  const double ticks = static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  const long page = ::sysconf(_SC_PAGESIZE);
  double uptime = 0.0;
  {
    // The first number is the seconds since boot. If it cannot be read it stays 0, no process gets
    // a positive age, and all processor shares are 0.0.
    std::istringstream in(sys_read(source_.proc / "uptime"));
    in >> uptime;
  }

  std::vector<std::pair<long, fs::path>> pids;
  for (const auto& e : fs::directory_iterator(source_.proc, ec)) {
    const std::string n = e.path().filename().string();
    // The directory also holds entries such as "meminfo"; only names made of digits are processes.
    if (!n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      pids.emplace_back(std::stol(n), e.path());
  }
  // Sorting by number, not by text, puts 9 before 10. The stable sort below keeps this order among
  // processes with equal memory use.
  std::sort(pids.begin(), pids.end());

  const std::string needle = text::lower(filter);
  std::vector<Json> procs;
  for (const auto& [pid, dir] : pids) {
    // A process that ends while it is read leaves an empty or partial stat: skip it.
    const std::string stat = sys_read(dir / "stat");
    // The name is in parentheses but may itself contain spaces and parentheses, so it runs from
    // the first '(' to the last ')'. "7 (a) b) S 1" gives the name "a) b", and the fields start at
    // "S".
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    if (!needle.empty() && text::lower(name).find(needle) == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string tok; rest >> tok;) f.push_back(tok);
    // Fields after the name: state(0) ... utime(11) stime(12) ... starttime(19) vsize(20) rss(21)
    if (f.size() < 22) continue;
    double cpu = 0.0;
    try {
      // This is the average over the life of the process, not its present load. With 100 ticks a
      // second, 300 + 200 ticks are 5 seconds of use; started at tick 90000 with an uptime of
      // 1000, the process is 100 seconds old, which gives 5.0. Several busy threads can push it
      // above 100.
      const double used = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      const double age = uptime - std::stod(f[19]) / ticks;
      if (age > 0) cpu = sys_round(100.0 * used / age, 1);
      // Resident memory is counted in pages: 2560 pages of 4096 bytes are 10 MiB.
      const double rss = std::stod(f[21]) * static_cast<double>(page);
      Json p = Json::object();
      p["pid"] = static_cast<std::int64_t>(pid);
      // A process can set its name to arbitrary bytes, while JSON text has to be valid UTF-8.
      p["name"] = text::sanitize_utf8(name);
      p["cpu_percent"] = cpu;
      p["memory_percent"] = mem_total > 0 ? sys_round(100.0 * rss / mem_total, 2) : 0.0;
      p["status"] = sys_state_word(f[0].empty() ? '?' : f[0][0]);
      procs.push_back(std::move(p));
    } catch (const std::exception&) {
      continue;
    }
  }
  // The largest users of memory first, then the limit: a limit taken before
  // sorting would return whichever processes happen to have low ids.
  std::stable_sort(procs.begin(), procs.end(), [](const Json& a, const Json& b) {
    return a["memory_percent"].get<double>() > b["memory_percent"].get<double>();
  });
  // Zero and negative limits become 1. Without that, a negative limit would turn into a huge
  // unsigned number and cut nothing.
  const std::size_t keep = static_cast<std::size_t>(std::max<long long>(limit, 1));
  if (procs.size() > keep) procs.resize(keep);

  SkillResult r;
  r.data = Json::object();
  r.data["processes"] = procs;
  // Taken after the cut, so it counts the processes returned, not all those that matched.
  r.data["count"] = procs.size();
  r.message = "Found " + std::to_string(procs.size()) + " processes";
  // The model reads `output`: the list itself, not only its length.
  std::string table = r.message + "\nPID\tNAME\tCPU%\tMEM%\tSTATUS";
  for (const auto& p : procs)
    table += "\n" + std::to_string(p["pid"].get<std::int64_t>()) + "\t" + p["name"].get<std::string>() + "\t" +
             sys_number_text(p["cpu_percent"].get<double>()) + "\t" + sys_number_text(p["memory_percent"].get<double>()) +
             "\t" + p["status"].get<std::string>();
  r.output = std::move(table);
  return r;
}

// ---- env-get -----------------------------------------------------------------------

EnvironmentGetSkill::EnvironmentGetSkill(SystemSource source) : source_(std::move(source)) {
  name = "env-get";
  description = "Fetch system environment variable";
  category = "system";
  parameters = {SkillParameter("key", "string", "Environment variable name (empty=all)", false, Json(""))};
}

platform::Task<SkillResult> EnvironmentGetSkill::execute(Json params, SkillCall call) {
  if (sys_sandboxed(call)) co_return sys_sandbox_refusal("none of the service's environment");
  try {
    co_return run(tp::text(params, "key"));
  } catch (const std::exception& e) {
    co_return SkillResult::failure(e.what());
  }
}

SkillResult EnvironmentGetSkill::run(const std::string& key) const {
  const auto env = sys_environment(source_);
  SkillResult r;
  r.data = Json::object();
  if (!key.empty()) {
    auto it = env.find(key);
    r.data["key"] = key;
    // A name that is not set is reported as missing before its sensitivity is looked at, so the
    // withheld answer means that the variable exists.
    if (it == env.end()) {
      r.data["value"] = nullptr;
      r.data["exists"] = false;
      r.message = "Environment variable " + key + " Does not exist (not set in current process)";
    } else if (env_name_secret(key)) {
      // Keys, tokens and passwords of this process never reach a model.
      r.data["value"] = nullptr;
      r.data["exists"] = true;
      r.message = "Environment variable " + key + " is set, but the value of a sensitive variable is withheld";
    } else {
      r.data["value"] = text::sanitize_utf8(it->second);
      r.data["exists"] = true;
    }
    return r;
  }
  Json vars = Json::object();
  for (const auto& [k, v] : env)
    if (!env_name_secret(k)) vars[k] = text::sanitize_utf8(v);
  std::string listing;
  // Built from the filtered object, not from env, so a withheld variable cannot slip into the
  // text.
  for (const auto& [k, v] : vars.items()) listing += "\n" + k + "=" + v.get<std::string>();
  // The size must be read before the next line moves the object away; the message then takes it
  // from data.
  r.data["count"] = vars.size();
  r.data["variables"] = std::move(vars);
  r.message = "total " + std::to_string(r.data["count"].get<std::size_t>()) +
              " environment variables (sensitive info filtered)";
  // The model reads `output`: the (filtered) variables themselves.
  r.output = r.message + listing;
  return r;
}

// ---- path-info ------------------------------------------------------------------------

PathExpandSkill::PathExpandSkill() {
  name = "path-info";
  description = "Fetch detailed info of path(absolute path, parent directory, extension, etc.)";
  category = "system";
  parameters = {SkillParameter("path", "string", "File/directory path", true)};
}

platform::Task<SkillResult> PathExpandSkill::execute(Json params, SkillCall call) {
  const std::string given = tp::text(params, "path");
  // Whether a path exists and how large it is are read through the one file
  // rule: an agent learns them only of what it may read (a sandboxed one:
  // what its sandbox shows).
  auto job = [given, call]() -> SkillResult {
    if (call.check_permission) {
      try {
        std::string expanded = given;
        if (expanded == "~" || expanded.rfind("~/", 0) == 0)
          expanded = platform::fs::home_dir().string() + expanded.substr(1);
        // Links and ".." are resolved first, so the rule judges the place a path leads to, not its
        // spelling. The expansion matches the one in run and has to change together with it.
        const fs::path place = fs::weakly_canonical(expanded.empty() ? fs::current_path() : fs::absolute(expanded));
        if (auto refusal = file_rule_refusal(call, place, FileAccess::read, given)) return SkillResult::failure(*refusal);
      } catch (const std::exception& e) {
        return SkillResult::failure(e.what());
      }
    }
    return run(given);
  };
  // The lookups block on the file system, so they run off the event loop. The job holds copies of
  // the path and the call.
  SkillResult result = co_await platform::offload(job);
  co_return result;
}

// Asks no file rule itself: execute does that first, and a direct caller gets an answer for any
// path.
SkillResult PathExpandSkill::run(const std::string& given) {
  try {
    std::string expanded = given;
    // Only the caller's own home is expanded; a form such as "~name" is taken as an ordinary
    // relative name.
    if (expanded == "~" || expanded.rfind("~/", 0) == 0)
      expanded = platform::fs::home_dir().string() + expanded.substr(1);
    fs::path p = expanded.empty() ? fs::current_path() : fs::absolute(expanded);
    // Unlike canonical, this accepts a path that does not exist: it resolves the part that does
    // and tidies the rest, so a missing file still gets a report.
    p = fs::weakly_canonical(p);
    std::string name = p.filename().string();
    if (name == "." || name == "..") name.clear();
    std::string suffix;
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file and a trailing one ends nothing, so neither starts a
    // suffix: ".bashrc" and "name." have none. "a.tar.gz" gives ".gz", which leaves "a.tar" as the
    // stem.
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) suffix = name.substr(dot);
    const std::string stem = name.substr(0, name.size() - suffix.size());
    // The root has no relative part and is reported as its own parent.
    fs::path parent = p.has_relative_path() ? p.parent_path() : p;

    std::error_code ec;
    const auto st = fs::status(p, ec);
    const bool exists = !ec && fs::exists(st);
    std::uintmax_t size = 0;
    if (exists) {
      struct stat sb {};
      // stat gives a size for directories too, where std::filesystem::file_size reports an error.
      // Size stays 0 for a missing path or a failed call.
      if (::stat(p.c_str(), &sb) == 0) size = static_cast<std::uintmax_t>(sb.st_size);
    }
    SkillResult r;
    r.data = Json::object();
    r.data["original"] = given;
    r.data["absolute"] = p.string();
    r.data["name"] = name;
    r.data["stem"] = stem;
    r.data["suffix"] = suffix;
    r.data["parent"] = parent.string();
    r.data["exists"] = exists;
    r.data["is_file"] = exists && fs::is_regular_file(st);
    r.data["is_dir"] = exists && fs::is_directory(st);
    r.data["size"] = size;
    return r;
  } catch (const std::exception& e) {
    return SkillResult::failure(e.what());
  }
}

}  // namespace corvane::tools
