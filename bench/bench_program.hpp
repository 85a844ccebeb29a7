#pragma once
// The built `corvane` program run by a benchmark as a user runs it: its own
// home, a loopback port, the shared model client pointed at a fake model
// server; its CPU time (in nanoseconds, from each thread's schedstat) and
// resident memory read from /proc. Another program that answers the same
// routes (a benchmark's control) can be run in its place.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_support.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace corvane::bench {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

inline double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// A whole-number setting from the environment, `fallback` where unset.
inline long long setting(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

template <class F>
double median_ms(int runs, F&& fn) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    auto t0 = SteadyClock::now();
    fn();
    v.push_back(ms_since(t0));
  }
  return percentile(std::move(v), 0.5);
}

// Log lines as the program writes them, `bytes` of them.
inline std::string log_text(std::size_t bytes, int file) {
  std::string out;
  out.reserve(bytes + 200);
  for (long i = 0; out.size() < bytes; ++i)
    out += "[2026-01-0" + std::to_string(1 + file % 9) + " 10:00:00] INFO corvane.chat - turn " + std::to_string(i) +
           " of session web_" + std::to_string(i % 977) + " answered in 812 ms with 3 tool calls\n";
  return out;
}

class Program {
 public:
  Program(fs::path home, std::string model_url) : home_(std::move(home)), model_url_(std::move(model_url)) {}
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the program under `wrapper` (a full path and its arguments, e.g. a
  // profiler) from the next start on.
  void set_wrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  // Runs `command` (a full path and its arguments; "{port}" stands for the
  // port) instead of `corvane --web <port> --host 127.0.0.1`.
  void set_command(std::vector<std::string> command) { command_ = std::move(command); }

  void start() {
    port_ = test::free_loopback_port();
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "corvane";
    std::vector<std::string> args = wrapper_;
    std::vector<std::string> command = command_;
    if (command.empty())
      command = {exe.string(), "--web", "{port}", "--host", "127.0.0.1"};
    for (std::string a : command) args.push_back(a == "{port}" ? std::to_string(port_) : a);
    threads_seen_.clear();
    ended_threads_ns_ = 0;
    pid_ = test::start_program(std::move(args),
                               {"HOME=" + home_.string(), "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                "CORVANE_LLM_BASE_URL=" + model_url_, "CORVANE_LLM_API_KEY=k"},
                               home_ / "output.txt");
    if (pid_ < 0) throw std::runtime_error("could not start " + exe.string());
    const auto launched = SteadyClock::now();
    const auto deadline = launched + std::chrono::seconds(60);
    while (SteadyClock::now() < deadline) {
      if (get("/api/status").status == 200) {
        ready_ms_ = ms_since(launched);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("the program did not come up; see " + (home_ / "output.txt").string());
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // The store names every call it sees on the event loop thread.
    std::ifstream log(home_ / ".corvane" / "logs" / "corvane.log");
    std::string line;
    int seen = 0;
    while (std::getline(log, line))
      if (line.find("on the event loop thread") != std::string::npos && seen++ < 3)
        std::fprintf(stderr, "  program log: %s\n", line.c_str());
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // From the launch to the first answer of GET /api/status, in milliseconds.
  double ready_ms() const { return ready_ms_; }

  platform::HttpResponse get(const std::string& path) const {
    platform::HttpRequest r;
    r.url = url(path);
    r.timeout = std::chrono::seconds(30);
    return platform::http_request_sync(std::move(r));
  }

  platform::HttpResponse chat(const std::string& sid, const std::string& text) const {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = url("/api/chat");
    r.set_json(Json{{"message", text}, {"sid", sid}});
    r.timeout = std::chrono::seconds(60);
    auto res = platform::http_request_sync(std::move(r));
    if (res.status != 200) throw std::runtime_error("chat answered " + std::to_string(res.status) + ": " + res.body);
    return res;
  }

  // A streamed turn, read to its end.
  void chat_stream(const std::string& sid, const std::string& text) const {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = url("/api/chat/stream");
    r.set_json(Json{{"message", text}, {"sid", sid}});
    r.timeout = std::chrono::seconds(120);
    auto res = platform::http_request_sync(std::move(r));
    if (res.status != 200) throw std::runtime_error("stream answered " + std::to_string(res.status));
  }

  // `rounds` rounds of `at_once` streamed turns running together (sessions
  // burst_<round>_<n>); how many failed.
  int stream_bursts(int rounds, int at_once) const {
    std::atomic<int> failed{0};
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::thread> streams;
      for (int c = 0; c < at_once; ++c)
        streams.emplace_back([&, c, round] {
          try {
            chat_stream("burst_" + std::to_string(round) + "_" + std::to_string(c), "hello there");
          } catch (const std::exception&) {
            ++failed;
          }
        });
      for (auto& t : streams) t.join();
    }
    return failed.load();
  }

  // CPU time the program has used, in milliseconds, read in nanoseconds: the
  // time on a CPU of each of its threads (/proc/<pid>/task/<tid>/schedstat),
  // and of each thread that has ended since, as much as it had run when this
  // was last called. (The clock-tick figures of /proc/<pid>/stat come in 10 ms
  // steps.)
  double cpu_ms() const {
    std::map<long, double> now;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream f(task.path() / "schedstat");
      double ns = 0;
      if (f >> ns) now[std::atol(task.path().filename().c_str())] = ns;
    }
    for (const auto& [tid, ns] : threads_seen_)
      if (!now.count(tid)) ended_threads_ns_ += ns;
    threads_seen_ = now;
    double total = ended_threads_ns_;
    for (const auto& [tid, ns] : now) total += ns;
    return total / 1e6;
  }

  // Minor page faults of the whole program, its ended threads included.
  double minor_faults() const {
    const auto fields = stat_fields();
    return fields.size() > 7 ? std::atof(fields[7].c_str()) : 0;  // field 10 of the file
  }

  // Context switches of the program's live threads (a thread that ended
  // takes its own count with it).
  double context_switches() const {
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream f(task.path() / "status");
      std::string line;
      while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          total += std::atof(line.c_str() + line.find(':') + 1);
    }
    return total;
  }

  // A field of /proc/<pid>/status in MiB ("VmRSS", "RssFile", "RssAnon").
  double status_mib(const std::string& name) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind(name + ":", 0) == 0)
        return static_cast<double>(std::atol(line.c_str() + name.size() + 1)) / 1024.0;
    return 0;
  }
  double rss_mib() const { return status_mib("VmRSS"); }

  // Resident and proportional memory (a page shared by n processes counts
  // 1/n) of the program and every process it started that still runs, in MiB,
  // from /proc/<pid>/smaps_rollup.
  struct TreeMemory {
    double rss = 0, pss = 0;
    int processes = 0;
  };
  TreeMemory tree_memory() const {
    TreeMemory out;
    std::vector<long> pending{static_cast<long>(pid_)};
    while (!pending.empty()) {
      const long pid = pending.back();
      pending.pop_back();
      std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
      std::string line;
      bool read = false;
      while (std::getline(rollup, line)) {
        if (line.rfind("Rss:", 0) == 0) out.rss += std::atof(line.c_str() + 4) / 1024.0, read = true;
        if (line.rfind("Pss:", 0) == 0) out.pss += std::atof(line.c_str() + 4) / 1024.0;
      }
      if (read) ++out.processes;
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        long child = 0;
        while (children >> child) pending.push_back(child);
      }
    }
    return out;
  }

  const fs::path& home() const { return home_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // The fields of /proc/<pid>/stat after the program's name, the first being the file's third.
  std::vector<std::string> stat_fields() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return {};
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= all.size(); ++i) {
      if (i == all.size() || all[i] == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += all[i];
      }
    }
    return fields;
  }

  fs::path home_;
  std::string model_url_;
  int port_ = 0;
  pid_t pid_ = -1;
  double ready_ms_ = 0;
  std::vector<std::string> wrapper_;
  std::vector<std::string> command_;
  mutable std::map<long, double> threads_seen_;  // thread id -> ns on a CPU when last read
  mutable double ended_threads_ns_ = 0;
};

// CORVANE_BENCH_PROGRAM, when set, runs that build of the program instead of
// the one beside the bench (a before-and-after comparison on one machine).
inline void use_other_build(Program& program) {
  if (const char* other = std::getenv("CORVANE_BENCH_PROGRAM"); other && *other)
    program.set_command({other, "--web", "{port}", "--host", "127.0.0.1"});
}

// ---- callgrind: instructions a program run under it ran in user space

inline bool callgrind_installed() {
  return ::access("/usr/bin/valgrind", X_OK) == 0 && ::access("/usr/bin/callgrind_control", X_OK) == 0;
}

// The wrapper that runs a program under callgrind with its dumps in `dir`;
// with `counting_from_start` false it counts only between
// callgrind_counting(program, true) and (..., false).
inline std::vector<std::string> callgrind_wrapper(const fs::path& dir, bool counting_from_start = true) {
  std::vector<std::string> out = {"/usr/bin/valgrind", "--tool=callgrind", "--dump-instr=no",
                                  "--callgrind-out-file=" + (dir / "cg.%p").string()};
  if (!counting_from_start) out.insert(out.begin() + 3, "--instr-atstart=no");
  return out;
}

inline bool callgrind_counting(const Program& program, bool on) {
  const std::string command = std::string("/usr/bin/callgrind_control -i ") + (on ? "on " : "off ") +
                              std::to_string(program.pid()) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Instructions the program's threads ran in user space since the last
// callgrind dump, read from the dump `callgrind_control -d` makes now (0 when
// none came); `number` counts the dumps of this run of the program from 1.
inline double callgrind_dump(const Program& program, const fs::path& dir, int number) {
  const std::string command = "/usr/bin/callgrind_control -d " + std::to_string(program.pid()) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return 0;
  const fs::path file = dir / ("cg." + std::to_string(program.pid()) + "." + std::to_string(number));
  for (int tries = 0; tries < 600; ++tries) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("totals:", 0) == 0) return std::atof(line.c_str() + 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

// `stress-ng --cpu 8` beside the program while it lives; ended by its id.
// With `cores`, its eight workers run on those cores only.
class Stress {
 public:
  explicit Stress(const fs::path& output, const cpu_set_t* cores = nullptr) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (cores) ::sched_setaffinity(0, sizeof *cores, cores);
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execlp("stress-ng", "stress-ng", "--cpu", "8", "--timeout", "900", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // its workers start
  }
  ~Stress() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Stress(const Stress&) = delete;
  Stress& operator=(const Stress&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::bench
