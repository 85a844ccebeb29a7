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
  // How much a trim must hand back to be worth its cost.
  static constexpr std::size_t kTrimWorthBytes = std::size_t{1} << 20;
  // While work goes on, how much free memory the allocator may keep before it
  // is handed back at once, and how often a worker thread that finishes a job
  // looks (ordinary chats free a few MiB; a burst of a thousand streams frees
  // hundreds while it runs).
  static constexpr std::size_t kBusyFreeBytes = std::size_t{16} << 20;
  static constexpr auto kBusyCheckEvery = std::chrono::milliseconds(250);
};

// A give-back hands every free page the allocator still keeps back to the
// system, with one madvise per run of free pages, each flushing the TLB of
// every CPU the program ran on (on a virtual machine, waking CPUs that sat
// idle), and the next work faults the pages in again. It runs when it hands
// back enough: the freed memory still resident (the allocator's own count) is
// at least kTrimWorthBytes. A burst of streamed chats leaves hundreds of MiB
// free between objects that live on: one give-back returns them all and
// leaves nothing resident that is free, so none follows while nothing
// changes.
inline bool pool_trim_pays(std::size_t free_resident) { return free_resident >= PoolIdleRules::kTrimWorthBytes; }

// During a burst the free pages are handed back as they pile up beyond
// kBusyFreeBytes, so the give-back of a long burst is paid while it runs,
// bit by bit, and the idle one after it hands back only what its end freed.
inline bool pool_busy_give_back_pays(std::size_t free_resident) {
  return free_resident >= PoolIdleRules::kBusyFreeBytes;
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
