#pragma once
// Small Word, spreadsheet, presentation and PDF files written by the tests
// themselves: just the parts a reader needs, built from plain strings.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvane::data::testing {

using Parts = std::vector<std::pair<std::string, std::string>>;  // (zip entry name, content)

void write_zip(const std::filesystem::path& path, const Parts& parts);
void write_file(const std::filesystem::path& path, const std::string& data);

struct DocxParagraph {
  std::string style_id;  // empty: default style
  std::string text;
};
using Table = std::vector<std::vector<std::string>>;

// The body of a Word document, as XML: a paragraph, and tables of one
// paragraph per cell.
std::string docx_paragraph_xml(const std::string& style_id, const std::string& text);
std::string docx_tables_xml(const std::vector<Table>& tables);
// A Word document whose body is `body_xml` (the styles below).
void write_docx(const std::filesystem::path& path, const std::string& body_xml, const std::string& header = {},
                const std::string& footer = {});

// Styles: Heading1..Heading4 (stored as "heading N"), ListBullet, ListNumber, Normal (default).
// `header` and `footer`: the text of the section's default header and
// footer (each a part of its own), none when empty.
void make_docx(const std::filesystem::path& path, const std::vector<DocxParagraph>& paragraphs,
               const std::vector<Table>& tables = {}, const std::string& header = {},
               const std::string& footer = {});

// A cell: text. "=F|cached" gives a formula F with a cached value, "#date:N" a
// date-formatted serial N, "#bool:1" a boolean, numbers are stored as numbers,
// empty cells are left out.
struct XlsxSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
};
void make_xlsx(const std::filesystem::path& path, const std::vector<XlsxSheet>& sheets);

// Each slide: texts of its text shapes; a "[picture]" entry adds a picture shape.
void make_pptx(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& slides);

// Each page: its text lines joined by "\n"; an empty page has no text.
void make_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages);

}  // namespace corvane::data::testing
