// When an idle worker thread wakes, trims or ends: checked at chosen instants,
// so no test waits.
#include <gtest/gtest.h>

#include <string>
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

TEST(PoolIdle, ATrimRunsOnlyWhenTheMemoryGrewSinceTheLastOne) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Row {
    std::size_t now, after_last;
    bool trims;
  };
  for (const Row& r : {Row{9 * MiB, 0, true},                 // the first trim
                       Row{10 * MiB, 8 * MiB, true},          // work grew the heap by 2 MiB
                       Row{9 * MiB, 8 * MiB, true},           // by exactly the threshold
                       Row{8 * MiB + 200 * 1024, 8 * MiB, false},  // a reminder pass's few pages
                       Row{7 * MiB, 8 * MiB, false},          // memory went back on its own
                       Row{0, 8 * MiB, true}}) {              // not known: trim as before
    SCOPED_TRACE(std::to_string(r.now) + " after " + std::to_string(r.after_last));
    EXPECT_EQ(pool_trim_worthwhile(r.now, r.after_last), r.trims);
  }
}

TEST(PoolIdle, ATrimRunsWhenWhatItHandsBackPaysForItsCalls) {
  constexpr std::size_t KiB = 1024, MiB = KiB * KiB;
  struct Row {
    const char* name;
    HeapFree free;
    bool trims;
  };
  const std::vector<Row> rows = {
      {"after a burst of streams: thousands of small holes", {21 * MiB, 7500, 460 * KiB}, false},
      {"the same holes beside a large top", {21 * MiB, 7500, 20 * MiB}, true},
      {"a few large holes", {12 * MiB, 40, 0}, true},
      {"holes of exactly the size that pays", {4 * MiB, 64, 0}, true},
      {"holes just under it", {4 * MiB - 1, 64, 0}, false},
      {"little free at all", {512 * KiB, 2, 256 * KiB}, false},
      {"a free top of a few MiB and no holes", {0, 0, 3 * MiB}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(pool_trim_pays(r.free), r.trims);
  }
}

}  // namespace
}  // namespace corvane::platform::detail
