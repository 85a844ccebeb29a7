// What a chat turn costs the running program. Starts the built `corvane` web
// server on a fresh home (a fake model server on 127.0.0.1 answers) and
// reports:
//   - CPU per one-off chat (each with a session id of its own, one client at a
//     time), median of several batches, on the machine as it is and with
//     `stress-ng --cpu 8` running beside it (skipped, with a note, where
//     stress-ng is not installed);
//   - instructions per one-off chat in user space, every thread of the
//     program, counted by callgrind over 20 chats after 20 warm ones (skipped
//     where valgrind is not installed; CORVANE_BENCH_CALLGRIND_DIR keeps the
//     dumps there for callgrind_annotate), and the size of a chat's request
//     to the model;
//   - allocator calls per chat: madvise, brk, munmap and mmap counted by
//     `strace -f -c` over a burst of chats from four clients, divided by the
//     number of chats (skipped where strace is not installed);
//   - the program's RSS idle after start-up, after a few chats, right after a
//     burst of chats from eight clients and once it has been idle for twelve
//     seconds (the memory the burst freed goes back to the system then);
//   - CPU per ordinary turn with no stored memories and with 50,000 stored
//     `user_pref` memories (a long-used store of preferences).
//
//   bench_chat_cost [chats]     chats per batch, default 60 (CORVANE_BENCH_COST_CHATS)
//   CORVANE_BENCH_ONLY=instructions   the instructions and request figures only
//   CORVANE_BENCH_REQUEST_OUT=<file>  the last counted chat's request body is written there
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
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

// A helper program of our own, its output to `output`; ended by its id.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& output) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() { end(SIGTERM); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int next_chat = 0;

// CPU per one-off chat: `batches` batches of `chats` chats, one client at a
// time; the median batch.
double cpu_per_one_off_chat(const Program& program, int batches, int chats) {
  std::vector<double> per_chat;
  for (int b = 0; b < batches; ++b) {
    const double cpu0 = program.cpu_ms();
    for (int i = 0; i < chats; ++i, ++next_chat)
      program.chat("web_" + std::to_string(next_chat), "hello " + std::to_string(next_chat));
    per_chat.push_back((program.cpu_ms() - cpu0) / chats);
  }
  return percentile(std::move(per_chat), 0.5);
}

// `chats` one-off chats from `clients` clients at once.
void burst(const Program& program, int clients, int chats) {
  std::atomic<int> next{0};
  const int base = next_chat;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      for (int i = next++; i < chats; i = next++)
        program.chat("burst_" + std::to_string(base + i), "hello " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  next_chat += chats;
}

// Stored preferences, as many as `count`, with the program stopped.
void fill_preferences(const fs::path& db_file, int count) {
  data::MemoryManager mm(db_file.string());
  mm.initialize();
  auto& db = mm.connection();
  SQLite::Transaction tx(db);
  SQLite::Statement st(db,
                       "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, importance, "
                       "access_count, created_at, updated_at, expires_at) VALUES (?, 'global', 1, 'user_pref', ?, ?, "
                       "'{}', ?, 0, ?, ?, '')");
  std::mt19937 rng(42);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string at =
        core::timestamp_at(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200 + i * 60)));
    st.bind(1, "mem_pref_" + n);
    st.bind(2, "setting_" + n + ": prefers answers about topic " + n + " in short lists");
    st.bind(3, "setting_" + n + "=short lists for topic " + n);
    st.bind(4, 0.5 + 0.1 * static_cast<double>(rng() % 4));
    st.bind(5, at);
    st.bind(6, at);
    st.exec();
    st.reset();
  }
  tx.commit();
}

// CPU per ordinary turn in a session of its own: the median of `batches`
// batches of `turns` turns.
double cpu_per_ordinary_turn(const Program& program, const std::string& sid, int batches, int turns) {
  for (int w = 0; w < 3; ++w) program.chat(sid, "turn " + std::to_string(w) + " what is the plan for the trip");
  std::vector<double> per_turn;
  int n = 3;
  for (int b = 0; b < batches; ++b) {
    const double cpu0 = program.cpu_ms();
    for (int i = 0; i < turns; ++i, ++n) program.chat(sid, "turn " + std::to_string(n) + " what is the plan for the trip");
    per_turn.push_back((program.cpu_ms() - cpu0) / turns);
  }
  return percentile(std::move(per_turn), 0.5);
}

// Calls of each traced system call in `strace -c` output.
std::map<std::string, long> strace_counts(const std::string& summary) {
  std::map<std::string, long> out;
  std::istringstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() < 5) continue;
    const std::string& name = w.back();
    if (name == "madvise" || name == "brk" || name == "munmap" || name == "mmap") out[name] = std::atol(w[3].c_str());
  }
  return out;
}

// Instructions per one-off chat: a program of its own under callgrind, 20
// chats after 20 warm ones. Unlike CPU time the count does not move with
// what else the machine runs.
void print_instructions_per_chat(const test::FakeModelServer& model) {
  if (!callgrind_installed()) {
    std::printf("Instructions per one-off chat: skipped, valgrind is not installed (scripts/install-deps.sh)\n");
    return;
  }
  constexpr int kWarm = 20, kChats = 20;
  test::TempDir home("corvane-bench-instructions");
  const char* keep = std::getenv("CORVANE_BENCH_CALLGRIND_DIR");
  const fs::path dir = keep && *keep ? fs::path(keep) : home.path() / "callgrind";
  fs::create_directories(dir);
  Program program(home.path(), model.openai_base_url());
  program.set_wrapper(callgrind_wrapper(dir));
  program.start();
  for (int i = 0; i < kWarm; ++i) program.chat("count_warm_" + std::to_string(i), "hello " + std::to_string(i));
  callgrind_dump(program, dir, 1);
  for (int i = 0; i < kChats; ++i) program.chat("count_" + std::to_string(i), "hello " + std::to_string(i));
  const double total = callgrind_dump(program, dir, 2);
  const pid_t pid = program.pid();
  program.stop();
  if (total <= 0) {
    std::printf("Instructions per one-off chat: no callgrind dump was read\n");
    return;
  }
  std::printf("Instructions per one-off chat (callgrind, user space, every thread, %d chats after %d warm ones): "
              "%.2f M (goal < 4 M)\n",
              kChats, kWarm, total / kChats / 1e6);
  const std::string request = model.last_request().body;
  std::printf("A one-off chat's request to the model: %zu bytes\n", request.size());
  if (const char* out = std::getenv("CORVANE_BENCH_REQUEST_OUT"); out && *out) std::ofstream(out) << request;
  if (keep && *keep) std::printf("  the dump of those chats: %s\n", (dir / ("cg." + std::to_string(pid) + ".2")).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const char* env = std::getenv("CORVANE_BENCH_COST_CHATS");
  const int chats = std::max(10, argc > 1 ? std::atoi(argv[1]) : env && *env ? std::atoi(env) : 60);
  const int batches = 5;

  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say("the plan is fine"));
  const char* only = std::getenv("CORVANE_BENCH_ONLY");
  if (only && std::string(only) == "instructions") {
    print_instructions_per_chat(model);
    return 0;
  }
  test::TempDir home("corvane-bench");
  Program program(home.path(), model.openai_base_url());
  program.start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_rss = program.rss_mib();
  for (int i = 0; i < 20; ++i, ++next_chat) program.chat("warm_" + std::to_string(i), "hello");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double warm_rss = program.rss_mib();

  const double quiet = cpu_per_one_off_chat(program, batches, chats);
  std::printf("CPU per one-off chat: %.2f ms (median of %d batches of %d chats; target < 5 ms on a quiet machine)\n",
              quiet, batches, chats);
  std::fflush(stdout);
  if (have_program("stress-ng")) {
    Child stress({"stress-ng", "--cpu", "8", "--timeout", "600"}, home.path() / "stress.txt");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // its workers start
    const double loaded = cpu_per_one_off_chat(program, batches, chats);
    stress.end(SIGTERM);
    std::printf("CPU per one-off chat with stress-ng --cpu 8 beside it: %.2f ms (target < 8 ms at load 15)\n", loaded);
  } else {
    std::printf("CPU per one-off chat under load: skipped, stress-ng is not installed (scripts/install-deps.sh)\n");
  }
  print_instructions_per_chat(model);
  std::fflush(stdout);

  const int burst_chats = 4 * chats;
  if (have_program("strace")) {
    const fs::path summary = home.path() / "strace.txt", attach = home.path() / "strace-attach.txt";
    Child strace({"strace", "-f", "-c", "-e", "trace=madvise,brk,munmap,mmap", "-o", summary.string(), "-p",
                  std::to_string(program.pid())},
                 attach);
    // strace names each thread it attaches to before it counts anything.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    while (read_file(attach).find("attached") == std::string::npos && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other threads
    burst(program, 4, burst_chats);
    strace.end(SIGINT);
    auto counts = strace_counts(read_file(summary));
    std::printf("Allocator calls per chat (strace, %d chats from 4 clients): madvise %.2f, brk %.2f, munmap %.2f, "
                "mmap %.2f\n",
                burst_chats, static_cast<double>(counts["madvise"]) / burst_chats,
                static_cast<double>(counts["brk"]) / burst_chats, static_cast<double>(counts["munmap"]) / burst_chats,
                static_cast<double>(counts["mmap"]) / burst_chats);
  } else {
    std::printf("Allocator calls per chat: skipped, strace is not installed (scripts/install-deps.sh)\n");
  }
  std::fflush(stdout);

  burst(program, 8, burst_chats);
  const double after_burst = program.rss_mib();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  std::printf("Program RSS: idle after start-up %.2f MiB (target < 30 MiB); after 20 chats %.2f MiB; right after %d "
              "chats from 8 clients %.2f MiB; 12 s later %.2f MiB\n",
              idle_rss, warm_rss, burst_chats, after_burst, program.rss_mib());
  std::fflush(stdout);

  program.stop();

  // An ordinary turn with none and with 50,000 stored preferences, on a home of its own.
  test::TempDir prefs_home("corvane-bench");
  Program prefs(prefs_home.path(), model.openai_base_url());
  prefs.start();
  const double none = cpu_per_ordinary_turn(prefs, "plain_0", batches, chats / 2);
  prefs.stop();
  const int preferences = 50000;
  auto t0 = SteadyClock::now();
  fill_preferences(prefs_home.path() / ".corvane" / "data" / "memory.db", preferences);
  std::fprintf(stderr, "stored %d preferences in %.1f s\n", preferences, ms_since(t0) / 1000);
  prefs.start();
  const double many = cpu_per_ordinary_turn(prefs, "plain_50k", batches, chats / 2);
  std::printf("CPU per ordinary turn: %.2f ms with no stored memories, %.2f ms with %d user_pref memories (%.2fx)\n",
              none, many, preferences, none > 0 ? many / none : 0.0);
  prefs.stop();
  return 0;
}
