// The terminal while a console chat owns it: log records below WARNING stay
// out of it (the log file keeps every record), and warnings and errors are one
// short line each on standard error, so the prompt and the replies stay readable.
#pragma once

namespace corvane::platform {

void set_console_log_quiet(bool quiet);
bool console_log_quiet();

}  // namespace corvane::platform
