// Text that one party wrote and another reads inside a line of its own: an
// agent's name or description in a prompt's list of agents or a message
// header, a group message in a chat history. A line break or another control
// character in such a text could begin what reads as a line of someone else
// (a forged header, a line "User: ..."), so names and descriptions are kept
// to one line, and a message of several lines is shown with every further
// line set off from the lines of its authors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

// Whether the code point breaks a line or is a control character: C0 (tab
// included), DEL, C1, and the Unicode line and paragraph separators.
bool breaks_one_line(char32_t c);

// The first such character of `text` as "U+000A"; nothing when the text is
// one line of printable text.
std::optional<std::string> first_line_break(std::string_view text);

// Why `name` may not name a stored file: it holds a control character (one
// of breaks_one_line, NUL among them), which would cut the name short or
// begin a line of its own wherever the name is shown, or a direction control
// (is_direction_control), which would show the name in another order than it
// is written. Nothing for a name without one; blanks are fine.
std::optional<std::string> file_name_refusal(std::string_view name);

// Whether the code point is a bidirectional embedding, override or isolate
// control: it makes the rest of a line read in another order than it is
// written ("\u202Emitciv" shows as "victim").
bool is_direction_control(char32_t c);

// `text` without the characters that show nothing (zero-width spaces and
// joiners, soft hyphens, direction marks and controls, word joiners,
// variation selectors, byte-order marks, tag characters): two texts equal
// once these are dropped read the same.
std::string without_invisible(std::string_view text);

// `text` as one line: every run of line breaks and control characters becomes
// one space, and the ends are trimmed. Text without them comes back trimmed.
std::string one_line(std::string_view text);

// A file's name as it is shown to a model or a person and kept with what
// brings it (a chat upload, a chat platform's document, a group's file, a
// workflow's output): without direction controls, and with each run of
// control characters and line breaks one blank, trimmed (one_line). Empty
// when nothing else is left.
std::string shown_file_name(std::string_view name);

// `text` with `mark` before each of its lines but the first (a "\r\n" pair,
// a "\r" and every other line break of breaks_one_line count as one), so
// that nothing in the text begins a line of its own; other control
// characters but tabs become spaces.
std::string continued_lines(std::string_view text, std::string_view mark);

}  // namespace corvane::core
