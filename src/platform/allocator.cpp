#include "platform/allocator.hpp"

#include <malloc.h>

namespace corvane::platform {

void tune_allocator() {
  // Setting the threshold also fixes the size from which blocks are mapped on
  // their own (128 KiB) instead of letting it grow with the largest block
  // freed so far: large buffers still go back as soon as they are freed.
  constexpr int kTrimThreshold = 256 * 1024 * 1024;
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace corvane::platform
