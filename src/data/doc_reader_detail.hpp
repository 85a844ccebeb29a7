#pragma once
// Parsed forms of the document kinds the reader understands. Shared by the
// doc_reader sources and the office document skills; everything here throws
// DocReadError on a damaged file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::data::doc_reader::detail {

struct WordParagraph {
  std::string text;   // runs joined, tabs and breaks kept
  std::string style;  // style name, e.g. "Heading 1", "List Bullet", "Normal"
};

struct WordTable {
  // Cell texts per row; a cell spanning several grid columns repeats. A
  // cell's text is one line: its paragraphs (and line breaks) joined by
  // " / ", a table inside it as "[table: ...]" where it stands, its rows
  // joined by "; " and their cells by ", ".
  std::vector<std::vector<std::string>> rows;
  std::int64_t columns = 0;  // grid columns
};

// One piece of the body where it stands: paragraphs[index] or tables[index].
struct WordBlock {
  bool table = false;
  std::size_t index = 0;
};

struct WordDocument {
  std::vector<WordParagraph> paragraphs;  // body paragraphs in order, empty ones included
  std::vector<WordTable> tables;          // body tables in order (not those inside cells)
  std::vector<WordBlock> body;            // paragraphs and tables in document order
  // The texts of the header and footer parts the sections name, in the order
  // they are first named, each part once: its paragraphs by line, a table's
  // rows as their cells joined by " | ". Blank parts are left out.
  std::vector<std::string> headers;
  std::vector<std::string> footers;
};

// `shown`: the name failures give the file by (the one its user knows, when
// `path` is a descriptor's); empty: `path`.
WordDocument read_docx(const std::string& path, const std::string& shown = std::string());

struct SheetRow {
  std::int64_t number = 0;  // 1-based
  std::vector<std::pair<std::int64_t, std::string>> cells;  // (1-based column, text), sorted
};

struct Sheet {
  std::string name;
  std::int64_t max_row = 0;     // last used row number (0: none)
  std::int64_t max_column = 0;  // last used column number
  std::vector<SheetRow> rows;   // rows that have cells, ascending, within max_row
  // Row `number` padded to max_column with empty texts.
  std::vector<std::string> padded_row(const SheetRow* row) const;
};

struct Workbook {
  std::vector<Sheet> sheets;
};

// Cells as their cached values, or, with formulas_as_text, formula cells as
// "=" and their formula.
Workbook read_xlsx(const std::string& path, bool formulas_as_text);

struct Slide {
  // Texts of the shapes that have a text frame, in shape order (may be blank).
  std::vector<std::string> shape_texts;
};

struct Presentation {
  std::vector<Slide> slides;
};

Presentation read_pptx(const std::string& path);

// Extracted text of every page, in order.
std::vector<std::string> read_pdf_pages(const std::string& path);
std::int64_t pdf_page_count(const std::string& path);

}  // namespace corvane::data::doc_reader::detail
