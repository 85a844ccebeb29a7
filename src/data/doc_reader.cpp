/*
 * Turns documents into plain text, outlines, keyword matches and short summaries. The file's
 * extension picks the format; a helper for that format then parses the file through the detail
 * readers and works on the result, so each request reads the file again and nothing is kept
 * between calls. Units (lines, paragraphs, rows, slides, pages) are numbered from 1, and blank
 * ones keep their number even where they are not shown. Extraction lets read errors through to the
 * caller, while summary, outline and search log them and return an empty or "unknown" result.
 */
#include "data/doc_reader.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/logger.hpp"
#include "data/doc_reader_detail.hpp"
#include "platform/json.hpp"
#include "platform/media_module.hpp"
#include "platform/text.hpp"

namespace corvane::data::doc_reader {

namespace text = platform::text;

const std::vector<std::string> DOC_EXTENSIONS = {".docx", ".xlsx", ".xls", ".pptx", ".pdf", ".csv"};
const std::vector<std::string> TEXT_EXTENSIONS = {
    ".txt", ".md",   ".py",  ".js",   ".ts",  ".jsx", ".tsx",  ".vue",  ".svelte", ".java",
    ".c",   ".cpp",  ".h",   ".go",   ".rs",  ".rb",  ".php",  ".r",    ".sh",     ".bat",
    ".sql", ".html", ".css", ".xml",  ".json", ".yaml", ".yml", ".toml", ".ini",   ".cfg"};
// Must stay below the two lists it copies: globals of one source file are built in the order they
// are defined, and above them it would read vectors that do not exist yet.
const std::vector<std::string> ALL_EXTENSIONS = [] {
  std::vector<std::string> all = DOC_EXTENSIONS;
  all.insert(all.end(), TEXT_EXTENSIONS.begin(), TEXT_EXTENSIONS.end());
  return all;
}();

namespace {

// Fetched at the first message rather than while globals are being built.
auto doc_reader_log() {
  static auto logger = platform::get_logger("corvane.doc_reader");
  return logger;
}

bool contains(const std::vector<std::string>& list, const std::string& ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

enum class Kind { Text, Word, Excel, Ppt, Pdf, Other };

// Expects the lower-case form with its dot that file_extension returns. ".csv" is listed among the
// document formats but is read as plain lines.
Kind kind_of(const std::string& ext) {
  if (ext == ".docx") return Kind::Word;
  if (ext == ".xlsx" || ext == ".xls") return Kind::Excel;
  if (ext == ".pptx") return Kind::Ppt;
  if (ext == ".pdf") return Kind::Pdf;
  if (ext == ".csv" || contains(TEXT_EXTENSIONS, ext)) return Kind::Text;
  return Kind::Other;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DocReadError("cannot open file: " + path);
  std::ostringstream ss;
  // An empty file puts the failure flag on the string stream, not on the file, so it passes the
  // check below and gives an empty string.
  ss << in.rdbuf();
  if (in.bad()) throw DocReadError("cannot read file: " + path);
  return ss.str();
}

// Whole file as UTF-8 (bad bytes replaced) split into lines that keep their
// end; "\r\n" and lone "\r" read as "\n", as a text-mode reader sees them.
std::vector<std::string> read_lines(const std::string& path) {
  std::string s = text::sanitize_utf8(read_bytes(path));
  std::vector<std::string> lines;
  std::string cur;
  // "a\r\nb\rc" gives "a\n", "b\n" and "c". A line end at the very end of the file does not add an
  // empty line after it.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      c = '\n';
    }
    cur += c;
    if (c == '\n') {
      lines.push_back(std::move(cur));
      // A moved-from string has no defined content, so it is emptied before the next line is
      // gathered.
      cur.clear();
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return text::join(parts, sep);
}

// Cuts content longer than max_chars and appends the note.
void cap(DocText& out, std::int64_t max_chars, const std::string& note) {
  // A negative maximum acts as 0, which leaves just the note of a non-empty text.
  if (max_chars < 0) max_chars = 0;
  if (text::length(out.content) > static_cast<std::size_t>(max_chars)) {
    // The note comes on top of max_chars, so the result can be longer than the maximum by the
    // note's length. Text of exactly max_chars is left whole.
    out.content = text::truncate(out.content, static_cast<std::size_t>(max_chars)) + note;
    out.truncated = true;
  }
}

// Whether unit number n (from 1) lies past the shown window.
bool past_limit(std::int64_t n, std::int64_t offset, std::int64_t limit) {
  if (limit <= 0) return false;
  // With offset 3 and limit 2 the last shown unit is 3 + 2 - 1 = 4, so 5 is past it. Without an
  // offset, counting starts at the first unit.
  return offset > 0 ? n > offset + limit - 1 : n > limit;
}

// The order of the tests matters because styles are matched by substring. "Heading 4" falls
// through to the general heading test, and "List Bullet" must meet "Bullet" before "List" to get
// the star.
std::string word_prefix(const std::string& style) {
  auto has = [&](std::string_view s) { return style.find(s) != std::string::npos; };
  if (has("Heading 1")) return "# ";
  if (has("Heading 2")) return "## ";
  if (has("Heading 3")) return "### ";
  if (has("Heading")) return "#### ";
  if (has("Bullet")) return "  * ";
  if (has("Number") || has("List")) return "  - ";
  return "";
}

std::string table_row_text(const std::vector<std::string>& row) {
  std::vector<std::string> cells;
  cells.reserve(row.size());
  // Empty cells are kept, so the columns of a row stay in their places.
  for (auto& c : row) cells.push_back(text::strip(c));
  return join(cells, " | ");
}

// Walks rows 1..max_row of a sheet, passing (row number, padded cells).
template <class F>
void for_each_row(const detail::Sheet& sheet, F&& f) {
  // Moves through the stored rows once alongside r, which needs them sorted by ascending number.
  std::size_t k = 0;
  for (std::int64_t r = 1; r <= sheet.max_row; ++r) {
    // Stays null for a row the sheet does not store: with rows 1 and 3 stored and max_row 3, the
    // callback still gets row 2, padded from nothing. The callback returns false to stop the walk.
    const detail::SheetRow* row = nullptr;
    while (k < sheet.rows.size() && sheet.rows[k].number < r) ++k;
    if (k < sheet.rows.size() && sheet.rows[k].number == r) row = &sheet.rows[k];
    if (!f(r, sheet.padded_row(row))) return;
  }
}

// ----------------------------------------------------------------- text --

DocText text_extract(const std::string& path, std::int64_t offset, std::int64_t limit,
                     std::int64_t max_chars) {
  auto lines = read_lines(path);
  DocText out;
  out.doc_type = "text";
  out.total_units = static_cast<std::int64_t>(lines.size());
  // Offset 3 with limit 2 on ten lines gives begin 2 and end 4, the third and fourth lines. An
  // offset beyond the file is held at its end, which gives empty content instead of an invalid
  // index.
  std::size_t begin = offset > 0 ? std::min<std::size_t>(static_cast<std::size_t>(offset - 1), lines.size()) : 0;
  std::size_t end = lines.size();
  if (limit > 0) end = std::min(end, begin + static_cast<std::size_t>(limit));
  for (std::size_t i = begin; i < end; ++i) out.content += lines[i];
  // `truncated` reports a cut by max_chars; a window narrowed by the limit does not set it. The
  // total is that of the whole file.
  cap(out, max_chars, "\n... [File truncated, total " + std::to_string(lines.size()) + " ]");
  return out;
}

DocText word_extract(const std::string& path, std::int64_t offset, std::int64_t limit,
                     std::int64_t max_chars) {
  auto doc = detail::read_docx(path);
  std::vector<std::string> parts;
  // Paragraphs are the units that offset and limit count; a table goes with
  // the paragraph after it (the last one when none follows), so paging shows
  // each table once, where it stands.
  const auto total = static_cast<std::int64_t>(doc.paragraphs.size());
  auto shown = [&](std::int64_t n) { return !(offset > 0 && n < offset) && !past_limit(n, offset, limit); };
  std::int64_t n = 0;
  for (const auto& block : doc.body) {
    if (!block.table) {
      // Counted before the blank test below, so numbers agree with total_units and with the
      // paragraph numbers a search reports.
      ++n;
      if (!shown(n)) continue;
      const auto& p = doc.paragraphs[block.index];
      std::string t = text::strip(p.text);
      if (t.empty()) continue;
      parts.push_back(word_prefix(p.style) + t);
      continue;
    }
    // With three paragraphs, a table after the second belongs to unit 3, and one after the third
    // also to unit 3, since min(4, 3) is 3. In a document without paragraphs the inner maximum
    // makes it unit 1, so the first page shows it.
    if (!shown(std::min(n + 1, std::max<std::int64_t>(total, 1)))) continue;
    const auto& table = doc.tables[block.index];
    if (table.rows.empty()) continue;
    std::vector<std::string> rows;
    for (auto& r : table.rows) rows.push_back(table_row_text(r));
    // Numbered by its place among the document's tables, so a skipped empty table does not change
    // the numbers of later ones.
    parts.push_back("\n[table(s) " + std::to_string(block.index + 1) + "]");
    parts.push_back(rows[0]);
    if (rows.size() > 1) {
      // The first row is set off as a header by dashes as long as its text, at most 80.
      parts.push_back(std::string(std::min<std::size_t>(text::length(rows[0]), 80), '-'));
      parts.insert(parts.end(), rows.begin() + 1, rows.end());
    }
  }
  DocText out;
  out.content = join(parts, "\n");
  out.total_units = static_cast<std::int64_t>(doc.paragraphs.size());
  out.doc_type = "word";
  cap(out, max_chars,
      "\n\n... [Document truncated, total " + std::to_string(doc.paragraphs.size()) + " paragraphs, " +
          std::to_string(doc.tables.size()) + " tables]");
  return out;
}

DocText excel_extract(const std::string& path, std::int64_t offset, std::int64_t limit,
                      std::int64_t max_chars) {
  auto wb = detail::read_xlsx(path, false);
  std::vector<std::string> names;
  for (auto& s : wb.sheets) names.push_back(s.name);
  std::vector<std::string> parts;
  std::size_t joined = 0;  // code points of the parts joined by line feeds
  // Keeps `joined` equal to the length the final join will have, without joining at each row:
  // "abc" and then "defg" make 3 + (4 + 1) = 8.
  auto add = [&](std::string part) {
    joined += text::length(part) + (parts.empty() ? 0 : 1);
    parts.push_back(std::move(part));
  };
  // Rows past this point would be cut off anyway, so the walk can stop. The test is strict like
  // the one in cap, so a stop here also gets the truncation note. A negative maximum does not stop
  // the walk.
  auto over = [&] { return max_chars >= 0 && joined > static_cast<std::size_t>(max_chars); };
  add("Worksheets: " + join(names, ", "));
  std::int64_t total = 0;
  for (auto& sheet : wb.sheets) {
    add("\n=== Worksheets: " + sheet.name + " ===");
    for_each_row(sheet, [&](std::int64_t r, const std::vector<std::string>& cells) {
      // Counts the rows walked, those before the offset included, so it stops growing where the
      // walk stops.
      ++total;
      // Row numbers start again in each sheet, so offset and limit apply to each sheet on its own.
      if (offset > 0 && r < offset) return true;
      // The limit counts rows from the offset on.
      if (past_limit(r, offset, limit)) {
        add("... (Only showing first " + std::to_string(limit) + " )");
        return false;
      }
      add(join(cells, "\t"));
      return !over();
    });
    // Returning false ended just the current sheet; this leaves the remaining sheets out too. A
    // stop by the row limit goes on with the next sheet.
    if (over()) break;
  }
  DocText out;
  out.content = join(parts, "\n");
  out.total_units = total;
  out.doc_type = "excel";
  cap(out, max_chars, "\n\n... [File truncated, total " + std::to_string(total) + " ]");
  return out;
}

std::vector<std::string> non_blank_stripped(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (auto& t : texts) {
    std::string s = text::strip(t);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// 1-based window [first, last] of shown slides or pages.
std::pair<std::int64_t, std::int64_t> window(std::int64_t count, std::int64_t offset, std::int64_t limit) {
  // Ten slides with offset 4 and limit 3 give 4 to min(10, 6) = 6. An offset beyond the count
  // gives a first above the last, and the callers' loops then do nothing.
  std::int64_t first = offset > 0 ? offset : 1;
  std::int64_t last = limit > 0 ? std::min(count, first + limit - 1) : count;
  return {first, last};
}

DocText ppt_extract(const std::string& path, std::int64_t offset, std::int64_t limit,
                    std::int64_t max_chars) {
  auto pres = detail::read_pptx(path);
  const auto count = static_cast<std::int64_t>(pres.slides.size());
  auto [first, last] = window(count, offset, limit);
  std::vector<std::string> parts;
  for (std::int64_t n = first; n <= last; ++n) {
    auto texts = non_blank_stripped(pres.slides[static_cast<std::size_t>(n - 1)].shape_texts);
    // A slide without text gets no heading line, but the next one keeps its true number.
    if (texts.empty()) continue;
    parts.push_back("--- Slide " + std::to_string(n) + " ---");
    parts.insert(parts.end(), texts.begin(), texts.end());
  }
  DocText out;
  out.content = join(parts, "\n");
  out.total_units = count;
  out.doc_type = "ppt";
  cap(out, max_chars, "\n\n... [File truncated, total " + std::to_string(count) + " slides]");
  return out;
}

DocText pdf_extract(const std::string& path, std::int64_t offset, std::int64_t limit,
                    std::int64_t max_chars) {
  auto pages = detail::read_pdf_pages(path);
  const auto count = static_cast<std::int64_t>(pages.size());
  auto [first, last] = window(count, offset, limit);
  std::vector<std::string> parts;
  for (std::int64_t n = first; n <= last; ++n) {
    const auto& t = pages[static_cast<std::size_t>(n - 1)];
    // Stripping is for the blank test alone; the page goes out with its own spacing.
    if (text::strip(t).empty()) continue;
    parts.push_back("--- Page " + std::to_string(n) + " pages ---\n" + t);
  }
  DocText out;
  out.content = join(parts, "\n\n");
  out.total_units = count;
  out.doc_type = "pdf";
  cap(out, max_chars, "\n\n... [File truncated, total " + std::to_string(count) + " pages]");
  return out;
}

// ------------------------------------------------------------- outlines --

bool full(const DocOutline& o, int max_items) {
  // A maximum of 0 or less is full from the start. The Word outline asks before it adds, the
  // others after a whole line, sheet, slide or page, so those still take in their first one.
  return static_cast<int>(o.outline.size()) >= max_items;
}

DocOutline text_outline(const std::string& path, int max_items) {
  auto lines = read_lines(path);
  DocOutline o;
  o.doc_type = "text";
  std::int64_t headings = 0;
  for (auto& line : lines) {
    std::string t = text::strip(line);
    if (t.starts_with("#")) {
      o.outline.push_back(t);
      ++headings;
    } else if (headings == 0 && o.outline.size() < 5 && !t.empty()) {
      // Up to five opening lines stand in until a first heading turns up, and they stay once one
      // does. The indent keeps them from being taken for headings in the title search below.
      o.outline.push_back("  " + text::truncate(t, 100));
    }
    if (full(o, max_items)) break;
  }
  for (auto& l : o.outline)
    if (l.starts_with("#")) {
      // The title is the first heading without its marks: "## Setup" gives "Setup".
      o.title = text::lstrip(l, "# ");
      break;
    }
  // `headings` counts up to the point where the outline was full, while `total_lines` covers the
  // whole file.
  o.stats = {{"total_lines", static_cast<std::int64_t>(lines.size())}, {"headings", headings}};
  return o;
}

// The outline line of a heading paragraph; empty for other paragraphs.
std::string word_heading_line(const std::string& style, const std::string& t) {
  // Tests the numbered levels before the general one, as word_prefix does, but leaves list styles
  // empty: that emptiness is how callers tell a heading from other text.
  if (style.find("Heading 1") != std::string::npos) return "# " + t;
  if (style.find("Heading 2") != std::string::npos) return "## " + t;
  if (style.find("Heading 3") != std::string::npos) return "### " + t;
  if (style.find("Heading") != std::string::npos) return "#### " + t;
  return {};
}

DocOutline word_outline(const std::string& path, int max_items) {
  auto doc = detail::read_docx(path);
  DocOutline o;
  o.doc_type = "word";
  // Settled before the walk, because it chooses between two kinds of outline. Blank heading
  // paragraphs do not count, otherwise a document with no others would get neither headings nor
  // opening lines. The "x" merely gives the style test some text.
  const bool any_heading = std::any_of(doc.paragraphs.begin(), doc.paragraphs.end(), [](const auto& p) {
    return !text::strip(p.text).empty() && !word_heading_line(p.style, "x").empty();
  });
  // Headings (or, without any, the first five paragraphs) and tables in the
  // order they stand.
  int opening = 0;
  for (const auto& block : doc.body) {
    if (full(o, max_items)) break;
    if (block.table) {
      const auto& table = doc.tables[block.index];
      std::vector<std::string> header;
      if (!table.rows.empty())
        for (auto& c : table.rows[0]) header.push_back(text::truncate(text::strip(c), 20));
      // The row count includes the first row, whose cells follow as the header, cut to 20
      // characters each.
      o.outline.push_back("[table(s) " + std::to_string(block.index + 1) + "] " + std::to_string(table.rows.size()) +
                          " × " + std::to_string(table.columns) + "cols — " + join(header, " | "));
      continue;
    }
    const auto& p = doc.paragraphs[block.index];
    std::string t = text::strip(p.text);
    if (t.empty()) continue;
    if (any_heading) {
      std::string line = word_heading_line(p.style, t);
      if (line.empty()) continue;
      // The space in "# " matters: "## Part" does not match, so the title is the first top-level
      // heading.
      if (line.starts_with("# ") && o.title.empty()) o.title = t;
      o.outline.push_back(std::move(line));
    } else if (opening < 5) {
      o.outline.push_back("  " + text::truncate(t, 100));
      ++opening;
    }
  }
  // Table lines begin with "[" and opening lines with spaces, so this finds the headings alone, as
  // far as the outline got.
  std::int64_t headings = std::count_if(o.outline.begin(), o.outline.end(),
                                        [](const std::string& l) { return l.starts_with("#"); });
  o.stats = {{"paragraphs", static_cast<std::int64_t>(doc.paragraphs.size())},
             {"tables", static_cast<std::int64_t>(doc.tables.size())},
             {"headings", headings}};
  return o;
}

DocOutline excel_outline(const std::string& path, int max_items) {
  auto wb = detail::read_xlsx(path, true);
  DocOutline o;
  o.doc_type = "excel";
  if (!wb.sheets.empty()) o.title = wb.sheets[0].name;
  for (auto& sheet : wb.sheets) {
    o.outline.push_back("📊 " + sheet.name);
    if (sheet.max_row > 0) {
      // The first stored row need not be row 1. When row 1 is not stored, the cells are padded
      // from a null row, and the Columns line appears just when some cell holds text.
      const detail::SheetRow* first = !sheet.rows.empty() && sheet.rows[0].number == 1 ? &sheet.rows[0] : nullptr;
      auto cells = sheet.padded_row(first);
      if (std::any_of(cells.begin(), cells.end(), [](const std::string& c) { return !c.empty(); })) {
        std::vector<std::string> cut;
        for (auto& c : cells) cut.push_back(text::truncate(c, 30));
        o.outline.push_back("  Columns: " + join(cut, " | "));
      }
      o.outline.push_back("  Data: " + std::to_string(sheet.max_row) + " × " +
                          std::to_string(sheet.max_column) + "cols");
    }
    // Asked after a whole sheet, which adds up to three lines, so the outline may pass max_items
    // by two.
    if (full(o, max_items)) break;
  }
  o.stats = {{"sheets", static_cast<std::int64_t>(wb.sheets.size())}};
  return o;
}

DocOutline ppt_outline(const std::string& path, int max_items) {
  auto pres = detail::read_pptx(path);
  DocOutline o;
  o.doc_type = "ppt";
  std::int64_t n = 0;
  for (auto& slide : pres.slides) {
    ++n;
    auto texts = non_blank_stripped(slide.shape_texts);
    std::string title = texts.empty() ? std::string() : text::truncate(texts[0], 100);
    // The first slide alone gives the title, which stays empty when that slide has no text.
    if (n == 1) o.title = title;
    o.outline.push_back("📽️ Slide " + std::to_string(n) + ": " + (title.empty() ? "(No title)" : title));
    int shown = 0;
    for (auto& t : texts) {
      // A text equal to the title is passed over before the count, so it does not use up one of
      // the three places.
      if (t == title) continue;
      if (shown++ >= 3) break;
      o.outline.push_back("  - " + text::truncate(t, 80));
    }
    if (full(o, max_items)) break;
  }
  o.stats = {{"slides", static_cast<std::int64_t>(pres.slides.size())}};
  return o;
}

DocOutline pdf_outline(const std::string& path, int max_items) {
  auto pages = detail::read_pdf_pages(path);
  DocOutline o;
  o.doc_type = "pdf";
  std::int64_t n = 0;
  for (auto& page : pages) {
    ++n;
    std::string t = text::strip(page);
    std::string line;
    if (t.empty()) {
      line = "(Blank page)";
    } else {
      // The first line of the stripped page. Without a line feed, find returns npos and substr
      // takes the whole text.
      line = text::truncate(text::strip(t.substr(0, t.find('\n'))), 100);
      if (n == 1) o.title = line;
    }
    o.outline.push_back("📄 Page " + std::to_string(n) + " pages: " + line);
    if (full(o, max_items)) break;
  }
  o.stats = {{"total_pages", static_cast<std::int64_t>(pages.size())}};
  return o;
}

// --------------------------------------------------------------- search --

// Text around the first occurrence of `keyword` (already lower-cased).
std::string context_of(const std::string& s, const std::string& keyword, std::size_t width) {
  std::string low = text::lower(s);
  auto pos = low.find(keyword);
  // The test may have matched a longer text than the one shown: a keyword ending in a space can
  // match a raw line whose stripped form has lost that space. The start of the text then stands
  // in.
  if (pos == std::string::npos) return text::truncate(s, 2 * width);
  // find gives a byte position, while slicing counts code points, so the position is converted
  // first. It is used on the original text, which relies on lower-casing keeping the number of
  // code points.
  std::size_t at = text::code_point_index(low, pos);
  std::size_t klen = text::length(keyword);
  std::size_t len = text::length(s);
  // With width 80, a 5-character keyword at 100 in a text of 300 gives 20 to 185, with dots on
  // both sides. Near the start the subtraction would wrap below zero, hence the test.
  std::size_t start = at > width ? at - width : 0;
  std::size_t end = std::min(len, at + klen + width);
  std::string out = start > 0 ? "..." : "";
  out += text::slice(s, start, end > start ? end - start : 0);
  if (end < len) out += "...";
  return out;
}

// Collects matches up to the maximum for the formats alike. `keyword` must already be lower-case,
// since just the tested text is lowered. An empty keyword is found in whatever text is tested.
struct Searcher {
  std::string keyword;
  int max_matches;
  std::vector<DocMatch> matches;

  bool done() const { return static_cast<int>(matches.size()) >= max_matches; }
  // Adds a match when `unit` holds the keyword; context from `shown`.
  void test(const std::string& unit, const std::string& shown, std::string location, std::int64_t line,
            std::size_t width) {
    if (done()) return;
    if (text::lower(unit).find(keyword) == std::string::npos) return;
    matches.push_back({std::move(location), line, context_of(shown, keyword, width)});
  }
};

std::vector<DocMatch> search(const std::string& path, const std::string& keyword, int max_matches) {
  Searcher s{text::lower(keyword), max_matches, {}};
  // With a maximum of 0 or less the file is not even opened.
  if (s.done()) return {};
  switch (kind_of(file_extension(path))) {
    case Kind::Text: {
      auto lines = read_lines(path);
      std::int64_t n = 0;
      for (auto& line : lines) {
        ++n;
        // Tests the raw line but shows it stripped, so that indentation does not take up the
        // context.
        s.test(line, text::strip(line), "Page" + std::to_string(n), n, 80);
        if (s.done()) break;
      }
      break;
    }
    case Kind::Word: {
      auto doc = detail::read_docx(path);
      // Paragraphs and table cells in the order they stand.
      std::int64_t n = 0;
      for (const auto& block : doc.body) {
        if (!block.table) {
          // Blank paragraphs count too, so the reported number can serve as the offset for
          // extracting from that paragraph.
          ++n;
          const auto& p = doc.paragraphs[block.index];
          s.test(p.text, p.text, "Page" + std::to_string(n) + "paragraph(s)", n, 80);
          // Leaves the nested loops at once. The move is written out because a member of a local
          // object is not moved by a plain return.
          if (s.done()) return std::move(s.matches);
          continue;
        }
        const auto& table = doc.tables[block.index];
        const auto t = static_cast<std::int64_t>(block.index + 1);
        std::int64_t r = 0;
        for (auto& row : table.rows) {
          ++r;
          std::int64_t c = 0;
          for (auto& cell : row) {
            ++c;
            // The line number of a match in a table is the row within that table, not a paragraph
            // number.
            s.test(cell, cell,
                   "table(s)" + std::to_string(t) + "Page" + std::to_string(r) + "row, col" +
                       std::to_string(c) + "cols",
                   r, 80);
            if (s.done()) return std::move(s.matches);
          }
        }
      }
      break;
    }
    case Kind::Excel: {
      auto wb = detail::read_xlsx(path, false);
      for (auto& sheet : wb.sheets) {
        // Returns false once enough is found, the same sign for_each_row takes as a stop.
        auto visit = [&](std::int64_t r, std::int64_t c, const std::string& v) {
          s.test(v, v,
                 "worksheet(s)'" + sheet.name + "'Page" + std::to_string(r) + "row, col" + std::to_string(c) +
                     "cols",
                 r, 80);
          return !s.done();
        };
        if (s.keyword.empty()) {
          // Every cell matches, empty ones included.
          for_each_row(sheet, [&](std::int64_t r, const std::vector<std::string>& cells) {
            for (std::size_t c = 0; c < cells.size(); ++c)
              if (!visit(r, static_cast<std::int64_t>(c + 1), cells[c])) return false;
            return true;
          });
        } else {
          // Empty cells cannot match: visit the stored ones only.
          for (auto& row : sheet.rows) {
            for (auto& [c, v] : row.cells)
              if (!visit(row.number, c, v)) break;
            // The break above leaves just the row's cells; this test ends the rows, and the one
            // after it the sheets.
            if (s.done()) break;
          }
        }
        if (s.done()) break;
      }
      break;
    }
    case Kind::Ppt: {
      auto pres = detail::read_pptx(path);
      std::int64_t n = 0;
      for (auto& slide : pres.slides) {
        ++n;
        for (auto& t : slide.shape_texts) {
          // Keeps an empty keyword from matching shapes without text.
          if (t.empty()) continue;
          s.test(t, t, "Slide" + std::to_string(n), n, 120);
          if (s.done()) return std::move(s.matches);
        }
      }
      break;
    }
    case Kind::Pdf: {
      auto pages = detail::read_pdf_pages(path);
      std::int64_t n = 0;
      for (auto& page : pages) {
        ++n;
        s.test(page, page, "Page" + std::to_string(n) + "pages", n, 120);
        if (s.done()) break;
      }
      break;
    }
    case Kind::Other:
      // Unknown extensions find nothing here, although extraction reads such files as plain text.
      break;
  }
  return std::move(s.matches);
}

// Records of a CSV file as a CSV reader counts them: quoted fields may hold
// line breaks, an empty line is a record of its own.
std::int64_t csv_record_count(const std::string& data) {
  // Counts without storing fields. The input a,"x\ny"\r\n\nb has three records: the line feed
  // inside the quotes does not end the first, the empty line is the second, and b is counted after
  // the loop.
  enum State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
  State st = StartRecord;
  std::int64_t count = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    bool eol = c == '\n' || c == '\r';
    if (eol && st != InQuoted) {
      ++count;
      st = StartRecord;
      // Takes "\r\n" as one line end; otherwise the line feed would count as an extra empty
      // record.
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      continue;
    }
    switch (st) {
      case StartRecord:
      case StartField:
        // A quote opens a quoted field just at the field's start; later in an unquoted field it is
        // ordinary text.
        st = c == '"' ? InQuoted : c == ',' ? StartField : InField;
        break;
      case InField:
        if (c == ',') st = StartField;
        break;
      case InQuoted:
        if (c == '"') st = QuoteInQuoted;
        break;
      case QuoteInQuoted:
        // Which meaning a quote has depends on the next character: a second quote is an escaped
        // one and the field goes on, a comma ends the field, and other text continues it as
        // unquoted.
        st = c == '"' ? InQuoted : c == ',' ? StartField : InField;
        break;
    }
  }
  // Counts a last record without a line end, one with an unclosed quote included.
  if (st != StartRecord) ++count;
  return count;
}

}  // namespace

std::string file_extension(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "a.tar.gz" gives ".gz" and ".profile" gives nothing. Both kinds of slash are cut off first, so
  // a dot in a folder's name does not count.
  auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return "";
  std::string ext = name.substr(dot);
  // tolower is undefined for negative values, which bytes of non-ASCII names can be as plain char.
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// These three checks go by the name alone; the file need not exist. ".csv" counts as a document
// here and not as a text file.
bool is_doc_file(const std::string& path) { return contains(DOC_EXTENSIONS, file_extension(path)); }
bool is_text_file(const std::string& path) { return contains(TEXT_EXTENSIONS, file_extension(path)); }
bool is_supported_file(const std::string& path) { return contains(ALL_EXTENSIONS, file_extension(path)); }
bool pdf_reader_available() { return !platform::find_media_module().empty(); }

DocMeta get_doc_meta(const std::string& path) {
  try {
    std::string ext = file_extension(path);
    if (ext == ".docx") {
      auto doc = detail::read_docx(path);
      // Counts by style alone, so blank heading paragraphs are included, unlike in the outline.
      std::int64_t h = std::count_if(doc.paragraphs.begin(), doc.paragraphs.end(), [](auto& p) {
        return p.style.find("Heading") != std::string::npos;
      });
      auto t = static_cast<std::int64_t>(doc.tables.size());
      std::vector<std::string> parts;
      if (h > 0) parts.push_back(std::to_string(h) + "headings");
      if (t > 0) parts.push_back(std::to_string(t) + "tables");
      // Paragraphs are named just when there are neither headings nor tables, so the summary is
      // not empty.
      if (parts.empty()) parts.push_back(std::to_string(doc.paragraphs.size()) + "paragraphs");
      return {"word", join(parts, ", ")};
    }
    if (ext == ".xlsx" || ext == ".xls") {
      auto wb = detail::read_xlsx(path, false);
      std::int64_t rows = 0;
      // Adds up the last row numbers, so gaps between stored rows count as rows.
      for (auto& s : wb.sheets) rows += s.max_row;
      std::string summary = std::to_string(wb.sheets.size()) + "worksheets";
      if (rows != 0) summary += ", " + std::to_string(rows) + " of data";
      return {"excel", summary};
    }
    if (ext == ".pptx") return {"ppt", std::to_string(detail::read_pptx(path).slides.size()) + "slides"};
    if (ext == ".pdf") return {"pdf", std::to_string(detail::pdf_page_count(path)) + "pages"};
    if (ext == ".csv") {
      std::string data = text::sanitize_utf8(read_bytes(path));
      // With the byte order mark left in, an opening quote would not stand at the start of its
      // field, and a line break inside that field would be counted as a record.
      if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
      return {"csv", std::to_string(csv_record_count(data))};
    }
    return {"unknown", ""};
  } catch (const std::exception& e) {
    doc_reader_log()->debug("Failed to extract document metadata {}: {}", path, e.what());
    return {"unknown", ""};
  }
}

// Has no catch, unlike the summary, outline and search calls: callers must handle a file that
// cannot be read. Unknown extensions are read as plain text.
DocText extract_text(const std::string& path, std::int64_t offset, std::int64_t limit,
                     std::int64_t max_chars) {
  switch (kind_of(file_extension(path))) {
    case Kind::Word:
      return word_extract(path, offset, limit, max_chars);
    case Kind::Excel:
      return excel_extract(path, offset, limit, max_chars);
    case Kind::Ppt:
      return ppt_extract(path, offset, limit, max_chars);
    case Kind::Pdf:
      return pdf_extract(path, offset, limit, max_chars);
    case Kind::Text:
    case Kind::Other:
      return text_extract(path, offset, limit, max_chars);
  }
  return {};
}

DocOutline extract_structure(const std::string& path, int max_depth, int max_items) {
  (void)max_depth;  // outlines are flat lists; depth shows in the "#" marks only
  try {
    switch (kind_of(file_extension(path))) {
      case Kind::Text:
        return text_outline(path, max_items);
      case Kind::Word:
        return word_outline(path, max_items);
      case Kind::Excel:
        return excel_outline(path, max_items);
      case Kind::Ppt:
        return ppt_outline(path, max_items);
      case Kind::Pdf:
        return pdf_outline(path, max_items);
      case Kind::Other:
        break;
    }
    return {"unknown", "", {}, {}};
  } catch (const std::exception& e) {
    doc_reader_log()->warn("Failed to extract document structure {}: {}", path, e.what());
    // The failure goes into the outline as its one entry, so a reader of the result sees the
    // reason and can tell it from an unsupported format, whose outline is empty.
    return {"unknown", "", {std::string("[Structure extraction failed: ") + e.what() + "]"}, {}};
  }
}

// A failed read gives the same empty list as a search without matches; just the debug log tells
// them apart.
std::vector<DocMatch> search_in_doc(const std::string& path, const std::string& keyword, int max_matches) {
  try {
    return search(path, keyword, max_matches);
  } catch (const std::exception& e) {
    doc_reader_log()->debug("Failed to search document {}: {}", path, e.what());
    return {};
  }
}

Json to_json(const DocMeta& meta) { return Json{{"doc_type", meta.doc_type}, {"summary", meta.summary}}; }

Json to_json(const DocText& t) {
  return Json{{"content", t.content},
              {"total_units", t.total_units},
              {"doc_type", t.doc_type},
              {"truncated", t.truncated}};
}

Json to_json(const DocOutline& o) {
  // Starts as an object so that an outline without stats gives {} and not null.
  Json stats = Json::object();
  for (auto& [k, v] : o.stats) stats[k] = v;
  return Json{{"doc_type", o.doc_type}, {"title", o.title}, {"outline", o.outline}, {"stats", stats}};
}

Json to_json(const DocMatch& m) {
  return Json{{"location", m.location}, {"line_number", m.line_number}, {"context", m.context}};
}

}  // namespace corvane::data::doc_reader
