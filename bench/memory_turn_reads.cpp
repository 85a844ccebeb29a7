// The memory store's reads of one turn, on their own, as the number of
// stored memories grows: the memory agent's preferences (the last five of the
// ranked fifty) and error patterns, and the hybrid search of the user's
// message for an ordinary message, a short one ("ok") and one most memories
// hold. Memories come in the proportions of a long-used store: a tenth
// preferences, a twentieth error patterns, the rest session index entries.
//
//   bench_memory_turn_reads [max_memories]     default 100000 (CORVANE_BENCH_MEMORIES)
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using SteadyClock = std::chrono::steady_clock;

namespace {

void fill_memories(data::MemoryManager& mm, std::int64_t& have, std::int64_t want) {
  auto& db = mm.connection();
  SQLite::Transaction tx(db);
  SQLite::Statement st(db,
                       "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, importance, "
                       "access_count, created_at, updated_at, expires_at) VALUES (?, 'global', 1, ?, ?, ?, '{}', ?, 0, "
                       "?, ?, '')");
  std::mt19937 rng(42);
  for (std::int64_t i = have; i < want; ++i) {
    const std::string n = std::to_string(i);
    const char* key = i % 10 == 0 ? "user_pref" : i % 20 == 1 ? "error_pattern" : "session_index";
    std::string content = "[session s" + n + "] talked about topic " + n + " at length";
    if (i % 10 == 0) content = "prefers answers about topic " + n + " in short lists";
    if (i % 20 == 1) content = "Error: command " + n + " failed while it talked about topic\nFix: retry " + n;
    if (i % 9 == 8) content = "[session s" + n + "] a quiet note " + n;
    const std::string at = core::timestamp_at(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200 + i * 7)));
    st.bind(1, "mem_" + n);
    st.bind(2, key);
    st.bind(3, content);
    st.bind(4, "session s" + n + ": topic " + n);
    st.bind(5, 0.3 + 0.1 * static_cast<double>(rng() % 6));
    st.bind(6, at);
    st.bind(7, at);
    st.exec();
    st.reset();
  }
  tx.commit();
  have = std::max(have, want);
}

template <class F>
double median_ms(int runs, F&& fn) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    auto t0 = SteadyClock::now();
    fn();
    v.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const char* env = std::getenv("CORVANE_BENCH_MEMORIES");
  const std::int64_t most = argc > 1 ? std::atoll(argv[1]) : env && *env ? std::atoll(env) : 100000;
  test::TempDir home("corvane-bench");
  data::MemoryManager mm((home.path() / "memory.db").string());
  mm.initialize();
  const char* const kinds[3] = {"what is the plan for the trip tomorrow", "ok", "talked about topic"};

  std::printf("| memories | preferences (ms) | error patterns (ms) | search, ordinary (ms) | search, short (ms) | "
              "search, common phrase (ms) |\n|---:|---:|---:|---:|---:|---:|\n");
  std::int64_t have = 0;
  for (std::int64_t size : {0LL, 1000LL, 10000LL, 100000LL, 1000000LL}) {
    if (size > most) break;
    fill_memories(mm, have, size);
    const double prefs = median_ms(21, [&] { mm.ranked_memory_tail("global", "user_pref", 50, 5); });
    const double errors = median_ms(21, [&] { mm.get_error_patterns("global", 3); });
    double search[3];
    for (int k = 0; k < 3; ++k) search[k] = median_ms(11, [&] { mm.search(kinds[k], "", "", 5); });
    std::printf("| %lld | %.3f | %.3f | %.3f | %.3f | %.3f |\n", static_cast<long long>(size), prefs, errors, search[0],
                search[1], search[2]);
    std::fflush(stdout);
  }
  return 0;
}
