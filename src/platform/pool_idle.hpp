#pragma once
// What an idle thread of the worker pool does next. Kept apart from the pool's
// threads so the timing rules can be checked at any instant.
//
// One idle thread at a time times the trim of the memory the pool's work
// freed (it waits until the pool has been idle for kTrimAfter); every other
// idle thread sleeps until its own end, kEndAfter after its last job, so an
// idle program wakes only when something is due.
#include <chrono>
#include <cstddef>

namespace corvane::platform::detail {

struct PoolIdleRules {
  static constexpr auto kTrimAfter = std::chrono::seconds(10);
  static constexpr auto kEndAfter = std::chrono::seconds(30);
  // How far the program's anonymous resident memory must have grown since
  // the last trim for the next one to be worth its cost.
  static constexpr std::size_t kTrimWorthBytes = std::size_t{1} << 20;
  // The free memory inside the heap is handed back only in holes at least
  // this large on average (see pool_trim_pays), or with a top this large.
  static constexpr std::size_t kTrimHoleBytes = std::size_t{64} << 10;
  static constexpr std::size_t kTrimTopBytes = std::size_t{16} << 20;
};

// A trim walks the whole heap and hands back every free page, which later
// work faults in again. After a few small jobs (a ten-second reminder pass
// on an idle service) there is next to nothing to give back: the trim is
// skipped until the memory grew by kTrimWorthBytes since the last one.
// `anon_now` zero: not known, so the trim runs.
inline bool pool_trim_worthwhile(std::size_t anon_now, std::size_t anon_after_last_trim) {
  return anon_now == 0 || anon_now >= anon_after_last_trim + PoolIdleRules::kTrimWorthBytes;
}

// The free memory of the heap as the allocator counts it (mallinfo2).
struct HeapFree {
  std::size_t inside = 0;  // free bytes below the top of the heap
  std::size_t holes = 0;   // the free chunks they lie in
  std::size_t top = 0;     // the free top of the heap
};

// A trim hands the free pages inside the heap back one hole at a time: a
// madvise per hole, each flushing the TLB of every CPU the program's threads
// ran on, which on a virtual machine means waking CPUs that sat idle. After
// a burst of streamed chats the free memory is thousands of holes of a few
// KiB between objects that live on (the runs' records kept for reconnects):
// handing back a few MiB that way cost seconds of CPU in the minute after.
// The trim runs when its calls pay: the holes are large on average, or the
// top of the heap alone is large. Small holes merge as the objects between
// them go, and a later trim finds them worth it.
inline bool pool_trim_pays(const HeapFree& f) {
  if (f.top >= PoolIdleRules::kTrimTopBytes) return true;
  if (f.inside + f.top < PoolIdleRules::kTrimWorthBytes) return false;
  return f.holes == 0 || f.inside / f.holes >= PoolIdleRules::kTrimHoleBytes;
}

struct PoolIdleView {
  std::chrono::steady_clock::time_point now;
  std::chrono::steady_clock::time_point idle_since;  // this thread's last job
  std::chrono::steady_clock::time_point last_busy;   // the last job any thread finished
  bool trim_due = false;     // work ran (or memory was freed) since the last trim
  bool times_trim = false;   // this thread is the one timing the trim
  bool others_idle = false;  // every other thread of the pool waits for work too
};

enum class PoolIdleAction { wait, trim, end };

struct PoolIdleStep {
  PoolIdleAction action = PoolIdleAction::wait;
  std::chrono::steady_clock::time_point until{};  // for wait
};

inline PoolIdleStep pool_idle_step(const PoolIdleView& v) {
  using R = PoolIdleRules;
  if (v.trim_due && v.times_trim) {
    const auto due = v.last_busy + R::kTrimAfter;
    if (v.now < due) return {PoolIdleAction::wait, due};
    if (v.others_idle) return {PoolIdleAction::trim, {}};
    // Another thread is still on a job; its end moves last_busy.
    return {PoolIdleAction::wait, v.now + R::kTrimAfter};
  }
  const auto end = v.idle_since + R::kEndAfter;
  if (v.now >= end) return {PoolIdleAction::end, {}};
  return {PoolIdleAction::wait, end};
}

}  // namespace corvane::platform::detail
