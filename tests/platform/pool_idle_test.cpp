// When an idle worker thread wakes, trims or ends: checked at chosen instants,
// so no test waits.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pool_idle.hpp"

namespace corvane::platform::detail {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

struct Case {
  std::string name;
  PoolIdleView view;
  PoolIdleAction action;
  Time until;  // for wait
};

TEST(PoolIdle, AnIdleThreadWakesOnlyWhenATrimOrItsEndIsDue) {
  const Time t0{std::chrono::hours(1)};
  auto view = [&](std::chrono::seconds now, std::chrono::seconds idle_since, std::chrono::seconds last_busy,
                  bool trim_due, bool times_trim, bool others_idle) {
    PoolIdleView v;
    v.now = t0 + now;
    v.idle_since = t0 + idle_since;
    v.last_busy = t0 + last_busy;
    v.trim_due = trim_due;
    v.times_trim = times_trim;
    v.others_idle = others_idle;
    return v;
  };
  const std::vector<Case> cases = {
      // Nothing to trim: one wake, at the thread's end, however long it has been idle.
      {"no trim due sleeps until its end", view(1s, 0s, 0s, false, false, true), PoolIdleAction::wait, t0 + 30s},
      {"no trim due ends at its end", view(30s, 0s, 0s, false, false, true), PoolIdleAction::end, {}},
      {"another thread times the trim", view(12s, 0s, 0s, true, false, true), PoolIdleAction::wait, t0 + 30s},
      {"a thread not timing the trim ends", view(31s, 0s, 0s, true, false, false), PoolIdleAction::end, {}},
      // The thread timing the trim wakes when the pool has been idle kTrimAfter.
      {"trim not yet due", view(2s, 1s, 1s, true, true, true), PoolIdleAction::wait, t0 + 11s},
      {"trim due with the pool idle", view(11s, 1s, 1s, true, true, true), PoolIdleAction::trim, {}},
      {"a later job moves the trim", view(11s, 1s, 5s, true, true, true), PoolIdleAction::wait, t0 + 15s},
      {"a thread still on a job defers it", view(11s, 1s, 1s, true, true, false), PoolIdleAction::wait, t0 + 21s},
      // The thread timing a trim does not end before it has trimmed.
      {"the timer outlives its end", view(45s, 0s, 40s, true, true, true), PoolIdleAction::wait, t0 + 50s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = pool_idle_step(c.view);
    EXPECT_EQ(step.action, c.action);
    if (c.action == PoolIdleAction::wait) {
      EXPECT_EQ(step.until, c.until);
      EXPECT_GT(step.until, c.view.now);  // never a wait that returns at once
    }
  }
}

// The level a trim is measured from is the resident free memory the last
// one left: a trim runs when what it can hand back reaches the threshold,
// and never again while nothing changes.
TEST(PoolIdle, ATrimRunsWhenWhatItHandsBackIsWorthItAndNotAgainWhileNothingChanges) {
  constexpr std::size_t KiB = 1024, MiB = KiB * KiB;
  struct Row {
    const char* name;
    std::size_t anon, level;  // resident anonymous memory now, and the level the last trim left
    HeapFree heap;
    bool trims;
  };
  const std::vector<Row> rows = {
      // The burst of the issue: 300 MiB free in two thousand large holes
      // between thousands of small ones, 14 MiB in use.
      {"after a burst of streams", 330 * MiB, 0, {250 * MiB, 14 * MiB}, true},
      {"the same heap once trimmed", 40 * MiB, 26 * MiB, {250 * MiB, 14 * MiB}, false},
      {"the records kept for reconnects freed later", 40 * MiB, 26 * MiB, {250 * MiB, 6 * MiB}, true},
      {"work grew the heap by 2 MiB", 42 * MiB, 26 * MiB, {252 * MiB, 14 * MiB}, true},
      {"grown by exactly the threshold", 41 * MiB, 26 * MiB, {251 * MiB, 14 * MiB}, true},
      {"a reminder pass's few pages", 40 * MiB + 200 * KiB, 26 * MiB, {250 * MiB, 14 * MiB}, false},
      {"memory taken up again", 38 * MiB, 26 * MiB, {250 * MiB, 16 * MiB}, false},
      // Thousands of holes smaller than a page: nothing whole to give back.
      {"free memory in holes under a page", 60 * MiB, 0, {300 * KiB, 30 * MiB}, false},
      {"resident memory not known: the free pages decide", 0, 26 * MiB, {3 * MiB, 14 * MiB}, true},
      {"resident memory not known and little free", 0, 26 * MiB, {512 * KiB, 14 * MiB}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(pool_trim_pays(r.anon, r.level, r.heap), r.trims);
  }
}

// The allocator's report read as it is written, on this process's own heap:
// large holes between blocks that live on count with their whole pages, and
// holes under a page count for nothing.
TEST(PoolIdle, TheAllocatorsReportGivesTheFreePagesATrimHandsBack) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto now = [page] {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = ::open_memstream(&text, &size);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(::malloc_info(0, f), 0);
    std::fclose(f);
    const HeapFree out = heap_free_from_report(std::string_view(text, size), page);
    std::free(text);
    return out;
  };
  // Blocks of 96 KiB (below the size from which blocks are mapped on their
  // own), every other one freed: each freed block lies between two that live
  // on, a hole that merges with nothing.
  constexpr int kHoles = 200;
  constexpr std::size_t kBlock = 96 * 1024;
  std::vector<char*> blocks;
  for (int i = 0; i < 2 * kHoles + 1; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  const HeapFree held = now();
  for (int i = 1; i < 2 * kHoles; i += 2) std::free(blocks[static_cast<std::size_t>(i)]);
  const HeapFree freed = now();
  EXPECT_GE(freed.returnable, held.returnable + kHoles * (kBlock - 2 * page) / 2);
  EXPECT_LE(freed.in_use + kHoles * kBlock, held.in_use + kHoles * kBlock / 10);
  for (int i = 0; i <= 2 * kHoles; i += 2) std::free(blocks[static_cast<std::size_t>(i)]);

  // A text with one arena: bins of small and large chunks, a top, blocks
  // mapped on their own.
  const std::string report =
      "<malloc version=\"1\">\n<heap nr=\"0\">\n<sizes>\n"
      "  <size from=\"33\" to=\"48\" total=\"96\" count=\"2\"/>\n"
      "  <size from=\"3137\" to=\"3569\" total=\"1327326\" count=\"398\"/>\n"
      "  <size from=\"65633\" to=\"97953\" total=\"14078743\" count=\"183\"/>\n"
      "  <unsorted from=\"209\" to=\"2449\" total=\"3747\" count=\"3\"/>\n"
      "</sizes>\n<total type=\"fast\" count=\"2\" size=\"96\"/>\n"
      "<total type=\"rest\" count=\"585\" size=\"16409816\"/>\n"
      "<system type=\"current\" size=\"40000000\"/>\n<system type=\"max\" size=\"40000000\"/>\n"
      "</heap>\n<total type=\"fast\" count=\"2\" size=\"96\"/>\n"
      "<total type=\"mmap\" count=\"1\" size=\"1048576\"/>\n</malloc>\n";
  const HeapFree read = heap_free_from_report(report, 4096);
  // The large holes less two pages each, and the top (16409816 less the
  // bins' 15409816) less a page.
  EXPECT_EQ(read.returnable, (14078743 - 183 * 8192) + (1000000 - 4096));
  EXPECT_EQ(read.in_use, (40000000 - 16409816 - 96) + 1048576);
}

}  // namespace
}  // namespace corvane::platform::detail
