// What a user pays beside and between chats, each goal as one figure or ratio
// measured in one run. Starts the built `corvane` web server on a fresh home
// (a fake model server on 127.0.0.1 answers) and reports:
//   - launch to ready (the first answer of GET /api/status) and the resident
//     memory once idle, with what it is made of (/proc/<pid>/smaps: the
//     program's own pages, shared libraries, the main heap, malloc arenas,
//     thread stacks, other anonymous memory);
//   - the slowest GET /api/status (one client polling without pause) while a
//     streamed chat carrying one 30 MB file is sent, read, stored and answered;
//   - CPU per chat after a 1.2 s pause against CPU per chat in a burst (one
//     client, chats back to back), as a ratio, and then the program's CPU
//     per second with nothing to do (which a pause pays for);
//     Beside it, what tells the program's share from the machine's: the
//     context switches and page faults per chat in both, the same ratio for
//     the bench's own end of the chats (its client and the fake model), and
//     the same ratio with the program held to one CPU;
//     and, on a program of its own run under callgrind (where valgrind is
//     installed), the instructions per chat in user space after a pause
//     against in a burst: the program's own work, whatever the machine
//     charges for it;
//   - RSS after all paused chats against RSS after the first 20;
//   - CPU per turn whose message is a common phrase ("the plans for project")
//     with 1M stored memories against an empty store, as a ratio (the least
//     of a few runs each), quiet and again beside `stress-ng --cpu 8`;
//   - a 1 MB upload to the organisation's knowledge (multipart, as the page
//     sends it), before and after the knowledge index was built by a search,
//     on a program of its own so the files do not reach the chats above;
// the status wait, the paused/burst ratio and the upload again with `stress-ng --cpu 8`
// beside it (skipped, with a note, where stress-ng is not installed).
//
//   bench_flat_cost [paused_chats]   default 200 (CORVANE_BENCH_PAUSED_CHATS);
//                                    a tenth of them under stress-ng (at least 20)
// CORVANE_BENCH_MEMORIES sets the stored memories of the last figure
// (default 1000000); CORVANE_BENCH_ONLY=memory runs that figure alone, CORVANE_BENCH_ONLY=chats
// only paused against burst chats, CORVANE_BENCH_ONLY=status only the status wait beside a file.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "bench_program.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "platform/base64.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using namespace corvane::bench;

namespace {

bool have_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// stress-ng beside the program while it lives; ended by its id.
class Stress {
 public:
  explicit Stress(const fs::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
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

double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

// The resident memory of the program by kind, in MiB, from /proc/<pid>/smaps.
std::map<std::string, double> resident_by_kind(pid_t pid) {
  std::map<std::string, double> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  std::string line, kind;
  unsigned long long size_kb = 0;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      // "start-end perms offset dev inode [path]"
      std::istringstream words(line);
      std::string range, perms, offset, dev, inode, path;
      words >> range >> perms >> offset >> dev >> inode;
      std::getline(words, path);
      path.erase(0, path.find_first_not_of(' '));
      const auto dash = range.find('-');
      size_kb = (std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16)) / 1024;
      if (path == exe)
        kind = "the program's own pages";
      else if (path.find(".so") != std::string::npos)
        kind = "shared libraries";
      else if (path == "[heap]")
        kind = "main heap (brk)";
      else if (path == "[stack]")
        kind = "main thread stack";
      else if (!path.empty() && path[0] == '[')
        kind = "kernel mappings";
      else if (!path.empty())
        kind = "other mapped files";
      else if (size_kb == 8192)
        kind = "thread stacks";  // glibc's default thread stack, beside its guard page
      else if (size_kb % 1024 == 0 && size_kb <= 65536 && perms == "rw-p")
        kind = "malloc arenas";  // the used part of an arena's 64 MiB reservation
      else
        kind = "other anonymous (large blocks, caches)";
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) out[kind] += static_cast<double>(std::atoll(line.c_str() + 4)) / 1024.0;
  }
  return out;
}

std::string big_file_body(std::size_t bytes, const std::string& sid) {
  std::string data(bytes, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const auto v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  Json body = {{"message", "What is in this file?"},
               {"sid", sid},
               {"files", Json::array({Json{{"name", "big.bin"},
                                           {"type", "application/octet-stream"},
                                           {"data", platform::base64::encode(data)}}})}};
  return body.dump();
}

// The slowest GET /api/status, in ms, while a streamed chat carrying `body` runs.
double slowest_status_beside(const Program& program, const std::string& body, double* upload_ms) {
  std::atomic<bool> done{false};
  double slowest = 0;
  int samples = 0;
  std::thread watcher([&] {
    while (!done) {
      auto t0 = SteadyClock::now();
      program.get("/api/status");
      slowest = std::max(slowest, ms_since(t0));
      ++samples;
    }
  });
  auto t0 = SteadyClock::now();
  platform::HttpRequest r;
  r.method = "POST";
  r.url = program.url("/api/chat/stream");
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  r.timeout = std::chrono::seconds(300);
  auto res = platform::http_request_sync(std::move(r));
  *upload_ms = ms_since(t0);
  done = true;
  watcher.join();
  if (res.status != 200) std::fprintf(stderr, "  the chat with a file answered %d\n", res.status);
  std::fprintf(stderr, "  %d status calls beside it\n", samples);
  return slowest;
}

// The slowest GET /api/status, in ms, over five seconds of polling alone.
double slowest_status_alone(const Program& program) {
  double slowest = 0;
  const auto until = SteadyClock::now() + std::chrono::seconds(5);
  while (SteadyClock::now() < until) {
    auto t0 = SteadyClock::now();
    program.get("/api/status");
    slowest = std::max(slowest, ms_since(t0));
  }
  return slowest;
}

int next_chat = 0;

// CPU time of this process (the chats' client and the fake model server), in milliseconds.
double own_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// What one-off chats cost the program, per chat.
struct ChatCost {
  double cpu_ms = 0;
  double faults = 0;    // minor page faults
  double switches = 0;  // context switches of its threads
  double other_end_ms = 0;  // the bench's own CPU for the same chats
  ChatCost& operator+=(const ChatCost& o) {
    cpu_ms += o.cpu_ms;
    faults += o.faults;
    switches += o.switches;
    other_end_ms += o.other_end_ms;
    return *this;
  }
  ChatCost& operator/=(double n) {
    cpu_ms /= n;
    faults /= n;
    switches /= n;
    other_end_ms /= n;
    return *this;
  }
};

// The cost of one-off chats over `chats` chats, each after `pause` (zero: a
// burst). The program's CPU is read in clock ticks, so it is taken over the
// whole run, pauses included: whatever the program does between the chats
// (a trim of its heap) counts against them.
ChatCost chat_cost(const Program& program, int chats, std::chrono::milliseconds pause,
                   std::function<void(int)> after = nullptr) {
  const double cpu0 = program.cpu_ms();
  const double faults0 = program.minor_faults();
  const double switches0 = program.context_switches();
  const double own0 = own_cpu_ms();
  for (int i = 0; i < chats; ++i, ++next_chat) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    program.chat("web_" + std::to_string(next_chat), "hello " + std::to_string(next_chat));
    if (after) after(i + 1);
  }
  ChatCost out{program.cpu_ms() - cpu0, program.minor_faults() - faults0, program.context_switches() - switches0,
               own_cpu_ms() - own0};
  out /= chats;
  return out;
}

struct PausedBurst {
  ChatCost burst, paused;
  double ratio() const { return burst.cpu_ms > 0 ? paused.cpu_ms / burst.cpu_ms : 0; }
  double other_end_ratio() const { return burst.other_end_ms > 0 ? paused.other_end_ms / burst.other_end_ms : 0; }
};

// Burst and paused chats interleaved in rounds, so a drift of the machine's
// load falls on both alike.
PausedBurst paused_against_burst(const Program& program, int chats, std::function<void(int)> after_paused = nullptr) {
  const int rounds = std::max(1, chats / 20);
  const int per_round = std::max(1, chats / rounds);
  PausedBurst out;
  int paused_done = 0;
  for (int r = 0; r < rounds; ++r) {
    out.burst += chat_cost(program, per_round, std::chrono::milliseconds(0));
    out.paused += chat_cost(program, per_round, std::chrono::milliseconds(1200), [&](int) {
      ++paused_done;
      if (after_paused) after_paused(paused_done);
    });
  }
  out.burst /= rounds;
  out.paused /= rounds;
  return out;
}

// The program's threads held to one CPU (`cpu` >= 0), or given back the
// CPUs the bench itself may use (-1). Threads it starts later take the
// affinity of the thread that starts them.
void hold_to_one_cpu(const Program& program, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0) {
    CPU_SET(cpu, &set);
  } else if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return;
  }
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program.pid()) + "/task", ec))
    ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
}

// The last CPU the bench may use (a container may not offer them all).
int last_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int i = CPU_SETSIZE - 1; i >= 0; --i)
    if (CPU_ISSET(i, &set)) return i;
  return 0;
}

// The paused/burst ratio again with every thread of the program on one CPU,
// so that a cost of spreading its threads over idle CPUs would show.
void print_one_cpu_figure(const Program& program) {
  hold_to_one_cpu(program, last_allowed_cpu());
  chat_cost(program, 5, std::chrono::milliseconds(0));
  const auto held = paused_against_burst(program, 40);
  hold_to_one_cpu(program, -1);
  std::printf("  the same program held to one CPU: %.2f ms after a pause against %.2f ms in a burst: %.2fx (40 chats "
              "each)\n",
              held.paused.cpu_ms, held.burst.cpu_ms, held.ratio());
  std::fflush(stdout);
}

// Instructions the program's threads ran in user space since the last
// callgrind dump, read from the dump `callgrind_control -d` makes now (0 when
// none came).
double callgrind_dump(const Program& program, const fs::path& dir, int number) {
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

// The program's own work per chat after a pause against in a burst: the
// instructions its threads run in user space, counted by callgrind on a
// program of its own. Unlike CPU time this does not depend on what the
// machine charges for the same work after its CPUs sat idle. Rounds of
// burst, paused, paused, burst, so a drift with the growing history falls
// on both alike.
void print_instructions_figure(const std::string& model_url) {
  if (::access("/usr/bin/valgrind", X_OK) != 0 || ::access("/usr/bin/callgrind_control", X_OK) != 0) {
    std::printf("Instructions per chat: skipped, valgrind is not installed (scripts/install-deps.sh)\n");
    std::fflush(stdout);
    return;
  }
  constexpr int kChats = 15;
  test::TempDir home("corvane-bench-instructions");
  const fs::path dir = home.path() / "callgrind";
  fs::create_directories(dir);
  Program program(home.path(), model_url);
  program.set_wrapper({"/usr/bin/valgrind", "--tool=callgrind", "--dump-instr=no",
                       "--callgrind-out-file=" + (dir / "cg.%p").string()});
  program.start();
  chat_cost(program, 60, std::chrono::milliseconds(0));
  int dumps = 0;
  callgrind_dump(program, dir, ++dumps);
  double burst = 0, paused = 0;
  for (const bool pause : {false, true, true, false}) {
    chat_cost(program, kChats, std::chrono::milliseconds(pause ? 1200 : 0));
    (pause ? paused : burst) += callgrind_dump(program, dir, ++dumps) / (2.0 * kChats);
  }
  program.stop();
  if (burst <= 0 || paused <= 0) {
    std::printf("Instructions per chat: no callgrind dump was read\n");
  } else {
    std::printf("The program's own work per chat, instructions in user space (callgrind, %d chats each): %.2f M after "
                "a 1.2 s pause against %.2f M in a burst: %.2fx\n",
                2 * kChats, paused / 1e6, burst / 1e6, paused / burst);
  }
  std::fflush(stdout);
}

void print_paused_against_burst(const PausedBurst& pb, int chats, bool with_target) {
  std::printf("CPU per chat after a 1.2 s pause %.2f ms against %.2f ms in a burst: %.2fx (%s%d chats each)\n",
              pb.paused.cpu_ms, pb.burst.cpu_ms, pb.ratio(), with_target ? "target < 1.2x; " : "", chats);
  std::printf("  the same work per chat: %.1f context switches and %.1f page faults after a pause, against %.1f and "
              "%.1f in a burst\n",
              pb.paused.switches, pb.paused.faults, pb.burst.switches, pb.burst.faults);
  std::printf("  the other end of the same chats (this bench's client and fake model, another program on the same "
              "machine): %.2f ms after a pause against %.2f ms in a burst: %.2fx\n",
              pb.paused.other_end_ms, pb.burst.other_end_ms, pb.other_end_ratio());
  std::fflush(stdout);
}

// ---- memory search: a common phrase, an empty store against a full one ----

constexpr const char* kCommonPhrase = "the plans for project";

// Fills the memories of `db_file` with `count` entries in the proportions of a
// long-used store: a tenth preferences (0.7), a twentieth error patterns (0.8),
// the rest session index entries (0.4). Most session index entries hold the
// common phrase, which so ranks below every preference and error pattern.
void fill_memories(const fs::path& db_file, std::int64_t count) {
  data::MemoryManager mm(db_file.string());
  mm.initialize();
  auto& db = mm.connection();
  SQLite::Transaction tx(db);
  SQLite::Statement st(db,
                       "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, importance, "
                       "access_count, created_at, updated_at, expires_at) VALUES (?, 'global', 1, ?, ?, ?, '{}', ?, 0, "
                       "?, ?, '')");
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const bool pref = i % 10 == 0, error = !pref && i % 20 == 1;
    std::string content = "[2025-01-01] session s" + n + ": " + kCommonPhrase + " " + n + " were reviewed";
    if (pref) content = "prefers answers about topic " + n + " in short lists";
    if (error) content = "Error: command " + n + " failed\nFix: retry " + n;
    if (i % 9 == 8 && !pref && !error) content = "[2025-01-01] session s" + n + ": a quiet note " + n;
    const std::string at =
        core::timestamp_at(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200 + i * 7)));
    st.bind(1, "mem_" + n);
    st.bind(2, pref ? "user_pref" : error ? "error_pattern" : "session_index");
    st.bind(3, content);
    st.bind(4, content.substr(0, 60));
    st.bind(5, pref ? 0.7 : error ? 0.8 : 0.4);
    st.bind(6, at);
    st.bind(7, at);
    st.exec();
    st.reset();
  }
  tx.commit();
}

// CPU per turn of the common phrase: the least of `runs` runs of `turns`
// turns, each in a session of its own.
double common_phrase_cpu(const Program& program, int runs, int turns) {
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    const double cpu0 = program.cpu_ms();
    for (int i = 0; i < turns; ++i, ++next_chat) program.chat("phrase_" + std::to_string(next_chat), kCommonPhrase);
    const double per = (program.cpu_ms() - cpu0) / turns;
    if (r == 0 || per < best) best = per;
  }
  return best;
}

void common_phrase_figure(const std::string& model_url, std::int64_t memories) {
  test::TempDir empty_home("corvane-bench"), full_home("corvane-bench");
  Program empty(empty_home.path(), model_url), full(full_home.path(), model_url);
  full.start();  // creates the configuration and the stores
  full.chat("first", "hello");
  full.stop();
  const auto t0 = SteadyClock::now();
  fill_memories(full_home.path() / ".corvane" / "data" / "memory.db", memories);
  std::fprintf(stderr, "  filled %lld memories in %.1f s\n", static_cast<long long>(memories), ms_since(t0) / 1000);
  empty.start();
  full.start();
  for (int i = 0; i < 10; ++i, ++next_chat) {
    empty.chat("warm_" + std::to_string(next_chat), kCommonPhrase);
    full.chat("warm_" + std::to_string(next_chat), kCommonPhrase);
  }
  auto measure = [&](const char* label, int runs, int turns) {
    // Interleaved, so a drift of the machine's load falls on both alike.
    double e = 0, f = 0;
    for (int r = 0; r < runs; ++r) {
      const double er = common_phrase_cpu(empty, 1, turns), fr = common_phrase_cpu(full, 1, turns);
      e = r == 0 ? er : std::min(e, er);
      f = r == 0 ? fr : std::min(f, fr);
    }
    std::printf("%sCPU per turn of a common phrase (\"%s\") with %lld memories %.2f ms against %.2f ms with none: "
                "%.2fx (target < 2x; least of %d runs of %d turns)\n",
                label, kCommonPhrase, static_cast<long long>(memories), f, e, e > 0 ? f / e : 0.0, runs, turns);
    std::fflush(stdout);
  };
  measure("", 5, 40);
  if (have_program("stress-ng")) {
    Stress stress(full_home.path() / "stress.txt");
    measure("  with stress-ng --cpu 8 beside it: ", 5, 40);
  } else {
    std::printf("  with stress-ng beside it: skipped, stress-ng is not installed (scripts/install-deps.sh)\n");
  }
  empty.stop();
  full.stop();
}

// A text of `bytes` bytes that reads like a handbook: headed sections of
// paragraphs of common words.
std::string handbook_text(std::size_t bytes) {
  static const char* words[] = {"the",    "service", "keeps",  "every",  "record", "of",      "organisation",
                                "and",    "its",     "budget", "travel", "policy", "expense", "departments",
                                "review", "quarter", "team",   "office", "leave",  "approval"};
  std::mt19937 rng(11);
  std::string out;
  out.reserve(bytes + 1024);
  int section = 0;
  while (out.size() < bytes) {
    if (rng() % 10 == 0) out += "## Section " + std::to_string(++section) + "\n\n";
    for (int w = 0; w < 80; ++w) {
      if (w) out += ' ';
      out += words[rng() % std::size(words)];
    }
    out += ".\n\n";
  }
  out.resize(bytes);
  return out;
}

// Median wall time, in ms, of `runs` uploads of `content` to the
// organisation's knowledge, each under a new name.
double org_upload_ms(const Program& program, const std::string& content, int runs, const std::string& tag) {
  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    const std::string boundary = "----corvanebench" + std::to_string(i);
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + tag +
                       std::to_string(i) + ".md\"\r\nContent-Type: text/markdown\r\n\r\n" + content + "\r\n--" +
                       boundary + "--\r\n";
    platform::HttpRequest r;
    r.method = "POST";
    r.url = program.url("/api/organization/knowledge/upload");
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(60);
    auto t0 = SteadyClock::now();
    auto res = platform::http_request_sync(std::move(r));
    took.push_back(ms_since(t0));
    if (res.status != 200) std::fprintf(stderr, "  the upload answered %d: %s\n", res.status, res.body.c_str());
  }
  return percentile(took, 0.5);
}

struct UploadFigures {
  double fresh = 0, indexed = 0;
};

// Uploads on a program of its own: five before any search, then one search
// (which builds the index every later upload is added to) and five more.
UploadFigures org_upload_figures(const std::string& model_url) {
  test::TempDir home("corvane-bench-upload");
  Program program(home.path(), model_url);
  program.start();
  const std::string content = handbook_text(1u << 20);
  UploadFigures out;
  out.fresh = org_upload_ms(program, content, 5, "fresh_");
  platform::HttpRequest search;
  search.method = "POST";
  search.url = program.url("/api/knowledge/search");
  search.set_json(Json{{"query", "budget travel"}});
  search.timeout = std::chrono::seconds(60);
  platform::http_request_sync(std::move(search));
  out.indexed = org_upload_ms(program, content, 5, "indexed_");
  program.stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const char* env = std::getenv("CORVANE_BENCH_PAUSED_CHATS");
  const int paused_chats = std::max(40, argc > 1 ? std::atoi(argv[1]) : env && *env ? std::atoi(env) : 200);

  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say("the plan is fine"));
  const char* memories_env = std::getenv("CORVANE_BENCH_MEMORIES");
  const std::int64_t memories = memories_env && *memories_env ? std::atoll(memories_env) : 1000000;
  const char* only = std::getenv("CORVANE_BENCH_ONLY");
  if (only && std::string(only) == "memory") {
    common_phrase_figure(model.openai_base_url(), memories);
    return 0;
  }
  test::TempDir home("corvane-bench");
  Program program(home.path(), model.openai_base_url());
  if (only && std::string(only) == "status") {
    // Only the status wait beside a 30 MB file, three times, quiet and beside stress-ng.
    program.start();
    const std::string body = big_file_body(30u << 20, "upload_only");
    double upload_ms = 0;
    for (int loaded = 0; loaded < 2; ++loaded) {
      std::unique_ptr<Stress> stress;
      if (loaded) {
        if (!have_program("stress-ng")) break;
        stress = std::make_unique<Stress>(home.path() / "stress.txt");
      }
      for (int i = 0; i < 3; ++i) {
        const double alone = slowest_status_alone(program);
        const double beside = slowest_status_beside(program, body, &upload_ms);
        std::printf("%s: slowest GET /api/status beside a 30 MB file %.2f ms (chat %.0f ms), alone %.2f ms\n",
                    loaded ? "beside stress-ng" : "quiet", beside, upload_ms, alone);
        std::fflush(stdout);
      }
    }
    return 0;
  }
  if (only && std::string(only) == "chats") {
    // Only the chat figures: paused against burst on a warmed-up program.
    program.start();
    chat_cost(program, 20, std::chrono::milliseconds(0));
    print_paused_against_burst(paused_against_burst(program, paused_chats), paused_chats, false);
    print_one_cpu_figure(program);
    program.stop();
    print_instructions_figure(model.openai_base_url());
    return 0;
  }
  std::printf("Load average before the run: %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());

  // Launch to ready: the median of five starts on the same home.
  std::vector<double> ready;
  for (int i = 0; i < 5; ++i) {
    program.start();
    ready.push_back(program.ready_ms());
    if (i < 4) program.stop();
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double idle_rss = program.rss_mib();
  std::printf("Launch to ready: %.1f ms (median of 5; target < 100 ms quiet). Idle RSS: %.2f MiB (target < 20 MiB), "
              "of which:\n",
              percentile(ready, 0.5), idle_rss);
  for (const auto& [kind, mib] : resident_by_kind(program.pid())) std::printf("  %-40s %6.2f MiB\n", kind.c_str(), mib);
  std::printf("  threads: %.0f\n", program.status_mib("Threads") * 1024.0);
  std::fflush(stdout);

  // A streamed chat with one 30 MB file beside a client polling the status;
  // the slowest status call with nothing beside it, for scale (on a loaded
  // machine the scheduler alone makes some calls wait).
  const std::string body = big_file_body(30u << 20, "upload_quiet");
  double upload_ms = 0;
  const double alone_wait = slowest_status_alone(program);
  const double quiet_wait = slowest_status_beside(program, body, &upload_ms);
  std::printf("Slowest GET /api/status beside a streamed chat with a 30 MB file: %.2f ms (target < 10 ms quiet; the "
              "chat took %.0f ms; slowest with nothing beside it %.2f ms)\n",
              quiet_wait, upload_ms, alone_wait);
  std::fflush(stdout);

  // Paused against burst chats; RSS after the first 20 paused chats and after all.
  for (int i = 0; i < 10; ++i, ++next_chat) program.chat("warm_" + std::to_string(i), "hello");
  double rss_20 = 0, anon_20 = 0;
  const auto pb = paused_against_burst(program, paused_chats, [&](int n) {
    if (n == 20) {
      rss_20 = program.rss_mib();
      anon_20 = program.status_mib("RssAnon");
    }
  });
  const double rss_all = program.rss_mib();
  const double anon_all = program.status_mib("RssAnon");
  print_paused_against_burst(pb, paused_chats, true);
  std::printf("RSS after %d paused chats %.2f MiB against %.2f MiB after the first 20: %+.2f MiB (target within 2 MiB; "
              "anonymous %+.2f MiB, file pages %+.2f MiB)\n",
              paused_chats, rss_all, rss_20, rss_all - rss_20, anon_all - anon_20,
              (rss_all - anon_all) - (rss_20 - anon_20));
  print_one_cpu_figure(program);
  // What the program spends with nothing to do, which a paused chat pays for
  // its pause: 12 s cover a reminder pass and a heap trim after the chats.
  // Taken after the figures above so that its trim does not change them.
  {
    const double cpu0 = program.cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    std::printf("Idle CPU after the chats: %.2f ms per second over 12 s (%.0f threads)\n",
                (program.cpu_ms() - cpu0) / 12.0, program.status_mib("Threads") * 1024.0);
    std::fflush(stdout);
  }

  print_instructions_figure(model.openai_base_url());

  const auto upload = org_upload_figures(model.openai_base_url());
  std::printf("A 1 MB upload to the organisation's knowledge: %.1f ms before the index is built, %.1f ms into a built "
              "index (medians of 5; target < 60 ms quiet)\n",
              upload.fresh, upload.indexed);
  std::fflush(stdout);

  if (have_program("stress-ng")) {
    Stress stress(home.path() / "stress.txt");
    std::printf("With stress-ng --cpu 8 beside it (load average %.2f):\n", load_average());
    const std::string loaded_body = big_file_body(30u << 20, "upload_loaded");
    const double loaded_alone = slowest_status_alone(program);
    const double loaded_wait = slowest_status_beside(program, loaded_body, &upload_ms);
    std::printf("  Slowest GET /api/status beside a streamed chat with a 30 MB file: %.2f ms (the chat took %.0f ms; "
                "slowest with nothing beside it %.2f ms)\n",
                loaded_wait, upload_ms, loaded_alone);
    const auto loaded = paused_against_burst(program, std::max(20, paused_chats / 10));
    std::printf("  CPU per chat after a 1.2 s pause %.2f ms against %.2f ms in a burst: %.2fx (load average now %.2f)\n",
                loaded.paused.cpu_ms, loaded.burst.cpu_ms, loaded.ratio(), load_average());
    const auto loaded_upload = org_upload_figures(model.openai_base_url());
    std::printf("  A 1 MB upload to the organisation's knowledge: %.1f ms before the index is built, %.1f ms into a "
                "built index\n",
                loaded_upload.fresh, loaded_upload.indexed);
  } else {
    std::printf("With stress-ng beside it: skipped, stress-ng is not installed (scripts/install-deps.sh)\n");
  }
  std::fflush(stdout);
  program.stop();
  common_phrase_figure(model.openai_base_url(), memories);
  return 0;
}
