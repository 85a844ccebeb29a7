#pragma once
// The memory allocator (jemalloc, linked into every program of the project)
// and how the service hands the memory it freed back to the system.
#include <cstddef>

namespace corvane::platform {

// The freed memory the allocator keeps, by its own statistics.
struct AllocatorFree {
  // Pages of freed memory still resident, ready for reuse: a give-back hands
  // every one of them back to the system.
  std::size_t resident = 0;
};

AllocatorFree allocator_free();

// Hands every free page of every arena back to the system at once (one
// madvise per run of free pages). The worker pool calls it once a burst of
// work is over (async.cpp); nothing else needs to.
void give_back_free_pages();

}  // namespace corvane::platform
