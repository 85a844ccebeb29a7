// Cost of the history-dependent work as memory.db grows, measured on the
// running program. Fills the program's memory.db with 0, 10k, 100k and 1M
// chat records (and 0, 1k, 10k, 100k long-term memories: a tenth of them
// preferences, a twentieth error patterns, the rest session index entries;
// most of them hold the phrase "talked about topic"), starts the built
// `corvane` web server on it (a fake model server on 127.0.0.1 answers) and
// reports at each size:
//   - the size of the request the program sent to the model for a turn,
//   - GET /api/sessions (median),
//   - POST /api/chat into a small session and into the session holding half
//     of all records (median, the fake model's answer included),
//   - for an ordinary message, a short one ("ok") and one most memories
//     hold: the median time of a turn and the program's CPU per turn,
//   - GET /api/memory/search, GET /api/sessions/{sid}/raw of the largest
//     session (default limit, and limit=50 to set beside the messages page) and
//     a messages page at offset 0 and 5,000 of the largest session (median),
//   - the p99 of GET /api/status while one client polls GET /api/sessions
//     without pause;
//   - GET /api/memory/stats and GET /api/memory/list (median);
// then, on a home of their own, GET /api/logs with five full 10 MB log
// backups and the p99 of GET /api/status while it is polled, and 10 MB of
// organisation knowledge: its upload, the first search (the index is built
// then) with the slowest GET /api/status meanwhile, and later searches;
// then, on a fresh home, the program's RSS after 1,000 and after all chats
// with distinct session ids.
//
//   bench_history_scaling [max_rows] [chats] [burst]
// Defaults: 1000000 rows (the full table, 0 to 1M) and 1000 chats, or the
// environment's CORVANE_BENCH_ROWS and CORVANE_BENCH_CHATS (`make bench
// BENCH_ROWS=100000` for a shorter run); CORVANE_BENCH_BURST streamed turns at
// a time (200).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.hpp"
#include "stored_rows.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "e2e/program_support.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using namespace corvane::bench;

namespace {

// Adds chat records up to `rows` and memories up to `memories`, with the
// program stopped.
void fill(const fs::path& db_file, std::int64_t& have_rows, std::int64_t rows, std::int64_t& have_mem,
          std::int64_t memories) {
  data::MemoryManager mm(db_file.string());
  mm.initialize();
  auto& db = mm.connection();
  SQLite::Transaction tx(db);
  add_chat_rows(db, have_rows, rows);
  have_rows = std::max(have_rows, rows);
  std::mt19937 rng(42);
  SQLite::Statement mem(db,
                        "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, importance, "
                        "access_count, created_at, updated_at, expires_at) VALUES (?, 'global', 1, ?, ?, "
                        "?, '{}', ?, 0, ?, ?, '')");
  for (std::int64_t i = have_mem; i < memories; ++i) {
    const std::string at = row_stamp(i * 7);
    // The kinds in the proportions a long-used store holds them.
    const char* key = i % 10 == 0 ? "user_pref" : i % 20 == 1 ? "error_pattern" : "session_index";
    const std::string n = std::to_string(i);
    std::string content = "[session s" + n + "] talked about topic " + n + " at length";
    if (i % 10 == 0) content = "prefers answers about topic " + n + " in short lists";
    if (i % 20 == 1) content = "Error: command " + n + " failed while it talked about topic\nFix: retry " + n;
    if (i % 9 == 8) content = "[session s" + n + "] a quiet note " + n;  // not every memory holds the phrase
    mem.bind(1, "mem_" + n);
    mem.bind(2, key);
    mem.bind(3, content);
    mem.bind(4, "session s" + n + ": topic " + n);
    mem.bind(5, 0.3 + 0.1 * static_cast<double>(rng() % 6));
    mem.bind(6, at);
    mem.bind(7, at);
    mem.exec();
    mem.reset();
  }
  have_mem = std::max(have_mem, memories);
  tx.commit();
}

// The built program, run as a user runs it, in its own home.
struct Figures {
  std::int64_t rows = 0, memories = 0;
  double request_kb = 0, list_ms = 0, small_turn_ms = 0, big_turn_ms = 0, status_p99_ms = 0;
  // Per kind of message: median turn and CPU per turn.
  double turn_ms[3] = {0, 0, 0}, cpu_ms[3] = {0, 0, 0};
  double search_ms = 0, raw_ms = 0, raw50_ms = 0, page0_ms = 0, page5k_ms = 0;
  double stats_ms = 0, memory_list_ms = 0;
};

// The kinds of message a turn may bring.
const char* const kMessageKinds[3] = {"ordinary", "short", "common phrase"};
std::string message_of_kind(int kind, int turn) {
  if (kind == 1) return "ok";
  if (kind == 2) return "talked about topic";
  return "turn " + std::to_string(turn) + " what is the plan for the trip";
}

// The largest request the model received since `from` (a turn's main call;
// title and summary calls are smaller).
double largest_request_kb(const test::FakeModelServer& model, std::size_t from) {
  std::size_t most = 0;
  auto requests = model.requests();
  for (std::size_t i = from; i < requests.size(); ++i) most = std::max(most, requests[i].body.size());
  return static_cast<double>(most) / 1024.0;
}

double status_p99_while_polling(const Program& program, const std::string& path, int samples) {
  std::atomic<bool> stop{false};
  std::atomic<long> lists{0};
  std::thread poller([&] {
    while (!stop) {
      program.get(path);
      ++lists;
    }
  });
  std::vector<double> v;
  for (int i = 0; i < samples; ++i) {
    auto t0 = SteadyClock::now();
    if (program.get("/api/status").status != 200) throw std::runtime_error("status failed");
    v.push_back(ms_since(t0));
  }
  stop = true;
  poller.join();
  std::fprintf(stderr, "  %ld calls of %s ran during %d status calls\n", lists.load(), path.c_str(), samples);
  return percentile(std::move(v), 0.99);
}

// Knowledge text: paragraphs on many topics, `bytes` of them.
std::string knowledge_text(std::size_t bytes, int file) {
  static const char* const kTopics[] = {"travel budget", "server backups", "quarterly report", "hiring plan",
                                        "customer support", "release checklist", "office move", "security review"};
  std::string out;
  out.reserve(bytes + 400);
  for (long i = 0; out.size() < bytes; ++i) {
    const char* topic = kTopics[(i + file) % 8];
    out += "Section " + std::to_string(i) + " of document " + std::to_string(file) + " on the " + topic +
           ": the team agreed on the next steps for the " + topic + ", who owns them and when they are due. Notes " +
           std::to_string(i * 7 + file) + " record the figures discussed.\n\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  auto setting = [&](int index, const char* env, long long fallback) -> long long {
    if (argc > index) return std::atoll(argv[index]);
    const char* v = std::getenv(env);
    return v && *v ? std::atoll(v) : fallback;
  };
  const std::int64_t max_rows = setting(1, "CORVANE_BENCH_ROWS", 1000000);
  const int chats = static_cast<int>(setting(2, "CORVANE_BENCH_CHATS", 1000));

  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say("the plan is fine"));

  test::TempDir home("corvane-bench");
  Program program(home.path(), model.openai_base_url());
  program.start();  // creates the configuration and the stores
  program.chat("small", "hello, what is the plan");
  program.stop();
  const fs::path db_file = home.path() / ".corvane" / "data" / "memory.db";
  if (!fs::exists(db_file)) throw std::runtime_error("no memory.db at " + db_file.string());

  const std::int64_t sizes[][2] = {{0, 0}, {10000, 1000}, {100000, 10000}, {1000000, 100000}};
  std::vector<Figures> table;
  std::int64_t have_rows = 0, have_mem = 0;
  int turn = 0;
  for (const auto& size : sizes) {
    if (size[0] > max_rows) break;
    auto t0 = SteadyClock::now();
    fill(db_file, have_rows, size[0], have_mem, size[1]);
    std::fprintf(stderr, "filled %lld rows, %lld memories in %.1f s\n", static_cast<long long>(size[0]),
                 static_cast<long long>(size[1]), ms_since(t0) / 1000);
    program.start();
    Figures f;
    f.rows = size[0];
    f.memories = size[1];
    // Each size (and each kind of message) talks in sessions of its own, so
    // the turns at every size carry the same history; only "big" is the
    // filled one.
    const std::string small = "small_" + std::to_string(size[0]);
    for (int w = 0; w < 3; ++w) {  // warm the caches the first turns fill
      program.chat(small, "turn " + std::to_string(turn++) + " what is the plan");
      program.chat("big", "turn " + std::to_string(turn++) + " what is the plan");
      program.get("/api/sessions");
    }
    const std::size_t before = model.request_count();
    program.chat(small, "turn " + std::to_string(turn++) + " what is the plan");
    f.request_kb = largest_request_kb(model, before);
    std::fprintf(stderr, "  one turn made %zu model requests\n", model.request_count() - before);
    f.list_ms = median_ms(21, [&] { program.get("/api/sessions"); });
    f.small_turn_ms = median_ms(21, [&] { program.chat(small, "turn " + std::to_string(turn++) + " the plan"); });
    f.big_turn_ms = median_ms(21, [&] { program.chat("big", "turn " + std::to_string(turn++) + " the plan"); });
    for (int kind = 0; kind < 3; ++kind) {
      const int runs = 45;
      const std::string kinds = "kind" + std::to_string(kind) + "_" + std::to_string(size[0]);
      const double cpu0 = program.cpu_ms();
      f.turn_ms[kind] = median_ms(runs, [&] { program.chat(kinds, message_of_kind(kind, turn++)); });
      f.cpu_ms[kind] = (program.cpu_ms() - cpu0) / runs;
    }
    f.search_ms = median_ms(11, [&] { program.get("/api/memory/search?q=talked%20about%20topic"); });
    f.raw_ms = median_ms(5, [&] { program.get("/api/sessions/big/raw"); });
    f.raw50_ms = median_ms(11, [&] { program.get("/api/sessions/big/raw?limit=50"); });
    f.page0_ms = median_ms(11, [&] { program.get("/api/sessions/big/messages?limit=50"); });
    f.page5k_ms = median_ms(11, [&] { program.get("/api/sessions/big/messages?limit=50&offset=5000"); });
    f.stats_ms = median_ms(11, [&] { program.get("/api/memory/stats"); });
    f.memory_list_ms = median_ms(11, [&] { program.get("/api/memory/list"); });
    f.status_p99_ms = status_p99_while_polling(program, "/api/sessions", 2000);
    program.stop();
    table.push_back(f);
  }

  std::printf("| chat rows | memories | request to model (KB) | GET /api/sessions (ms) | chat, small session (ms) | "
              "chat, largest session (ms) | GET /api/status p99 while sessions polled (ms) | GET /api/memory/stats "
              "(ms) | GET /api/memory/list (ms) |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& f : table)
    std::printf("| %lld | %lld | %.1f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", static_cast<long long>(f.rows),
                static_cast<long long>(f.memories), f.request_kb, f.list_ms, f.small_turn_ms, f.big_turn_ms,
                f.status_p99_ms, f.stats_ms, f.memory_list_ms);

  std::printf("\n| chat rows | memories |");
  for (const char* kind : kMessageKinds) std::printf(" turn, %s (ms) | CPU per turn, %s (ms) |", kind, kind);
  std::printf(" GET /api/memory/search (ms) | GET raw, default limit (ms) | GET raw, limit=50 (ms) | messages page at 0 "
              "(ms) | at 5,000 (ms) |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& f : table) {
    std::printf("| %lld | %lld |", static_cast<long long>(f.rows), static_cast<long long>(f.memories));
    for (int kind = 0; kind < 3; ++kind) std::printf(" %.2f | %.2f |", f.turn_ms[kind], f.cpu_ms[kind]);
    std::printf(" %.2f | %.2f | %.2f | %.2f | %.2f |\n", f.search_ms, f.raw_ms, f.raw50_ms, f.page0_ms, f.page5k_ms);
  }
  // Each kind of turn at the largest size against the same turn at 0 rows.
  if (table.size() > 1 && table.front().rows == 0) {
    const auto& first = table.front();
    const auto& last = table.back();
    for (int kind = 0; kind < 3; ++kind)
      std::printf("CPU per turn, %s: %.2f ms at %lld rows against %.2f ms at 0: %.2fx (target < 2x)\n",
                  kMessageKinds[kind], last.cpu_ms[kind], static_cast<long long>(last.rows), first.cpu_ms[kind],
                  first.cpu_ms[kind] > 0 ? last.cpu_ms[kind] / first.cpu_ms[kind] : 0.0);
  }
  std::fflush(stdout);

  // Log backups and organisation knowledge, on a home of their own.
  {
    test::TempDir extra_home("corvane-bench");
    const fs::path logs = extra_home.path() / ".corvane" / "logs";
    fs::create_directories(logs);
    for (int i = 1; i <= 5; ++i) {
      std::ofstream out(logs / ("corvane.log." + std::to_string(i)), std::ios::binary);
      out << log_text(10 * 1024 * 1024, i);
    }
    Program extra(extra_home.path(), model.openai_base_url());
    extra.start();
    const double logs_ms = median_ms(5, [&] { extra.get("/api/logs?lines=10000"); });
    const double logs_status_p99 = status_p99_while_polling(extra, "/api/logs?lines=10000", 500);
    std::printf("\nGET /api/logs?lines=10000 with five full 10 MB backups: %.2f ms (median); GET /api/status p99 while it is "
                "polled: %.2f ms\n",
                logs_ms, logs_status_p99);

    // The slowest GET /api/status while `work` runs.
    auto slowest_status_during = [&](const std::function<void()>& work) {
      std::atomic<bool> busy{true};
      double slowest = 0;
      std::thread watcher([&] {
        while (busy) {
          auto t0 = SteadyClock::now();
          extra.get("/api/status");
          slowest = std::max(slowest, ms_since(t0));
        }
      });
      work();
      busy = false;
      watcher.join();
      return slowest;
    };
    // 10 MB of organisation knowledge in ten uploads.
    auto t_up = SteadyClock::now();
    double upload_status_ms = 0;
    upload_status_ms = slowest_status_during([&] {
    for (int i = 0; i < 10; ++i) {
      platform::HttpRequest r;
      r.method = "POST";
      r.url = extra.url("/api/organization/knowledge/upload");
      r.multipart.push_back({"files", "notes_" + std::to_string(i) + ".md", "text/markdown",
                             knowledge_text(1024 * 1024, i)});
      r.timeout = std::chrono::seconds(120);
      auto res = platform::http_request_sync(std::move(r));
      if (res.status != 200) throw std::runtime_error("knowledge upload answered " + std::to_string(res.status));
    }
    });
    const double upload_ms = ms_since(t_up) / 10;
    auto search = [&] {
      platform::HttpRequest r;
      r.method = "POST";
      r.url = extra.url("/api/knowledge/search");
      r.set_json(Json{{"query", "release checklist next steps"}});
      r.timeout = std::chrono::seconds(120);
      auto res = platform::http_request_sync(std::move(r));
      if (res.status != 200) throw std::runtime_error("knowledge search answered " + std::to_string(res.status));
    };
    std::atomic<bool> searching{true};
    double slowest_status = 0;
    std::thread watcher([&] {
      while (searching) {
        auto t0 = SteadyClock::now();
        extra.get("/api/status");
        slowest_status = std::max(slowest_status, ms_since(t0));
      }
    });
    auto t_first = SteadyClock::now();
    search();
    const double first_ms = ms_since(t_first);
    searching = false;
    watcher.join();
    const double later_ms = median_ms(5, search);
    std::printf("Organisation knowledge, 10 MB: upload %.1f ms per 1 MB file (slowest GET /api/status meanwhile "
                "%.2f ms); first search %.1f ms (slowest GET "
                "/api/status meanwhile %.2f ms); later searches %.2f ms (median)\n",
                upload_ms, upload_status_ms, first_ms, slowest_status, later_ms);
    std::fflush(stdout);
  }

  // One-off chats, each with its own session id, on a fresh home.
  test::TempDir fresh("corvane-bench");
  Program one_off(fresh.path(), model.openai_base_url());
  one_off.start();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("\nProgram RSS at idle: %.2f MiB (mapped files, the program and its libraries: %.2f MiB; heap and "
              "stacks: %.2f MiB)\n",
              one_off.rss_mib(), one_off.status_mib("RssFile"), one_off.status_mib("RssAnon"));
  std::atomic<int> next{0};
  auto run_chats = [&](int upto) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&] {
        for (int i = next++; i < upto; i = next++) one_off.chat("web_" + std::to_string(i), "hello " + std::to_string(i));
      });
    for (auto& t : clients) t.join();
    next = upto;
  };
  auto t0 = SteadyClock::now();
  const int first_chats = std::min(chats, 1000);
  const double cpu_before_chats = one_off.cpu_ms();
  run_chats(first_chats);
  const double cpu_per_chat = first_chats > 0 ? (one_off.cpu_ms() - cpu_before_chats) / first_chats : 0;
  const double after_1k = one_off.rss_mib();
  run_chats(chats);
  const double after_all = one_off.rss_mib();
  std::printf("Program RSS after 1,000 chats with distinct session ids: %.2f MiB; after %d: %.2f MiB "
              "(difference %.2f MiB; %.0f s of chats)\n",
              after_1k, chats, after_all, after_all - after_1k, ms_since(t0) / 1000);
  std::printf("Program CPU per chat with a distinct session id: %.2f ms (over %d chats)\n", cpu_per_chat,
              first_chats);

  // Streamed turns, `burst` at a time, then the memory held right after and
  // once the program has been idle for a while.
  const int burst = static_cast<int>(setting(3, "CORVANE_BENCH_BURST", 200));
  const int rounds = 5;
  t0 = SteadyClock::now();
  const int failed = one_off.stream_bursts(rounds, burst);
  const double after_burst = one_off.rss_mib();
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const double settled = one_off.rss_mib();
  std::printf("Program RSS after %d streamed turns, %d at a time (%d failed, %.0f s): %.2f MiB; 12 s later: %.2f MiB\n",
              burst * rounds, burst, failed, ms_since(t0) / 1000, after_burst, settled);
  one_off.stop();
  return 0;
}
