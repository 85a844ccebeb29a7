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
//     `user_pref` memories (a long-used store of preferences);
//   - CPU per message of 30,000 and of 3,000 bytes in English, Chinese,
//     Japanese, Russian and mixed script, side by side (each against
//     English), quiet and with `stress-ng --cpu 8` beside it; and the
//     instructions per 30,000-byte message of each script under callgrind.
//
//   bench_chat_cost [chats]     chats per batch, default 60 (CORVANE_BENCH_COST_CHATS)
//   CORVANE_BENCH_ONLY=instructions   the instructions and request figures only
//   CORVANE_BENCH_ONLY=scripts        the figures of text in every script only
//   CORVANE_BENCH_ONLY=script-instructions  their instruction figure only
//   CORVANE_BENCH_REQUEST_OUT=<file>  the last counted chat's request body of each message is written
//                                     to <file>.0, <file>.1 and <file>.2
//   CORVANE_BENCH_PROGRAM             runs another build of the program (a before-and-after comparison)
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

// The messages the instruction figure sends, numbered by the chat: two words,
// an ordinary seven-word sentence and a 30-word paragraph.
struct CountedMessage {
  const char* name;
  std::string (*text)(int n);
  double goal_m;  // million instructions per chat
};

const std::vector<CountedMessage>& counted_messages() {
  static const std::vector<CountedMessage> messages = {
      {"two words (\"hello N\")", [](int n) { return "hello " + std::to_string(n); }, 3.0},
      {"a seven-word sentence (\"hello number N from the load driver\")",
       [](int n) { return "hello number " + std::to_string(n) + " from the load driver"; }, 3.0},
      {"a 30-word paragraph",
       [](int n) {
         return "We are planning a trip to the coast next month with two friends, and we would like to know "
                "which towns have good food, quiet beaches and cheap places to stay, number " +
                std::to_string(n);
       },
       4.0},
  };
  return messages;
}

// Instructions per one-off chat of each message: a program of its own under
// callgrind for each, 20 chats after 20 warm ones. Unlike CPU time the count
// does not move with what else the machine runs.
void print_instructions_per_chat(const test::FakeModelServer& model) {
  if (!callgrind_installed()) {
    std::printf("Instructions per one-off chat: skipped, valgrind is not installed (scripts/install-deps.sh)\n");
    return;
  }
  constexpr int kWarm = 20, kChats = 20;
  const char* keep = std::getenv("CORVANE_BENCH_CALLGRIND_DIR");
  for (const auto& message : counted_messages()) {
    test::TempDir home("corvane-bench-instructions");
    const fs::path dir = keep && *keep ? fs::path(keep) : home.path() / "callgrind";
    fs::create_directories(dir);
    Program program(home.path(), model.openai_base_url());
    use_other_build(program);
    program.set_wrapper(callgrind_wrapper(dir));
    program.start();
    for (int i = 0; i < kWarm; ++i) program.chat("count_warm_" + std::to_string(i), message.text(i));
    callgrind_dump(program, dir, 1);
    for (int i = 0; i < kChats; ++i) program.chat("count_" + std::to_string(i), message.text(kWarm + i));
    const double total = callgrind_dump(program, dir, 2);
    const pid_t pid = program.pid();
    program.stop();
    if (total <= 0) {
      std::printf("Instructions per one-off chat, %s: no callgrind dump was read\n", message.name);
      continue;
    }
    std::printf("Instructions per one-off chat, %s (callgrind, user space, every thread, %d chats after %d warm "
                "ones): %.2f M (goal < %.0f M)\n",
                message.name, kChats, kWarm, total / kChats / 1e6, message.goal_m);
    const std::string request = model.last_request().body;
    std::printf("  its request to the model: %zu bytes\n", request.size());
    if (const char* out = std::getenv("CORVANE_BENCH_REQUEST_OUT"); out && *out)
      std::ofstream(std::string(out) + "." + std::to_string(&message - counted_messages().data())) << request;
    if (keep && *keep)
      std::printf("  the dump of those chats: %s\n", (dir / ("cg." + std::to_string(pid) + ".2")).c_str());
    std::fflush(stdout);
  }
}

// ---- text in every script

// A message of about `bytes` bytes in one script: sentences drawn from a few
// dozen words of it (and numbers), different on every call.
struct Script {
  const char* name;
  std::vector<std::string> words;
  const char* space;  // between words
  const char* stop;   // after a sentence
};

const std::vector<Script>& scripts() {
  static const std::vector<Script> all = {
      {"English",
       {"the", "plan", "for", "harbour", "ferry", "timetable", "changes", "in", "winter", "we", "would", "like",
        "to", "know", "which", "towns", "have", "good", "food", "quiet", "beaches", "and", "cheap", "places",
        "stay", "budget", "meeting", "report", "deploy", "server"},
       " ", ". "},
      {"Chinese",
       {"我们", "计划", "下个月", "去", "海边", "旅行", "想", "知道", "哪些", "城镇", "有", "好吃的", "安静",
        "海滩", "便宜", "住处", "预算", "会议", "报告", "服务器", "部署", "时间表", "冬天", "渡轮", "变化"},
       "", "。"},
      {"Japanese",
       {"私たちは", "来月", "海辺", "旅行", "予定", "です", "どの", "町", "に", "美味しい", "食べ物", "静かな",
        "浜辺", "安い", "宿", "が", "ある", "か", "知りたい", "予算", "会議", "報告", "サーバー", "冬", "フェリー"},
       "", "。"},
      {"Russian",
       {"мы", "планируем", "поездку", "на", "побережье", "в", "следующем", "месяце", "хотим", "знать", "какие",
        "города", "хорошая", "еда", "тихие", "пляжи", "дешёвое", "жильё", "бюджет", "встреча", "отчёт", "сервер",
        "зимой", "паром", "расписание"},
       " ", ". "},
      {"mixed",
       {"the", "plan", "计划", "旅行", "поездку", "на", "予定", "です", "harbour", "海滩", "пляжи", "浜辺", "budget",
        "预算", "бюджет", "会議", "server", "服务器", "сервер", "フェリー"},
       " ", ". "},
  };
  return all;
}

std::string script_message(const Script& script, std::size_t bytes, std::uint64_t seed) {
  std::string out;
  out.reserve(bytes + 64);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ (seed * 0x100000001b3ULL);
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  while (out.size() < bytes) {
    const std::size_t length = 6 + next() % 10;
    for (std::size_t w = 0; w < length; ++w) {
      if (w > 0) out += script.space;
      out += next() % 9 == 0 ? std::to_string(next() % 10000) : script.words[next() % script.words.size()];
    }
    out += script.stop;
  }
  return out;
}

// CPU per message of `bytes` in each script, side by side: rounds in which
// every script sends one message (each in a session of its own), the
// median of each script's rounds; each against English.
void print_script_cpu(const Program& program, std::size_t bytes, const char* label) {
  constexpr int kRounds = 15;
  std::vector<std::vector<double>> per(scripts().size());
  for (int round = 0; round < kRounds + 2; ++round) {
    for (std::size_t k = 0; k < scripts().size(); ++k) {
      const std::size_t s = (k + static_cast<std::size_t>(round)) % scripts().size();  // the order turns
      const std::string text = script_message(scripts()[s], bytes, static_cast<std::uint64_t>(next_chat));
      const double cpu0 = program.cpu_ms();
      program.chat("script_" + std::to_string(next_chat++), text);
      if (round >= 2) per[s].push_back(program.cpu_ms() - cpu0);  // two warm rounds
    }
  }
  const double english = percentile(per[0], 0.5);
  std::string row;
  double worst = 0;
  for (std::size_t s = 0; s < scripts().size(); ++s) {
    const double median = percentile(per[s], 0.5);
    const double ratio = english > 0 ? median / english : 0;
    if (s > 0) worst = std::max(worst, ratio);
    char cell[128];
    std::snprintf(cell, sizeof cell, "%s%s %.2f ms (%.2fx)", s == 0 ? "" : ", ", scripts()[s].name, median, ratio);
    row += cell;
  }
  std::printf("CPU per message of %zu bytes by script%s, median of %d side-by-side rounds: %s; the most %.2fx "
              "English (goal <= 1.3x)\n",
              bytes, label, kRounds, row.c_str(), worst);
  std::fflush(stdout);
}

// Instructions per message of `bytes` in each script, side by side under
// callgrind: each message counted alone, the median of each script's.
void print_script_instructions(const test::FakeModelServer& model, std::size_t bytes) {
  if (!callgrind_installed()) {
    std::printf("Instructions per message by script: skipped, valgrind is not installed\n");
    return;
  }
  constexpr int kRounds = 5;
  test::TempDir home("corvane-bench-scripts");
  const char* keep = std::getenv("CORVANE_BENCH_CALLGRIND_DIR");
  const fs::path dir = keep && *keep ? fs::path(keep) : home.path() / "callgrind";
  fs::create_directories(dir);
  Program program(home.path(), model.openai_base_url());
  use_other_build(program);
  program.set_wrapper(callgrind_wrapper(dir));
  program.start();
  int dump = 0, n = 0;
  for (std::size_t s = 0; s < scripts().size(); ++s, ++n)  // warm
    program.chat("warm_" + std::to_string(n), script_message(scripts()[s], bytes, static_cast<std::uint64_t>(n)));
  callgrind_dump(program, dir, ++dump);
  std::vector<std::vector<double>> per(scripts().size());
  for (int round = 0; round < kRounds; ++round)
    for (std::size_t s = 0; s < scripts().size(); ++s, ++n) {
      program.chat("count_" + std::to_string(n), script_message(scripts()[s], bytes, static_cast<std::uint64_t>(n)));
      per[s].push_back(callgrind_dump(program, dir, ++dump));
    }
  program.stop();
  const double english = percentile(per[0], 0.5);
  std::string row;
  for (std::size_t s = 0; s < scripts().size(); ++s) {
    const double median = percentile(per[s], 0.5);
    char cell[128];
    std::snprintf(cell, sizeof cell, "%s%s %.2f M (%.2fx)", s == 0 ? "" : ", ", scripts()[s].name, median / 1e6,
                  english > 0 ? median / english : 0);
    row += cell;
  }
  std::printf("Instructions per message of %zu bytes by script (callgrind, median of %d): %s\n", bytes, kRounds,
              row.c_str());
  std::fflush(stdout);
}

void print_scripts(const test::FakeModelServer& model) {
  test::TempDir home("corvane-bench-scripts");
  Program program(home.path(), model.openai_base_url());
  use_other_build(program);
  program.start();
  for (const std::size_t bytes : {std::size_t{30000}, std::size_t{3000}}) {
    print_script_cpu(program, bytes, "");
    if (have_program("stress-ng")) {
      Child stress({"stress-ng", "--cpu", "8", "--timeout", "600"}, home.path() / "stress.txt");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      print_script_cpu(program, bytes, " with stress-ng --cpu 8 beside it");
    }
  }
  program.stop();
  print_script_instructions(model, 30000);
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
  if (only && std::string(only) == "scripts") {
    print_scripts(model);
    return 0;
  }
  if (only && std::string(only) == "script-instructions") {
    print_script_instructions(model, 30000);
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
  print_scripts(model);
  return 0;
}
