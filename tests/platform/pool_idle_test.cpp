// When an idle worker thread wakes, trims or ends: checked at chosen instants,
// so no test waits; and the give-back on this process's own allocator.
#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "platform/allocator.hpp"
#include "platform/async.hpp"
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

// The anonymous resident memory of this process, from /proc/self/statm.
std::size_t anonymous_resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long size = 0, resident = 0, shared = 0;
  const int read = std::fscanf(f, "%lu %lu %lu", &size, &resident, &shared);
  std::fclose(f);
  return read == 3 ? (resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// On this process's own allocator: a burst's freed memory stays resident
// while work goes on (no automatic give-back), the idle rule finds it worth a
// give-back, the give-back takes it out of the resident memory, and then the
// rule finds nothing to do until more is freed.
TEST(PoolIdle, AGiveBackRunsAfterABurstAndNotAgainWhileNothingChanges) {
  // Blocks of 96 KiB, every other one freed: each freed block lies between
  // two that live on, so no free run merges with another.
  constexpr int kHoles = 200;
  constexpr std::size_t kBlock = 96 * 1024, kFreed = kHoles * kBlock;
  std::vector<char*> blocks;
  for (int i = 0; i < 2 * kHoles + 1; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  if (pool_trim_pays(allocator_free().resident)) give_back_free_pages();  // what earlier tests left
  for (int i = 1; i < 2 * kHoles; i += 2) std::free(blocks[static_cast<std::size_t>(i)]);

  const std::size_t after_burst = allocator_free().resident;
  EXPECT_GE(after_burst, kFreed);
  ASSERT_TRUE(pool_trim_pays(after_burst));
  const std::size_t resident_before = anonymous_resident();
  give_back_free_pages();
  EXPECT_LE(anonymous_resident() + kFreed * 9 / 10, resident_before);
  EXPECT_FALSE(pool_trim_pays(allocator_free().resident));
  EXPECT_FALSE(pool_trim_pays(allocator_free().resident));  // nothing changed

  // The blocks that lived on are freed later: the next idle gives them back.
  for (int i = 0; i <= 2 * kHoles; i += 2) std::free(blocks[static_cast<std::size_t>(i)]);
  EXPECT_TRUE(pool_trim_pays(allocator_free().resident));
  give_back_free_pages();
  EXPECT_FALSE(pool_trim_pays(allocator_free().resident));
}

// A long burst's freed memory is handed back while work goes on, once it piles
// up beyond what ordinary work frees: jobs that keep the pool busy never let
// it idle, yet the free pages go back within a few of them.
TEST(PoolIdle, FreeMemoryPilingUpWhileWorkGoesOnIsHandedBackBeforeThePoolIdles) {
  constexpr std::size_t kBlock = 96 * 1024;
  const int holes = static_cast<int>(PoolIdleRules::kBusyFreeBytes / kBlock) + 64;
  std::vector<char*> blocks;
  for (int i = 0; i < 2 * holes + 1; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  for (int i = 1; i < 2 * holes; i += 2) std::free(blocks[static_cast<std::size_t>(i)]);
  ASSERT_TRUE(pool_busy_give_back_pays(allocator_free().resident));

  bool handed_back = false;
  for (int round = 0; round < 600 && !handed_back; ++round) {
    std::promise<void> ran;
    post_to_pool([&ran] { ran.set_value(); });
    ran.get_future().wait();
    std::this_thread::sleep_for(50ms);  // the thread looks after the job returns; one look a second
    handed_back = !pool_busy_give_back_pays(allocator_free().resident);
  }
  EXPECT_TRUE(handed_back) << allocator_free().resident << " bytes still free after 30 s of work";
  for (int i = 0; i <= 2 * holes; i += 2) std::free(blocks[static_cast<std::size_t>(i)]);
}

// The allocator runs with the service's settings in every program that links
// the platform library (the test binaries too): one arena for all threads,
// freed pages kept until the idle give-back and then handed back at once, no
// background thread.
TEST(PoolIdle, TheAllocatorRunsWithTheServicesSettings) {
  unsigned arenas = 0;
  std::size_t size = sizeof arenas;
  ASSERT_EQ(::mallctl("opt.narenas", &arenas, &size, nullptr, 0), 0);
  EXPECT_EQ(arenas, 1u);
  ssize_t decay = 0;
  size = sizeof decay;
  ASSERT_EQ(::mallctl("opt.dirty_decay_ms", &decay, &size, nullptr, 0), 0);
  EXPECT_EQ(decay, -1);
  ASSERT_EQ(::mallctl("opt.muzzy_decay_ms", &decay, &size, nullptr, 0), 0);
  EXPECT_EQ(decay, 0);
  bool background = true;
  size = sizeof background;
  ASSERT_EQ(::mallctl("opt.background_thread", &background, &size, nullptr, 0), 0);
  EXPECT_FALSE(background);
}

}  // namespace
}  // namespace corvane::platform::detail
