#pragma once
// Structured companion work for one call: `companion` runs beside `body` on
// the caller's executor (a private loop included, where no TaskGroup runs)
// and belongs to the call. Once `body` has ended, `companion` is cancelled,
// and both have ended before run_beside returns or rethrows `body`'s
// exception. A companion that ends first leaves `body` running. For a
// watchdog beside the work it watches.

#include "platform/task.hpp"

namespace corvane::platform {

Task<void> run_beside(Task<void> body, Task<void> companion);

}  // namespace corvane::platform
