/*
 * Turns Markdown or plain text into a JSON array of typed blocks, reading one stripped line at a
 * time. markdown_to_blocks tries the block forms in a fixed order and takes the first that fits; a
 * line that fits none starts a paragraph. List items gather in state shared by the loop and become
 * one block when another kind of line, or the end of the text, closes the list. Tables and
 * paragraphs look ahead and take several lines in one pass.
 */
#include "tools/office/pdf_markdown.hpp"

#include <string>
#include <vector>

#include "platform/text.hpp"

namespace corvane::tools {

namespace {

namespace text = platform::text;

bool pdfmd_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool pdfmd_digit(char c) { return c >= '0' && c <= '9'; }

// Three or more of one of "-", "*", "_" and nothing else.
bool pdfmd_is_divider(const std::string& s) {
  if (s.size() < 3) return false;
  const char c = s[0];
  if (c != '-' && c != '*' && c != '_') return false;
  // Blanks count as other characters, so "- - -" is no divider and is read later as a bullet with
  // the text "- -".
  return s.find_first_not_of(c) == std::string::npos;
}

// "#".."###", white space, text. Answers the level (0: no heading) and the text.
int pdfmd_heading(const std::string& s, std::string& out) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == '#') ++n;
  // "#### x" and "#tag" both answer 0 and end up as body text with their marks kept.
  if (n < 1 || n > 3 || n >= s.size() || !pdfmd_ascii_space(s[n])) return 0;
  std::string t = text::strip(std::string_view(s).substr(n));
  if (t.empty()) return 0;
  // A closing run of "#" counts only after white space, so "C#" keeps its mark.
  std::size_t end = t.size();
  while (end > 0 && t[end - 1] == '#') --end;
  // "Title ##" leaves end at 6, just after the blank, and becomes "Title". For "# ##" the text is
  // all marks, end reaches 0 and the marks stay.
  if (end < t.size() && end > 0 && pdfmd_ascii_space(t[end - 1])) t = text::strip(std::string_view(t).substr(0, end));
  out = t;
  return static_cast<int>(n);
}

// "-" or "*", white space, text.
bool pdfmd_bullet(const std::string& s, std::string& out) {
  if (s.size() < 2 || (s[0] != '-' && s[0] != '*') || !pdfmd_ascii_space(s[1])) return false;
  out = text::strip(std::string_view(s).substr(1));
  return !out.empty();
}

// Digits, "." or ")", white space, text.
bool pdfmd_numbered(const std::string& s, std::string& out) {
  std::size_t n = 0;
  while (n < s.size() && pdfmd_digit(s[n])) ++n;
  // The bound n + 1 keeps the read of s[n + 1] inside the text, so a bare "3." is not an item.
  if (n == 0 || n + 1 >= s.size() || (s[n] != '.' && s[n] != ')') || !pdfmd_ascii_space(s[n + 1])) return false;
  out = text::strip(std::string_view(s).substr(n + 1));
  return !out.empty();
}

// Digits, "." or ")", white space (the start of a numbered item).
bool pdfmd_starts_numbered(const std::string& s) {
  std::size_t n = 0;
  while (n < s.size() && pdfmd_digit(s[n])) ++n;
  return n > 0 && n + 1 < s.size() && (s[n] == '.' || s[n] == ')') && pdfmd_ascii_space(s[n + 1]);
}

// Passes "|:--|--:|" but also a plain "---", so it only means a table when the line before it
// holds a pipe, which the caller tests first.
bool pdfmd_is_separator(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(pdfmd_ascii_space(c) || c == '|' || c == ':' || c == '-')) return false;
  return true;
}

// The cells of a table line. The pipes at either end only frame the row; an
// empty cell between two pipes keeps its place, so the cells after it stay
// under their own headers.
Json pdfmd_cells(const std::string& line) {
  std::vector<std::string> parts;
  for (const auto& part : text::split(text::strip(line), "|")) parts.push_back(text::strip(part));
  // At most one empty cell goes from each end: "| a || b |" splits into five parts and keeps "a",
  // "" and "b".
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  Json cells = Json::array();
  for (auto& c : parts) cells.push_back(std::move(c));
  return cells;
}

// Tells whether a line stops the paragraph before it. A pipe stops it even when no table follows,
// because the table test needs the header line at the start of a pass.
bool pdfmd_ends_paragraph(const std::string& next) {
  if (next.empty()) return true;
  if (next.starts_with("#") || next.starts_with("- ") || next.starts_with("* ") || next.starts_with(">") ||
      next.starts_with("---"))
    return true;
  if (pdfmd_starts_numbered(next)) return true;
  return next.find('|') != std::string::npos;
}

}  // namespace

Json markdown_to_blocks(std::string_view input) {
  Json blocks = Json::array();
  const std::vector<std::string> raw = text::split(input, "\n");
  std::vector<std::string> lines;
  lines.reserve(raw.size());
  for (const auto& l : raw) lines.push_back(text::strip(l));

  std::string list_type;  // "", "bullet" or "numbered"
  Json list_items = Json::array();
  // Does nothing to the blocks when no list is open, so the branches call it without checking
  // first.
  auto close_list = [&] {
    if (!list_type.empty() && !list_items.empty())
      blocks.push_back(Json{{"type", list_type}, {"items", list_items}});
    list_type.clear();
    list_items = Json::array();
  };
  // A change of kind closes the open list: "- a" followed by "1. b" gives two blocks.
  auto add_item = [&](const char* kind, std::string item) {
    if (list_type != kind) {
      close_list();
      list_type = kind;
    }
    list_items.push_back(std::move(item));
  };

  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    std::string t;
    // A blank line ends a list too, so items on either side of it land in separate blocks.
    if (line.empty()) {
      close_list();
      ++i;
      continue;
    }
    if (pdfmd_is_divider(line)) {
      close_list();
      blocks.push_back(Json{{"type", "divider"}});
      ++i;
      continue;
    }
    if (int level = pdfmd_heading(line, t)) {
      close_list();
      blocks.push_back(Json{{"type", "h" + std::to_string(level)}, {"text", t}});
      ++i;
      continue;
    }
    if (line.starts_with(">")) {
      close_list();
      blocks.push_back(Json{{"type", "callout"}, {"text", text::strip(text::lstrip(line, "> "))}, {"style", "info"}});
      ++i;
      continue;
    }
    // Header and separator are recognised as a pair and skipped together by i += 2; the rows then
    // run to the first blank line or line without a pipe.
    if (line.find('|') != std::string::npos && i + 1 < lines.size() && pdfmd_is_separator(lines[i + 1])) {
      close_list();
      Json table{{"type", "table"}, {"headers", pdfmd_cells(line)}, {"rows", Json::array()}};
      i += 2;
      while (i < lines.size() && !lines[i].empty() && lines[i].find('|') != std::string::npos) {
        table["rows"].push_back(pdfmd_cells(lines[i]));
        ++i;
      }
      blocks.push_back(std::move(table));
      continue;
    }
    if (pdfmd_bullet(line, t)) {
      add_item("bullet", std::move(t));
      ++i;
      continue;
    }
    if (pdfmd_numbered(line, t)) {
      add_item("numbered", std::move(t));
      ++i;
      continue;
    }
    close_list();
    std::vector<std::string> para{line};
    // The first line is taken before any test, so the loop moves on even for "#### x", which
    // pdfmd_ends_paragraph would stop at.
    ++i;
    while (i < lines.size() && !pdfmd_ends_paragraph(lines[i])) para.push_back(lines[i++]);
    blocks.push_back(Json{{"type", "body"}, {"text", text::join(para, " ")}});
  }
  // A list that runs to the last line has nothing after it to close it.
  close_list();
  return blocks;
}

}  // namespace corvane::tools
