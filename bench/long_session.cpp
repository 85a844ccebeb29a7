// What a turn costs in a long conversation against a short one of the same
// store. Fills the program's memory.db (with the program stopped) so that one
// session ("big") holds half of all chat rows and the rest lie in sessions of
// ten, plus a session of a few hundred rows ("small": more than the 200
// records a turn replays), then starts the built `corvane` web server on it (a
// fake model server on 127.0.0.1 answers) and reports, for a long session of
// 10,000, 50,000 and 500,000 rows (a store of twice as many):
//   - the program's CPU per turn in the long session and in the small one
//     (least of 5 interleaved runs of 20 turns each), and their ratio
//     (goal < 1.5x);
//   - the median wall time of a turn in each.
//
//   bench_long_session [max_rows]
// Default: 1000000 rows in the store (a long session of 500,000), or
// CORVANE_BENCH_ROWS (`make bench BENCH_ROWS=100000` stops at 50,000).
// CORVANE_BENCH_PROGRAM runs another build of the program instead of the one
// beside the bench (a before-and-after comparison on the same machine);
// CORVANE_BENCH_WRAPPER runs it under a command (words separated by spaces,
// e.g. a profiler).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_program.hpp"
#include "data/memory_manager.hpp"
#include "stored_rows.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using namespace corvane::bench;

namespace {

std::vector<std::string> words_of(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The program's CPU per turn over `turns` turns in session `sid`.
double turn_cpu(const Program& program, const std::string& sid, int turns, int& next) {
  const double cpu0 = program.cpu_ms();
  for (int i = 0; i < turns; ++i) program.chat(sid, "turn " + std::to_string(next++) + " what is the plan for the trip");
  return (program.cpu_ms() - cpu0) / turns;
}

struct Row {
  std::int64_t store_rows = 0, long_rows = 0;
  double small_cpu = 0, long_cpu = 0, small_ms = 0, long_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const std::int64_t max_rows = argc > 1 ? std::atoll(argv[1]) : setting("CORVANE_BENCH_ROWS", 1000000);
  constexpr std::int64_t kSmallRows = 300;

  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say("the plan is fine"));
  test::TempDir home("corvane-bench-long");
  Program program(home.path(), model.openai_base_url());
  use_other_build(program);
  program.set_wrapper(words_of(std::getenv("CORVANE_BENCH_WRAPPER")));
  program.start();  // creates the configuration and the stores
  program.chat("first", "hello");
  program.stop();
  const fs::path db_file = home.path() / ".corvane" / "data" / "memory.db";

  std::vector<Row> table;
  std::int64_t have = 0;
  int next = 0;
  for (const std::int64_t long_rows : {10000LL, 50000LL, 500000LL}) {
    const std::int64_t rows = 2 * long_rows;
    if (rows > max_rows) break;
    const auto t0 = SteadyClock::now();
    const std::string small = "small_" + std::to_string(long_rows);
    {
      data::MemoryManager mm(db_file.string());
      mm.initialize();
      SQLite::Transaction tx(mm.connection());
      add_chat_rows(mm.connection(), have, rows);
      add_session_rows(mm.connection(), small, kSmallRows, rows);
      tx.commit();
    }
    have = rows;
    std::fprintf(stderr, "filled %lld rows (session \"big\" %lld, \"%s\" %lld) in %.1f s\n",
                 static_cast<long long>(rows), static_cast<long long>(long_rows), small.c_str(),
                 static_cast<long long>(kSmallRows), ms_since(t0) / 1000);
    program.start();
    for (int w = 0; w < 3; ++w) {  // warm the caches the first turns fill
      turn_cpu(program, small, 1, next);
      turn_cpu(program, "big", 1, next);
    }
    Row r;
    r.store_rows = rows;
    r.long_rows = long_rows;
    constexpr int kRuns = 5, kTurns = 20;
    for (int run = 0; run < kRuns; ++run) {
      const double s = turn_cpu(program, small, kTurns, next), l = turn_cpu(program, "big", kTurns, next);
      r.small_cpu = run == 0 ? s : std::min(r.small_cpu, s);
      r.long_cpu = run == 0 ? l : std::min(r.long_cpu, l);
    }
    r.small_ms = median_ms(11, [&] { turn_cpu(program, small, 1, next); });
    r.long_ms = median_ms(11, [&] { turn_cpu(program, "big", 1, next); });
    program.stop();
    table.push_back(r);
    std::fprintf(stderr, "  CPU per turn: %.2f ms in the long session, %.2f ms in the small one\n", r.long_cpu,
                 r.small_cpu);
  }

  std::printf("| chat rows in the store | rows of the long session | CPU per turn, session of %lld rows (ms) | CPU per "
              "turn, long session (ms) | ratio (goal < 1.5x) | turn, session of %lld rows (ms) | turn, long session "
              "(ms) |\n|---:|---:|---:|---:|---:|---:|---:|\n",
              static_cast<long long>(kSmallRows), static_cast<long long>(kSmallRows));
  for (const auto& r : table)
    std::printf("| %lld | %lld | %.2f | %.2f | %.2fx | %.2f | %.2f |\n", static_cast<long long>(r.store_rows),
                static_cast<long long>(r.long_rows), r.small_cpu, r.long_cpu,
                r.small_cpu > 0 ? r.long_cpu / r.small_cpu : 0.0, r.small_ms, r.long_ms);
  std::fflush(stdout);
  return 0;
}
