#include "platform/allocator.hpp"

#include <jemalloc/jemalloc.h>

#include <cstdint>
#include <string>

// Read by the allocator before its first allocation (the program's own
// definition is found ahead of the library's empty one; the platform library
// makes every program that links it take this one, cmake/modules.cmake).
//   narenas:1        One arena for every thread. The worker pool's jobs
//                    allocate what the event loop frees after they return (a
//                    query's rows, a response): with arenas of their own, the
//                    pool's threads would keep those pages, and a long-running
//                    service would grow by them chat after chat. The jobs are
//                    blocking calls, not allocation-bound; each thread's cache
//                    still serves small blocks without a lock.
//   dirty_decay_ms:-1
//                    Freed pages are not handed back while work goes on: on
//                    this virtual machine every madvise flushes the TLB of each
//                    CPU the program ran on, and the next chat faults the pages
//                    in again (handed back a second after they were freed, they
//                    cost two or three madvise calls a chat and a third more
//                    CPU per chat). The worker pool hands them back in one go
//                    once it has been idle for a while (pool_idle.hpp).
//   muzzy_decay_ms:0 What is handed back goes at once, counted out of the
//                    resident memory (no lazily freed pages that still count).
//   background_thread:false
//                    No thread of the allocator's own: an idle service wakes
//                    for nothing.
extern "C" {
const char* malloc_conf = "narenas:1,dirty_decay_ms:-1,muzzy_decay_ms:0,background_thread:false";
}

namespace corvane::platform {

namespace {

std::string all_arenas(const std::string& prefix, const char* what) {
  return prefix + std::to_string(MALLCTL_ARENAS_ALL) + "." + what;
}

std::size_t read_size(const char* name) {
  std::size_t value = 0, size = sizeof value;
  return ::mallctl(name, &value, &size, nullptr, 0) == 0 ? value : 0;
}

}  // namespace

AllocatorFree allocator_free() {
  // The statistics are a snapshot taken when the epoch advances.
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  ::mallctl("epoch", &epoch, &size, &epoch, size);
  const std::size_t pages = read_size(all_arenas("stats.arenas.", "pdirty").c_str()) +
                            read_size(all_arenas("stats.arenas.", "pmuzzy").c_str());
  return AllocatorFree{pages * read_size("arenas.page")};
}

void give_back_free_pages() {
  const std::string purge = all_arenas("arena.", "purge");
  ::mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
}

}  // namespace corvane::platform
