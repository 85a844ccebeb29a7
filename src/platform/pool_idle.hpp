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
#include <string_view>

namespace corvane::platform::detail {

struct PoolIdleRules {
  static constexpr auto kTrimAfter = std::chrono::seconds(10);
  static constexpr auto kEndAfter = std::chrono::seconds(30);
  // How much a trim must hand back to be worth its cost.
  static constexpr std::size_t kTrimWorthBytes = std::size_t{1} << 20;
};

// The heap as the allocator accounts for it.
struct HeapFree {
  // What a trim hands back at least, resident or not: the whole pages inside
  // the free chunks (each chunk keeps its header's page and a partial page
  // at its end) and the free top of the heap.
  std::size_t returnable = 0;
  std::size_t in_use = 0;  // bytes the program holds, in the heap and in blocks mapped on their own
};

// Reads the allocator's own report (the text malloc_info writes) into a
// HeapFree; `page` is the system's page size. Free chunks are counted per
// bin, so a bin's chunks are taken as each losing two pages.
HeapFree heap_free_from_report(std::string_view report, std::size_t page);

// The free memory still resident: what the program's anonymous resident
// memory holds beyond what it uses (thread stacks and the like included,
// which a trim leaves: they stay in the level a trim is measured from).
inline std::size_t resident_free(std::size_t anon_resident, const HeapFree& f) {
  return anon_resident > f.in_use ? anon_resident - f.in_use : 0;
}

// A trim walks the heap and hands every free page inside it back with its
// own madvise, which flushes the TLB of every CPU the program ran on (on a
// virtual machine, waking CPUs that sat idle): its cost grows with the free
// chunks it visits, and the next work faults the pages in again. It runs
// when it hands back enough: the free memory that lies in whole pages, and
// the resident free memory grown since the level the last trim left (freed
// objects or a grown heap), are each at least kTrimWorthBytes, whatever the
// shape of the free lists. A burst of streamed chats leaves hundreds of MiB
// free in a few thousand chunks between objects that live on: one trim gives
// them back. After it, the level is what the trim could not give back, so no
// trim follows while nothing changes; a free memory of thousands of holes
// smaller than a page has no whole pages to give, and is left alone.
// `anon_resident` zero: not known, the free pages decide.
inline bool pool_trim_pays(std::size_t anon_resident, std::size_t free_level_after_last, const HeapFree& f) {
  constexpr std::size_t worth = PoolIdleRules::kTrimWorthBytes;
  if (f.returnable < worth) return false;
  if (anon_resident == 0) return true;
  return resident_free(anon_resident, f) >= free_level_after_last + worth;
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
