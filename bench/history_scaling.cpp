// Cost of the history-dependent work as memory.db grows. Fills a fresh
// memory.db with 0, 10k, 100k and 1M chat records (and 0, 1k, 10k, 100k
// long-term memories) and reports at each size:
//   - the size of the system message sent to the model (main prompt plus the
//     context block the builder makes for a turn),
//   - the session list (GET /api/sessions' store work, median),
//   - the store and context work of one chat turn into a small session and
//     into the session holding most records (user row, context block,
//     reply and tool rows, the notification's count; median),
//   - the event loop's p99 delay while one client polls the session list
//     (the list runs on the worker pool; the probe is a 1 ms timer on the
//     loop, which is what every other request, GET /api/status included,
//     waits behind),
// then the process RSS after session locks for 1,000 and 100,000 distinct
// session ids went through the chat lock map.
//
//   bench_history_scaling [max_rows]      default 1000000
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agents/context_builder.hpp"
#include "agents/main_agent.hpp"
#include "chat/chat_locks.hpp"
#include "chat/sessions.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using SteadyClock = std::chrono::steady_clock;

namespace {

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

template <class F>
double median_ms(int runs, F&& fn) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    auto t0 = SteadyClock::now();
    fn();
    v.push_back(ms_since(t0));
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string stamp(std::int64_t i) {
  // Rising times, one second apart, from 2024-01-01.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200 + i));
  return core::timestamp_at(t);
}

// Adds chat records up to `rows`: half in one big session, the rest in
// sessions of ten records, and memories up to `memories`.
void fill(data::MemoryManager& mm, std::int64_t& have_rows, std::int64_t rows, std::int64_t& have_mem,
          std::int64_t memories) {
  auto& db = mm.connection();
  SQLite::Transaction tx(db);
  SQLite::Statement msg(db,
                        "INSERT INTO session_messages (id, session_id, agent_id, role, content, key, metadata, "
                        "created_at, updated_at) VALUES (?, ?, 1, ?, ?, ?, '{}', ?, ?)");
  std::mt19937 rng(42);
  for (std::int64_t i = have_rows; i < rows; ++i) {
    const bool big = i % 2 == 0;
    const std::string sid = big ? "big" : "s" + std::to_string(i / 20);
    const bool user = (i / 2) % 2 == 0;
    const std::string at = stamp(i);
    msg.bind(1, "msg_" + std::to_string(i));
    msg.bind(2, sid);
    msg.bind(3, user ? "user" : "assistant");
    msg.bind(4, (user ? "question " : "answer ") + std::to_string(i) + " about the weather and the plans");
    msg.bind(5, user ? "user_input" : "");
    msg.bind(6, at);
    msg.bind(7, at);
    msg.exec();
    msg.reset();
  }
  have_rows = std::max(have_rows, rows);
  SQLite::Statement mem(db,
                        "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, importance, "
                        "access_count, created_at, updated_at, expires_at) VALUES (?, 'global', 1, 'session_index', ?, "
                        "?, '{}', ?, 0, ?, ?, '')");
  for (std::int64_t i = have_mem; i < memories; ++i) {
    const std::string at = stamp(i * 7);
    mem.bind(1, "mem_" + std::to_string(i));
    mem.bind(2, "[session s" + std::to_string(i) + "] talked about topic " + std::to_string(i) + " at length");
    mem.bind(3, "session s" + std::to_string(i) + ": topic " + std::to_string(i));
    mem.bind(4, 0.3 + 0.1 * static_cast<double>(rng() % 6));
    mem.bind(5, at);
    mem.bind(6, at);
    mem.exec();
    mem.reset();
  }
  have_mem = std::max(have_mem, memories);
  tx.commit();
}

struct Figures {
  std::int64_t rows = 0, memories = 0;
  std::size_t request_bytes = 0;
  double list_ms = 0, small_turn_ms = 0, big_turn_ms = 0, loop_p99_ms = 0;
};

// The store and context work of one turn, as the chat runtime and the main
// agent do it (without the model call).
std::size_t turn_work(data::MemoryManager& mm, agents::ContextBuilder& builder, const std::string& sid, int n) {
  const std::string text = "turn " + std::to_string(n) + " what is the plan";
  auto newest = mm.query_session_messages(sid, "user", "", 1, "created_at DESC");
  mm.add_session(sid, mm.get_agent_id("1"), "user", text, "user_input");
  auto before = mm.get_recent_for_summary(sid, 1);
  agents::ContextInputs in;
  in.session_id = sid;
  in.user_typed_text = text;
  const std::string system = agents::MainAgent::SYSTEM_PROMPT + "\n\n" + builder.build_context(in).context;
  data::MemoryManager::PageCursor after;
  if (!before.empty()) after.after = before.front().id;
  auto later = mm.get_conversation_page(sid, 1000, after);
  mm.add_session(sid, 1, "assistant", "the plan is fine", "");
  (void)mm.count_visible_messages(sid);
  (void)newest;
  (void)later;
  return system.size();
}

double loop_p99_while_polling(chat::SessionHandlers& sessions, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<double> late;
  auto poller = [&]() -> platform::Task<void> {
    while (!stop) co_await platform::offload([&] { return sessions.list_sessions(""); });
  };
  auto probe = [&]() -> platform::Task<void> {
    boost::asio::steady_timer timer(platform::loop());
    const auto end = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(seconds));
    while (SteadyClock::now() < end) {
      const auto due = SteadyClock::now() + std::chrono::milliseconds(1);
      timer.expires_at(due);
      co_await timer.async_wait(boost::asio::use_awaitable);
      late.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - due).count());
    }
    stop = true;
  };
  platform::spawn("bench-poller", poller());
  platform::run_until_complete(probe());
  platform::run_until_complete(platform::sleep_for(std::chrono::milliseconds(50)));
  std::sort(late.begin(), late.end());
  return late.empty() ? 0.0 : late[late.size() * 99 / 100];
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  const std::int64_t max_rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  test::TempHome home;
  const std::string db_file = argc > 2 ? std::string(argv[2]) : (home.path() / "memory.db").string();
  auto mm = std::make_shared<data::MemoryManager>(db_file);
  mm->initialize();
  agents::ContextBuilderOptions opts;
  opts.data_dir = home.path() / "data";
  opts.program_root = home.path();
  agents::ContextBuilder builder(mm, nullptr, std::nullopt, 200000, 10000, opts);
  chat::SessionHandlers sessions;
  sessions.memory = [mm] { return mm; };

  const std::int64_t sizes[][2] = {{0, 0}, {10000, 1000}, {100000, 10000}, {1000000, 100000}};
  std::vector<Figures> table;
  std::int64_t have_rows = 0, have_mem = 0;
  int turn = 0;
  for (const auto& size : sizes) {
    if (size[0] > max_rows) break;
    auto t0 = SteadyClock::now();
    fill(*mm, have_rows, size[0], have_mem, size[1]);
    std::fprintf(stderr, "filled %lld rows, %lld memories in %.1f s\n", static_cast<long long>(size[0]),
                 static_cast<long long>(size[1]), ms_since(t0) / 1000);
    // "small" starts with a few records; "big" holds half of all.
    if (turn == 0)
      for (int i = 0; i < 4; ++i) mm->add_session("small", 1, i % 2 ? "assistant" : "user", "hello", "");
    Figures f;
    f.rows = size[0];
    f.memories = size[1];
    f.request_bytes = turn_work(*mm, builder, "small", turn++);
    for (int w = 0; w < 3; ++w) {  // warm the caches the first turns fill (host facts, statements)
      turn_work(*mm, builder, "small", turn++);
      turn_work(*mm, builder, "big", turn++);
      sessions.list_sessions("");
    }
    f.list_ms = median_ms(21, [&] { sessions.list_sessions(""); });
    f.small_turn_ms = median_ms(21, [&] { turn_work(*mm, builder, "small", turn++); });
    f.big_turn_ms = median_ms(21, [&] { turn_work(*mm, builder, "big", turn++); });
    f.loop_p99_ms = loop_p99_while_polling(sessions, 2.0);
    table.push_back(f);
  }

  std::printf("| chat rows | memories | request to model (KB) | session list (ms) | turn, small session (ms) | "
              "turn, largest session (ms) | loop p99 while list polled (ms) |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& f : table)
    std::printf("| %lld | %lld | %.1f | %.2f | %.2f | %.2f | %.2f |\n", static_cast<long long>(f.rows),
                static_cast<long long>(f.memories), static_cast<double>(f.request_bytes) / 1024.0, f.list_ms,
                f.small_turn_ms, f.big_turn_ms, f.loop_p99_ms);

  // Session locks of one-off chats: each id is locked and released once.
  platform::FakeClock clock;
  chat::ExecutionLockRecord record;
  chat::ChatLocks locks(clock, record, "UTC");
  auto chats = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto m = locks.get_session_lock("web_" + std::to_string(i) + "_" + std::string(24, 'x'));
      if (m->try_lock()) m->unlock();
    }
  };
  chats(0, 1000);
  const long after_1k = rss_kib();
  chats(1000, 100000);
  const long after_100k = rss_kib();
  std::printf("\nRSS after 1,000 session ids: %.2f MiB; after 100,000: %.2f MiB (difference %.2f MiB); "
              "session locks held in the map: %zu\n",
              after_1k / 1024.0, after_100k / 1024.0, (after_100k - after_1k) / 1024.0, locks.session_locks().size());
  return 0;
}
