#pragma once
// One read-only view of the documents in a knowledge folder: Word (.docx),
// spreadsheets (.xlsx/.xls), presentations (.pptx), PDF, CSV and plain text.
// Stateless; every call opens and closes the file.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_fwd.hpp"

namespace corvane::data::doc_reader {

extern const std::vector<std::string> DOC_EXTENSIONS;   // 6
extern const std::vector<std::string> TEXT_EXTENSIONS;  // 30
extern const std::vector<std::string> ALL_EXTENSIONS;

struct DocMeta {
  std::string doc_type;  // "word", "excel", "ppt", "pdf", "csv", "unknown"
  std::string summary;
};

struct DocText {
  std::string content;
  std::int64_t total_units = 0;
  std::string doc_type;
  bool truncated = false;
};

struct DocOutline {
  std::string doc_type;
  std::string title;
  std::vector<std::string> outline;
  std::vector<std::pair<std::string, std::int64_t>> stats;  // in insertion order
};

struct DocMatch {
  std::string location;
  std::int64_t line_number = 0;
  std::string context;
};

// A document that cannot be opened or parsed.
class DocReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lower-cased extension with its dot, from the end of the file name ("" when none).
std::string file_extension(const std::string& path);

bool is_doc_file(const std::string& path);
bool is_text_file(const std::string& path);
bool is_supported_file(const std::string& path);

// Never throws; failures give {"unknown", ""}.
DocMeta get_doc_meta(const std::string& path);

// offset: 1-based first unit (0 = from the start); limit: units (0 = all).
// Throws DocReadError (or std::exception) when the file cannot be read.
DocText extract_text(const std::string& path, std::int64_t offset = 0, std::int64_t limit = 0,
                     std::int64_t max_chars = 50000);

// Never throws.
DocOutline extract_structure(const std::string& path, int max_depth = 3, int max_items = 100);

// Never throws; failures give an empty list.
std::vector<DocMatch> search_in_doc(const std::string& path, const std::string& keyword,
                                    int max_matches = 5);

// Whether a PDF text extractor is built in (always true in this build).
bool pdf_reader_available();

// Texts of a run of PDF pages. `range` receives the page count and answers the
// 0-based half-open page range [first, last) to read; it is clamped to the
// document. Throws DocReadError when the file cannot be opened (damaged,
// password protected).
struct PdfPageTexts {
  std::int64_t total_pages = 0;
  std::int64_t first = 0;  // the range actually read
  std::int64_t last = 0;
  std::vector<std::string> pages;
};
PdfPageTexts read_pdf_page_range(
    const std::string& path,
    const std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t total)>& range);

Json to_json(const DocMeta& meta);
Json to_json(const DocText& text);
Json to_json(const DocOutline& outline);
Json to_json(const DocMatch& match);

}  // namespace corvane::data::doc_reader
