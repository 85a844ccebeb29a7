// The terminal while a console chat owns it: log records below ERROR stay
// out of it (the log file keeps every record, warnings included), and errors
// are one short line each on standard error, so the prompt and the replies
// stay readable.
#pragma once

#include <string>

namespace corvane::platform {

void set_console_log_quiet(bool quiet);
bool console_log_quiet();

// While the console chat runs (quiet mode only): warnings are for the log
// file, not for the person chatting; an error starts a line of its own and the
// console's unfinished line (its prompt, "Thinking...") is drawn again after it.
void set_console_chat(bool running);
// While one of the chat's turns runs: its errors (every retry of an
// unreachable model, each step that gave up) go to the log file only, and the
// console prints the turn's outcome once when it ends.
void set_console_turn(bool running);
// What stands on the terminal's unfinished line now ("" for nothing).
void set_console_open_line(std::string text);

}  // namespace corvane::platform
