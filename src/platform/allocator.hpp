#pragma once
// How the C allocator hands memory back to the system.

namespace corvane::platform {

// By default glibc's free() gives the top of a heap back to the system as soon
// as more than a small amount is free there (madvise or brk on nearly every
// release of a request's buffers, with a TLB flush on every core running one
// of our threads). The service keeps up to 256 MiB free at the top instead
// and gives memory back in one go once a burst of work is over (the worker
// pool trims when it falls idle). Call once, first thing in main().
void tune_allocator();

}  // namespace corvane::platform
